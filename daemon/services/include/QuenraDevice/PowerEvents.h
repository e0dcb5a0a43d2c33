#pragma once

// The system's sleep and wake notices. Before the system sleeps the watcher holds it
// back until the receiver says its suspend work is done (allowSleep), so that devices
// are let go of before the machine goes down; after wake it says so once.

#include <functional>
#include <memory>
#include <string>

namespace QuenraDevice {

class RunLoop;       // QuenraDevice/RunLoop.h
class RunLoopSource; // QuenraDevice/RunLoop.h

enum class PowerEvent
{
    WillSleep = 1,   // the system is about to sleep; answer with allowSleep() when ready
    HasPoweredOn = 2 // the system has woken up
};

class PowerEvents
{
public:
    using Handler = std::function<void(PowerEvent)>;

    virtual ~PowerEvents() = default;

    // Starts delivering events to `handler`; false when already watching.
    virtual bool startWatching(Handler handler) = 0;
    // Stops the events and lets any held-back sleep go on; false when not watching.
    virtual bool stopWatching() = 0;
    // The suspend work after WillSleep is done: the system may sleep now. Harmless at
    // any other time.
    virtual void allowSleep() = 0;
};

// systemd-logind over sd-bus: a "sleep" inhibitor in "delay" mode is held while
// watching and between wake and the next sleep; PrepareForSleep(true) gives WillSleep
// and allowSleep() releases the inhibitor; PrepareForSleep(false) takes a new one and
// gives HasPoweredOn. Without a system bus or without logind there are no events,
// which is not a failure: the machine then has no sleep we could learn of.
class LogindPowerEvents : public PowerEvents
{
public:
    // Puts the bus descriptor on a run loop; `onReadable` must then be called on that
    // loop whenever it is readable. Handlers are called from processBus(), so on that loop.
    using WatchDescriptor =
        std::function<std::shared_ptr<RunLoopSource>(int fd, std::function<void()> onReadable)>;

    // `busAddress` empty: the system bus; otherwise a D-Bus address (tests).
    explicit LogindPowerEvents(WatchDescriptor watch, std::string busAddress = std::string());
    // Events are delivered on `loop` (the daemon's main loop).
    explicit LogindPowerEvents(RunLoop& loop, std::string busAddress = std::string());
    ~LogindPowerEvents() override;

    bool startWatching(Handler handler) override;
    bool stopWatching() override;
    void allowSleep() override;

    // Handles every message the bus has ready, then delivers the events they carried.
    void processBus();
    // The bus connection's descriptor, -1 when there is none.
    int busDescriptor() const;
    // Whether the sleep delay inhibitor is held right now.
    bool holdsInhibitor() const;

    LogindPowerEvents(const LogindPowerEvents&) = delete;
    LogindPowerEvents& operator=(const LogindPowerEvents&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// For tests: events are injected by hand; allowSleep() calls are counted.
class FakePowerEvents : public PowerEvents
{
public:
    bool startWatching(Handler handler) override;
    bool stopWatching() override;
    void allowSleep() override { ++mAllowSleepCount; }

    // Delivers `event` to the handler now, when watching; answers whether it did.
    bool inject(PowerEvent event);
    bool isWatching() const { return static_cast<bool>(mHandler); }
    int allowSleepCount() const { return mAllowSleepCount; }

private:
    Handler mHandler;
    int mAllowSleepCount = 0;
};

} // namespace QuenraDevice
