#pragma once

// Enough of logind, on a private bus, for the sleep and wake tests of the framework and the daemon.

#include "QuenraDevice/RunLoop.h"

#include <gtest/gtest.h>

#include "qnd/common/SdBus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

using QuenraDevice::RunLoop;
using QuenraDevice::RunLoopSource;

// Enough of logind for the sleep sequence: Inhibit hands out one end of a pipe, so the
// test sees the inhibitor released when the other end reads end-of-file.
class FakeLogind
{
public:
    explicit FakeLogind(const std::string& address)
    {
        if (qnd::OpenSdBusAt(address, mBus) < 0)
            return;
        sd_bus* bus = mBus.get();
        if (sd_bus_add_object(bus, nullptr, "/org/freedesktop/login1", __message, this) < 0)
            return;
        mReady = sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
    }
    ~FakeLogind()
    {
        for (const int fd : mInhibitorEnds)
            close(fd);
        // Its last answers delivered before the bus goes.
        if (mBus)
            sd_bus_flush(mBus.get());
    }
    bool ready() const { return mReady; }
    int descriptor() const { return sd_bus_get_fd(mBus.get()); }
    // Serves logind's side from `loop`.
    std::shared_ptr<RunLoopSource> serveOn(RunLoop& loop)
    {
        return loop.addDescriptorSource(descriptor(), true, false, [this](bool, bool) { process(); });
    }
    void process()
    {
        while (sd_bus_process(mBus.get(), nullptr) > 0) {
        }
    }
    void prepareForSleep(bool start)
    {
        ASSERT_GE(sd_bus_emit_signal(mBus.get(), "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     "PrepareForSleep", "b", static_cast<int>(start)),
                  0);
    }
    int inhibitCount() const { return static_cast<int>(mInhibitorEnds.size()); }
    // Whether inhibitor number `index` (0-based) has been let go by every holder, waiting
    // up to `waitMs` for it: a copy of the descriptor can still be on its way through the
    // bus daemon for a moment after its holder closed its own.
    bool released(int index, int waitMs = 0) const
    {
        pollfd watch{mInhibitorEnds.at(static_cast<size_t>(index)), POLLIN, 0};
        return poll(&watch, 1, waitMs) == 1 && (watch.revents & POLLHUP);
    }
    std::string lastInhibitArguments;

private:
    static int __message(sd_bus_message* message, void* context, sd_bus_error*)
    {
        auto* self = static_cast<FakeLogind*>(context);
        if (!sd_bus_message_is_method_call(message, "org.freedesktop.login1.Manager", "Inhibit"))
            return 0;
        const char* what = nullptr;
        const char* who = nullptr;
        const char* why = nullptr;
        const char* mode = nullptr;
        if (sd_bus_message_read(message, "ssss", &what, &who, &why, &mode) < 0)
            return -EINVAL;
        self->lastInhibitArguments = std::string(what) + "|" + who + "|" + mode;
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0)
            return -errno;
        const int replied = sd_bus_reply_method_return(message, "h", ends[1]);
        close(ends[1]);
        self->mInhibitorEnds.push_back(ends[0]);
        return replied < 0 ? replied : 1;
    }

    qnd::SdBus mBus;
    bool mReady = false;
    std::vector<int> mInhibitorEnds;
};
