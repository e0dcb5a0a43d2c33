// DeviceClient's writes before its acknowledgement: until the hub has read it, it does not
// know which header form the peer reads (a client that reads only the current form would be
// out of step at the first legacy header). What comes for the connection meanwhile is kept,
// within a bound and charged to its user, and written in the acknowledgement's form.

#include "DeviceClient.h"

#include "HubOptions.h"
#include "PostCoder.h"
#include "RelayAudience.h"
#include "RelayPolicy.h"
#include "UserQueues.h"

#include "QuenraDevice/QNLog.h"

#include <unistd.h>

#include <string>

namespace {

// What the hub tells a connection whose posts it left out before its acknowledgement: a
// message of the hub's own, as for a reader that read too slowly.
QuenraDevice::HeldData LeftOutNotice(std::size_t posts, std::size_t bytes)
{
    QuenraDevice::Post notice;
    notice.kind = QuenraDevice::kPostMessage;
    notice.sender = std::to_string(::getpid()) + "-hub";
    notice.senderSource = "qndd";
    notice.name = QuenraDevice::MakeString(RelayPolicy::kMissedPostsName);
    notice.text = QuenraDevice::MakeString(
        "this connection acknowledged late: the hub kept what came for it before (up to " +
        std::to_string(DeviceClient::kKeptBytes) +
        " bytes, within its user's share of the hub's memory) and left out " + std::to_string(posts) +
        " posts (" + std::to_string(bytes) + " bytes) past that");
    return QuenraDevice::EncodePost(notice);
}

} // namespace

bool DeviceClient::keepEarly(const void* data, std::size_t length, bool whole, Protocol::Type type,
                             Protocol::Notification notification, std::uint32_t processId)
{
    // The time the header would have carried had it been written now.
    const std::uint64_t timestamp = Protocol::Now();
    if (!keep(data, length, whole, type, notification, processId, timestamp, 0))
        return false;
    countInput();
    return true;
}

void DeviceClient::writeOwn(const void* data, unsigned length, unsigned version, Protocol::Type type,
                            Protocol::Notification notification)
{
    const auto pid = static_cast<std::uint32_t>(::getpid());
    if (!mAcknowledgementRead.load(std::memory_order_acquire) &&
        keep(data, length, true, type, notification, pid, Protocol::Now(), version)) {
        countInput();
        return;
    }
    Protocol::WriteToSocket(this, data, length,
                            version != 0 ? version : static_cast<unsigned>(mIdentity.protocolVersion()), type,
                            notification, pid);
}

bool DeviceClient::keep(const void* data, std::size_t length, bool whole, Protocol::Type type,
                        Protocol::Notification notification, std::uint32_t processId, std::uint64_t timestamp,
                        unsigned version)
{
    // Asked before the lock: the user's queue is the server's, whose lock a relay holds while
    // it takes this one.
    const bool usersRoom = whole && withinUsersQueue(length + sizeof(KeptPost));
    std::lock_guard<std::mutex> guard(mKeptMutex);
    if (mAcknowledgementRead.load(std::memory_order_relaxed))
        return false;
    // A large post still arriving is not all here to keep; it would not fit anyway.
    const std::size_t taken = mKeptPayloads + length + (mKept.size() + 1) * sizeof(KeptPost);
    if (whole && taken <= kKeptBytes && usersRoom) {
        std::string payload =
            length != 0 ? std::string(static_cast<const char*>(data), length) : std::string();
        KeptPost& post = mKept.emplace_back(
            KeptPost{std::move(payload), type, notification, processId, timestamp, version});
        mKeptPayloads += post.payload.capacity();
        return true;
    }
    if (mLeftOutPosts++ == 0)
        QNLogWarning("[DeviceClient] <%p> - %zu bytes are kept for a connection that has not acknowledged "
                     "(at most %zu, and half of what its user may have waiting): what else comes for it is "
                     "left out until it does\n",
                     static_cast<void*>(this), keptTakenLocked(), kKeptBytes);
    mLeftOutBytes += length;
    return true;
}

void DeviceClient::acknowledgementRead()
{
    std::vector<KeptPost> kept;
    {
        std::lock_guard<std::mutex> guard(mKeptMutex);
        if (mAcknowledgementRead.load(std::memory_order_relaxed))
            return;
        // Written under the lock: a post relayed meanwhile goes behind these.
        const auto form = static_cast<unsigned>(mIdentity.protocolVersion());
        for (const KeptPost& post : mKept) {
            Protocol::WriteToSocket(this, post.payload.data(), post.payload.size(),
                                    post.version != 0 ? post.version : form, post.type, post.notification,
                                    post.processId, post.timestamp);
        }
        if (mLeftOutPosts != 0) {
            QNLogWarning("[DeviceClient] <%p>(%s) - acknowledged: %zu posts (%zu bytes) that came for it "
                         "before were left out\n",
                         static_cast<void*>(this), logName(), mLeftOutPosts, mLeftOutBytes);
            if (const QuenraDevice::HeldData notice = LeftOutNotice(mLeftOutPosts, mLeftOutBytes))
                Protocol::WriteToSocket(this, QNDataGetBytes(notice.get()),
                                        static_cast<unsigned>(QNDataGetLength(notice.get())), form,
                                        Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage,
                                        static_cast<unsigned>(::getpid()));
        }
        mAcknowledgementRead.store(true, std::memory_order_release);
        kept.swap(mKept);
        mKeptPayloads = 0;
    }
    countInput();
}

void DeviceClient::dropKept()
{
    std::vector<KeptPost> kept;
    std::lock_guard<std::mutex> guard(mKeptMutex);
    kept.swap(mKept);
    mKeptPayloads = 0;
}

bool DeviceClient::withinUsersQueue(std::size_t more) const
{
    // What is kept here is its user's, as what its connections read is. It takes no more than
    // half of that user's limit: the rest stays for what they read (this connection's
    // acknowledgement among it, read while what was kept still counts), so that keeping never
    // gets a user's connection dropped.
    if (!mHub || mHub->options.userQueueLimit == 0 || mIdentity.isExemptFromShares())
        return true;
    const ShareOwner owner = RelayAudience::ShareOwnerOf(mIdentity);
    return mHub->queues.inputOf(owner) + more <= mHub->queues.limitOf(owner) / 2;
}

std::size_t DeviceClient::keptTaken() const
{
    if (mAcknowledgementRead.load(std::memory_order_acquire))
        return 0;
    std::lock_guard<std::mutex> guard(mKeptMutex);
    return keptTakenLocked();
}

std::size_t DeviceClient::keptTakenLocked() const
{
    return mKeptPayloads + mKept.capacity() * sizeof(KeptPost);
}
