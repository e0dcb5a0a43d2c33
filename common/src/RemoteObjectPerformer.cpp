#include "qnd/common/RemoteObjectPerformer.h"

#include "qnd/common/ThreadLock.h"

#include <QuenraDevice/QNLog.h>

#include <chrono>
#include <thread>

namespace QuenraDevice {

namespace {

// The reference the run-loop timer holds on its performer while it is scheduled.
class TimerReference
{
public:
    explicit TimerReference(RemoteObjectPerformer* performer) : mPerformer(performer)
    {
        mPerformer->retain();
    }
    TimerReference(const TimerReference& other) : mPerformer(other.mPerformer) { mPerformer->retain(); }
    TimerReference& operator=(const TimerReference&) = delete;
    ~TimerReference() { mPerformer->release(); }
    RemoteObjectPerformer* get() const { return mPerformer; }

private:
    RemoteObjectPerformer* mPerformer;
};

class MutexGuard
{
public:
    explicit MutexGuard(pthread_mutex_t& mutex) : mMutex(mutex) { pthread_mutex_lock(&mMutex); }
    ~MutexGuard() { pthread_mutex_unlock(&mMutex); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

private:
    pthread_mutex_t& mMutex;
};

} // namespace

RemoteObjectPerformer::RemoteObjectPerformer()
{
    mRefCount = 1;
    ThreadLock::InitializeMechanism(mPerformedMutex);
}

RemoteObjectPerformer::~RemoteObjectPerformer()
{
    std::shared_ptr<RunLoopTimer> timer;
    {
        MutexGuard guard(mPerformedMutex);
        timer = std::move(mTimer);
    }
    if (timer)
        timer->invalidate();
    timer.reset();
    pthread_mutex_destroy(&mPerformedMutex);
}

void RemoteObjectPerformer::schedule(bool wait)
{
    RunLoop& mainLoop = RunLoop::Main();
    QNLogRuntime("[RemoteObjectPerformer] - scheduling performer {%p} on run loop {%p} from run loop {%p}\n",
                 static_cast<void*>(this), static_cast<void*>(&mainLoop),
                 static_cast<void*>(RunLoop::CurrentIfAny()));
    {
        MutexGuard guard(mPerformedMutex);
        mPerformed = false;
    }
    if (!wait && !mainLoop.isCurrent()) {
        // Handed to the main loop whole, the creator's reference with it: this thread keeps
        // none, so the performer ends on the main loop right after its work, and so does
        // whatever it holds (a plug-in's reference, given back there at once). Were this
        // thread's own reference the last, the performer would end here instead, and what
        // it holds would wait for a later turn of the main loop that may never come, or
        // come only when the process is ending and its objects are already gone. Should
        // the loop be torn down unrun, the reference goes with the work.
        mReleaseAfterPerform = false;
        std::shared_ptr<RemoteObjectPerformer> handed(this,
                                                      [](RemoteObjectPerformer* held) { held->release(); });
        mainLoop.perform([handed = std::move(handed)] { handed->internalPerform(); });
        return;
    }
    // Our own reference for the length of this call: without it, work that runs on the
    // main thread and releases the performer could destroy it while we are still here.
    retain();
    mReleaseAfterPerform = !wait;
    if (mainLoop.isCurrent()) {
        internalPerform();
        release();
        return;
    }
    // The timer is made outside the mutex: its callback takes the mutex while the timer's
    // own lock is held, so the two are only ever taken in that order.
    const TimerReference reference(this);
    std::shared_ptr<RunLoopTimer> timer =
        mainLoop.addTimer(0.0, 0.0, [reference] { _timerCallback(reference.get()); });
    {
        MutexGuard guard(mPerformedMutex);
        mTimer = std::move(timer);
    }
    if (wait) {
        for (;;) {
            {
                MutexGuard guard(mPerformedMutex);
                if (mPerformed)
                    break;
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    }
    release();
}

void RemoteObjectPerformer::scheduleOnRunLoop(void* /*runLoop*/, bool wait)
{
    schedule(wait);
}

void RemoteObjectPerformer::_timerCallback(RemoteObjectPerformer* performer)
{
    std::shared_ptr<RunLoopTimer> timer;
    {
        MutexGuard guard(performer->mPerformedMutex);
        timer = performer->mTimer;
    }
    if (timer)
        timer->invalidate();
    performer->internalPerform();
}

void RemoteObjectPerformer::internalPerform()
{
    // Read before the work is marked done: a waiting creator may release us right after.
    const bool releaseAfterPerform = mReleaseAfterPerform;
    void* const loop = static_cast<void*>(RunLoop::CurrentIfAny());
    QNLogRuntime("[RemoteObjectPerformer] - performing {%p} on run loop {%p}\n", static_cast<void*>(this),
                 loop);
    perform();
    {
        MutexGuard guard(mPerformedMutex);
        mPerformed = true;
    }
    QNLogRuntime("[RemoteObjectPerformer] - performed {%p} on run loop {%p}\n", static_cast<void*>(this),
                 loop);
    if (releaseAfterPerform)
        release();
}

} // namespace QuenraDevice
