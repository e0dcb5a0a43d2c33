#include "QuenraDevice/PowerEvents.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/UniqueFd.h"
#include "qnd/common/SdBus.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace QuenraDevice {

namespace {

constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

} // namespace

struct LogindPowerEvents::Impl
{
    LogindPowerEvents* mOwner = nullptr;
    WatchDescriptor mWatch;
    std::string mBusAddress;

    Handler mHandler;
    bool mWatching = false;

    qnd::SdBus mBus;
    qnd::SdBusSlot mSleepMatch;
    qnd::SdBusSlot mInhibitCall;
    std::shared_ptr<RunLoopSource> mSource;

    UniqueFd mInhibitor; // logind's inhibitor: the sleep waits while it is open
    // Whether an inhibitor is wanted now: from start and from each wake until the
    // suspend work is done. A reply that arrives after that is let go at once.
    bool mWantInhibitor = false;

    // Events are delivered after sd_bus_process() has returned, so a handler may stop
    // the watcher (and free the bus) without pulling it from under the bus code.
    std::vector<PowerEvent> mPending;

    bool openBus();
    void closeBus();
    void takeInhibitor();
    void releaseInhibitor();

    static int __prepareForSleep(sd_bus_message* message, void* context, sd_bus_error* error);
    static int __inhibitReply(sd_bus_message* message, void* context, sd_bus_error* error);
};

bool LogindPowerEvents::Impl::openBus()
{
    int result = 0;
    if (mBusAddress.empty()) {
        sd_bus* opened = nullptr;
        result = sd_bus_open_system(&opened);
        mBus.reset(opened);
    } else {
        result = qnd::OpenSdBusAt(mBusAddress, mBus);
    }
    if (result < 0) {
        QNLogInfo("[LogindPowerEvents] - no system bus (%s), no sleep or wake events\n",
                  std::strerror(-result));
        mBus.reset();
        return false;
    }
    // Asynchronous: the connection may still be authenticating, and the loop must not
    // wait on the bus.
    sd_bus* bus = mBus.get();
    sd_bus_slot* match = nullptr;
    result = sd_bus_match_signal_async(bus, &match, kLogindService, kLogindPath, kLogindManager,
                                       "PrepareForSleep", __prepareForSleep, nullptr, this);
    mSleepMatch.reset(match);
    if (result < 0) {
        QNLogWarning("[LogindPowerEvents] - cannot watch PrepareForSleep (%s), no sleep or wake events\n",
                     std::strerror(-result));
        closeBus();
        return false;
    }
    if (mWatch) {
        const int fd = sd_bus_get_fd(bus);
        LogindPowerEvents* owner = mOwner;
        mSource = mWatch(fd, [owner]() { owner->processBus(); });
    }
    return true;
}

void LogindPowerEvents::Impl::closeBus()
{
    if (mSource) {
        mSource->invalidate();
        mSource.reset();
    }
    mInhibitCall.reset();
    mSleepMatch.reset();
    mBus.reset();
}

void LogindPowerEvents::Impl::takeInhibitor()
{
    mWantInhibitor = true;
    if (!mBus || mInhibitor || mInhibitCall)
        return;
    sd_bus_slot* call = nullptr;
    const int result = sd_bus_call_method_async(
        mBus.get(), &call, kLogindService, kLogindPath, kLogindManager, "Inhibit", __inhibitReply, this,
        "ssss", "sleep", "qndd", "Stopping instrument processes before sleep", "delay");
    mInhibitCall.reset(call);
    if (result < 0)
        QNLogWarning("[LogindPowerEvents] - cannot ask for a sleep inhibitor: %s\n", std::strerror(-result));
}

void LogindPowerEvents::Impl::releaseInhibitor()
{
    mWantInhibitor = false;
    // A call still on its way is answered into nothing: its inhibitor would hold the
    // sleep back for logind's whole maximum delay.
    mInhibitCall.reset();
    if (mInhibitor) {
        mInhibitor.reset();
        QNLogDebug("[LogindPowerEvents] - sleep inhibitor released\n");
    }
}

int LogindPowerEvents::Impl::__prepareForSleep(sd_bus_message* message, void* context, sd_bus_error*)
{
    auto* self = static_cast<Impl*>(context);
    int start = 0;
    if (sd_bus_message_read(message, "b", &start) < 0) {
        QNLogWarning("[LogindPowerEvents] - PrepareForSleep without its argument, ignored\n");
        return 0;
    }
    QNLogDebug("[LogindPowerEvents] - PrepareForSleep(%s)\n", start ? "true" : "false");
    if (start) {
        self->mPending.push_back(PowerEvent::WillSleep);
    } else {
        // Held again at once, so that the next sleep waits for our work too.
        self->takeInhibitor();
        self->mPending.push_back(PowerEvent::HasPoweredOn);
    }
    return 0;
}

int LogindPowerEvents::Impl::__inhibitReply(sd_bus_message* message, void* context, sd_bus_error*)
{
    auto* self = static_cast<Impl*>(context);
    self->mInhibitCall.reset();
    if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
        // No logind on this bus, or not allowed: sleep simply goes on without waiting.
        QNLogInfo("[LogindPowerEvents] - no sleep inhibitor: %s\n",
                  error->message ? error->message : error->name);
        return 0;
    }
    int fd = -1;
    if (sd_bus_message_read(message, "h", &fd) < 0 || fd < 0) {
        QNLogWarning("[LogindPowerEvents] - Inhibit answered without a descriptor\n");
        return 0;
    }
    // The message owns its descriptor; keep our own copy.
    UniqueFd own(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!own) {
        QNLogWarning("[LogindPowerEvents] - cannot keep the sleep inhibitor: %s\n", std::strerror(errno));
        return 0;
    }
    if (!self->mWantInhibitor || self->mInhibitor)
        return 0;
    self->mInhibitor = std::move(own);
    QNLogDebug("[LogindPowerEvents] - sleep inhibitor taken\n");
    return 0;
}

LogindPowerEvents::LogindPowerEvents(WatchDescriptor watch, std::string busAddress)
    : mImpl(std::make_unique<Impl>())
{
    mImpl->mOwner = this;
    mImpl->mWatch = std::move(watch);
    mImpl->mBusAddress = std::move(busAddress);
}

LogindPowerEvents::LogindPowerEvents(RunLoop& loop, std::string busAddress)
    : LogindPowerEvents(
          [&loop](int fd, std::function<void()> onReadable) {
              return loop.addDescriptorSource(
                  fd, true, false, [onReadable = std::move(onReadable)](bool, bool) { onReadable(); });
          },
          std::move(busAddress))
{
}

LogindPowerEvents::~LogindPowerEvents()
{
    stopWatching();
}

bool LogindPowerEvents::startWatching(Handler handler)
{
    if (mImpl->mWatching)
        return false;
    mImpl->mWatching = true;
    mImpl->mHandler = handler ? std::move(handler) : [](PowerEvent) {};
    mImpl->mPending.clear();
    if (mImpl->openBus())
        mImpl->takeInhibitor();
    return true;
}

bool LogindPowerEvents::stopWatching()
{
    if (!mImpl->mWatching)
        return false;
    mImpl->mWatching = false;
    mImpl->releaseInhibitor();
    mImpl->closeBus();
    mImpl->mPending.clear();
    mImpl->mHandler = nullptr;
    return true;
}

void LogindPowerEvents::allowSleep()
{
    mImpl->releaseInhibitor();
}

void LogindPowerEvents::processBus()
{
    while (mImpl->mBus) {
        const int result = sd_bus_process(mImpl->mBus.get(), nullptr);
        if (result == 0)
            break;
        if (result < 0) {
            // The bus went away (system bus restarted): no more events until the next
            // start, and nothing held that would delay a sleep.
            QNLogWarning("[LogindPowerEvents] - lost the system bus: %s\n", std::strerror(-result));
            mImpl->releaseInhibitor();
            mImpl->closeBus();
            break;
        }
    }
    std::vector<PowerEvent> events;
    events.swap(mImpl->mPending);
    for (const PowerEvent event : events) {
        if (!mImpl->mWatching)
            break;
        Handler handler = mImpl->mHandler;
        handler(event);
    }
}

int LogindPowerEvents::busDescriptor() const
{
    return mImpl->mBus ? sd_bus_get_fd(mImpl->mBus.get()) : -1;
}

bool LogindPowerEvents::holdsInhibitor() const
{
    return static_cast<bool>(mImpl->mInhibitor);
}

bool FakePowerEvents::startWatching(Handler handler)
{
    if (mHandler)
        return false;
    mHandler = handler ? std::move(handler) : [](PowerEvent) {};
    return true;
}

bool FakePowerEvents::stopWatching()
{
    if (!mHandler)
        return false;
    mHandler = nullptr;
    return true;
}

bool FakePowerEvents::inject(PowerEvent event)
{
    if (!mHandler)
        return false;
    Handler handler = mHandler;
    handler(event);
    return true;
}

} // namespace QuenraDevice
