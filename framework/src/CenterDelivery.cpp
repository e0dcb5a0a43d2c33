// What reaches the center: packets cut from the stream, the checks every post passes, what
// is decoded (only what someone in this process takes) and the delivery to observers.

#include "CenterObject.h"
#include "PollAnswer.h"

#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"

#include <algorithm>

namespace QuenraDevice {

namespace {

HeldString TextOrNull(const std::string& text)
{
    return text.empty() ? HeldString() : MakeString(text);
}

} // namespace

Held<QNDeviceCommandRef> HeaderCommand(const PostSummary& summary)
{
    auto command = Held<QNDeviceCommandRef>::Adopt(QNDeviceCommandCreate(nullptr));
    CommandObject* object = ObjectCast<CommandObject>(command.get());
    object->name = TextOrNull(summary.commandName);
    object->deviceName = TextOrNull(summary.deviceName);
    object->devicePath = TextOrNull(summary.devicePath);
    object->receipt->processIdentifier = summary.receiptProcessIdentifier;
    object->receipt->ticket = summary.receiptTicket;
    return command;
}

namespace {

// A response holding what a post's header says: device, receipt and code.
Held<QNDeviceCommandResponseRef> HeaderResponse(const PostSummary& summary)
{
    Held<QNDeviceCommandRef> command = HeaderCommand(summary);
    auto response = Held<QNDeviceCommandResponseRef>::Adopt(QNDeviceCommandResponseCreate(command.get()));
    QNDeviceCommandResponseSetCode(response.get(), summary.code);
    return response;
}

} // namespace

CommandAuthor AuthorOfCommand(const std::string& receiptProcessIdentifier, std::uint32_t senderPid,
                              std::uint32_t forwarderPid)
{
    const auto receiptPid =
        static_cast<std::uint32_t>(QNProcessIdentifierGetProcessID(receiptProcessIdentifier.c_str()));
    if (receiptPid == 0)
        return CommandAuthor::Nobody;
    if (senderPid != 0 && receiptPid == senderPid)
        return CommandAuthor::Sender;
    if (forwarderPid != 0 && senderPid == forwarderPid)
        return CommandAuthor::Forwarder;
    return CommandAuthor::Other;
}

// Cuts what arrived into packets at once, so that the hub's notices and the relayed copies
// of our own posts count even while deliveries are held.
void CenterObject::takePackets()
{
    for (;;) {
        const std::size_t buffered = mReceiveBuffer.length();
        std::unique_ptr<Protocol> packet = Protocol::Create(&mReceiveBuffer);
        if (!packet) {
            if (buffered != 0 && mReceiveBuffer.length() == 0)
                QNLogError("[QNDeviceCenter] - invalid packet from the hub, %zu bytes dropped\n", buffered);
            return;
        }
        switch (packet->GetType()) {
        case Protocol::kProtocolTypeRateLimitingStarted:
            QNLogWarning("[QNDeviceCenter] - the hub rate-limits this process; commands are answered with an "
                         "error and other posts wait until it ends\n");
            rateLimitingStarted();
            break;
        case Protocol::kProtocolTypeRateLimitingEnded:
            QNLogInfo("[QNDeviceCenter] - the hub's rate limiting ended\n");
            mRateLimited = false;
            flush();
            break;
        case Protocol::kProtocolTypeAck:
            adoptIdentity(*packet);
            break;
        case Protocol::kProtocolTypePost:
            if (!mInFlight.empty())
                noteRelayed(*packet);
            mReceived.push_back(std::move(packet));
            break;
        default:
            break;
        }
        if (!mSocket)
            return;
    }
}

void CenterObject::processReceived()
{
    while (!mReceived.empty()) {
        std::unique_ptr<Protocol> packet = std::move(mReceived.front());
        mReceived.pop_front();
        handlePost(packet->GetNotification(), packet->GetProcessID(), packet->GetData(),
                   packet->GetDataLength());
        if (!mSocket)
            return; // an observer's work lost the connection
    }
}

// Warnings about one sender's bad posts: a few per interval, the rest counted. Every
// process receives every post, so one bad sender would otherwise fill every log.
LogLimiter& CenterObject::badPostLog(std::uint32_t senderPid)
{
    if (mBadPostLogs.size() > 256 && mBadPostLogs.count(senderPid) == 0)
        mBadPostLogs.clear();
    auto it = mBadPostLogs.find(senderPid);
    if (it == mBadPostLogs.end())
        it = mBadPostLogs
                 .emplace(senderPid,
                          LogLimiter("[QNDeviceCenter] posts of process " + std::to_string(senderPid)))
                 .first;
    return it->second;
}

// A post is looked at before it is decoded: its header (kind, sender, device, receipt) says
// whether anyone in this process takes it. Own echoes have confirmed delivery by now
// (takePackets); like every other post they are decoded only for an observer here.
void CenterObject::handlePost(unsigned notification, std::uint32_t headerPid, const void* bytes,
                              std::size_t length)
{
    if (headerPid == 0) {
        if (badPostLog(headerPid).allow())
            QNLogWarning("[QNDeviceCenter] - dropped a %s post from a sender the hub could not verify\n",
                         Protocol::NotificationName(notification));
        return;
    }
    std::string problem;
    PostSummary receiptOnly;
    std::optional<PostSummary> summary = PeekPost(notification, bytes, length, &problem, &receiptOnly);
    if (!summary) {
        if (badPostLog(headerPid).allow())
            QNLogWarning("[QNDeviceCenter] - dropped a bad %s post from process %u: %s\n",
                         Protocol::NotificationName(notification), headerPid, problem.c_str());
        // What it names cannot be read, its receipt can: whoever runs such commands answers it.
        if (receiptOnly.kind == kPostCommand &&
            static_cast<std::uint32_t>(QNProcessIdentifierGetProcessID(receiptOnly.sender.c_str())) ==
                headerPid &&
            wanted(receiptOnly, headerPid) && commandAnswerable(receiptOnly, headerPid))
            deliverUnreadableCommand(receiptOnly, "its device name or path cannot be read: " + problem);
        return;
    }
    if (static_cast<std::uint32_t>(QNProcessIdentifierGetProcessID(summary->sender.c_str())) != headerPid) {
        if (badPostLog(headerPid).allow())
            QNLogWarning("[QNDeviceCenter] - dropped a %s post from process %u that claims to come from %s\n",
                         Protocol::NotificationName(notification), headerPid, summary->sender.c_str());
        return;
    }
    // The daemon's answer to a poll says how many instruments answer it: the poller's center
    // counts them (learnRecords); no observer is shown it.
    if (summary->kind == kPostResponse && summary->commandName == "poll") {
        // Only the answer to this process's own poll: a ticket alone can be guessed, and an
        // answer carrying another process's receipt is no answer to this one. (Only the daemon
        // and its plug-ins may post answers through the hub at all.)
        if (!summary->receiptTicket.empty() && summary->receiptTicket == mReadinessTicket &&
            isOwnIdentifier(summary->receiptProcessIdentifier)) {
            // The daemon answers it: its process is the hub's own.
            mHubProcessId = headerPid;
            notePollAnswer(notification, bytes, length);
        }
        return;
    }
    if (summary->kind == kPostResponse && !summary->receiptProcessIdentifier.empty() &&
        isOwnIdentifier(summary->receiptProcessIdentifier) &&
        !noteAnswered(summary->receiptTicket, summary->code)) {
        QNLogInfo("[QNDeviceCenter] - an answer to %s came after this process answered it (the hub had "
                  "gone); dropped\n",
                  summary->receiptTicket.c_str());
        return;
    }
    if (summary->kind == kPostCommand && !mPollTicket.empty() &&
        headerPid == static_cast<std::uint32_t>(getpid()) && summary->receiptTicket == mPollTicket)
        pollDelivered();
    const bool responseBodyWanted = summary->kind == kPostResponse && responseNeedsBody(*summary, headerPid);
    if (summary->kind == kPostResponse && !responseBodyWanted) {
        deliverResponseHeader(*summary);
        return;
    }
    if (!wanted(*summary, headerPid))
        return;
    // Before anyone here looks at a command (its header observers answer some at once), it must
    // be its poster's to be answered.
    if (summary->kind == kPostCommand && !commandAnswerable(*summary, headerPid))
        return;
    if (summary->kind == kPostCommand && !commandBodyWanted(*summary))
        return;
    std::optional<Post> post = DecodePost(notification, bytes, length, &problem);
    if (!post) {
        if (badPostLog(headerPid).allow())
            QNLogWarning("[QNDeviceCenter] - dropped a bad %s post from process %u: %s\n",
                         Protocol::NotificationName(notification), headerPid, problem.c_str());
        if (summary->kind == kPostCommand)
            deliverUnreadableCommand(*summary, problem);
        return;
    }
    switch (post->kind) {
    case kPostCommand:
        deliverCommand(*post);
        break;
    case kPostResponse:
        deliverResponse(*post, headerPid);
        break;
    case kPostStatus:
    case kPostDeviceClose:
        deliverDevice(*post, headerPid);
        break;
    case kPostMessage:
        deliverMessage(*post, headerPid);
        break;
    default:
        break;
    }
}

void CenterObject::notePollAnswer(unsigned notification, const void* bytes, std::size_t length)
{
    std::string problem;
    std::optional<Post> post = DecodePost(notification, bytes, length, &problem);
    if (!post || !post->response.get())
        return;
    mReadinessCount = PollAnswerCount(TextOf(QNDeviceCommandResponseGetMessage(post->response.get())));
    // A daemon that names its instruments puts them in the answer's data (an older one leaves
    // it empty): an empty list from one that counts none is a list too.
    if (QNDataRef data = QNDeviceCommandResponseGetData(post->response.get()))
        mServed = ParseServedList(std::string(reinterpret_cast<const char*>(QNDataGetBytes(data)),
                                              static_cast<std::size_t>(QNDataGetLength(data))));
    else if (mReadinessCount && *mReadinessCount == 0)
        mServed.emplace();
}

bool CenterObject::observed(ObserverKind kind, const std::string& deviceName) const
{
    return std::any_of(mObservers.begin(), mObservers.end(), [&](const std::shared_ptr<Observer>& observer) {
        return observer->kind == kind && (observer->allDevices || observer->deviceName == deviceName);
    });
}

// Whether a command, status, close or message is for anyone in this process. Records are
// kept whoever observes them (QNDeviceCenterGetDeviceByName).
bool CenterObject::wanted(const PostSummary& summary, std::uint32_t headerPid) const
{
    switch (summary.kind) {
    case kPostCommand:
        // This process's own forward of another's command: it reached us once already.
        if (headerPid == static_cast<std::uint32_t>(getpid()) &&
            static_cast<std::uint32_t>(
                QNProcessIdentifierGetProcessID(summary.receiptProcessIdentifier.c_str())) != headerPid)
            return false;
        return observed(ObserverKind::Command, summary.deviceName) ||
               observed(ObserverKind::UnreadableCommand, summary.deviceName);
    case kPostMessage:
        return observed(ObserverKind::Device, summary.deviceName) ||
               observed(ObserverKind::Message, summary.deviceName) ||
               observed(ObserverKind::MessageSender, summary.deviceName);
    default:
        return true;
    }
}

// Whether a command may be delivered here and answered on its receipt's behalf: a command
// carrying another process's receipt would have its answer reach that process as if meant
// for it (any client sees every command's receipt relayed), so it is dropped unanswered.
bool CenterObject::commandAnswerable(const PostSummary& summary, std::uint32_t headerPid)
{
    switch (
        AuthorOfCommand(summary.receiptProcessIdentifier, headerPid, static_cast<std::uint32_t>(getppid()))) {
    case CommandAuthor::Sender:
    case CommandAuthor::Forwarder:
        return true;
    case CommandAuthor::Nobody:
        if (badPostLog(headerPid).allow())
            QNLogWarning("[QNDeviceCenter] - dropped a command from process %u without a receipt\n",
                         headerPid);
        return false;
    case CommandAuthor::Other:
        break;
    }
    // The daemon forwards a command to the plug-in it started for it; every other process has
    // that copy relayed too and leaves it quietly: the command reached it once already.
    if (summary.senderSource == kQNDaemonSourceName)
        return false;
    if (badPostLog(headerPid).allow())
        QNLogWarning("[QNDeviceCenter] - dropped a command from process %u with the receipt of %s\n",
                     headerPid, summary.receiptProcessIdentifier.c_str());
    return false;
}

// Whether a command's header observers (when there are any) want its body decoded.
bool CenterObject::commandBodyWanted(const PostSummary& summary)
{
    const std::vector<std::shared_ptr<Observer>> observers =
        matching(ObserverKind::CommandHeader, summary.deviceName);
    if (observers.empty())
        return true;
    Held<QNDeviceCommandRef> command = HeaderCommand(summary);
    bool wantedByAny = false;
    for (const std::shared_ptr<Observer>& observer : observers)
        if (observer->alive && reinterpret_cast<QNDeviceCenterCommandHeaderCallback>(observer->callback)(
                                   observer->context, command.get()))
            wantedByAny = true;
    return wantedByAny;
}

// A response's body is decoded only in its addressee (or, for the answer to a command the
// device's own process sent it, in everyone watching that device), and only if an observer
// there takes it.
bool CenterObject::responseNeedsBody(const PostSummary& summary, std::uint32_t headerPid) const
{
    const bool toUs =
        !summary.receiptProcessIdentifier.empty() && isOwnIdentifier(summary.receiptProcessIdentifier);
    const bool selfAddressed = static_cast<std::uint32_t>(QNProcessIdentifierGetProcessID(
                                   summary.receiptProcessIdentifier.c_str())) == headerPid;
    return (toUs || selfAddressed) && observed(ObserverKind::Response, summary.deviceName);
}

// A response of what its header says (receipt, device, code), for observers of every
// response; its body is not decoded.
void CenterObject::deliverResponseHeader(const PostSummary& summary)
{
    if (!observed(ObserverKind::AnyResponse, summary.deviceName))
        return;
    Held<QNDeviceCommandResponseRef> response = HeaderResponse(summary);
    for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::AnyResponse, summary.deviceName))
        if (observer->alive)
            reinterpret_cast<QNDeviceCenterResponseCallback>(observer->callback)(observer->context,
                                                                                 response.get());
}

// A command whose body cannot be read, from the process its receipt names: the observer
// that would have executed it answers it (QNDeviceCenterAnswerUnreadableCommand).
void CenterObject::deliverUnreadableCommand(const PostSummary& summary, const std::string& problem)
{
    if (summary.receiptTicket.empty())
        return;
    Held<QNDeviceCommandRef> command = HeaderCommand(summary);
    HeldString why = MakeString(problem);
    for (const std::shared_ptr<Observer>& observer :
         matching(ObserverKind::UnreadableCommand, summary.deviceName))
        if (observer->alive)
            reinterpret_cast<QNDeviceCenterUnreadableCommandCallback>(observer->callback)(
                observer->context, command.get(), why.get());
}

void CenterObject::deliverCommand(const Post& post)
{
    QNDeviceCommandRef command = post.command.get();
    const std::string deviceName = TextOf(QNDeviceCommandGetDeviceName(command));
    for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::Command, deviceName))
        if (observer->alive)
            reinterpret_cast<QNDeviceCenterCommandCallback>(observer->callback)(observer->context, command);
}

void CenterObject::deliverResponse(const Post& post, std::uint32_t headerPid)
{
    QNDeviceCommandResponseRef response = post.response.get();
    const char* identifier = QNReceiptGetProcessIdentifier(QNDeviceCommandResponseGetReceipt(response));
    const bool toUs = identifier && processIdentifier() == identifier;
    // The answer to a command the device's own process sent it concerns everyone watching.
    const bool selfAddressed =
        static_cast<std::uint32_t>(QNProcessIdentifierGetProcessID(identifier)) == headerPid;
    const std::string deviceName = TextOf(QNDeviceCommandResponseGetDeviceName(response));
    for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::AnyResponse, deviceName))
        if (observer->alive)
            reinterpret_cast<QNDeviceCenterResponseCallback>(observer->callback)(observer->context, response);
    if (!toUs && !selfAddressed)
        return;
    for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::Response, deviceName))
        if (observer->alive)
            reinterpret_cast<QNDeviceCenterResponseCallback>(observer->callback)(observer->context, response);
}

void CenterObject::deliverDevice(const Post& post, std::uint32_t headerPid)
{
    QNDeviceRef record = post.device.get();
    const std::string name = TextOf(QNDeviceGetName(record));
    if (name.empty()) {
        QNLogWarning("[QNDeviceCenter] - dropped a device post without a device name\n");
        return;
    }
    if (post.senderIsServer && !post.senderSource.empty()) {
        std::lock_guard<std::mutex> guard(mMutex);
        mServerSources.insert(post.senderSource);
    }
    Held<QNDeviceRef> delivered;
    int event;
    const std::string key = RecordKey(record);
    mUnrefreshed.erase(key);
    if (post.kind == kPostStatus)
        mRecordSenders[key] = headerPid;
    else
        mRecordSenders.erase(key);
    if (post.kind == kPostStatus) {
        event = kQNDeviceEventStatus;
        auto it = mDevices.find(key);
        if (it == mDevices.end()) {
            mDevices.emplace(key, post.device);
            delivered = post.device;
        } else {
            // The same record object stays the device's while it lives: callers hold it lent.
            DeviceObject* kept = ObjectCast<DeviceObject>(it->second.get());
            kept->fields = ObjectCast<DeviceObject>(record)->fields;
            QNDictionaryRemoveAllObjects(kept->renderedAttributes.get());
            delivered = it->second;
        }
    } else {
        event = kQNDeviceEventClose;
        mDevices.erase(key);
        delivered = post.device;
    }
    for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::Device, name))
        if (observer->alive)
            reinterpret_cast<QNDeviceCenterDeviceCallback>(observer->callback)(observer->context,
                                                                               delivered.get(), event);
}

void CenterObject::deliverMessage(const Post& post, std::uint32_t headerPid)
{
    const std::string name = TextOf(post.name.get());
    Held<QNDeviceRef> record = Held<QNDeviceRef>::Retain(deviceByName(name));
    if (!record) {
        record = Held<QNDeviceRef>::Adopt(QNDeviceCreate());
        QNDeviceSetName(record.get(), post.name.get());
    }
    for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::Device, name))
        if (observer->alive)
            reinterpret_cast<QNDeviceCenterDeviceCallback>(observer->callback)(
                observer->context, record.get(), kQNDeviceEventMessage);
    for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::Message, name))
        if (observer->alive)
            reinterpret_cast<QNDeviceCenterMessageCallback>(observer->callback)(
                observer->context, post.name.get(), post.text.get());
    const bool fromHub = mHubProcessId != 0 && headerPid == mHubProcessId;
    for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::MessageSender, name))
        if (observer->alive)
            reinterpret_cast<QNDeviceCenterMessageSenderCallback>(observer->callback)(
                observer->context, post.name.get(), post.text.get(), post.sender.c_str(), fromHub);
}

} // namespace QuenraDevice
