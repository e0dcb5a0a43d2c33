// DeviceClient's command rate: commands a second on the hub's clock, the discard period past it
// (with its started and ended notices), and the answer to a command past its user's share.

#include "ClientReference.h"
#include "DaemonAssert.h"
#include "DeviceClient.h"

#include "HubOptions.h"

#include "QuenraDevice/Held.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Settings.h"

#include <unistd.h>

#include <chrono>
#include <memory>

// Decides whether the command stamped `timestamp` is over the rate. While a discard period runs,
// every command is over it. Otherwise commands are counted within one second of the hub's clock,
// and the count starts again at each new second.
bool DeviceClient::rateLimit(unsigned long long timestamp)
{
    if (mRateLimitingTimer)
        return true;
    // Only the low 32 bits of the two stamps are compared, so stamps that differ only above those
    // bits count as the same second.
    const auto low = static_cast<std::uint32_t>(timestamp);
    const auto lastLow = static_cast<std::uint32_t>(mLastCommandTimestamp);
    QNLogDebug("[DeviceClient::rateLimit] { <%p>, %s } - count: %d of %d, timestamp diff: %d of %d\n",
               static_cast<void*>(this), logName(), mCommandCount, kCommandsPerSecond,
               static_cast<int>(low - lastLow), 1);
    mLastCommandTimestamp = timestamp;
    // The first command of a new second leaves the count at 0, so it takes kCommandsPerSecond + 2
    // commands in one second to go over. With a limit of 5, the commands count 0, 1, …, 5, and the
    // seventh reaches 6 > 5.
    if (low != lastLow) {
        mCommandCount = 0;
        return false;
    }
    ++mCommandCount;
    return mCommandCount > kCommandsPerSecond;
}

// Answers `packet` to its sender with kRefusedCommandCode and a text naming `limit`. It returns
// false, without logging, only when the answer could not be posted.
bool DeviceClient::answerRefusal(const Protocol& packet, const char* limit)
{
    const std::string why = std::string("the hub did not relay the command: its user sends more than the hub "
                                        "takes from one user (") +
                            limit + "); send it again in a moment";
    QuenraDevice::Held<QNStringRef> message(QNStringCreateWithCString(why.c_str()));
    if (!__QNDeviceCenterAnswerCommandPost(packet.GetData(), packet.GetDataLength(),
                                           mIdentity.verifiedProcessId(), kRefusedCommandCode, message.get()))
        return false;
    if (badInputLog().allow())
        QNLogError(
            "[DeviceClient::handleProtocol] <%p> - Answered a command from %s with PID %d: its user (uid "
            "%ld) is past %s\n",
            static_cast<void*>(this), logName(), mIdentity.verifiedProcessId(), mIdentity.peerUid(), limit);
    return true;
}

void DeviceClient::sendRateLimitingPacket(bool started)
{
    Protocol::WriteToSocket(this, nullptr, 0, 3,
                            started ? Protocol::kProtocolTypeRateLimitingStarted
                                    : Protocol::kProtocolTypeRateLimitingEnded,
                            Protocol::kProtocolNotificationStatus, static_cast<unsigned>(getpid()));
}

// Only the first call of a discard period sends the started notice and starts the timer. Later
// calls within the period only discard, so further input does not stretch it.
void DeviceClient::discardForRate(double seconds)
{
    if (!mRateLimitingTimer) {
        sendRateLimitingPacket(true);
        startRateLimitingTimer(seconds);
    }
    discardWholePackets();
}

void DeviceClient::startRateLimitingTimer(double length)
{
    // A length of 0 or below takes the hub's configured period, or the settings default when the
    // client has no hub.
    const double seconds = length > 0 ? length
                           : mHub     ? mHub->options.rateLimitSeconds
                                      : QuenraDevice::Settings::DefaultOf(QuenraDevice::kRateLimitSeconds);
    auto timer = std::make_shared<boost::asio::steady_timer>(context());
    timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
    mRateLimitingTimer = timer;
    auto reference = std::make_shared<ClientReference>(this);
    // The lambda holds its own copy of the shared timer, so the timer lives until the handler runs
    // even after mRateLimitingTimer is reset. A cancelled or failed wait passes `fired` as false.
    timer->async_wait([timer, reference](const boost::system::error_code& error) {
        RateLimitingCallback(timer.get(), reference->mClient, !error);
    });
}

// The ended notice goes only when the period ran out. In every case, clearing mRateLimitingTimer
// lets rateLimit count commands again.
void DeviceClient::RateLimitingCallback(boost::asio::steady_timer* timer, void* info, bool fired)
{
    auto* client = static_cast<DeviceClient*>(info);
    QND_ASSERT(client->mRateLimitingTimer.get() == timer, "client->mRateLimitingTimer == timer");
    if (fired)
        client->sendRateLimitingPacket(false);
    client->mRateLimitingTimer.reset();
}
