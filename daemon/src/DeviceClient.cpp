// DeviceClient: one connection's lifetime, its posts (who may post what, within its user's
// shares) and what it tells its hub. Reading and discarding are in DeviceClientInput.cpp, the
// acknowledgement in DeviceClientAck.cpp, the command rate in DeviceClientRate.cpp.

#include "DeviceClient.h"

#include "HubOptions.h"
#include "InputLogs.h"
#include "PassingPost.h"
#include "PostCoder.h"
#include "ReceivedCommand.h"
#include "RelayAudience.h"
#include "ServiceManagerBase.h"
#include "UserShares.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/SettingKeys.h"

#include <linux/sockios.h>
#include <strings.h>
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
    if (mPassingTimer)
        mPassingTimer->cancel();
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
    return mHub ? mHub->inputLogs.of(peerUid()) : mBadInputLog;
}

const QuenraDevice::SteadyClock& DeviceClient::clock() const
{
    return mHub ? *mHub->options.clock : QuenraDevice::SteadyClock::Real();
}

bool DeviceClient::isDaemon() const
{
    return mHub && mVerifiedProcessId != 0 && !isRemote() &&
           mVerifiedProcessId == static_cast<int>(mHub->options.daemonProcessId);
}

bool DeviceClient::postsWait() const
{
    return mHub && mHub->holdingPosts && !isDaemon();
}

void DeviceClient::handleProtocol(Protocol* packet)
{
    QNLogRuntime("[DeviceClient] ==> <%p>(%s) - %s\n", static_cast<void*>(this), logName(),
                 __PRETTY_FUNCTION__);
    mProtocolVersion = static_cast<int>(packet->GetProtocolVersion());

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
        mRegisteredNotifications.insert(packet->GetNotification());
        QNLogDebug("<%p> - kProtocolTypeRegister: { notif: %s }\n", static_cast<void*>(this),
                   Protocol::NotificationName(packet->GetNotification()));
        break;
    case Protocol::kProtocolTypeUnregister: {
        QNLogDebug("<%p> - kProtocolTypeUnregister: { notif: %s }\n", static_cast<void*>(this),
                   Protocol::NotificationName(packet->GetNotification()));
        mRegisteredNotifications.erase(packet->GetNotification());
        break;
    }
    case Protocol::kProtocolTypePost:
        if (const char* why = whyMayNotPost(*packet)) {
            if (badInputLog().allow())
                QNLogError("[DeviceClient::handleProtocol] <%p> - Dropping %s post from %s with PID %d: %s\n",
                           static_cast<void*>(this), Protocol::NotificationName(packet->GetNotification()),
                           logName(), mVerifiedProcessId, why);
            break;
        }
        if (!mHub)
            break;
        // Many connections of one user, each within its own limit, share one user's limits.
        if (!postsAreExempt(packet->GetNotification())) {
            const bool command = packet->GetNotification() == Protocol::kProtocolNotificationCommand;
            const ShareOwner owner = RelayAudience::ShareOwnerOf(*this);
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
                        static_cast<void*>(this), logName(), mVerifiedProcessId, peerUid(), limit);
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

// Who may post what: every check of a sender's right to a kind of post is here. Statuses,
// responses and device closes speak for instruments: the daemon's, and a plug-in's for its own
// instrument only. Every other kind anyone verified or not may post (its receivers judge it).
const char* DeviceClient::whyMayNotPost(const Protocol& packet) const
{
    switch (packet.GetNotification()) {
    case Protocol::kProtocolNotificationStatus:
    case Protocol::kProtocolNotificationResponse:
    case Protocol::kProtocolNotificationDeviceClose:
        // Never a peer the hub could not verify, nor one on another host; announcing client
        // type 2 makes no one a plug-in.
        if (mVerifiedProcessId == 0 || isRemote())
            return "only the daemon and plug-ins post it";
        if (isDaemon())
            return nullptr;
        if (!mSpeaksForInstrument)
            return "only the daemon and plug-ins post it";
        return whyPluginMayNotPost(packet);
    default:
        return nullptr;
    }
}

// What the plug-in process bound to an instrument may post. Another process of the plug-in's
// user that got hold of this connection must not answer other users' commands (its answer would
// be relayed as the instrument's), nor speak for another instrument.
const char* DeviceClient::whyPluginMayNotPost(const Protocol& packet) const
{
    // A test hub's stand-in plug-ins are trusted as they are: no daemon launched them or hands
    // them commands.
    if (mCommandRoute != CommandRoute::ThroughDaemon)
        return nullptr;
    const std::optional<QuenraDevice::PostSummary> summary =
        QuenraDevice::PeekPost(packet.GetNotification(), packet.GetData(), packet.GetDataLength(), nullptr);
    if (!summary)
        return "a plug-in's post that cannot be read";
    if (strcasecmp(summary->devicePath.c_str(), mName.c_str()) != 0)
        return "a plug-in speaks for its own instrument only";
    if (packet.GetNotification() != Protocol::kProtocolNotificationResponse)
        return nullptr;
    // A command the plug-in made up itself (a button's measurement) is its own to answer.
    if (summary->receiptProcessIdentifier == mProcessIdentifier)
        return nullptr;
    ServiceManagerBase* manager = mHub ? mHub->serviceManager.load() : nullptr;
    if (!manager || !manager->pluginOwesAnswer(
                        *this, qndd::ReceiptKey(summary->receiptProcessIdentifier, summary->receiptTicket)))
        return "an answer to a command the plug-in was not handed, or has answered";
    return nullptr;
}

// The daemon's posts, and what the plug-ins it started may post for their instruments, are no
// user's share; anything else a plug-in's connection posts counts against its user's.
bool DeviceClient::postsAreExempt(Protocol::Notification notification) const
{
    if (isDaemon())
        return true;
    if (!isExemptFromShares())
        return false;
    return notification == Protocol::kProtocolNotificationStatus ||
           notification == Protocol::kProtocolNotificationResponse ||
           notification == Protocol::kProtocolNotificationDeviceClose;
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
