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
#include "QuenraDevice/Measurement.h"
#include "QuenraDevice/MutableResponse.h"
#include "QuenraDevice/PluginEntryInfo.h"
#include "QuenraDevice/QNError.h"
#include "QuenraDevice/QNHardwareManager.h"
#include "QuenraDevice/QNLibrary.h"
#include "QuenraDevice/Receipt.h"
#include "QuenraDevice/SdkErrorTable.h"
#include "qnd/common/RefCountable.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
    // The path as text ("" when none).
    std::string devicePath() const;
    // A copy of the information dictionary handed out by DevicePluginCopyDeviceInfo.
    QNDictionaryRef deviceInfoDictionary() const { return mDeviceInfoDictionary; }
    QNDictionaryRef deviceInfo() const { return mDeviceInfo; }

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
    // A command of the device class's own, answered by `handler` through the base
    // class's processCommand; `arguments` are listed in the command table.
    using CommandHandler = std::function<bool(const Command&, MutableResponse&)>;
    void registerCommandHandler(const std::string& name, const std::vector<std::string>& arguments,
                                CommandHandler handler);

protected:
    // Why connect failed, in words for the user (the daemon's answer to the commands that
    // waited for the plug-in carries it): set by a device class before connect returns a
    // failure.
    void setConnectFailure(const std::string& reason);
    // The table the base class's sdkError2Error consults; null (the default) answers 14
    // for every result. The table must outlive the plug-in (a static of the device class).
    void setErrorTable(const SdkErrorTable* table) { mErrorTable = table; }
    // The registered handler of the command's name, when there is one; false otherwise.
    bool runCommandHandler(const Command& command, MutableResponse& response);

    pthread_mutex_t mDeviceMutex;
    pthread_mutex_t mDyingMutex;
    bool mIsDying = false;
    QNHardwareManagerRef mHardwareManager = nullptr;
    // Read by device classes from their own threads.
    std::atomic<bool> mAutoCalibratesOnButtonPress{true};
    bool mIsRegistered = false;
    QNDictionaryRef mCommands = nullptr;
    std::int64_t mPollingCount = 0;
    std::shared_ptr<RunLoopTimer> mPollingTimer;
    pthread_mutex_t mPollingMutex;
    std::shared_ptr<RunLoopTimer> mLockTimer;
    std::string mLockHolder;
    std::string mLockHolderName;
    std::string mConnectFailure;
    MutableDevice* mDeviceRecord = nullptr;
    // Written on the main loop, read by SDK threads that announce the status.
    std::atomic<bool> mAttached{false};
    bool mHandlesDisconnection = false;
    QNStringRef mDevicePath = nullptr;
    QNStringRef mPluginPath = nullptr;
    std::string mInstanceID;
    QNLibraryRef mLibrary = nullptr;
    QNHardwareDeviceRef mHardwareDevice = nullptr;
    char mLogName[1024];
    std::atomic<int> mExitCode{0};
    pthread_mutex_t mConnectMutex;
    std::string mLockFilePath;
    QNDictionaryRef mDeviceInfoDictionary = nullptr;
    QNDictionaryRef mDeviceInfo = nullptr;
    // Read by the parent watch thread.
    std::atomic<bool> mStartedWithRunLoop{false};

private:
    static void _handleSignalFromRunLoop(DevicePlugin* plugin);
    static void _parentDeathThread(DevicePlugin* plugin, pid_t parent);
    static void _pollingCallback(DevicePlugin* plugin);
    static void deviceLockTimerCallback(DevicePlugin* plugin);
    static void runLoopDisplatObjectRetain(DevicePlugin* plugin);
    static void runLoopDisplatObjectRelease(DevicePlugin* plugin);
    // A reference on the plug-in that a timer or a queued piece of work keeps.
    std::shared_ptr<DevicePlugin> retainedSelf();

    void installSignalSource();
    void startParentWatch();
    void stopParentWatch();
    void parentIsGone();
    bool connectAttempt(const std::string& familyLockName, bool secondTry, DevicePluginConnectResult& result);
    // `name`: the holder's program as its receipt names it, for the refusals' message.
    void setLockHolder(const std::string& holder, const std::string& name = std::string());
    // Logs why connect failed and hands it to the daemon (kLaunchReportVariable).
    void reportConnectFailure();
    // How long the lock lasts after the holder's last command (0 to 30 s).
    double lockSeconds();
    void startLockTimerFor(double seconds);
    // Takes over the device lock a client held on the instrument when its previous plug-in
    // ended (handed in by the daemon, kHandedLockVariable), unless it has run out since.
    void takeOverHandedLock();
    // Why the lock refuses a command: the holder's program and process id.
    std::string lockedMessage();
    // The message of a refusal the device class did not word itself.
    std::string refusalMessage(const Command& command, Error code);
    // Sends `response`, with the SDK's text as the message of a code a device-class
    // operation gave, or the dispatcher's own text for a code it made itself.
    void sendResponse(const Command& command, MutableResponse& response, bool codeFromDeviceClass);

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
        DevicePlugin& mPlugin;
    };
    BroadcastPollObserver mBroadcastPoll{*this};

    std::shared_ptr<RunLoopSource> mSignalSource;
    std::thread mParentWatch;
    std::mutex mParentWatchMutex;
    std::condition_variable mParentWatchWake;
    bool mParentWatchStop = false;
    // Guards mLockHolder and the record while a status is built: device classes announce
    // from their own threads while commands change the holder on the main loop.
    std::recursive_mutex mStatusMutex;
    bool mConstructedWithoutHardware = false;

    friend class DeviceMutexGuard;
    // The thread that holds mDeviceMutex through a guard, and how often it took it.
    std::atomic<std::thread::id> mDeviceMutexOwner{};
    int mDeviceMutexDepth = 0;
    const SdkErrorTable* mErrorTable = nullptr;
    // mDeviceInfo as the shared bundle-entry reader reads it.
    PluginEntryInfo mEntryInfo;
    std::map<std::string, CommandHandler> mCommandHandlers;
};

} // namespace QuenraDevice

// The entry a bundle's DevicePluginEntry hands its instance to: starts it (without the
// run loop when the third of exactly three arguments is "-norunloop", any case) and
// answers its exit code.
int __InternalDevicePluginRunWithInstance(QuenraDevice::DevicePlugin* instance, int count,
                                          const char** arguments);
