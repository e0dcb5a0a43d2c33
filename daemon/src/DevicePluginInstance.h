#pragma once

// One attached instrument in the daemon: its proxy device record until its plug-in
// process runs, the launch of that process on the first command, the processes that
// use it, and the connect and disconnect notices. Its state (InstanceState) changes in one
// place, changeState; the class is in five files: this one's .cpp (records, clients, the
// instrument's coming and going), ...Commands.cpp (what each state does with a command, the
// queues), ...Launch.cpp, ...Stop.cpp and ...Waits.cpp (the state setter and what the
// states wait for).
//
// Launching and stopping the plug-in process wait for it (settling, its attach, its end):
// those waits are run-loop timers and sources, so the hub relays throughout. Each state's
// waits are in its row of a table (InstanceWaits.h): entering the state arms them, leaving
// it lets go of them, and nothing else arms or clears one. The plug-in gets
// its instrument's commands from here only, in the order the hub received them: while it
// starts or stops they wait (for the plug-in that comes next, or are answered when none
// does); once it is bound and its launch is over they are handed to it, and kept until it
// has answered. A plug-in process is never forgotten while it runs: one that lost its hub
// connection or its instrument is ended before the instrument can get another.

#include "DaemonServices.h"
#include "InstanceOwner.h"
#include "InstanceState.h"
#include "InstanceWaits.h"
#include "PluginEntryInfo.h"
#include "PluginProcess.h"
#include "QuenraDevice/Held.h"
#include "QuenraDevice/LaunchCodes.h"
#include "ReceivedCommand.h"

#include "QuenraDevice/Networking/Socket.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNHardwareManager.h"
#include "QuenraDevice/QNLibrary.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/UniqueFd.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class ConnectionIdentity;

class DevicePluginInstance
{
public:
    static constexpr int kLaunchErrorForkFailed = QuenraDevice::kLaunchErrorFailed;
    static constexpr int kLaunchErrorNotRunning = QuenraDevice::kLaunchErrorNotRunning;
    static constexpr int kLaunchFailedResponseCode = QuenraDevice::kNotAvailableCode;
    // A command the daemon answers itself because its instrument cannot take it (no plug-in
    // came up, the plug-in ended before answering, the instrument went): the code a failed
    // launch answers, with a message that says which.
    static constexpr int kNotAvailableResponseCode = kLaunchFailedResponseCode;
    // Commands kept per instance at most, waiting or unanswered; beyond, the oldest is answered.
    static constexpr std::size_t kMaxKeptCommands = 256;

    using HeldCommand = QuenraDevice::Held<QNDeviceCommandRef>;
    static void respondToCommand(QNDeviceCommandRef command, int code, const std::string& message = {});
    // The answer to a command whose instrument has left: the one every path gives, the
    // daemon's as its plug-ins'.
    static void respondDeparted(QNDeviceCommandRef command);
    // Drops, with a log line, the commands in `list` that `processIdentifier` sent.
    static void DropCommandsOf(std::vector<HeldCommand>& list, const std::string& processIdentifier);
    // A response relayed for the command of receipt key `commandKey`: that command leaves
    // `unanswered` (one that takes several answers once its last has come, or one failed).
    static void NoteResponse(std::vector<HeldCommand>& unanswered, std::map<std::string, int>& answersToCome,
                             const std::string& commandKey, int code);

    DevicePluginInstance(QNHardwareDeviceRef device, QNLibraryRef library, const qndd::PluginEntryInfo& entry,
                         InstanceOwner* owner, const DaemonServices& services);
    ~DevicePluginInstance();
    DevicePluginInstance(const DevicePluginInstance&) = delete;
    DevicePluginInstance& operator=(const DevicePluginInstance&) = delete;

    // How many answers `command` takes: a whole chart ("Rows" of them, no "RowToScan") one a row.
    static int AnswersExpected(QNDeviceCommandRef command);

    void processCommandIfNeeded(const qndd::ReceivedCommand& received);
    bool launchWithCommand(QNDeviceCommandRef command);
    void postDeviceStatus();
    void sendStatusIfProxy();
    void postDeviceClose();
    void hardwareWasDetached();
    void forceShutDownOfPluginInstance();
    void removeClient(const std::string& processIdentifier);
    bool hasClient(const std::string& processIdentifier) const;
    void setProcessIdentifier(int pid);
    // Binds the plug-in's hub connection, who is `identity` (null lets go of it without a state
    // change).
    void setConnection(Networking::Socket* connection, const ConnectionIdentity* identity);
    // Why the plug-in process could be held by another process of its user (traced, its memory
    // read, its descriptors taken), or empty when it cannot: checked before its connection is
    // bound, and so before it is handed any command.
    std::string whyPluginIsWithinReach() const;
    // The plug-in process is within that reach: it is not bound but ended at once, and what
    // waits for it is answered with `why`.
    void refusePlugin(const std::string& why);
    // The bound connection went: the plug-in's end is the launch's or the stop's outcome, a
    // failed attach, or a loss (ended first when it still runs).
    void connectionLost();
    void updateHardwareDevice(QNHardwareDeviceRef device);
    void getInstanceHardwarePath(std::string& path) const;
    void unproxyIfNeeded();
    void showConnectNotification();
    void showDisconnectNotification();
    // A response went over the hub: the command it answers no longer waits for one.
    // `code` other than 0 ends a command that takes several answers.
    void noteResponse(const std::string& commandKey, int code);
    // Whether the plug-in was handed the command of `commandKey` and has not answered it finally.
    bool owesAnswer(const std::string& commandKey) const;
    // The plug-in posted the instrument's status: the status requests it took are answered.
    void noteStatus();
    // The commands the plug-in took and has not answered (the caller answers them), and how
    // many answers are still to come for those that take several.
    std::vector<HeldCommand> takeUnansweredCommands();
    std::map<std::string, int> takeAnswersToCome() { return std::exchange(mAnswersToCome, {}); }
    // The commands that wait for the next plug-in.
    std::vector<HeldCommand> takeWaitingCommands() { return std::exchange(mPendingCommands, {}); }
    // The instrument went while its plug-in still runs (or stops): the plug-in is ended first;
    // the instance goes with it. True when that is so (the caller keeps the instance).
    bool hardwareWentWhilePluginRuns();
    // The instrument came back before its plug-in had ended.
    void hardwareCameBack(QNHardwareDeviceRef device);
    // The instrument left while its plug-in, which handles its unit's departures itself, runs:
    // the plug-in ends itself, or holds on through a restart of its unit and answers again
    // once the unit is back. One that does neither within the stop time-out (of the departure,
    // or of the unit's return) is ended, what it held answered.
    void unitLeftWhilePluginHandlesIt();
    // The instrument is back at its path while such a plug-in runs: it is handed the unit, and
    // must show it serves it (answer or post a status) within the stop time-out.
    void unitBackWhilePluginHandlesIt(QNHardwareDeviceRef device);
    // Attached from the bus before the hardware manager reported it: its report to come is
    // no new arrival (takeExpectedArrival answers true once).
    void expectArrival() { mArrivalExpected = true; }
    bool takeExpectedArrival() { return std::exchange(mArrivalExpected, false); }
    // The plug-in ended (or was ended) after it was launched: handed to its owner as lost,
    // which takes what it left and lets the instance go.
    void handOverAsLost();
    // The plug-in process started and not bound to a connection yet (0: none).
    int unboundProcessIdentifier() const;
    qndd::InstanceState state() const { return mState; }
    // The plug-in runs, is bound and its launch is over: it takes commands.
    bool isReady() const { return mState == qndd::InstanceState::Ready; }

    bool isValid() const { return mState != qndd::InstanceState::Closed; }
    bool handlesDisconnection() const { return mHandlesDisconnection; }
    // The plug-in process, as recorded (0: none).
    int processIdentifier() const { return mProcess ? mProcess->pid() : 0; }
    bool pluginProcessIsRunning() const { return mProcess && mProcess->isRunning(); }
    // Its plug-in process `pid` was reaped elsewhere with `waitStatus`.
    void pluginProcessReaped(int pid, int waitStatus)
    {
        if (mProcess && mProcess->pid() == pid)
            mProcess->noteReaped(waitStatus);
    }
    const Networking::Socket* connection() const { return mConnection; }
    const ConnectionIdentity* connectionIdentity() const { return mConnectionIdentity; }
    const std::string& hardwarePath() const { return mHardwarePath; }
    const std::string& hardwareName() const { return mHardwareName; }

private:
    // The one place the state changes: logged, and refused (with an error line) when the
    // table of states has no such change. False when refused (nothing changed). What the
    // state left waited for is let go of, what the new one waits for is armed (mWaits).
    bool changeState(qndd::InstanceState to);
    // What a way back to a proxy tells the instrument's clients.
    enum class ProxyNotice
    {
        None,           // nothing yet (a launch follows at once)
        Status,         // its status
        CloseAndStatus, // the plug-in's instrument closed, then the proxy's status
    };
    // Every way back to a proxy: the state's waits go with it, then the process, its
    // connection and the commands it had; the proxy's fields are an attached instrument's
    // again. False when the change is refused (nothing changed).
    bool enterProxy(ProxyNotice notice);
    // A wait of the state (or of the attach's watch) is up; the watched process ended.
    void waitIsUp(qndd::WaitStep step);
    void processEndSeen();
    // Launched past its lock wait and still holding the lock: not proven to serve yet (the
    // attach's watch, beside the state).
    bool isAttaching() const;
    // A stop is under way (stopping, ending, attach failed).
    bool isStopping() const;

    void forwardPendingCommands();
    // Hands `command` to the bound plug-in, past the hub's relay; `track`: kept until answered.
    void deliver(const qndd::ReceivedCommand& received, bool track);
    // A command for the instrument while it is ready: handed on, or answered busy when its
    // user has its share waiting.
    void deliverOrRefuse(const qndd::ReceivedCommand& received);
    // The instrument's name as its running plug-in's record gives it (its bundle's before).
    std::string instrumentName() const;
    // Whether the user of `sender` already has its share of commands waiting at the plug-in.
    bool senderHasItsShareWaiting(const std::string& sender);
    void dropCommandsOf(const std::string& processIdentifier);
    void restoreProxyFields();
    void pluginProcessEnded();
    // Why a plug-in that ended before it served its instrument did: its own line when it
    // wrote one, the daemon's generic text otherwise.
    std::string notServedReason() const;
    // The child was not started since it would have been within its user's reach (its program
    // readable by that user, or the system's setting).
    bool startedWithinReach() const;
    // The signal that ended the plug-in process, when one did (0: none, or not known).
    int killedBySignal() const;
    // A plug-in killed during its launch is launched once more for the commands that waited
    // for it (moved to the new launch); false when it is not (they stay in `waiting`).
    bool relaunchForWaiting(std::vector<HeldCommand>& waiting);
    // The last launch was such a second one.
    bool mRelaunched = false;
    // The instrument's previous plug-in (one a killed daemon left) still holds its life lock:
    // the launch waits for it on a timer, bounded. False when refused.
    bool waitForPreviousPlugin();
    void pollPreviousPlugin();
    // The life lock for the plug-in to come: the one the previous wait took, or taken now
    // (`busy` while another process holds it).
    QuenraDevice::UniqueFd takeLifeLockForLaunch(bool& busy);
    // The launch could not go on: what waited is answered with mLaunchFailure.
    void launchFailedBeforeFork();
    // The one answer to commands that waited for a launch that failed, whichever path found it.
    void answerFailedLaunch(const std::vector<HeldCommand>& waiting);
    // The launch's steps after the fork, each on a timer of the main loop.
    void launchSettled();
    void pollLaunchLock();
    void launchVerified();
    void launchEnded(bool launched);
    void connectTimedOut();
    void pollAttach();
    void attachSettled();
    // Its connection went while it still attached: it is ended, as a failed launch.
    void attachFailed();
    void attachFailedEnded();
    // Stopping (for want of clients, or ending a plug-in that is lost or failed to attach),
    // without waiting on the loop's thread. `to` is Stopping, Ending or AttachFailed.
    void beginStop(qndd::InstanceState to);
    void stopTimedOut();
    // The stop time-out after its unit left (or came back) passed: a plug-in still running
    // that did not show it serves its unit is ended.
    void departureDeadlinePassed();
    void armDepartureDeadline();
    void letGoOfDepartureDeadline();
    void killTimedOut();
    void stopEnded();
    void keepCommand(std::vector<HeldCommand>& list, const qndd::ReceivedCommand& received, const char* why);
    void answerWaitingCommands(const char* why, int code = kNotAvailableResponseCode);

    qndd::InstanceState mState = qndd::InstanceState::Proxy;
    std::string mHardwarePath; // at most 1023 characters
    std::string mHardwareName; // at most 1023 characters
    std::string mSid;
    QuenraDevice::Held<QNHardwareDeviceRef> mHardwareDevice;
    std::unique_ptr<qndd::PluginProcess> mProcess;
    QuenraDevice::Held<QNLibraryRef> mLibrary;
    QuenraDevice::Held<QNDeviceRef> mProxy;
    std::vector<std::string> mClients;
    bool mHandlesDisconnection;
    bool mArrivalExpected = false;
    InstanceOwner* mOwner; // not owned
    int mLastLaunchErrorCode = 0;
    Networking::Socket* mConnection = nullptr;               // retained
    const ConnectionIdentity* mConnectionIdentity = nullptr; // its
    qndd::PluginEntryInfo mEntry;
    const DaemonServices& mServices;
    // Commands for the plug-in that is starting (or comes after the one stopping), the first
    // the one that started it; forwarded once it has connected.
    std::vector<HeldCommand> mPendingCommands;
    // Commands the connected plug-in took and has not answered yet.
    std::vector<HeldCommand> mUnanswered;
    // Commands of mUnanswered that take several answers: how many are still to come.
    std::map<std::string, int> mAnswersToCome;
    // The owners (users) of the senders of mUnanswered, as the hub knew them: a sender's
    // user does not change while its connection lives.
    std::unordered_map<std::string, std::int64_t> mSenderOwners;
    // Why the last launch failed, in words a user can act on (the answers' message).
    std::string mLaunchFailure;
    // The read end of the pipe the plug-in writes why it cannot serve its instrument to,
    // while its process is recorded.
    QuenraDevice::UniqueFd mLaunchReport;

    // The launch in progress.
    const char* mLaunchLogPrefix = ""; // "unproxyIfNeeded, " for a launch without a command
    std::string mLaunchLockPath;       // the instrument's lock, polled while it attaches

    // While a plug-in that handles its unit's departures is given time to end or to serve the
    // unit again: the deadline, whether the unit is away, and whether the plug-in answered or
    // posted its status since the departure.
    std::shared_ptr<QuenraDevice::RunLoopTimer> mDepartureDeadline;
    bool mUnitAway = false;
    bool mServedSinceDeparture = false;
    int mDepartureRounds = 0;               // deadlines passed while it kept working
    unsigned long long mDepartureTicks = 0; // its processor time when the deadline was armed

    // What the state waits for (its timer, the process's end, its locks), and the attach's
    // watch: armed and let go of by changeState only. Last: it goes first.
    qndd::InstanceWaits mWaits;
};
