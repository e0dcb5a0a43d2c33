#pragma once

// The base class of every device class of every plug-in bundle: finds the bundle's
// information for the attached instrument, publishes its device record, serves its
// hardware path at the hub, connects under the instrument's and the family's global
// locks, keeps the device lock, polls, answers the default commands and ends the
// process when the instrument goes, the daemon asks (SIGUSR1) or the daemon is gone.

#include "QuenraDevice/Command.h"
#include "QuenraDevice/Data.h"
#include "QuenraDevice/Device.h"
#include "QuenraDevice/DeviceCenter.h"
#include "QuenraDevice/DeviceMutexGuard.h"
#include "QuenraDevice/DevicePluginNames.h"
#include "QuenraDevice/Held.h"
#include "QuenraDevice/Measurement.h"
#include "QuenraDevice/MutableResponse.h"
#include "QuenraDevice/PluginEntryInfo.h"
#include "QuenraDevice/QNError.h"
#include "QuenraDevice/QNHardwareManager.h"
#include "QuenraDevice/QNLibrary.h"
#include "QuenraDevice/Receipt.h"
#include "QuenraDevice/SdkErrorTable.h"
#include "qnd/common/RefCountable.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace QuenraDevice {

class RunLoopTimer;
class RunLoopSource;

class DevicePlugin : public ICommandObserver, public RefCountable
{
public:
    // Device path, bundle path, instance identifier; each may be null. With both paths
    // null only the fields are set up (enough to read the bundle's information).
    DevicePlugin(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID);

    // ---- Virtual operations, in slot order ----
    void didReceiveCommand(Command& command) override;
    virtual void displayName(std::string& name);
    ~DevicePlugin() override;
    virtual void logIfError(const char* function, int result);
    virtual Error sdkError2Error(int sdkError);
    virtual const char* sdkGetLastError();
    virtual DevicePluginConnectResult connect();
    virtual bool disconnect();
    virtual Error calibrate();
    virtual Error measure(MutableMeasurementSet& set);
    virtual Error setMode(const std::string& mode);
    virtual bool wantsAdvancedMeasurements();
    virtual void advancedMeasure(const Command& command);
    virtual bool canMeasureIfNotCalibrated();
    virtual void clearCalibration();
    virtual bool processCommand(const Command& command, MutableResponse& response);
    virtual bool wantsPolling();
    virtual void didPoll();
    virtual void didStart();
    virtual void didStop();
    virtual bool getPluginHandlesDisconnection();
    virtual double timeoutForLockInSeconds();
    virtual void die_a_QuickDeath();
    virtual void hardwareWasMatched(const QNHardwareDeviceRef& device);
    virtual void hardwareWasRemoved(const QNHardwareDeviceRef& device);
    // Added after the base's slots: called before each command a handler answers, so that
    // a device class forgets the error text of the command before (its sdkGetLastError
    // must never answer for an earlier command).
    virtual void willHandleCommand(const Command& command);

    // ---- For device classes ----
    MutableDevice& device();
    void deviceName(std::string& name);
    void announceStatus();
    void announceStatusNoRunLoop();
    void setAutoCalibrateOnButtonPress(bool on);
    bool autoCalibratesOnButtonPress() const;
    void beginPolling();
    void stopPolling();
    bool isPolling();
    void hardwareInitiatedCalibrateCommand();
    void hardwareInitiatedMeasurementCommand();
    void softwareInitiatedMeasurementCommand(const Command& command);
    void runLoopOnce();
    void registerCommand(const std::string& name);
    void registerCommandArgument(const std::string& name, const std::string& argument);
    void registerDefaultCommands();
    void serviceVersion(std::string& version);
    bool isLocked();
    // The current lock holder (empty when unlocked).
    std::string lockHolder();
    bool IsDying();
    bool TestAndSetDying();
    void ResetDying();
    void stop();
    void exitDeviceService(int code);
    void fakeHardwareDetach();
    bool runningAs64Bit() const;
    bool deviceExistsAndIsStillPluggedIn();
    // Whether the bus itself has the instrument now: the hardware manager learns of an arrival
    // or a removal on a later turn of the loop.
    bool isOnTheBus() const;
    bool checkLockAndRespondAccordinglyForCommand(const Command& command);
    // Whether this process itself sent `command` (a command the instrument started, as
    // hardwareInitiatedMeasurementCommand sends it); a client claiming source "hardware"
    // is not.
    bool isOwnCommand(const Command& command) const;

    // ---- Life cycle ----
    // Sets mStartedWithRunLoop, startWithoutRunLoop(), then runs the center's run loop.
    void start();
    bool startWithoutRunLoop();
    void registerIfNeeded();
    void didAttach(const QNHardwareDeviceRef& device);
    void didDetach(const QNHardwareDeviceRef& device);
    void startLockTimer();
    void killLockTimer();

    int exitCode() const { return mExitCode; }
    // Makes this process non-dumpable: no process of its user may trace it, read its memory or
    // take its descriptors (its hub connection, the instrument, the locks the daemon handed
    // on). Called before any of them is opened; the plug-in runs as the console user, whose
    // other programs must not speak on its connection. False when the kernel refused.
    static bool ShutOutOtherProcesses();
    // The path as text ("" when none).
    std::string devicePath() const;
    // A copy of the information dictionary handed out by DevicePluginCopyDeviceInfo.
    QNDictionaryRef deviceInfoDictionary() const { return mDeviceInfoDictionary.get(); }
    QNDictionaryRef deviceInfo() const { return mDeviceInfo.get(); }

    static void __hardwareManagerMatchCallback(QNHardwareManagerRef manager, QNHardwareDeviceRef device,
                                               const void* context);
    static void __hardwareManagerRemovalCallback(QNHardwareManagerRef manager, QNHardwareDeviceRef device,
                                                 const void* context);

    // ---- The kit (see DevicePluginKit.h) ----
    // Runs `work` holding the device mutex and answers what it answers.
    template <class Work> auto withDevice(Work&& work) -> decltype(work())
    {
        DeviceMutexGuard guard(*this);
        return work();
    }
    // True when the calling thread holds the device mutex through a DeviceMutexGuard.
    bool holdsDeviceMutex() const;
    // Whether a path the SDK reports names this plug-in's instrument: equal ignoring case,
    // or one continuing the other at a "/" (whole components: ".../1-1" is not ".../1-10").
    bool MatchesHardwarePath(const std::string& sdkPath) const;
    // Hands `work` to the main loop without waiting (at once on the main thread); the
    // plug-in stays alive until it has run.
    void performOnMainLoop(std::function<void()> work);

    // ---- The command table ----
    // A command of the device class: true when it answered (the response's code and
    // message are its answer), false for "not a command of mine" (answered 15).
    using CommandHandler = std::function<bool(const Command&, MutableResponse&)>;
    // How GetCommands lists a command: its arguments in order ({} lists it without any),
    // or not at all. Commands are listed in the order they were first registered, the
    // defaults first; dispatch goes by name, so the listing order is free.
    class CommandListing
    {
    public:
        CommandListing() = default;
        CommandListing(std::initializer_list<std::string> arguments) : mArguments(arguments) {}
        CommandListing(std::vector<std::string> arguments) : mArguments(std::move(arguments)) {}
        // Answered but not offered.
        static CommandListing Unlisted();
        bool listed() const { return mListed; }
        const std::vector<std::string>& arguments() const { return mArguments; }

    private:
        std::vector<std::string> mArguments;
        bool mListed = true;
    };
    // Whether the base holds the device mutex while the handler runs: kDeviceMutex for a
    // handler that is one piece of work with the instrument (it must not wait for a worker).
    enum class HandlerHolds
    {
        kNothing,
        kDeviceMutex,
    };
    // Registers `handler` for the command `name` and lists it. A null handler only lists
    // the name (a client is offered it and answered 15). A handler registered for a
    // default command's name is its device-class part: SetAttribute's keys other than
    // "AutoCalibratesOnButtonPress" reach it; Calibrate, Measure and SetMode reach the
    // virtual operations instead.
    void registerCommandHandler(const std::string& name, const CommandListing& listing,
                                CommandHandler handler, HandlerHolds holds = HandlerHolds::kNothing);

protected:
    // Why connect failed, in words for the user (the daemon's answer to the commands that
    // waited for the plug-in carries it): set by a device class before connect returns a
    // failure.
    void setConnectFailure(const std::string& reason);
    // The table the base class's sdkError2Error consults; null (the default) answers 14
    // for every result. The table must outlive the plug-in (a static of the device class).
    void setErrorTable(const SdkErrorTable* table) { mErrorTable = table; }
    // Runs the handler registered for the command's name (holding the device mutex when
    // it was registered so); false when there is none or it did not answer. The base
    // processCommand is this; a device class that overrides processCommand to refuse
    // commands first calls it after its own checks.
    bool runCommandHandler(const Command& command, MutableResponse& response);

    // The matched hardware (one reference owned by the plug-in). Device classes read its
    // ids in connect, and their tests point it at another instrument, so it stays a plain
    // reference: whoever replaces it releases the one before.
    QNHardwareDeviceRef mHardwareDevice = nullptr;

private:
    // What a command's answer still needs once its handler has run.
    enum class Reply
    {
        kDispatcher,  // respond; a non-zero code is the dispatcher's own
        kDeviceClass, // respond; the code came from the device class
        kStatusOnly,  // no response: the status post answers, or the device class responds itself
        kRefused,     // respond as is, without a status announcement (a lock refusal)
    };
    using DefaultAnswer = Reply (DevicePlugin::*)(Command&, MutableResponse&);
    // One name in the command table: the framework's answer for a default command, the
    // device class's handler, and whether the base holds the device mutex around it.
    struct CommandEntry
    {
        DefaultAnswer answer = nullptr;
        CommandHandler handler;
        HandlerHolds holds = HandlerHolds::kNothing;
    };

    static void _handleSignalFromRunLoop(DevicePlugin* plugin);
    static void _parentDeathThread(DevicePlugin* plugin, pid_t parent);
    static void _pollingCallback(DevicePlugin* plugin);
    static void deviceLockTimerCallback(DevicePlugin* plugin);
    static void runLoopDisplatObjectRetain(DevicePlugin* plugin);
    static void runLoopDisplatObjectRelease(DevicePlugin* plugin);
    // A reference on the plug-in that a timer or a queued piece of work keeps.
    std::shared_ptr<DevicePlugin> retainedSelf();

    // Construction with both paths: the bundle's entry for the hardware, the log, the
    // watches. False when the instrument or its entry is missing.
    bool setUpForHardware();
    void installSignalSource();
    void startParentWatch();
    void stopParentWatch();
    void parentIsGone();
    bool connectAttempt(const std::string& familyLockName, bool secondTry, DevicePluginConnectResult& result);
    // Logs why connect failed and hands it to the daemon (kLaunchReportVariable).
    void reportConnectFailure();
    // disconnect() under the connect mutex; an exception is logged under `where` and
    // counts as true (the process ends).
    bool disconnectLogging(const char* where, const char* failure);

    // ---- Dispatch (DevicePluginCommands.cpp) ----
    // The gates every command passes before the table is consulted, in one place: the
    // instrument still plugged in, the command for this instrument, the commands that end
    // the process, the device lock. Addresses the command; false: nothing more to do (a
    // refusal has been sent).
    bool admit(Command& command);
    // The table's answer for an admitted command.
    Reply answer(Command& command, MutableResponse& response);
    // processCommand, or 15 when the device class does not answer.
    Reply askDeviceClass(const Command& command, MutableResponse& response);
    // Sends `response`, with the SDK's text as the message of a code a device-class
    // operation gave, or the dispatcher's own text for a code it made itself.
    void sendResponse(const Command& command, MutableResponse& response, bool codeFromDeviceClass);
    // The message of a refusal the device class did not word itself.
    std::string refusalMessage(const Command& command, Error code);
    // Names a command nobody handled, with the listed command it is nearest, if any.
    std::string unknownCommandMessage(const Command& command);
    // Whether the instrument itself sent `command` (source "hardware" from this process).
    bool fromInstrument(const Command& command) const;
    Reply answerLock(Command& command, MutableResponse& response);
    Reply answerUnlock(Command& command, MutableResponse& response);
    Reply answerClearCalibration(Command& command, MutableResponse& response);
    Reply answerGetCommands(Command& command, MutableResponse& response);
    Reply answerStatus(Command& command, MutableResponse& response);
    Reply answerDeprecated(Command& command, MutableResponse& response);
    Reply answerQuit(Command& command, MutableResponse& response);
    Reply answerSetAttribute(Command& command, MutableResponse& response);
    Reply answerCalibrate(Command& command, MutableResponse& response);
    Reply answerMeasure(Command& command, MutableResponse& response);
    Reply answerSetMode(Command& command, MutableResponse& response);

    // ---- The command table (DevicePluginCommandTable.cpp) ----
    struct DefaultCommand;
    static const std::vector<DefaultCommand>& DefaultCommands();
    // Registers the framework's answers and lists the default commands.
    void registerDefaultAnswers();
    // Adds `name` to the GetCommands list (once) and appends `arguments` to its line.
    void listCommand(const std::string& name, const std::vector<std::string>& arguments);

    // ---- The device lock (DevicePluginLock.cpp) ----
    // The lock's rule for a command, the one place it is decided: true when another
    // process holds the lock and `command` may not pass it. A command of the holder
    // extends the lock.
    bool lockRefuses(const Command& command);
    // The rule for the commands that end the process: the holder, the daemon and the
    // instrument's own process may send them.
    bool lockRefusesEnding(const Command& command);
    // `name`: the holder's program as its receipt names it, for the refusals' message.
    void setLockHolder(const std::string& holder, const std::string& name = std::string());
    // How long the lock lasts after the holder's last command (0 to 30 s).
    double lockSeconds();
    void startLockTimerFor(double seconds);
    // Takes over the device lock a client held on the instrument when its previous plug-in
    // ended (handed in by the daemon, kHandedLockVariable), unless it has run out since.
    void takeOverHandedLock();
    // Why the lock refuses a command: the holder's program and process id.
    std::string lockedMessage();

    // Hears the "poll" a client sends to every process (no device named), which the
    // device-name observer never receives: a new client then learns of the running
    // instrument from the status it posts. Its own context, so that commands for the
    // instrument's name still arrive once.
    class BroadcastPollObserver : public ICommandObserver
    {
    public:
        explicit BroadcastPollObserver(DevicePlugin& plugin) : mPlugin(plugin) {}
        void didReceiveCommand(Command& command) override;

    private:
        void answerUntaken(Command& command);
        DevicePlugin& mPlugin;
    };

    // ---- Fields ----
    // Around every call into the instrument (DeviceMutexGuard); the thread that holds it
    // and how often, so that a wait that would deadlock is caught where it starts.
    std::recursive_mutex mDeviceMutex;
    std::atomic<std::thread::id> mDeviceMutexOwner{};
    int mDeviceMutexDepth = 0;
    friend class DeviceMutexGuard;

    // The decision to die is taken once (TestAndSetDying).
    std::recursive_mutex mDyingMutex;
    bool mIsDying = false;
    // Serialises connect and disconnect.
    std::recursive_mutex mConnectMutex;

    Held<QNHardwareManagerRef> mHardwareManager;
    Held<QNStringRef> mDevicePath;
    Held<QNStringRef> mPluginPath;
    std::string mInstanceID;
    Held<QNLibraryRef> mLibrary;
    // Handed out (as a copy) by the bundle's DevicePluginCopyDeviceInfo.
    Held<QNDictionaryRef> mDeviceInfoDictionary;
    // The bundle's entry for this instrument, and as the shared bundle-entry reader reads it.
    Held<QNDictionaryRef> mDeviceInfo;
    PluginEntryInfo mEntryInfo;
    bool mHandlesDisconnection = false;
    bool mConstructedWithoutHardware = false;
    // "device_" and the device name, published as "DeviceLogName".
    std::string mLogName;
    std::string mConnectFailure;
    bool mIsRegistered = false;
    // Written on the main loop, read by SDK threads that announce the status.
    std::atomic<bool> mAttached{false};
    // Read by device classes from their own threads.
    std::atomic<bool> mAutoCalibratesOnButtonPress{true};
    std::atomic<int> mExitCode{0};
    // Read by the parent watch thread.
    std::atomic<bool> mStartedWithRunLoop{false};

    // Guards mLockHolder and the record while a status is built: device classes announce
    // from their own threads while commands change the holder on the main loop.
    std::recursive_mutex mStatusMutex;
    std::unique_ptr<MutableDevice> mDeviceRecord;
    std::string mLockHolder;
    std::string mLockHolderName;
    std::shared_ptr<RunLoopTimer> mLockTimer;

    // Guards the polling count and timer.
    std::recursive_mutex mPollingMutex;
    std::int64_t mPollingCount = 0;
    std::shared_ptr<RunLoopTimer> mPollingTimer;

    // The GetCommands list (name to argument names, in registration order) and the
    // answers by name.
    Held<QNDictionaryRef> mCommands;
    std::map<std::string, CommandEntry> mCommandTable;
    const SdkErrorTable* mErrorTable = nullptr;

    BroadcastPollObserver mBroadcastPoll{*this};
    std::shared_ptr<RunLoopSource> mSignalSource;
    std::thread mParentWatch;
    std::mutex mParentWatchMutex;
    std::condition_variable mParentWatchWake;
    bool mParentWatchStop = false;
};

} // namespace QuenraDevice

// The entry a bundle's DevicePluginEntry hands its instance to: starts it (without the
// run loop when the third of exactly three arguments is "-norunloop", any case) and
// answers its exit code.
int __InternalDevicePluginRunWithInstance(QuenraDevice::DevicePlugin* instance, int count,
                                          const char** arguments);
