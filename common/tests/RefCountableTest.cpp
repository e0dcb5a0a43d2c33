/*
 * Checks that RefCountable's count survives concurrent retain and release, that the object is
 * deleted exactly when the count reaches zero, and that releasing at zero aborts. Also checks that
 * ThreadLock initialises a recursive mutex.
 */
#include "qnd/common/RefCountable.h"
#include "qnd/common/ThreadLock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Shared across tests, so each test that reads it resets it first.
std::atomic<int> gDestroyed{0};

class Counted : public RefCountable
{
public:
    // The creator holds the first reference.
    Counted() { mRefCount = 1; }
    ~Counted() override { ++gDestroyed; }
    std::int32_t count() const { return mRefCount; }
    // Sets the count to zero without destroying the object, so that release can be called on a
    // dead object.
    void forgetReferences() { mRefCount = 0; }
};

} // namespace

TEST(RefCountable, CountsAtomicallyAndDeletesAtZero)
{
    gDestroyed = 0;
    auto* object = new Counted;
    std::vector<std::thread> threads;
    // Each thread's 10000 pairs cancel out, and its last retain leaves one reference, so the count
    // is 1 + 8 = 9.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([object] {
            for (int i = 0; i < 10000; ++i) {
                object->retain();
                object->release();
            }
            object->retain();
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(object->count(), 9);
    // Eight releases bring the count back to 1. Only the ninth release reaches zero and deletes
    // the object.
    for (int t = 0; t < 8; ++t)
        object->release();
    EXPECT_EQ(gDestroyed, 0);
    object->release();
    EXPECT_EQ(gDestroyed, 1);
}

TEST(RefCountableDeathTest, ReleasingADeadObjectIsFatal)
{
    Counted object;
    object.forgetReferences();
    EXPECT_DEATH(object.release(), "mRefCount > 0 && \"Attempting to release a dead object!\"");
}

TEST(ThreadLock, MutexIsRecursive)
{
    pthread_mutex_t mutex;
    ThreadLock::InitializeMechanism(mutex);
    ASSERT_EQ(pthread_mutex_lock(&mutex), 0);
    // A second lock by the owning thread succeeds, and the thread must then unlock twice.
    EXPECT_EQ(pthread_mutex_lock(&mutex), 0) << "a thread may take a lock it holds";
    // While one thread holds the mutex, trylock from another thread must fail.
    std::thread other([&] { EXPECT_NE(pthread_mutex_trylock(&mutex), 0); });
    other.join();
    pthread_mutex_unlock(&mutex);
    pthread_mutex_unlock(&mutex);
    std::thread after([&] {
        EXPECT_EQ(pthread_mutex_trylock(&mutex), 0);
        pthread_mutex_unlock(&mutex);
    });
    after.join();
    pthread_mutex_destroy(&mutex);
}
