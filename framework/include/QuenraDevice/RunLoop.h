#pragma once

// The run loop of a thread, on Boost.Asio. Every process has a main loop (the
// loop of the process's initial thread, the one that runs main()); timers,
// descriptor sources, signal sources and work performed from other threads are
// all delivered on the loop they were added to.
//
// Threads: addTimer, addDescriptorSource, addSignalSource, perform, stop and every
// timer or source operation may be called from any thread. run() and runFor()
// only on the loop's own thread; they may be nested (runFor from inside a
// callback), and stop() ends the innermost run only.

#include <boost/asio/io_context.hpp>

#include <functional>
#include <initializer_list>
#include <memory>

namespace QuenraDevice {

class RunLoop;

// A timer added to a loop. One-shot when interval is 0, else repeating.
// Invalidated timers never fire again; dropping the last reference invalidates it.
// A callback may invalidate its own timer; once invalidate() has returned on any
// thread no callback of the timer starts (one running on the loop's thread at that
// moment is waited for, unless invalidate() is called from that callback).
// Invalidation releases the callback (and whatever it captured).
class RunLoopTimer
{
public:
    virtual ~RunLoopTimer() = default;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
    // Moves the next firing to `seconds` from now (still valid timers only); a
    // repeating timer keeps its interval from there on.
    virtual void setNextFire(double seconds) = 0;
};

// A watched file descriptor or signal; invalidate() (or dropping it) stops the watch,
// with the same guarantee as a timer's.
class RunLoopSource
{
public:
    virtual ~RunLoopSource() = default;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
};

class RunLoop
{
public:
    enum class RunResult
    {
        Stopped,       // stop() was called
        TimedOut,      // the time given ran out
        Finished,      // nothing left to wait for (never returned: a loop can always be woken by perform())
        HandledSource, // runFor(..., true) returned after one callback ran
    };

    // The process's main loop: the loop of the process's initial thread, whichever
    // thread asks first.
    static RunLoop& Main();
    // The calling thread's own loop (made on first use); on the initial thread, Main().
    static RunLoop& Current();
    // The calling thread's loop when it has one, without making one (for logging).
    static RunLoop* CurrentIfAny();

    // Blocks `signals` in the calling thread (and so in every thread it starts later).
    // Call at the top of main(), before any thread starts, for the signals a loop watches:
    // a blocked signal stays pending until its loop reads it.
    static void BlockSignals(std::initializer_list<int> signals);
    // Unblocks what BlockSignals blocked. For a forked child before exec(): a new
    // program must not inherit a mask that hides SIGTERM from it. Async-signal-safe.
    static void UnblockSignalsForChild();

    // Runs until stop(). Must be called on the loop's own thread.
    void run();
    // Runs for at most `seconds`; with returnAfterSourceHandled, returns after the first callback ran.
    RunResult runFor(double seconds, bool returnAfterSourceHandled = false);
    // Thread-safe; the innermost run()/runFor() returns as soon as the current handler ends.
    // Like a stop request to a loop that is not running, it is lost when no run is active.
    void stop();
    bool isCurrent() const;
    // True while run() or runFor() is active on this loop.
    bool isRunning() const;

    // Runs `work` on this loop, later, from any thread; wakes the loop.
    void perform(std::function<void()> work);

    // The first firing comes `delaySeconds` from now (0 or less: on the next turn of the loop).
    std::shared_ptr<RunLoopTimer> addTimer(double delaySeconds, double intervalSeconds,
                                           std::function<void()> callback);
    // `events`: readable and/or writable; called on the loop each time the descriptor is ready
    // until invalidated (level-triggered: a callback that does not drain the descriptor is
    // called again). The loop does not own or close the descriptor.
    std::shared_ptr<RunLoopSource>
    addDescriptorSource(int fd, bool readable, bool writable,
                        std::function<void(bool readable, bool writable)> callback);
    // Delivers `signal` on this loop (block it with BlockSignals first). Signals of one number
    // that arrive together are delivered once, as with any pending signal: a SIGCHLD callback
    // reaps every finished child. Null when the signal cannot be watched.
    std::shared_ptr<RunLoopSource> addSignalSource(int signal, std::function<void(int signal)> callback);

    boost::asio::io_context& context();

    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;
    ~RunLoop();

    struct Impl;

private:
    explicit RunLoop(long ownerThread);
    std::shared_ptr<Impl> mImpl;
};

} // namespace QuenraDevice
