#include "QuenraDevice/RunLoop.h"

#include "QuenraDevice/UniqueFd.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace QuenraDevice {

namespace {

using Clock = std::chrono::steady_clock;

long CurrentThreadID()
{
    return static_cast<long>(::syscall(SYS_gettid));
}

Clock::duration SecondsToDuration(double seconds)
{
    if (!(seconds > 0))
        return Clock::duration::zero();
    // Far enough for "never" and still safe from overflow in the clock's arithmetic.
    seconds = std::min(seconds, 1.0e9);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// Signals BlockSignals blocked, so a forked child can unblock exactly these.
sigset_t gBlockedSignals;
std::once_flag gBlockedSignalsInit;

// How many ready handlers a run past its deadline still runs, so that runFor(0)
// cannot spin forever on work that keeps re-posting itself.
constexpr int kMaxHandlersPastDeadline = 64;

} // namespace

struct RunLoop::Impl
{
    struct Frame
    {
        bool stopRequested = false; // guarded by mFramesMutex
    };

    explicit Impl(long owner) : mWork(boost::asio::make_work_guard(mContext)), mOwner(owner) {}

    bool onLoopThread() const { return CurrentThreadID() == mOwner; }

    // Handlers of the loop's own machinery (stale timer waits, wake-ups, re-arming) mark
    // themselves, so that runFor(..., true) returns only after a callback really ran.
    void markInternal() { mLastHandlerInternal = true; }
    void markCallback() { mLastHandlerInternal = false; }

    // Runs `work` on the loop's thread: now when called there, else posted.
    template <typename Work> void onLoop(Work&& work)
    {
        if (onLoopThread()) {
            work();
            return;
        }
        boost::asio::post(mContext, [this, work = std::forward<Work>(work)]() mutable {
            markInternal();
            work();
        });
    }

    boost::asio::io_context mContext;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> mWork;
    const long mOwner;
    bool mLastHandlerInternal = false; // loop thread only

    mutable std::mutex mFramesMutex;
    std::vector<Frame*> mFrames;
};

namespace {

using LoopImpl = RunLoop::Impl;

// Keeps the frame stack right even when a callback throws out of the loop.
class FrameScope
{
public:
    explicit FrameScope(LoopImpl& loop) : mLoop(loop)
    {
        std::lock_guard<std::mutex> guard(mLoop.mFramesMutex);
        mLoop.mFrames.push_back(&mFrame);
    }
    ~FrameScope()
    {
        std::lock_guard<std::mutex> guard(mLoop.mFramesMutex);
        mLoop.mFrames.pop_back();
    }
    bool stopRequested() const
    {
        std::lock_guard<std::mutex> guard(mLoop.mFramesMutex);
        return mFrame.stopRequested;
    }

private:
    LoopImpl& mLoop;
    LoopImpl::Frame mFrame;
};

class Timer final : public RunLoopTimer, public std::enable_shared_from_this<Timer>
{
public:
    Timer(std::shared_ptr<LoopImpl> loop, double interval, std::function<void()> callback)
        : mLoop(std::move(loop)), mTimer(std::make_unique<boost::asio::steady_timer>(mLoop->mContext)),
          mInterval(SecondsToDuration(interval)), mCallback(std::move(callback))
    {
    }

    ~Timer() override
    {
        // The asio timer belongs to the loop's thread; a last reference dropped elsewhere
        // hands it back there to be cancelled and destroyed.
        if (!mLoop->onLoopThread()) {
            std::shared_ptr<boost::asio::steady_timer> timer(std::move(mTimer));
            boost::asio::post(mLoop->mContext, [loop = mLoop.get(), timer] {
                loop->markInternal();
                timer->cancel();
            });
        }
    }

    void start(double delay)
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        mNextFire = Clock::now() + SecondsToDuration(delay);
        scheduleArm();
    }

    void invalidate() override
    {
        std::function<void()> released;
        {
            std::lock_guard<std::recursive_mutex> guard(mMutex);
            if (!mValid)
                return;
            mValid = false;
            ++mGeneration;
            released = std::move(mCallback);
            mCallback = nullptr;
            std::weak_ptr<Timer> weak = weak_from_this();
            mLoop->onLoop([weak] {
                if (auto self = weak.lock())
                    self->mTimer->cancel();
            });
        }
        // What the callback captured is released outside the lock: it may own this timer.
    }

    bool isValid() const override
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        return mValid;
    }

    void setNextFire(double seconds) override
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        if (!mValid)
            return;
        mNextFire = Clock::now() + SecondsToDuration(seconds);
        scheduleArm();
    }

private:
    // Called with mMutex held.
    void scheduleArm()
    {
        const unsigned generation = ++mGeneration;
        const Clock::time_point when = mNextFire;
        std::weak_ptr<Timer> weak = weak_from_this();
        mLoop->onLoop([weak, generation, when] {
            if (auto self = weak.lock())
                self->arm(generation, when);
        });
    }

    // Loop thread only.
    void arm(unsigned generation, Clock::time_point when)
    {
        if (!mTimer)
            return;
        mTimer->expires_at(when);
        std::weak_ptr<Timer> weak = weak_from_this();
        LoopImpl* loop = mLoop.get();
        mTimer->async_wait([weak, generation, loop](const boost::system::error_code& error) {
            auto self = weak.lock();
            if (error || !self) {
                loop->markInternal();
                return;
            }
            self->fire(generation);
        });
    }

    void fire(unsigned generation)
    {
        std::function<void()> callback;
        std::unique_lock<std::recursive_mutex> lock(mMutex);
        if (!mValid || generation != mGeneration) {
            mLoop->markInternal();
            return;
        }
        if (mFiring) {
            // Due again while its callback runs a nested loop: it fires once more after
            // that callback, never inside it.
            mMissedWhileFiring = true;
            mLoop->markInternal();
            return;
        }
        if (mInterval > Clock::duration::zero()) {
            // A repeating timer keeps its rhythm; firings missed while the loop was busy
            // are skipped, not delivered in a burst.
            Clock::time_point next = mNextFire + mInterval;
            const Clock::time_point now = Clock::now();
            if (next <= now)
                next += ((now - next) / mInterval + 1) * mInterval;
            mNextFire = next;
            scheduleArm();
        }
        const unsigned armedGeneration = mGeneration;
        callback = std::move(mCallback);
        mCallback = nullptr;
        mFiring = true;
        mMissedWhileFiring = false;
        try {
            callback();
        } catch (...) {
            mFiring = false;
            if (mValid)
                mCallback = std::move(callback);
            throw;
        }
        mFiring = false;
        mLoop->markCallback();
        if (mValid && mInterval == Clock::duration::zero() && mGeneration == armedGeneration) {
            // A one-shot timer is spent unless its callback moved it.
            mValid = false;
            ++mGeneration;
        }
        if (mValid) {
            mCallback = std::move(callback);
            if (mMissedWhileFiring) {
                mNextFire = Clock::now();
                scheduleArm();
            }
        }
        lock.unlock();
        // `callback` (if spent) is destroyed here, outside the lock.
    }

    std::shared_ptr<LoopImpl> mLoop;
    std::unique_ptr<boost::asio::steady_timer> mTimer; // loop thread only
    const Clock::duration mInterval;
    mutable std::recursive_mutex mMutex; // also held while the callback runs
    bool mValid = true;
    bool mFiring = false;            // the callback runs (and may run a nested loop)
    bool mMissedWhileFiring = false; // came due meanwhile
    unsigned mGeneration = 0;
    Clock::time_point mNextFire;
    std::function<void()> mCallback;
};

class DescriptorSource final : public RunLoopSource, public std::enable_shared_from_this<DescriptorSource>
{
public:
    using Callback = std::function<void(bool readable, bool writable)>;

    DescriptorSource(std::shared_ptr<LoopImpl> loop, bool readable, bool writable, Callback callback,
                     std::shared_ptr<UniqueFd> owned)
        : mLoop(std::move(loop)), mReadable(readable), mWritable(writable), mCallback(std::move(callback)),
          mOwned(std::move(owned))
    {
    }

    ~DescriptorSource() override
    {
        if (mDescriptor && !mLoop->onLoopThread()) {
            std::shared_ptr<boost::asio::posix::stream_descriptor> descriptor(std::move(mDescriptor));
            boost::asio::post(mLoop->mContext, [loop = mLoop.get(), descriptor] {
                loop->markInternal();
                boost::system::error_code ignored;
                descriptor->close(ignored);
            });
        }
    }

    // The loop watches its own duplicate of `fd`: asio closes what it watches, and the
    // caller keeps the original.
    bool open(int fd)
    {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (copy < 0)
            return false;
        mDescriptor = std::make_unique<boost::asio::posix::stream_descriptor>(mLoop->mContext, copy);
        std::weak_ptr<DescriptorSource> weak = weak_from_this();
        mLoop->onLoop([weak] {
            if (auto self = weak.lock()) {
                if (self->mReadable)
                    self->arm(true);
                if (self->mWritable)
                    self->arm(false);
            }
        });
        return true;
    }

    void invalidate() override
    {
        Callback released;
        {
            std::lock_guard<std::recursive_mutex> guard(mMutex);
            if (!mValid)
                return;
            mValid = false;
            released = std::move(mCallback);
            mCallback = nullptr;
            std::weak_ptr<DescriptorSource> weak = weak_from_this();
            mLoop->onLoop([weak] {
                if (auto self = weak.lock(); self && self->mDescriptor) {
                    boost::system::error_code ignored;
                    self->mDescriptor->close(ignored);
                }
            });
        }
    }

    bool isValid() const override
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        return mValid;
    }

private:
    void arm(bool forReading)
    {
        if (!mDescriptor || !mDescriptor->is_open())
            return;
        std::weak_ptr<DescriptorSource> weak = weak_from_this();
        LoopImpl* loop = mLoop.get();
        mDescriptor->async_wait(forReading ? boost::asio::posix::descriptor_base::wait_read
                                           : boost::asio::posix::descriptor_base::wait_write,
                                [weak, loop, forReading](const boost::system::error_code& error) {
                                    auto self = weak.lock();
                                    if (error || !self) {
                                        loop->markInternal();
                                        return;
                                    }
                                    self->ready(forReading);
                                });
    }

    void ready(bool forReading)
    {
        auto self = shared_from_this(); // the callback may drop the last outside reference
        Callback callback;
        std::unique_lock<std::recursive_mutex> lock(mMutex);
        if (!mValid) {
            mLoop->markInternal();
            return;
        }
        if (!mCallback) {
            // Ready while the callback runs a nested loop (for the other direction): it is
            // called for this one after that callback returns.
            mMissed[forReading ? 0 : 1] = true;
            mLoop->markInternal();
            return;
        }
        callback = std::move(mCallback);
        mCallback = nullptr;
        try {
            callback(forReading, !forReading);
        } catch (...) {
            if (mValid) {
                mCallback = std::move(callback);
                arm(forReading);
            }
            throw;
        }
        mLoop->markCallback();
        if (mValid) {
            mCallback = std::move(callback);
            arm(forReading);
            for (bool direction : {true, false}) {
                if (std::exchange(mMissed[direction ? 0 : 1], false))
                    arm(direction);
            }
        }
        lock.unlock();
    }

    std::shared_ptr<LoopImpl> mLoop;
    const bool mReadable;
    const bool mWritable;
    mutable std::recursive_mutex mMutex; // also held while the callback runs
    bool mValid = true;
    bool mMissed[2] = {false, false}; // readable, writable: ready while the callback ran
    Callback mCallback;
    std::unique_ptr<boost::asio::posix::stream_descriptor> mDescriptor; // loop thread only after open()
    std::shared_ptr<UniqueFd> mOwned;                                   // the signalfd of a signal source
};

// Drops the watch when the last outside reference goes, as the interface promises; the
// loop's own pending waits only hold weak references.
template <typename T> std::shared_ptr<T> InvalidatingHandle(std::shared_ptr<T> inner)
{
    T* raw = inner.get();
    return std::shared_ptr<T>(raw, [inner](T*) mutable {
        inner->invalidate();
        inner.reset();
    });
}

} // namespace

RunLoop::RunLoop(long ownerThread) : mImpl(std::make_shared<Impl>(ownerThread)) {}

RunLoop::~RunLoop() = default;

RunLoop& RunLoop::Main()
{
    // The initial thread's id equals the process id. The main loop is never destroyed:
    // threads that still post to it while the process exits must not meet a dead loop.
    static RunLoop* const sMain = new RunLoop(static_cast<long>(::getpid()));
    return *sMain;
}

namespace {
thread_local std::unique_ptr<RunLoop> tCurrentLoop;
}

RunLoop& RunLoop::Current()
{
    if (CurrentThreadID() == static_cast<long>(::getpid()))
        return Main();
    if (!tCurrentLoop)
        tCurrentLoop.reset(new RunLoop(CurrentThreadID()));
    return *tCurrentLoop;
}

RunLoop* RunLoop::CurrentIfAny()
{
    if (CurrentThreadID() == static_cast<long>(::getpid()))
        return &Main();
    return tCurrentLoop.get();
}

void RunLoop::BlockSignals(std::initializer_list<int> signals)
{
    std::call_once(gBlockedSignalsInit, [] { sigemptyset(&gBlockedSignals); });
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals) {
        sigaddset(&set, signal);
        sigaddset(&gBlockedSignals, signal);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void RunLoop::UnblockSignalsForChild()
{
    // gBlockedSignals is only written by BlockSignals at start-up; reading it here,
    // after fork(), needs no lock (and may take none).
    std::call_once(gBlockedSignalsInit, [] { sigemptyset(&gBlockedSignals); });
    sigprocmask(SIG_UNBLOCK, &gBlockedSignals, nullptr);
}

void RunLoop::run()
{
    Impl& impl = *mImpl;
    FrameScope frame(impl);
    while (!frame.stopRequested()) {
        if (impl.mContext.stopped())
            impl.mContext.restart();
        impl.mContext.run_one();
    }
}

RunLoop::RunResult RunLoop::runFor(double seconds, bool returnAfterSourceHandled)
{
    Impl& impl = *mImpl;
    FrameScope frame(impl);
    const Clock::time_point deadline = Clock::now() + SecondsToDuration(seconds);
    int handledPastDeadline = 0;
    for (;;) {
        if (impl.mContext.stopped())
            impl.mContext.restart();
        impl.mLastHandlerInternal = false;
        std::size_t handled = 0;
        if (Clock::now() >= deadline) {
            // Past the deadline the loop still runs what is ready, without waiting.
            if (++handledPastDeadline > kMaxHandlersPastDeadline)
                return RunResult::TimedOut;
            handled = impl.mContext.poll_one();
        } else {
            handled = impl.mContext.run_one_until(deadline);
        }
        if (frame.stopRequested())
            return RunResult::Stopped;
        if (handled > 0 && returnAfterSourceHandled && !impl.mLastHandlerInternal)
            return RunResult::HandledSource;
        if (handled == 0 && Clock::now() >= deadline)
            return RunResult::TimedOut;
    }
}

void RunLoop::stop()
{
    {
        std::lock_guard<std::mutex> guard(mImpl->mFramesMutex);
        if (mImpl->mFrames.empty())
            return;
        mImpl->mFrames.back()->stopRequested = true;
    }
    // Wakes a loop that waits for its next event.
    Impl* impl = mImpl.get();
    boost::asio::post(impl->mContext, [impl] { impl->markInternal(); });
}

bool RunLoop::isCurrent() const
{
    return mImpl->onLoopThread();
}

bool RunLoop::isRunning() const
{
    std::lock_guard<std::mutex> guard(mImpl->mFramesMutex);
    return !mImpl->mFrames.empty();
}

void RunLoop::perform(std::function<void()> work)
{
    Impl* impl = mImpl.get();
    boost::asio::post(impl->mContext, [impl, work = std::move(work)] {
        if (work)
            work();
        impl->markCallback();
    });
}

std::shared_ptr<RunLoopTimer> RunLoop::addTimer(double delaySeconds, double intervalSeconds,
                                                std::function<void()> callback)
{
    auto timer = std::make_shared<Timer>(mImpl, intervalSeconds, std::move(callback));
    timer->start(delaySeconds);
    return InvalidatingHandle<RunLoopTimer>(timer);
}

std::shared_ptr<RunLoopSource> RunLoop::addDescriptorSource(int fd, bool readable, bool writable,
                                                            std::function<void(bool, bool)> callback)
{
    auto source = std::make_shared<DescriptorSource>(mImpl, readable, writable, std::move(callback), nullptr);
    if (!source->open(fd))
        return nullptr;
    return InvalidatingHandle<RunLoopSource>(source);
}

std::shared_ptr<RunLoopSource> RunLoop::addSignalSource(int signal, std::function<void(int)> callback)
{
    sigset_t set;
    sigemptyset(&set);
    if (sigaddset(&set, signal) != 0)
        return nullptr;
    // A signal set to be ignored is discarded before signalfd could see it: the watched
    // signal goes back to its default action, which the block keeps from happening.
    struct sigaction current = {};
    if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    auto signalFd = std::make_shared<UniqueFd>(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
    if (signalFd->get() < 0)
        return nullptr;
    const int fd = signalFd->get();
    auto source = std::make_shared<DescriptorSource>(
        mImpl, true, false,
        [fd, callback = std::move(callback)](bool, bool) {
            signalfd_siginfo info;
            bool received = false;
            while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
                received = true;
            if (received && callback)
                callback(static_cast<int>(info.ssi_signo));
        },
        signalFd);
    if (!source->open(fd))
        return nullptr;
    return InvalidatingHandle<RunLoopSource>(source);
}

boost::asio::io_context& RunLoop::context()
{
    return mImpl->mContext;
}

} // namespace QuenraDevice
