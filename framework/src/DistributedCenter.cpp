// The device center's C API: the process's center (made on first use), observers, posts and
// commands. The center itself is CenterObject (CenterObject.h); the waits are in CenterWaits.cpp.

#include "CenterObject.h"

#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/Utilities.h"

#include <cstdlib>
#include <cstring>

namespace QuenraDevice {

// The center is made and started on the first call and never deleted, so it is still valid while
// the exit handler runs; later calls return the same object.
CenterObject& Center()
{
    static CenterObject* center = [] {
        auto* object = new CenterObject;
        object->start();
        // Registered after the main loop exists, so it runs before the loop is torn down.
        std::atexit([] { Center().flushAtExit(); });
        return object;
    }();
    return *center;
}

CenterObject* AsCenter(QNDeviceCenterRef center)
{
    // Null for a null reference or for an object of another kind.
    return ObjectCast<CenterObject>(center);
}

// Unlike AsCenter, a null or foreign reference falls back to the process's center instead of
// making the call a no-op.
CenterObject* CenterOrProcess(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    return object ? object : &Center();
}

void PostCommand(CenterObject& center, QNDeviceCommandRef command, bool keepReceipt)
{
    CommandObject* object = ObjectCast<CommandObject>(command);
    if (!object)
        return;
    // The receipt is stamped with this process's details unless the caller asks to keep it and it
    // already names a process; a forwarded command therefore keeps the receipt of the process that
    // first sent it.
    if (!keepReceipt || !object->receipt->processIdentifier)
        center.fillReceipt(*object->receipt);
    Post post;
    post.kind = kPostCommand;
    // The post holds its own reference, so the command stays alive even if the caller releases it
    // right away.
    post.command = Held<QNDeviceCommandRef>::Retain(command);
    center.post(std::move(post));
}

namespace {

// Device notices always go to the process's center, and only for real device records.
void PostDevice(QNDeviceRef device, int kind)
{
    if (!ObjectCast<DeviceObject>(device))
        return;
    Post post;
    post.kind = kind;
    post.device = Held<QNDeviceRef>::Retain(device);
    Center().post(std::move(post));
}

} // namespace

} // namespace QuenraDevice

using namespace QuenraDevice;

QNDeviceCenterRef QNDeviceCenterGetDistributedCenter(void)
{
    // The process's center, made and started on the first call.
    return ToRef<QNDeviceCenterRef>(&Center());
}

void QNDeviceCenterRegisterCommandObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName,
                                           QNDeviceCenterCommandCallback callback, int)
{
    // Each register and unregister call acts only on a real center reference, unlike the posting
    // calls; the callback is stored untyped, and the observer kind records which signature it has.
    // The last argument here is not used.
    if (CenterObject* object = AsCenter(center))
        object->addObserver(ObserverKind::Command, context, deviceName, reinterpret_cast<void*>(callback));
}
void QNDeviceCenterUnregisterCommandObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName)
{
    if (CenterObject* object = AsCenter(center))
        object->removeObserver(ObserverKind::Command, context, deviceName);
}
void QNDeviceCenterRegisterDeviceObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName,
                                          QNDeviceCenterDeviceCallback callback)
{
    if (CenterObject* object = AsCenter(center))
        object->addObserver(ObserverKind::Device, context, deviceName, reinterpret_cast<void*>(callback));
}
void QNDeviceCenterUnregisterDeviceObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName)
{
    if (CenterObject* object = AsCenter(center))
        object->removeObserver(ObserverKind::Device, context, deviceName);
}
void QNDeviceCenterRegisterResponseObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName,
                                            QNDeviceCenterResponseCallback callback)
{
    if (CenterObject* object = AsCenter(center))
        object->addObserver(ObserverKind::Response, context, deviceName, reinterpret_cast<void*>(callback));
}
void QNDeviceCenterUnregisterResponseObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName)
{
    if (CenterObject* object = AsCenter(center))
        object->removeObserver(ObserverKind::Response, context, deviceName);
}
// Observers for all receivers, like hub-lost observers, are registered with no device name.
void __QNDeviceCenterRegisterResponseObserverForAllReceivers(QNDeviceCenterRef center, void* context,
                                                             QNDeviceCenterResponseCallback callback)
{
    if (CenterObject* object = AsCenter(center))
        object->addObserver(ObserverKind::AnyResponse, context, nullptr, reinterpret_cast<void*>(callback));
}
void __QNDeviceCenterUnregisterResponseObserverForAllReceivers(QNDeviceCenterRef center, void* context)
{
    if (CenterObject* object = AsCenter(center))
        object->removeObserver(ObserverKind::AnyResponse, context, nullptr);
}
void QNDeviceCenterRegisterMessageObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName,
                                           QNDeviceCenterMessageCallback callback)
{
    if (CenterObject* object = AsCenter(center))
        object->addObserver(ObserverKind::Message, context, deviceName, reinterpret_cast<void*>(callback));
}
void QNDeviceCenterUnregisterMessageObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName)
{
    if (CenterObject* object = AsCenter(center))
        object->removeObserver(ObserverKind::Message, context, deviceName);
}
void QNDeviceCenterRegisterMessageSenderObserver(QNDeviceCenterRef center, void* context,
                                                 QNStringRef deviceName,
                                                 QNDeviceCenterMessageSenderCallback callback)
{
    if (CenterObject* object = AsCenter(center))
        object->addObserver(ObserverKind::MessageSender, context, deviceName,
                            reinterpret_cast<void*>(callback));
}
void QNDeviceCenterUnregisterMessageSenderObserver(QNDeviceCenterRef center, void* context,
                                                   QNStringRef deviceName)
{
    if (CenterObject* object = AsCenter(center))
        object->removeObserver(ObserverKind::MessageSender, context, deviceName);
}

void QNDeviceCenterRegisterUnreadableCommandObserver(QNDeviceCenterRef center, void* context,
                                                     QNStringRef deviceName,
                                                     QNDeviceCenterUnreadableCommandCallback callback)
{
    if (CenterObject* object = AsCenter(center))
        object->addObserver(ObserverKind::UnreadableCommand, context, deviceName,
                            reinterpret_cast<void*>(callback));
}
void QNDeviceCenterUnregisterUnreadableCommandObserver(QNDeviceCenterRef center, void* context,
                                                       QNStringRef deviceName)
{
    if (CenterObject* object = AsCenter(center))
        object->removeObserver(ObserverKind::UnreadableCommand, context, deviceName);
}

void QNDeviceCenterRegisterCommandHeaderObserver(QNDeviceCenterRef center, void* context,
                                                 QNStringRef deviceName,
                                                 QNDeviceCenterCommandHeaderCallback callback)
{
    if (CenterObject* object = AsCenter(center))
        object->addObserver(ObserverKind::CommandHeader, context, deviceName,
                            reinterpret_cast<void*>(callback));
}
void QNDeviceCenterUnregisterCommandHeaderObserver(QNDeviceCenterRef center, void* context,
                                                   QNStringRef deviceName)
{
    if (CenterObject* object = AsCenter(center))
        object->removeObserver(ObserverKind::CommandHeader, context, deviceName);
}

void QNDeviceCenterRegisterHubLostObserver(QNDeviceCenterRef center, void* context,
                                           QNDeviceCenterHubLostCallback callback)
{
    if (CenterObject* object = AsCenter(center))
        object->addObserver(ObserverKind::HubLost, context, nullptr, reinterpret_cast<void*>(callback));
}
void QNDeviceCenterUnregisterHubLostObserver(QNDeviceCenterRef center, void* context)
{
    if (CenterObject* object = AsCenter(center))
        object->removeObserver(ObserverKind::HubLost, context, nullptr);
}

void QNDeviceCenterAnswerUnreadableCommand(QNDeviceCommandRef command, QNStringRef problem)
{
    if (!ObjectCast<CommandObject>(command))
        return;
    // The response is built from the command, given kUnreadableCommandCode and posted like any
    // other response.
    Held<QNDeviceCommandResponseRef> response =
        Held<QNDeviceCommandResponseRef>::Adopt(QNDeviceCommandResponseCreate(command));
    QNDeviceCommandResponseSetCode(response.get(), kUnreadableCommandCode);
    // A problem that is not a string reads as empty, e.g. problem "bad key" gives "the command
    // could not be read: bad key".
    HeldString message = MakeString("the command could not be read: " + TextOf(problem));
    QNDeviceCommandResponseSetMessage(response.get(), message.get());
    QNDeviceCommandResponsePost(response.get());
}

bool __QNDeviceCenterAnswerCommandPost(const void* bytes, unsigned long length, int senderPid, int32_t code,
                                       QNStringRef message)
{
    // Only the summary is read, not the whole command; the call returns true only when a response
    // has been posted.
    const std::optional<PostSummary> summary = PeekPost(kPostCommand, bytes, length, nullptr);
    // Refused when the bytes are not a command, the receipt has no ticket, the pid is not
    // positive, or AuthorOfCommand does not judge the given pid to be the sender recorded in the
    // receipt; the pid is cast to unsigned only after the positive check.
    if (!summary || summary->kind != kPostCommand || summary->receiptTicket.empty() || senderPid <= 0 ||
        AuthorOfCommand(summary->receiptProcessIdentifier, static_cast<std::uint32_t>(senderPid), 0) !=
            CommandAuthor::Sender)
        return false;
    // The command is rebuilt from the summary's header, so the answer can be sent without decoding
    // the rest of the post.
    Held<QNDeviceCommandRef> command = HeaderCommand(*summary);
    auto response = Held<QNDeviceCommandResponseRef>::Adopt(QNDeviceCommandResponseCreate(command.get()));
    QNDeviceCommandResponseSetCode(response.get(), code);
    QNDeviceCommandResponseSetMessage(response.get(), message);
    QNDeviceCommandResponsePost(response.get());
    return true;
}

QNDeviceRef QNDeviceCenterGetDeviceByName(QNDeviceCenterRef center, QNStringRef name)
{
    CenterObject* object = AsCenter(center);
    // A null name, or a reference that is not a center, gives null without a search.
    return object && name ? object->deviceByName(TextOf(name)) : nullptr;
}

QNArrayRef QNDeviceCenterCopyDevices(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    // A foreign reference still yields a new empty array, so the caller owns the result either
    // way.
    return object ? object->copyDevices() : QNArrayCreate();
}

void QNDeviceCenterRegisterSourceName(QNDeviceCenterRef center, QNStringRef name)
{
    CenterObject* object = AsCenter(center);
    // Names that are not strings are ignored; the two functions differ only in the client type
    // they register.
    if (object && QNDynamicCast(name, QNStringRef))
        object->registerSource(TextOf(name), kQNCenterClientTypeOrdinary);
}

void QNDeviceCenterRegisterSourceNameAsServer(QNDeviceCenterRef center, QNStringRef name)
{
    CenterObject* object = AsCenter(center);
    if (object && QNDynamicCast(name, QNStringRef))
        object->registerSource(TextOf(name), kQNCenterClientTypeServer);
}

const char* QNDeviceCenterGetProcessIdentifier(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    return object ? object->processIdentifierText() : nullptr;
}

const char* QNDeviceCenterGetSourceName(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    return object ? object->sourceNameText() : nullptr;
}

bool QNDeviceCenterIsConnected(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    return object && object->isConnected();
}

bool QNDeviceCenterIsRateLimited(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    return object && object->isRateLimited();
}

void QNDeviceCenterPostSimpleMessage(QNDeviceCenterRef center, QNStringRef name, QNStringRef text)
{
    Post post;
    post.kind = kPostMessage;
    // A name or text that is not a string is posted as an empty holder.
    post.name = HeldString::Retain(QNDynamicCast(name, QNStringRef));
    post.text = HeldString::Retain(QNDynamicCast(text, QNStringRef));
    CenterOrProcess(center)->post(std::move(post));
}

void __QNDeviceCenterSendCommand(QNDeviceCenterRef center, QNDeviceCommandRef command)
{
    // Sending always stamps this process's receipt on the command; forwarding keeps an existing
    // one.
    PostCommand(*CenterOrProcess(center), command, false);
}

void QNDeviceCenterForwardCommand(QNDeviceCenterRef center, QNDeviceCommandRef command)
{
    PostCommand(*CenterOrProcess(center), command, true);
}

void QNDeviceCenterRunLoop(QNDeviceCenterRef)
{
    // The center argument is ignored: the loop run, stopped or returned is always the main run
    // loop, while QNDeviceCenterRunLoopOnce goes through the center.
    RunLoop::Main().run();
}

void QNDeviceCenterRunLoopOnce(QNDeviceCenterRef center)
{
    CenterOrProcess(center)->runOnce();
}

void QNDeviceCenterStopRunLoop(QNDeviceCenterRef)
{
    RunLoop::Main().stop();
}

QuenraDevice::RunLoop* QNDeviceCenterGetRunLoop(QNDeviceCenterRef)
{
    return &RunLoop::Main();
}

bool __QNDeviceGetIsRunningQNDD(const char* sourceName)
{
    // True for the daemon's own source name or for any name the process's center knows as a server
    // source; a null name is false.
    if (!sourceName)
        return false;
    if (std::strcmp(sourceName, kQNDaemonSourceName) == 0)
        return true;
    return Center().isServerSource(sourceName);
}

void QNDeviceCommandResponsePost(QNDeviceCommandResponseRef response)
{
    ResponseObject* object = ObjectCast<ResponseObject>(response);
    // References that are not responses are ignored, and responses always go out through the
    // process's center.
    if (!object)
        return;
    // A response to a command this process made up itself and never sent (a device's
    // "BeginCalibrate") is its own notice: addressed to this process, every client sees it.
    if (!object->receipt->processIdentifier)
        Center().fillReceipt(*object->receipt);
    Post post;
    post.kind = kPostResponse;
    post.response = Held<QNDeviceCommandResponseRef>::Retain(response);
    Center().post(std::move(post));
}

void QNDevicePostStatus(QNDeviceRef device)
{
    PostDevice(device, kPostStatus);
}

void QNDevicePostClose(QNDeviceRef device)
{
    PostDevice(device, kPostDeviceClose);
}

QNDeviceCommandRef QNDeviceSendCommand(QNDeviceRef device, QNDeviceCommandRef command)
{
    if (!ObjectCast<CommandObject>(command))
        return nullptr;
    // Device name and path are taken from the device only where the command lacks them; a device
    // reference of another kind leaves the command unchanged.
    if (ObjectCast<DeviceObject>(device)) {
        if (!QNDeviceCommandGetDeviceName(command))
            QNDeviceCommandSetDeviceName(command, QNDeviceGetName(device));
        if (!QNDeviceCommandGetDevicePath(command))
            QNDeviceCommandSetDevicePath(command, QNDeviceGetPath(device));
    }
    PostCommand(Center(), command, false);
    // Returns the same command, with no new reference.
    return command;
}

static QNDeviceCommandRef SendNamed(QNDeviceRef device, const char* name, const char* argumentKey,
                                    QNStringRef argument)
{
    // The command comes from QNDeviceCommandWithName, so it is autoreleased and the caller of the
    // send functions does not release it.
    QNDeviceCommandRef command = QNDeviceCommandWithName(QNConstStringCreateWithCString(name));
    // Only named arguments are set; e.g. SetMode sends "SetMode" with the argument "Mode" set to
    // `mode`.
    if (argumentKey)
        QNDeviceCommandSetArgument(command, QNConstStringCreateWithCString(argumentKey), argument);
    return QNDeviceSendCommand(device, command);
}

QNDeviceCommandRef QNDeviceSendCalibrateCommand(QNDeviceRef device)
{
    return SendNamed(device, "Calibrate", nullptr, nullptr);
}
QNDeviceCommandRef QNDeviceSendStatusCommand(QNDeviceRef device)
{
    return SendNamed(device, "Status", nullptr, nullptr);
}
QNDeviceCommandRef QNDeviceSendMeasureCommand(QNDeviceRef device)
{
    return SendNamed(device, "Measure", nullptr, nullptr);
}
QNDeviceCommandRef QNDeviceSendEnableCommand(QNDeviceRef device, bool enable)
{
    // `true` sends "Enable", `false` sends "Disable".
    return SendNamed(device, enable ? "Enable" : "Disable", nullptr, nullptr);
}
QNDeviceCommandRef QNDeviceSendSetModeCommand(QNDeviceRef device, QNStringRef mode)
{
    return SendNamed(device, "SetMode", "Mode", mode);
}
