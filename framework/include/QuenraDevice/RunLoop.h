#pragma once

// The run loop of a thread, on Boost.Asio. Every process has a main loop (the
// thread that runs main()); timers, descriptor sources, signal sources and work
// performed from other threads are all delivered on the loop they were added to.

#include <boost/asio/io_context.hpp>

#include <functional>
#include <initializer_list>
#include <memory>

namespace QuenraDevice {

class RunLoop;

// A timer added to a loop. One-shot when interval is 0, else repeating.
// Invalidated timers never fire again; dropping the last reference invalidates it.
class RunLoopTimer
{
public:
    virtual ~RunLoopTimer() = default;
    virtual void invalidate() = 0;
    virtual bool isValid() const = 0;
    // Moves the next firing to `seconds` from now (still valid timers only).
    virtual void setNextFire(double seconds) = 0;
};

// A watched file descriptor or signal; invalidate() (or dropping it) stops the watch.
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
        Stopped,  // stop() was called
        TimedOut, // the time given ran out
        Finished, // nothing left to wait for
    };

    // The process's main loop: the loop of the thread that first called Main().
    static RunLoop& Main();
    // The calling thread's own loop (made on first use).
    static RunLoop& Current();

    // Blocks `signals` in the calling thread (and so in every thread it starts later).
    // Call at the top of main(), before any thread starts, for the signals a loop watches.
    static void BlockSignals(std::initializer_list<int> signals);

    // Runs until stop(). Must be called on the loop's own thread.
    void run();
    // Runs for at most `seconds`; with returnAfterSourceHandled, returns after the first handler ran.
    RunResult runFor(double seconds, bool returnAfterSourceHandled = false);
    // Thread-safe; the loop returns from run()/runFor() as soon as the current handler ends.
    void stop();
    bool isCurrent() const;

    // Runs `work` on this loop, later, from any thread; wakes the loop.
    void perform(std::function<void()> work);

    std::shared_ptr<RunLoopTimer> addTimer(double delaySeconds, double intervalSeconds, std::function<void()> callback);
    // `events`: readable and/or writable; called on the loop each time the descriptor is ready
    // until invalidated. The loop does not own or close the descriptor.
    std::shared_ptr<RunLoopSource> addDescriptorSource(int fd, bool readable, bool writable,
                                                       std::function<void(bool readable, bool writable)> callback);
    // Delivers `signal` on this loop (block it with BlockSignals first).
    std::shared_ptr<RunLoopSource> addSignalSource(int signal, std::function<void(int signal)> callback);

    boost::asio::io_context& context();

    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;
    ~RunLoop();

private:
    RunLoop();
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

} // namespace QuenraDevice
