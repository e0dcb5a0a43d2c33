/*
 * Tests BoundedBuffer's blocking Push, reset token and Close, and ReadWriteMutex's preference for
 * writers. Threads are coordinated with promises, atomics and polling rather than sleeps.
 */
#include "tarnwick/utilities/BoundedBuffer.h"
#include "tarnwick/utilities/ReadWriteMutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace Orvesta::Utilities::BoostHelpers;

TEST(BoundedBuffer, FullBufferHoldsTheProducerUntilAPop)
{
    BoundedBuffer<int> buffer(50);
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(buffer.Push(i));
    std::promise<void> started;
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
        started.set_value();
        buffer.Push(50);
        pushed = true;
    });
    started.get_future().wait();
    // With 50 of 50 slots used, the producer's Push waits and TryPush fails at once. One Pop frees
    // a slot, so the producer finishes and the size returns to 50.
    EXPECT_FALSE(buffer.TryPush(99));
    EXPECT_FALSE(pushed.load()); // cannot have passed: the buffer is full
    EXPECT_EQ(buffer.Pop(), 0);
    producer.join();
    EXPECT_TRUE(pushed.load());
    EXPECT_EQ(buffer.Size(), 50u);
}

TEST(BoundedBuffer, ResetTokenDropsQueuedEntriesAndCloseReleasesProducers)
{
    BoundedBuffer<int> buffer(3);
    buffer.Push(1);
    buffer.Push(2);
    buffer.Push(3);
    // The producer is expected to get false for 4. PushResetToken drops 1 to 3, and after Close,
    // Pop still yields -1 while Push refuses 5.
    std::thread producer([&] { EXPECT_FALSE(buffer.Push(4)); });
    buffer.PushResetToken(-1);
    buffer.Close(); // the consumer stops: the waiting producer returns unqueued
    producer.join();
    EXPECT_EQ(buffer.Pop(), -1);
    EXPECT_EQ(buffer.Size(), 0u);
    EXPECT_FALSE(buffer.Push(5));
}

TEST(ReadWriteMutex, ReadersShareAndAWaitingWriterGoesBeforeNewReaders)
{
    ReadWriteMutex mutex;
    mutex.acquireReadLock();
    mutex.acquireReadLock(); // a second reader enters at once
    std::mutex orderMutex;
    std::string order;
    auto record = [&](const char* who) {
        std::lock_guard<std::mutex> lock(orderMutex);
        order += who;
    };
    std::thread writer([&] {
        mutex.acquireWriteLock();
        record("W");
        mutex.releaseWriteLock();
    });
    // The reader starts only after the writer is queued, so it waits behind the writer even though
    // two readers still hold the lock, giving "WR".
    while (!mutex.HasWaitingWriter())
        std::this_thread::yield();
    std::thread reader([&] {
        mutex.acquireReadLock();
        record("R");
        mutex.releaseReadLock();
    });
    mutex.releaseReadLock();
    mutex.releaseReadLock();
    writer.join();
    reader.join();
    EXPECT_EQ(order, "WR");
}
