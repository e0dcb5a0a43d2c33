#pragma once

// The distributed device center: one per process, a client of the hub (qndd) on the
// process's main run loop. Commands, responses, device statuses, device closes and simple
// messages travel as posts through the hub, which relays every post to every client; the
// center delivers each to the observers it concerns:
// - a command to the command observers of its device name (and those of every device);
// - a response to the response observers of the process that sent the command; a response
//   to a command a process sent to itself reaches the response observers of every process;
// - a status or close updates the center's device record of that name (a close removes
//   it), then reaches the device observers (event kQNDeviceEventStatus or ...Close);
// - a message reaches the device observers (kQNDeviceEventMessage) and message observers.
// Every post names its sender's process identifier, and the hub writes the sender's
// kernel-verified process id into the packet; a post whose identifiers do not belong to
// that process is dropped. A forwarded command keeps its sender's receipt; it is accepted
// only from this process's parent (the daemon that started it).
//
// Callbacks run on the main run loop. The post functions (sending commands, responses,
// statuses, closes and messages) may be called from any thread; registering observers and
// reading the center's device records belong to the main thread.

#include "QuenraDevice/QNDeviceTypes.h"

QN_EXTERN_C_BEGIN

// The daemon's source name.
#define kQNDaemonSourceName "qndd-server"

enum
{
    kQNDeviceEventStatus = 1,
    kQNDeviceEventClose = 2,
    kQNDeviceEventMessage = 3,
};

// Hub client types of the acknowledgement.
enum
{
    kQNCenterClientTypeOrdinary = 1,
    kQNCenterClientTypeServer = 2,
};

typedef void (*QNDeviceCenterCommandCallback)(void* context, QNDeviceCommandRef command);
typedef void (*QNDeviceCenterDeviceCallback)(void* context, QNDeviceRef device, int event);
typedef void (*QNDeviceCenterResponseCallback)(void* context, QNDeviceCommandResponseRef response);
typedef void (*QNDeviceCenterMessageCallback)(void* context, QNStringRef deviceName, QNStringRef text);
// A message with who sent it: `sender`, the sending process's identifier (its process id as the
// hub vouches for it); `fromHub`, whether that process is the daemon whose hub this process is
// connected to (the one that answered its readiness wait).
typedef void (*QNDeviceCenterMessageSenderCallback)(void* context, QNStringRef deviceName, QNStringRef text,
                                                    const char* sender, bool fromHub);
// `command` holds what the post's header says (device name and path, receipt, the command's
// name when it could be read); `problem` says what could not be read.
typedef void (*QNDeviceCenterUnreadableCommandCallback)(void* context, QNDeviceCommandRef command,
                                                        QNStringRef problem);
// `command` holds what the post's header says, before the rest is decoded; true when this
// process wants the whole command (its command observers then get it).
typedef bool (*QNDeviceCenterCommandHeaderCallback)(void* context, QNDeviceCommandRef command);

// The process's center (lent; never freed). The first call starts connecting to the hub
// (QND_HUB_PORT on QND_HUB_HOST, 127.0.0.1 by default) without waiting; until connected, posts
// are queued. A hub reached over the network gives the process the identifier it goes by there:
// QNDeviceCenterGetProcessIdentifier then answers that one.
QNDeviceCenterRef QNDeviceCenterGetDistributedCenter(void);

// Observers are keyed by (context, device name); a null name means every device.
// `flags` is kept for callers that pass it (always 1).
void QNDeviceCenterRegisterCommandObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName,
                                           QNDeviceCenterCommandCallback callback, int flags);
void QNDeviceCenterUnregisterCommandObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName);
void QNDeviceCenterRegisterDeviceObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName,
                                          QNDeviceCenterDeviceCallback callback);
void QNDeviceCenterUnregisterDeviceObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName);
void QNDeviceCenterRegisterResponseObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName,
                                            QNDeviceCenterResponseCallback callback);
void QNDeviceCenterUnregisterResponseObserver(QNDeviceCenterRef center, void* context,
                                              QNStringRef deviceName);
// Every response relayed, whoever it answers (the daemon uses it to know which commands a
// plug-in has answered). Unregistered by context. A response this process does not take in a
// response observer of its own is not decoded: the observer gets what its header says (receipt,
// device name and path, code, command name), not its message, data or measurements.
void __QNDeviceCenterRegisterResponseObserverForAllReceivers(QNDeviceCenterRef center, void* context,
                                                             QNDeviceCenterResponseCallback callback);
void __QNDeviceCenterUnregisterResponseObserverForAllReceivers(QNDeviceCenterRef center, void* context);
void QNDeviceCenterRegisterMessageObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName,
                                           QNDeviceCenterMessageCallback callback);
void QNDeviceCenterUnregisterMessageObserver(QNDeviceCenterRef center, void* context, QNStringRef deviceName);
void QNDeviceCenterRegisterMessageSenderObserver(QNDeviceCenterRef center, void* context,
                                                 QNStringRef deviceName,
                                                 QNDeviceCenterMessageSenderCallback callback);
void QNDeviceCenterUnregisterMessageSenderObserver(QNDeviceCenterRef center, void* context,
                                                   QNStringRef deviceName);
// Commands whose header (sender, receipt, device) can be read but not the rest: invalid text,
// an argument list that is no dictionary, a container reached twice. The process that would have
// executed the command answers it with QNDeviceCenterAnswerUnreadableCommand; the others leave it.
// Commands without a readable receipt are dropped (logged) and reach no observer.
void QNDeviceCenterRegisterUnreadableCommandObserver(QNDeviceCenterRef center, void* context,
                                                     QNStringRef deviceName,
                                                     QNDeviceCenterUnreadableCommandCallback callback);
void QNDeviceCenterUnregisterUnreadableCommandObserver(QNDeviceCenterRef center, void* context,
                                                       QNStringRef deviceName);
// Looks at every command's header before its body is decoded: when every such observer of
// its device answers false, the command is not decoded and reaches no command observer (an
// observer that refuses it answers it itself). Without one, every observed command is decoded.
void QNDeviceCenterRegisterCommandHeaderObserver(QNDeviceCenterRef center, void* context,
                                                 QNStringRef deviceName,
                                                 QNDeviceCenterCommandHeaderCallback callback);
void QNDeviceCenterUnregisterCommandHeaderObserver(QNDeviceCenterRef center, void* context,
                                                   QNStringRef deviceName);
// Told on the main loop when the hub drops this process's connection, or goes: whatever it
// relayed from then until the center is connected again (which it does by itself, learning
// its device records anew) never reaches this process. Keyed by context.
typedef void (*QNDeviceCenterHubLostCallback)(void* context);
void QNDeviceCenterRegisterHubLostObserver(QNDeviceCenterRef center, void* context,
                                           QNDeviceCenterHubLostCallback callback);
void QNDeviceCenterUnregisterHubLostObserver(QNDeviceCenterRef center, void* context);
// Answers `command` (as an unreadable-command observer got it) to its sender: code 13, "the
// command could not be read: " and `problem`.
void QNDeviceCenterAnswerUnreadableCommand(QNDeviceCommandRef command, QNStringRef problem);
// Answers the command whose post payload (as the hub received it) is `bytes`, from this
// process, with `code` and `message`: for a hub that will not relay it. Only a command whose
// receipt names process `senderPid` (the connection's own) is answered; false for any other,
// and for bytes whose header cannot be read.
bool __QNDeviceCenterAnswerCommandPost(const void* bytes, unsigned long length, int senderPid, int32_t code,
                                       QNStringRef message);

// The center keeps one record per instrument: per path (several instruments may share a
// name), or per name for a record that carries no path.
// A record of that name (lent: valid until its close arrives), of several the first by path;
// null when none.
QNDeviceRef QNDeviceCenterGetDeviceByName(QNDeviceCenterRef center, QNStringRef name);
// Copies of every record known, one per instrument, in order of name, then path. After
// QNDeviceCenterWaitUntilReady they hold what the service has, without a poll of the caller's.
QNArrayRef QNDeviceCenterCopyDevices(QNDeviceCenterRef center);

// Announces this process at the hub under `name` (the source of its receipts).
void QNDeviceCenterRegisterSourceName(QNDeviceCenterRef center, QNStringRef name);
// The same as the server of `name` (client type 2; a device process gives its hardware path).
void QNDeviceCenterRegisterSourceNameAsServer(QNDeviceCenterRef center, QNStringRef name);
// This process's identifier ("<pid>-<unique id>") and current source name (lent).
const char* QNDeviceCenterGetProcessIdentifier(QNDeviceCenterRef center);
const char* QNDeviceCenterGetSourceName(QNDeviceCenterRef center);
// True while connected to the hub and acknowledged.
bool QNDeviceCenterIsConnected(QNDeviceCenterRef center);
// True while the hub rate-limits this process (it reads nothing from it): posts wait in the
// queue until the hub says the period ended.
bool QNDeviceCenterIsRateLimited(QNDeviceCenterRef center);

// A simple message for the device `name`.
void QNDeviceCenterPostSimpleMessage(QNDeviceCenterRef center, QNStringRef name, QNStringRef text);
// Sends `command` to every process with this process's receipt (a new ticket).
void __QNDeviceCenterSendCommand(QNDeviceCenterRef center, QNDeviceCommandRef command);
// Sends a received command again, unchanged: its receipt stays the original sender's.
void QNDeviceCenterForwardCommand(QNDeviceCenterRef center, QNDeviceCommandRef command);
// The payload of a hub packet that forwards `command` from this process, its receipt the
// original sender's: for a hub that hands it to one receiver only. Null when it cannot be coded.
QNDataRef QNDeviceCenterCopyForwardPayload(QNDeviceCenterRef center, QNDeviceCommandRef command);

// Runs the main run loop until QNDeviceCenterStopRunLoop.
void QNDeviceCenterRunLoop(QNDeviceCenterRef center);
// One pass of the main run loop that sends every queued post (waiting up to a second for the
// hub to take them); posts received meanwhile are delivered on a later turn.
void QNDeviceCenterRunLoopOnce(QNDeviceCenterRef center);
void QNDeviceCenterStopRunLoop(QNDeviceCenterRef center);

// ---- For client applications (main thread only: they run the main loop while they wait) ----

// Waits until the hub relays this process's posts back to it (a message the center sends
// itself came back): from then on every post reaches this process. The first wait on a
// connection also lets the service's instruments answer a poll, so that the device records
// hold them (QNDeviceCenterCopyDevices). False after `seconds`, or as soon as the hub has
// refused this process (QNDeviceCenterCopyRefusalReason), its connection was refused or its
// host name is unknown (QNDeviceCenterCopyHubProblem).
bool QNDeviceCenterWaitUntilReady(QNDeviceCenterRef center, double seconds);
// The same, for a program that wants one instrument: the instrument named `deviceName` (null:
// any name), at `devicePath` when given. The first wait on a connection ends once the service
// has said which instruments it has (QNDeviceCenterCopyServedInstruments), without waiting for
// the statuses of the others; from a service that does not say, once that instrument's status
// came, or as QNDeviceCenterWaitUntilReady would.
bool QNDeviceCenterWaitUntilReadyFor(QNDeviceCenterRef center, double seconds, QNStringRef deviceName,
                                     QNStringRef devicePath);
// The instruments the service has, as it said in answer to the first readiness wait on this
// connection, whether or not each one's status has come (a busy or stopped plug-in may not
// post one): one dictionary an instrument, with "DevicePath" (a string), "DeviceName" (the name
// its plug-in bundle gives it), "DeviceNames" (an array: that name, then any other its running
// plug-in's record gives it) and "PluginAnswers" (a boolean: its running plug-in posts its
// status, not the service). Null when the service did not say (an older one, a hub without a
// daemon, no readiness wait yet). The caller releases it.
QNArrayRef QNDeviceCenterCopyServedInstruments(QNDeviceCenterRef center);
// Why the hub refused this process (its last refusal, until the hub relays a post of this
// process as its own again); null when it has not. The caller releases it.
QNStringRef QNDeviceCenterCopyRefusalReason(QNDeviceCenterRef center);
// Why the last try to reach the hub failed: where it tried and what failed ("at HOST (ADDRESS)
// port N: nothing listens there"), or that QND_HUB_HOST names no host that can be found; null
// once connected. A refused try ends QNDeviceCenterWaitUntilReady at once. The caller releases it.
QNStringRef QNDeviceCenterCopyHubProblem(QNDeviceCenterRef center);
// True when the first QNDeviceCenterWaitUntilReady on this connection heard a status from every
// instrument the service said answers its poll: the records are the service's whole list.
// False for a service that does not say (the wait then ended on a quiet moment).
bool QNDeviceCenterKnowsEveryInstrument(QNDeviceCenterRef center);
// Sends `command` (with this process's receipt) and waits up to `seconds` for its response;
// the response, owned by the caller, or null when none came (or not on the main thread).
QNDeviceCommandResponseRef QNDeviceCenterCopyResponseToCommand(QNDeviceCenterRef center,
                                                               QNDeviceCommandRef command, double seconds);

// True for sources inside the system: the daemon's, and those that announced themselves as
// device servers (their status posts say so).
bool __QNDeviceGetIsRunningQNDD(const char* sourceName);

QN_EXTERN_C_END

#ifdef __cplusplus
namespace QuenraDevice {
class RunLoop;
}
// The run loop the center delivers on (the main one).
QuenraDevice::RunLoop* QNDeviceCenterGetRunLoop(QNDeviceCenterRef center);
#endif
