// DeviceClient: one connection's lifetime, its posts (who may post what, within its user's
// shares) and what it tells its hub. Reading and discarding are in DeviceClientInput.cpp, the
// acknowledgement in DeviceClientAck.cpp, the command rate in DeviceClientRate.cpp.

#include "DeviceClient.h"

#include "HubOptions.h"
#include "InputLogs.h"
#include "PassingPost.h"
#include "PostGate.h"
#include "RelayAudience.h"
#include "ServiceManagerBase.h"
#include "UserShares.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/SettingKeys.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

std::string LogWho(const void* client)
{
    char text[64];
    std::snprintf(text, sizeof text, "[DeviceClient] <%p>", client);
    return text;
}

} // namespace

DeviceClient::DeviceClient(boost::asio::io_context& context, Networking::PlatformSocket descriptor,
                           const ClientParts* hub)
    : Networking::Socket(context, descriptor), mHub(hub), mBadInputLog(LogWho(this))
{
    QNLogRuntime("[DeviceClient] ==> <%p>(%s) - %s\n", static_cast<void*>(this), logName(),
                 __PRETTY_FUNCTION__);
}

DeviceClient::~DeviceClient()
{
    QNLogDebug("DeviceClient::~DeviceClient <%p>\n", static_cast<void*>(this));
}

void DeviceClient::socketConnected(Networking::Socket*, bool)
{
    QNLogDebug("DeviceClient::socketConnected <%p>\n", static_cast<void*>(this));
}

void DeviceClient::socketDisconnected(Networking::Socket*)
{
    QNLogDebug("DeviceClient::socketDisconnected <%p>\n", static_cast<void*>(this));
    // No ended notice can reach a lost client: end its discard period now.
    if (mRateLimitingTimer)
        mRateLimitingTimer->cancel();
    if (mTrimTimer)
        mTrimTimer->cancel();
    if (mPacketTimer)
        mPacketTimer->cancel();
    // A discard period's timer may keep this object a while: what it read goes now.
    releaseInput();
    if (mHub)
        mHub->hub.clientClosed(*this);
}

void DeviceClient::releaseHeldPosts()
{
    if (!mHeldPost || mRateLimitingTimer)
        return;
    handleBuffered();
    countInput();
    if (mHub)
        mHub->hub.clientHandledInput(*this);
}

QuenraDevice::LogLimiter& DeviceClient::badInputLog()
{
    return mHub ? mHub->inputLogs.of(mIdentity.peerUid()) : mBadInputLog;
}

const QuenraDevice::SteadyClock& DeviceClient::clock() const
{
    return mHub ? *mHub->options.clock : QuenraDevice::SteadyClock::Real();
}

bool DeviceClient::postsWait() const
{
    return mHub && mHub->holdingPosts && !mIdentity.isDaemon();
}

void DeviceClient::handleProtocol(Protocol* packet)
{
    QNLogRuntime("[DeviceClient] ==> <%p>(%s) - %s\n", static_cast<void*>(this), logName(),
                 __PRETTY_FUNCTION__);
    mIdentity.setProtocolVersion(static_cast<int>(packet->GetProtocolVersion()));

    // Commands are counted per second of the hub's own clock: a timestamp the sender wrote
    // would let it choose its own rate.
    const auto timestamp = static_cast<unsigned long long>(clock().seconds());

    if (packet->GetNotification() == Protocol::kProtocolNotificationCommand && rateLimit(timestamp)) {
        if (badInputLog().allow())
            QNLogError(
                "[DeviceClient::handleProtocol] <%p> - Dropping packet from %s with PID %d due to rate "
                "limiting\n",
                static_cast<void*>(this), logName(), static_cast<int>(packet->GetProcessID()));
        discardForRate();
        return;
    }

    switch (packet->GetType()) {
    case Protocol::kProtocolTypeAck:
        handleAck(*packet);
        break;
    case Protocol::kProtocolTypeRegister:
        QNLogDebug("<%p> - kProtocolTypeRegister: { notif: %s }\n", static_cast<void*>(this),
                   Protocol::NotificationName(packet->GetNotification()));
        break;
    case Protocol::kProtocolTypeUnregister: {
        QNLogDebug("<%p> - kProtocolTypeUnregister: { notif: %s }\n", static_cast<void*>(this),
                   Protocol::NotificationName(packet->GetNotification()));
        break;
    }
    case Protocol::kProtocolTypePost:
        if (const char* why = PostGate::WhyMayNotPost(mIdentity, *packet, [this](const std::string& key) {
                ServiceManagerBase* manager = mHub ? mHub->serviceManager.load() : nullptr;
                return manager && manager->pluginOwesAnswer(mIdentity, key);
            })) {
            if (badInputLog().allow())
                QNLogError("[DeviceClient::handleProtocol] <%p> - Dropping %s post from %s with PID %d: %s\n",
                           static_cast<void*>(this), Protocol::NotificationName(packet->GetNotification()),
                           logName(), mIdentity.verifiedProcessId(), why);
            break;
        }
        if (!mHub)
            break;
        // Many connections of one user, each within its own limit, share one user's limits.
        if (!PostGate::PostsAreExempt(mIdentity, packet->GetNotification())) {
            const bool command = packet->GetNotification() == Protocol::kProtocolNotificationCommand;
            const ShareOwner owner = RelayAudience::ShareOwnerOf(mIdentity);
            if (const char* limit = mHub->shares.count(owner, command, packet->GetDataLength())) {
                // Its sender's other commands may be within the connection's own rate: this one
                // is answered, not dropped in silence.
                if (command && mHub->shares.answersRefusal(owner) && answerRefusal(*packet, limit))
                    break;
                // Past its bytes, the connection waits until its user's debt is paid back:
                // then its next post, however large, is taken.
                const bool bytes = std::strcmp(limit, QuenraDevice::kUserPostBytesPerSecond.name) == 0;
                const double seconds = bytes ? mHub->shares.secondsUntilRepaid(owner) : 0.0;
                if (badInputLog().allow())
                    QNLogError(
                        "[DeviceClient::handleProtocol] <%p> - Dropping packet from %s with PID %d: its user "
                        "(uid %ld) is past %s\n",
                        static_cast<void*>(this), logName(), mIdentity.verifiedProcessId(),
                        mIdentity.peerUid(), limit);
                discardForRate(bytes ? std::max(seconds, kShortestWait) : 0.0);
                break;
            }
        }
        mHub->hub.clientPosted(*this, *packet);
        break;
    default:
        break;
    }
}

bool DeviceClient::stalled(double now)
{
    const std::size_t pending = pendingOutput();
    mProgress.see(pending, now);
    if (!mProgress.stalled(pending, now))
        return false;
    // Nothing moved for a while: either the peer stopped reading, and the kernel still holds
    // what it was sent, or the hub was too busy to write to it (its peer read everything the
    // kernel had): only the first is the peer's doing.
    int unsent = 0;
    return ::ioctl(descriptor(), SIOCOUTQ, &unsent) != 0 || unsent > 0;
}

void DeviceClient::noteReadRate()
{
    mReadRate.see(bytesSent(), pendingOutput(),
                  std::chrono::duration<double>(clock().now().time_since_epoch()).count());
}
