/*
 * The constructor connects to the given bus, exports Notify and takes the well-known name, then
 * starts one serving thread that dispatches calls until the destructor signals an eventfd. Each
 * Notify call is parsed into a RecordedNotice on that thread and appended under the mutex, and the
 * condition variable wakes waitForNotices on the test's thread. With Answers::Never the call is
 * kept referenced and no reply goes out, so a caller only ends by its own deadline.
 */
#pragma once

// A desktop notification server for tests: owns org.freedesktop.Notifications on a
// private bus, records every Notify call and answers it (or, when told, never does).

#include "qnd/common/SdBus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QuenraNotifierTest {

// One Notify call as received, field for field in the order of the method's arguments; hintCount
// counts the hint entries without keeping them.
struct RecordedNotice
{
    std::string appName;
    uint32_t replacesId = 0;
    std::string appIcon;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    size_t hintCount = 0;
    int32_t expireTimeout = 0;
};

class FakeNotificationServer
{
public:
    enum class Answers
    {
        Always,
        Never
    };

    // ready() stays false, and no thread starts, when the eventfd, the bus connection, the object
    // export or the name request fails; the destructor then joins nothing.
    FakeNotificationServer(const std::string& address, Answers answers) : mAnswers(answers)
    {
        mStopFd = eventfd(0, EFD_CLOEXEC);
        if (mStopFd < 0 || qnd::OpenSdBusAt(address, mBus) < 0)
            return;
        sd_bus* bus = mBus.get();
        if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications",
                                     "org.freedesktop.Notifications", kVtable, this) < 0 ||
            sd_bus_request_name(bus, "org.freedesktop.Notifications", 0) < 0)
            return;
        mReady = true;
        mThread = std::thread([this] { serve(); });
    }

    // Stopping order: wake and join the serving thread first, so that no handler runs while the
    // held calls are released and the bus is dropped.
    ~FakeNotificationServer()
    {
        if (mThread.joinable()) {
            const uint64_t one = 1;
            ssize_t ignored = write(mStopFd, &one, sizeof one);
            (void)ignored;
            mThread.join();
        }
        mUnanswered.clear();
        // Its last answers delivered before the bus goes.
        if (mBus)
            sd_bus_flush(mBus.get());
        mBus.reset();
        if (mStopFd >= 0)
            close(mStopFd);
    }

    bool ready() const { return mReady; }

    // True as soon as at least `count` notices are recorded since construction, false if `within`
    // passes first.
    bool waitForNotices(size_t count, std::chrono::seconds within)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, within, [&] { return mNotices.size() >= count; });
    }

    std::vector<RecordedNotice> notices() const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        return mNotices;
    }

private:
    static int _notify(sd_bus_message* call, void* context, sd_bus_error* error)
    {
        return static_cast<FakeNotificationServer*>(context)->notify(call, error);
    }

    int notify(sd_bus_message* call, sd_bus_error* /*error*/)
    {
        RecordedNotice notice;
        const char *appName = nullptr, *appIcon = nullptr, *summary = nullptr, *body = nullptr;
        int result =
            sd_bus_message_read(call, "susss", &appName, &notice.replacesId, &appIcon, &summary, &body);
        if (result < 0)
            return result;
        notice.appName = appName;
        notice.appIcon = appIcon;
        notice.summary = summary;
        notice.body = body;
        char** actions = nullptr;
        if ((result = sd_bus_message_read_strv(call, &actions)) < 0)
            return result;
        for (char** action = actions; action && *action; ++action) {
            notice.actions.emplace_back(*action);
            free(*action);
        }
        free(actions);
        if ((result = sd_bus_message_enter_container(call, 'a', "{sv}")) < 0)
            return result;
        // Each dictionary entry is entered, its key and variant skipped, and counted; the loop
        // ends when no entry is left (0) or on an error.
        while ((result = sd_bus_message_enter_container(call, 'e', "sv")) > 0) {
            sd_bus_message_skip(call, "sv");
            sd_bus_message_exit_container(call);
            ++notice.hintCount;
        }
        sd_bus_message_exit_container(call);
        if ((result = sd_bus_message_read(call, "i", &notice.expireTimeout)) < 0)
            return result;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mNotices.push_back(notice);
        }
        mChanged.notify_all();
        if (mAnswers == Answers::Never) {
            // The reference keeps the call alive without a reply; returning 1 reports the call as
            // handled, and no answer goes out for it.
            mUnanswered.emplace_back(sd_bus_message_ref(call));
            return 1;
        }
        // The answer is the number of notices recorded so far, so the first call gets 1.
        return sd_bus_reply_method_return(call, "u", static_cast<uint32_t>(mNotices.size()));
    }

    // Dispatches until sd_bus_process reports nothing left, then polls the bus descriptor and the
    // stop eventfd; a bus error, a poll error other than EINTR, or the stop signal ends the
    // thread.
    void serve()
    {
        for (;;) {
            int result = 0;
            while ((result = sd_bus_process(mBus.get(), nullptr)) > 0) {
            }
            if (result < 0)
                return;
            uint64_t until = 0;
            int waitMs = -1;
            // sd_bus_get_timeout gives an absolute CLOCK_MONOTONIC time in microseconds,
            // UINT64_MAX for none; the wait is rounded up to whole milliseconds, so 1500 µs left
            // polls for 2 ms, and -1 waits without limit.
            if (sd_bus_get_timeout(mBus.get(), &until) > 0 && until != UINT64_MAX) {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                const uint64_t nowUs = static_cast<uint64_t>(now.tv_sec) * 1000000u + now.tv_nsec / 1000;
                waitMs = until > nowUs ? static_cast<int>((until - nowUs + 999) / 1000) : 0;
            }
            pollfd fds[2] = {
                {sd_bus_get_fd(mBus.get()), static_cast<short>(sd_bus_get_events(mBus.get())), 0},
                {mStopFd, POLLIN, 0}};
            if (poll(fds, 2, waitMs) < 0 && errno != EINTR)
                return;
            if (fds[1].revents & POLLIN)
                return;
        }
    }

    static constexpr sd_bus_vtable kVtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", _notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END,
    };

    const Answers mAnswers;
    qnd::SdBus mBus;
    // Written by the destructor to wake poll in serve().
    int mStopFd = -1;
    bool mReady = false;
    std::thread mThread;
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<RecordedNotice> mNotices;
    std::vector<qnd::SdBusMessage> mUnanswered; // touched by the serving thread only
};

} // namespace QuenraNotifierTest
