// DevicePluginInstance's commands: what each state does with one for its instrument, the
// hand-over to a ready plug-in past the hub's relay, each user's share of its queue, and the
// commands that wait for a plug-in or for its answer.

#include "DevicePluginInstance.h"

#include "CenterRecords.h"
#include "ConnectionIdentity.h"
#include "DeviceLocks.h"
#include "DevicePluginInstanceParts.h"

#include "QuenraDevice/DepartedAnswer.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNString.h"
#include "qnd/protocol/Protocol.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace {

using qndd::InstanceState;
using qndd::instance::kUnproxy;
using QuenraDevice::StringText;

} // namespace

int DevicePluginInstance::AnswersExpected(QNDeviceCommandRef command)
{
    return QNDeviceCommandGetResponseCount(command);
}

void DevicePluginInstance::processCommandIfNeeded(const qndd::ReceivedCommand& received)
{
    const std::string& name = received.name;
    const std::string& path = received.path;
    const std::string& identifier = received.sender;
    // The center has checked that the identifier is the sender's own (the hub verified its
    // process), so the system's own processes are told apart by process, not by name.
    const int sender = QNProcessIdentifierGetProcessID(identifier.c_str());
    const bool fromSystem =
        sender != 0 && (sender == static_cast<int>(getpid()) || sender == processIdentifier());

    const bool ours = strcasecmp(path.c_str(), mHardwarePath.c_str()) == 0; // whatever its case
    if (path.empty() || name == "poll") {
        // For no instrument in particular (one named by device only), or a poll (the proxies
        // answer it through the service manager): a running plug-in sees it as the hub's
        // relay would show it.
        if ((path.empty() || ours) && !fromSystem && isReady())
            deliver(received, false);
        return;
    }
    if (name == "__PROXY__" || !ours || mState == InstanceState::Closed)
        return;

    QNLogDebug("[DevicePluginInstance] {%p} - '%s' cmd came in from %s\n", static_cast<void*>(this),
               name.c_str(), identifier.c_str());
    if (!identifier.empty() && !fromSystem && !hasClient(identifier)) {
        // Only a connection the hub still has counts as a client: a sender that left (or
        // never went by that identifier) neither starts nor keeps a plug-in.
        if (!mOwner || !mOwner->clientIsConnected(identifier)) {
            QNLogInfo("[DevicePluginInstance] {%p} - '%s' from %s dropped: its sender has left\n",
                      static_cast<void*>(this), name.c_str(), identifier.c_str());
            return;
        }
        mClients.push_back(identifier);
    }

    switch (mState) {
    case InstanceState::Proxy:
        QNLogDebug("[DevicePluginInstance] {%p} - Need to launch instance {%s}\n", static_cast<void*>(this),
                   mHardwarePath.c_str());
        if (launchWithCommand(received.command))
            return; // its outcome comes when the launch's waits are over (launchEnded)
        QNLogError("[DevicePluginInstance] {%p}  - failed to launch {%s}\n", static_cast<void*>(this),
                   mHardwarePath.c_str());
        postDeviceStatus();
        if (name != kUnproxy) {
            std::vector<HeldCommand> waiting;
            waiting.push_back(HeldCommand::Retain(received.command));
            answerFailedLaunch(waiting);
        }
        return;
    case InstanceState::Ready:
        if (!fromSystem && name != kUnproxy)
            deliverOrRefuse(received);
        return;
    case InstanceState::PreviousWait:
    case InstanceState::Settling:
    case InstanceState::LockPoll:
    case InstanceState::Verify:
    case InstanceState::ConnectWait:
    case InstanceState::Stopping:
    case InstanceState::Ending:
    case InstanceState::AttachFailed:
    case InstanceState::Lost:
        if (fromSystem || name == kUnproxy)
            return;
        // The plug-in is starting, or on its way out: the command waits for the next one.
        QNLogDebug("[DevicePluginInstance] {%p} - '%s' waits for the plug-in {%s}\n",
                   static_cast<void*>(this), name.c_str(), mHardwarePath.c_str());
        keepCommand(mPendingCommands, received, "too many commands wait for the instrument's plug-in");
        return;
    case InstanceState::Closed:
        return;
    }
}

void DevicePluginInstance::deliverOrRefuse(const qndd::ReceivedCommand& received)
{
    // A plug-in serves its commands in arrival order: one user's flood would keep every
    // other user's commands waiting behind it. Each user gets a share of the queue; beyond
    // it, that user hears at once that the instrument is busy.
    const std::string& identifier = received.sender;
    if (!identifier.empty() && senderHasItsShareWaiting(identifier)) {
        QNLogInfo("[DevicePluginInstance] {%p} - '%s' from %s answered busy: its user's share of "
                  "waiting commands is taken {%s}\n",
                  static_cast<void*>(this), received.name.c_str(), identifier.c_str(), mHardwarePath.c_str());
        respondToCommand(received.command, kNotAvailableResponseCode,
                         "too many of this user's commands wait for the instrument "
                         "(QND_USER_COMMANDS_WAITING); send it again once some are answered");
        return;
    }
    deliver(received, true);
}

void DevicePluginInstance::deliver(const qndd::ReceivedCommand& received, bool track)
{
    QNDeviceCommandRef command = received.command;
    // The plug-in's center hands commands out by the instrument's name: one that gave only its
    // path was routed here by it, and is run as if it had named the instrument.
    if (!received.path.empty() && QNDeviceCommandGetDeviceName(command) == nullptr) {
        QuenraDevice::Held<QNStringRef> name(QNStringCreateWithCString(instrumentName().c_str()));
        QNDeviceCommandSetDeviceName(command, name.get());
    }
    QuenraDevice::Held<QNDataRef> payload(
        QNDeviceCenterCopyForwardPayload(QNDeviceCenterGetDistributedCenter(), command));
    if (!payload) {
        if (track)
            respondToCommand(command, kNotAvailableResponseCode,
                             "the command cannot be passed to the plug-in");
        return;
    }
    Protocol::WriteToSocket(
        mConnection, QNDataGetBytes(payload.get()), static_cast<unsigned>(QNDataGetLength(payload.get())),
        static_cast<unsigned>(mConnectionIdentity->protocolVersion()), Protocol::kProtocolTypePost,
        Protocol::kProtocolNotificationCommand, static_cast<unsigned>(getpid()));
    mConnection->flush();
    if (mServices.deviceLocks)
        mServices.deviceLocks->commandDelivered(mHardwarePath, received);
    if (!track)
        return;
    keepCommand(mUnanswered, received, nullptr);
    const int answers = AnswersExpected(command);
    if (answers > 1)
        mAnswersToCome[received.key] = answers;
}

std::string DevicePluginInstance::instrumentName() const
{
    // The running plug-in's record may name its instrument otherwise than its bundle does.
    for (const qndd::CenterRecord& record : qndd::CenterRecords())
        if (strcasecmp(record.path.c_str(), mHardwarePath.c_str()) == 0 && record.name)
            return *record.name;
    return StringText(QNDeviceGetName(mProxy.get()));
}

bool DevicePluginInstance::senderHasItsShareWaiting(const std::string& sender)
{
    const std::size_t share = mServices.userCommandsWaiting;
    if (share == 0 || mUnanswered.size() < share || !mOwner)
        return false;
    const auto ownerOf = [this](const std::string& identifier) -> std::int64_t {
        auto known = mSenderOwners.find(identifier);
        if (known != mSenderOwners.end())
            return known->second;
        const std::int64_t owner = mOwner->clientOwner(identifier).value_or(-1);
        if (owner != -1)
            mSenderOwners.emplace(identifier, owner);
        return owner;
    };
    // Kept for senders still waiting only; rebuilt when senders come and go in numbers.
    if (mSenderOwners.size() > 2 * kMaxKeptCommands)
        mSenderOwners.clear();
    const std::int64_t owner = ownerOf(sender);
    if (owner == -1)
        return false;
    std::size_t waiting = 0;
    for (const HeldCommand& command : mUnanswered)
        if (ownerOf(qndd::CommandSender(command.get())) == owner && ++waiting >= share)
            return true;
    return false;
}

void DevicePluginInstance::respondToCommand(QNDeviceCommandRef command, int code, const std::string& message)
{
    QuenraDevice::Held<QNDeviceCommandResponseRef> response(QNDeviceCommandResponseCreate(command));
    QNDeviceCommandResponseSetCode(response.get(), code);
    if (!message.empty()) {
        QuenraDevice::Held<QNStringRef> text(QNStringCreateWithCString(message.c_str()));
        QNDeviceCommandResponseSetMessage(response.get(), text.get());
    }
    QNDeviceCommandResponsePost(response.get());
}

void DevicePluginInstance::keepCommand(std::vector<HeldCommand>& list, const qndd::ReceivedCommand& received,
                                       const char* overflow)
{
    // A forwarded command comes back over the hub like any other: kept once.
    for (const HeldCommand& kept : list)
        if (qndd::CommandKey(kept.get()) == received.key)
            return;
    if (list.size() >= kMaxKeptCommands) {
        // Waiting ones are answered; an unanswered one is the plug-in's to answer still.
        if (overflow)
            respondToCommand(list.front().get(), kNotAvailableResponseCode, overflow);
        list.erase(list.begin());
    }
    list.push_back(HeldCommand::Retain(received.command));
}

void DevicePluginInstance::answerWaitingCommands(const char* why, int code)
{
    std::vector<HeldCommand> waiting;
    waiting.swap(mPendingCommands);
    for (const HeldCommand& command : waiting)
        respondToCommand(command.get(), code, why);
}

void DevicePluginInstance::respondDeparted(QNDeviceCommandRef command)
{
    respondToCommand(command, QuenraDevice::kDepartedCode, QuenraDevice::kDepartedMessage);
}

void DevicePluginInstance::forwardPendingCommands()
{
    std::vector<HeldCommand> waiting;
    waiting.swap(mPendingCommands);
    for (const HeldCommand& command : waiting)
        deliver(qndd::ReceivedCommand(command.get()), true);
}

void DevicePluginInstance::noteResponse(const std::string& commandKey, int code)
{
    if (mDepartureDeadline && owesAnswer(commandKey))
        mServedSinceDeparture = true;
    NoteResponse(mUnanswered, mAnswersToCome, commandKey, code);
}

bool DevicePluginInstance::owesAnswer(const std::string& commandKey) const
{
    return std::any_of(mUnanswered.begin(), mUnanswered.end(), [&](const HeldCommand& command) {
        return qndd::CommandKey(command.get()) == commandKey;
    });
}

void DevicePluginInstance::NoteResponse(std::vector<HeldCommand>& unanswered,
                                        std::map<std::string, int>& answersToCome,
                                        const std::string& commandKey, int code)
{
    auto more = answersToCome.find(commandKey);
    if (more != answersToCome.end()) {
        if (code == 0 && --more->second > 0)
            return;
        answersToCome.erase(more);
    }
    unanswered.erase(std::remove_if(unanswered.begin(), unanswered.end(),
                                    [&](const HeldCommand& command) {
                                        return qndd::CommandKey(command.get()) == commandKey;
                                    }),
                     unanswered.end());
}

std::vector<DevicePluginInstance::HeldCommand> DevicePluginInstance::takeUnansweredCommands()
{
    return std::exchange(mUnanswered, {});
}

void DevicePluginInstance::noteStatus()
{
    if (mDepartureDeadline)
        mServedSinceDeparture = true;
    // A status request is answered by the status its plug-in posts, never by a response: the
    // status ends every one the plug-in took before it.
    mUnanswered.erase(std::remove_if(mUnanswered.begin(), mUnanswered.end(),
                                     [](const HeldCommand& command) {
                                         return qndd::IsStatusRequest(
                                             StringText(QNDeviceCommandGetCommandName(command.get())));
                                     }),
                      mUnanswered.end());
}

void DevicePluginInstance::dropCommandsOf(const std::string& processIdentifier)
{
    DropCommandsOf(mPendingCommands, processIdentifier);
    // What the plug-in took from a sender that left no longer counts in its user's share:
    // nobody waits for its answer.
    mUnanswered.erase(std::remove_if(mUnanswered.begin(), mUnanswered.end(),
                                     [&](const HeldCommand& command) {
                                         if (qndd::CommandSender(command.get()) != processIdentifier)
                                             return false;
                                         mAnswersToCome.erase(qndd::CommandKey(command.get()));
                                         return true;
                                     }),
                      mUnanswered.end());
}

void DevicePluginInstance::DropCommandsOf(std::vector<HeldCommand>& list,
                                          const std::string& processIdentifier)
{
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const HeldCommand& command) {
                                  if (qndd::CommandSender(command.get()) != processIdentifier)
                                      return false;
                                  QNLogInfo(
                                      "[DevicePluginInstance] - '%s' from %s dropped: its sender has left\n",
                                      StringText(QNDeviceCommandGetCommandName(command.get())).c_str(),
                                      processIdentifier.c_str());
                                  return true;
                              }),
               list.end());
}
