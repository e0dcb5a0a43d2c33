#pragma once

#include "qnd/common/RefCountable.h"

#include <QuenraDevice/RunLoop.h>

#include <memory>
#include <pthread.h>

namespace QuenraDevice {

// A piece of work that runs once on the process's main run loop, scheduled from any
// thread. Subclasses implement perform().
//
// schedule(false) hands the creator's reference to the performer: it releases itself
// after its work, on the main loop (from another thread the scheduling thread keeps no
// reference, so the performer always ends there). schedule(true) leaves the reference with
// the creator, who releases it after schedule returns; while it waits, the run-loop timer
// holds a reference of its own.
class RemoteObjectPerformer : public RefCountable
{
public:
    RemoteObjectPerformer();
    ~RemoteObjectPerformer() override;

    virtual void perform() = 0;

    // On the main thread the work runs before schedule returns. From another thread it
    // runs on a later turn of the main run loop; with `wait` the caller checks once a
    // second until it has run (so it must not be what the main thread waits for).
    void schedule(bool wait);
    // The same as schedule(wait): the work always goes to the main run loop.
    void scheduleOnRunLoop(void* runLoop, bool wait);

protected:
    void internalPerform();

private:
    static void _timerCallback(RemoteObjectPerformer* performer);

    bool mReleaseAfterPerform = false;
    bool mPerformed = false;
    pthread_mutex_t mPerformedMutex; // recursive; also guards mTimer
    std::shared_ptr<RunLoopTimer> mTimer;
};

} // namespace QuenraDevice
