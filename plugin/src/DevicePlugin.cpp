/*
 * Base class for a process that serves one instrument. The constructor picks the bundle entry
 * whose vendor and product IDs match the hardware, names the log, starts the parent watch and
 * routes the hardware manager's callbacks to this object. start or startWithoutRunLoop then
 * registers the device record and the observers, opens the manager and optionally begins polling.
 * A match on this instrument's path leads to didAttach, which connects under an instrument lock
 * and a family lock, retries once, and ends the process if that fails. Removal, SIGUSR1 and the
 * parent's death all end in teardown paths that are serialized by the dying flag, so only the
 * first of them proceeds; mStatusMutex, mPollingMutex and mConnectMutex guard the status record,
 * the poll timer and connect/disconnect respectively.
 */
#include "QuenraDevice/DevicePlugin.h"

#include "QuenraDevice/PluginClock.h"
#include "QuenraDevice/PluginEntryInfo.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Utilities.h"
#include "qnd/common/GlobalLock.h"
#include "qnd/common/ThreadLock.h"

#include <strings.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace QuenraDevice {

namespace {

// How long a quick death handed to the main loop by the parent watch may take before
// the process ends without it (the main loop may be stuck in an instrument call).
constexpr double kParentGoneGraceSeconds = 5.0;

// RAII lock on a pthread mutex; it is non-copyable so that each lock is paired with exactly one
// unlock.
class MutexHolder
{
public:
    explicit MutexHolder(pthread_mutex_t& mutex) : mMutex(mutex) { pthread_mutex_lock(&mMutex); }
    ~MutexHolder() { pthread_mutex_unlock(&mMutex); }
    MutexHolder(const MutexHolder&) = delete;
    MutexHolder& operator=(const MutexHolder&) = delete;

private:
    pthread_mutex_t& mMutex;
};

// A value that is not a string, or that has no C text, yields an empty string, so callers can test
// empty() instead of null.
std::string StringText(QNTypeRef value)
{
    QNStringRef string = QNDynamicCast(value, QNStringRef);
    const char* text = string ? QNStringGetCString(string) : nullptr;
    return text ? text : "";
}

// A command for this instrument whose body cannot be read: it reaches this process only when no
// daemon stands between (a daemon answers those for the plug-ins it runs), so it is answered here.
void AnswerUnreadableCommand(void* context, QNDeviceCommandRef command, QNStringRef problem)
{
    // A command with no device path is answered here; one whose path differs from this plug-in's,
    // compared case-insensitively, is left alone.
    const std::string path = StringText(QNDeviceCommandGetDevicePath(command));
    if (!path.empty() &&
        strcasecmp(path.c_str(), static_cast<const DevicePlugin*>(context)->devicePath().c_str()) != 0)
        return;
    QNDeviceCenterAnswerUnreadableCommand(command, problem);
}

void ObserveUnreadableCommands(DevicePlugin* plugin, const std::string& deviceName, bool observe)
{
    // The same plug-in pointer and name are used for both directions, so the destructor's call
    // with false undoes the call made by registerIfNeeded.
    QNStringRef name = QNStringCreateWithCString(deviceName.c_str());
    if (observe)
        QNDeviceCenterRegisterUnreadableCommandObserver(QNDeviceCenterGetDistributedCenter(), plugin, name,
                                                        AnswerUnreadableCommand);
    else
        QNDeviceCenterUnregisterUnreadableCommandObserver(QNDeviceCenterGetDistributedCenter(), plugin, name);
    QNRelease(name);
}

QNTypeRef InfoValue(QNDictionaryRef info, const char* key)
{
    // A null dictionary yields null, so lookups on a plug-in without a matched entry fall through
    // to the callers' defaults.
    return info ? QNDictionaryGetObjectForKey(info, QNConstStringCreateWithCString(key)) : nullptr;
}

// Logs what the exception being handled says; called inside a catch block, after the
// line that names where it came from.
void LogCaughtException(const char* where)
{
    // Rethrowing lets the handlers below read the exception's type; outside a catch block there is
    // nothing to rethrow and std::terminate is called.
    try {
        throw;
    } catch (const std::exception& error) {
        QNLogError("%s - %s\n", where, error.what());
    } catch (...) {
        QNLogError("%s - an exception that carries no text\n", where);
    }
}

QNDeviceCenterRef SharedCenter()
{
    return DeviceCenter::sharedDeviceCenter().ref();
}

// The connect retry pause and the poll interval come from the settings so that tests
// need not wait the real times.
double PollIntervalSeconds()
{
    // Defaults to 3.0 seconds when the setting is absent.
    return Settings::Get().getDouble("QND_PLUGIN_POLL_INTERVAL", 3.0);
}

double ConnectRetrySeconds()
{
    // Defaults to 5.0 seconds when the setting is absent.
    return Settings::Get().getDouble("QND_PLUGIN_CONNECT_RETRY_DELAY", 5.0);
}

} // namespace

DevicePlugin::DevicePlugin(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    // Zeroed so that the log name stays an empty C string when no entry matches, and so that the
    // later strncpy always leaves a final zero byte.
    std::memset(mLogName, 0, sizeof mLogName);
    mHardwareManager = QNHardwareManagerCreate();
    // A path argument that is not a string leaves the member null; the early return below then
    // skips all setup, and startWithoutRunLoop reports the device as not connected.
    if (QNDynamicCast(devicePath, QNStringRef))
        mDevicePath = static_cast<QNStringRef>(QNCopy(devicePath));
    if (QNDynamicCast(pluginPath, QNStringRef))
        mPluginPath = static_cast<QNStringRef>(QNCopy(pluginPath));
    mInstanceID = StringText(instanceID);
    if (mPluginPath)
        mLibrary = QNLibraryCreate(mPluginPath);
    mDeviceInfoDictionary = QNDictionaryCreate();
    ThreadLock::InitializeMechanism(mDeviceMutex);
    ThreadLock::InitializeMechanism(mDyingMutex);
    ThreadLock::InitializeMechanism(mPollingMutex);
    ThreadLock::InitializeMechanism(mConnectMutex);

    // Without both paths there is no signal source, no parent watch, no manager callbacks and no
    // default commands.
    if (!mDevicePath || !mPluginPath)
        return;

    installSignalSource();

    // The instrument may have gone between the daemon's launch and now: then the process
    // ends without connecting (start reports -1020) instead of aborting.
    QNHardwareDeviceRef hardware = QNHardwareDeviceCreateWithPath(mDevicePath);
    if (!hardware) {
        QNLogError("[DevicePlugin::DevicePlugin] - no hardware at %s\n", this->devicePath().c_str());
        mConstructedWithoutHardware = true;
        return;
    }
    QNNumberRef vendor = QNHardwareDeviceCopyVendorID(hardware);
    QNNumberRef product = QNHardwareDeviceCopyProductID(hardware);
    QNArrayRef entries =
        mLibrary ? QNDynamicCast(QNLibraryCopyPropertyForKey(
                                     mLibrary, QNConstStringCreateWithCString("QNDevicePluginInfo")),
                                 QNArrayRef)
                 : nullptr;
    // The loop condition stops at the first entry that reads correctly and matches both IDs; for
    // example, if entries 0 and 2 both match, entry 0 is used.
    if (entries && vendor && product) {
        // The daemon reads the same entries with the same reader to choose this bundle.
        const int64_t wantedVendor = QNNumberGetInteger(vendor);
        const int64_t wantedProduct = QNNumberGetInteger(product);
        const long count = QNArrayGetCount(entries);
        for (long i = 0; i < count && !mDeviceInfo; ++i) {
            QNTypeRef entry = QNArrayGetValueAtIndex(entries, i);
            // Entries that cannot be read, or that lack either ID, are skipped rather than ending
            // the search.
            const auto fields = ReadPluginEntryFields(entry, UseX64DeviceClass());
            if (fields && fields->hasVendorId && fields->hasProductId && fields->vendorId == wantedVendor &&
                fields->productId == wantedProduct) {
                mDeviceInfo = static_cast<QNDictionaryRef>(QNCopy(entry));
                mEntryInfo = *fields;
            }
        }
    }
    QNRelease(entries);
    QNRelease(vendor);
    QNRelease(product);
    QNRelease(hardware);
    // With no matching entry, the flag makes startWithoutRunLoop return false with
    // kQNErrorDeviceNotConnected.
    if (!mDeviceInfo) {
        QNLogError("[DevicePlugin::DevicePlugin] - the bundle has no information for the hardware at %s\n",
                   this->devicePath().c_str());
        mConstructedWithoutHardware = true;
        return;
    }

    mHandlesDisconnection = mEntryInfo.handlesDisconnection;

    std::string name;
    deviceName(name);
    // For a device named Meter the log is device_Meter; an entry without a name gives device_.
    const std::string logName = "device_" + name;
    QNLogSetOutputFile(logName.c_str());
    // Copies at most one byte less than the buffer, so a long name is truncated and the trailing
    // zero from the memset remains.
    std::strncpy(mLogName, logName.c_str(), sizeof mLogName - 1);

    QNLogInfo("[DevicePlugin::DevicePlugin] - Plugin Device Path: %s\n", this->devicePath().c_str());
    QNLogInfo("[DevicePlugin::DevicePlugin] - Plugin: %s\n", StringText(mPluginPath).c_str());
    QNLogBuildInformationForPlatform(nullptr);
    if (mLibrary)
        QNLogBuildInformationForPlatform(mLibrary);

    // The watch starts only after a matching entry is found; stopParentWatch in the destructor
    // copes with a thread that was never started by checking joinable.
    startParentWatch();

    // The callbacks get this as their context; the destructor closes the manager before clearing
    // them.
    QNHardwareManagerSetMatchCallback(mHardwareManager, __hardwareManagerMatchCallback, this);
    QNHardwareManagerSetRemovalCallback(mHardwareManager, __hardwareManagerRemovalCallback, this);

    registerDefaultCommands();
}

DevicePlugin::~DevicePlugin()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    killLockTimer();
    // Observers exist only if registerIfNeeded ran, and they are removed with the same name and
    // objects it used.
    if (mIsRegistered) {
        std::string name;
        deviceName(name);
        DeviceCenter::sharedDeviceCenter().unregisterCommandObserver(this, name);
        DeviceCenter::sharedDeviceCenter().unregisterCommandObserver(&mBroadcastPoll);
        ObserveUnreadableCommands(this, name, false);
    }
    // stop runs before the parent watch is joined and before the manager and records below are
    // released.
    stop();
    stopParentWatch();
    if (mSignalSource)
        mSignalSource->invalidate();
    mSignalSource.reset();
    // Closed before its callbacks are cleared and before it is released.
    QNHardwareManagerClose(mHardwareManager);
    QNHardwareManagerSetMatchCallback(mHardwareManager, nullptr, nullptr);
    QNHardwareManagerSetRemovalCallback(mHardwareManager, nullptr, nullptr);
    QNRelease(mHardwareManager);
    delete mDeviceRecord;
    QNRelease(mCommands);
    QNRelease(mHardwareDevice);
    QNRelease(mDevicePath);
    QNRelease(mPluginPath);
    QNRelease(mLibrary);
    QNRelease(mDeviceInfo);
    QNRelease(mDeviceInfoDictionary);
    // Lock files stay: the daemon made them for this instrument and its family, and
    // another process may hold or wait for them now.
    pthread_mutex_destroy(&mDeviceMutex);
    pthread_mutex_destroy(&mDyingMutex);
    pthread_mutex_destroy(&mPollingMutex);
    pthread_mutex_destroy(&mConnectMutex);
}

// ---- Virtual operations with their base behaviour ----

void DevicePlugin::displayName(std::string& name)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    // When the entry has no display name, the caller's string is left unchanged, so a default set
    // by the caller survives.
    QNStringRef value = QNDynamicCast(InfoValue(mDeviceInfo, "QNPluginDeviceDisplayName"), QNStringRef);
    if (value)
        name = QNStringGetCString(value);
}

void DevicePlugin::logIfError(const char* function, int result)
{
    // Only nonzero results are logged, together with whatever text sdkGetLastError gives.
    if (result != 0)
        QNLogError("[DevicePlugin::logIfError] - { func: %s, err: %d, msg: %s }\n", function ? function : "",
                   result, sdkGetLastError() ? sdkGetLastError() : "");
}

Error DevicePlugin::sdkError2Error(int sdkError)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    // Without an error table, every SDK code maps to kQNErrorDevice.
    return mErrorTable ? mErrorTable->lookup(sdkError) : kQNErrorDevice;
}

const char* DevicePlugin::sdkGetLastError()
{
    return "<No error string, see QNError.h for the meaning of this error>";
}

DevicePluginConnectResult DevicePlugin::connect()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    // With this base version, didAttach gets a not-supported result, makes no retry and ends the
    // process with kQNErrorDeviceNotConnected.
    return kDevicePluginConnectNotSupported;
}

bool DevicePlugin::disconnect()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    // Returning false makes didDetach keep the process running and reset the dying flag; returning
    // true makes it stop and exit.
    return false;
}

Error DevicePlugin::calibrate()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    return kQNErrorNotImplemented;
}

Error DevicePlugin::measure(MutableMeasurementSet&)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    return kQNErrorNotImplemented;
}

Error DevicePlugin::setMode(const std::string&)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    return kQNErrorNotImplemented;
}

bool DevicePlugin::wantsAdvancedMeasurements()
{
    return false;
}

void DevicePlugin::advancedMeasure(const Command&) {}

bool DevicePlugin::canMeasureIfNotCalibrated()
{
    return false;
}

void DevicePlugin::clearCalibration() {}

bool DevicePlugin::processCommand(const Command& command, MutableResponse& response)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    return runCommandHandler(command, response);
}

bool DevicePlugin::wantsPolling()
{
    return false;
}

void DevicePlugin::didPoll() {}

void DevicePlugin::didStart() {}

void DevicePlugin::didStop() {}

bool DevicePlugin::getPluginHandlesDisconnection()
{
    return mHandlesDisconnection;
}

double DevicePlugin::timeoutForLockInSeconds()
{
    // lockSeconds clamps this value to between 0 and 30 seconds.
    return 30.0;
}

void DevicePlugin::die_a_QuickDeath()
{
    QNLogDebug("[DevicePlugin::die_a_QuickDeath]\n");
    // Only the first caller among quick death, didDetach and a failed didAttach gets past this
    // test.
    if (!TestAndSetDying())
        return;
    QNLogDebug("[DevicePlugin::die_a_QuickDeath] - IN\n");
    mAttached = false;
    {
        // Taking the connect mutex keeps this disconnect from overlapping a connect running in
        // connectAttempt.
        MutexHolder connectLock(mConnectMutex);
        try {
            disconnect();
        } catch (...) {
            QNLogError("[DevicePlugin::die_a_QuickDeath()] - disconnect excetion\n");
            LogCaughtException("[DevicePlugin::die_a_QuickDeath()]");
        }
    }
    QNLogDebug("[DevicePlugin::die_a_QuickDeath] - OUT\n");
    // A quick death always exits with code 0, even if disconnect throws.
    exitDeviceService(0);
}

void DevicePlugin::hardwareWasMatched(const QNHardwareDeviceRef& device)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    QNStringRef path = QNHardwareDeviceCopyPath(device);
    // Only hardware whose path equals this plug-in's path, compared case-insensitively, leads to
    // didAttach; other matches are ignored.
    if (path && mDevicePath && QNStringCompare(path, mDevicePath, kQNCompareCaseInsensitive) == 0)
        didAttach(device);
    QNRelease(path);
}

void DevicePlugin::hardwareWasRemoved(const QNHardwareDeviceRef& device)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    QNStringRef path = QNHardwareDeviceCopyPath(device);
    if (path && mDevicePath && QNStringCompare(path, mDevicePath, kQNCompareCaseInsensitive) == 0)
        didDetach(device);
    QNRelease(path);
}

void DevicePlugin::willHandleCommand(const Command&) {}

void DevicePlugin::setConnectFailure(const std::string& reason)
{
    mConnectFailure = reason;
}

void DevicePlugin::reportConnectFailure()
{
    std::string name;
    displayName(name);
    // For example, a display name Meter, a path /dev/x and no stored reason give "The Meter
    // plug-in cannot serve the instrument at /dev/x: it could not be opened".
    const std::string text = (name.empty() ? std::string("The plug-in") : "The " + name + " plug-in") +
                             " cannot serve the instrument at " + devicePath() + ": " +
                             (mConnectFailure.empty() ? "it could not be opened" : mConnectFailure);
    QNLogError("[DevicePlugin::didAttach] - %s\n", text.c_str());
    // The daemon answers the commands that waited for this plug-in; the descriptor it
    // names takes the reason for those answers. One write of at most PIPE_BUF bytes.
    const char* descriptor = std::getenv(kLaunchReportVariable);
    char* end = nullptr;
    const long fd = descriptor ? std::strtol(descriptor, &end, 10) : -1;
    // The variable must be an entire decimal number above 2, so standard input, output and error
    // are excluded, and it must fit an int; "7" gives descriptor 7, while "7x" or "" writes
    // nothing.
    if (!descriptor || end == descriptor || *end != '\0' || fd <= STDERR_FILENO || fd > INT32_MAX)
        return;
    // Keeping the line at PIPE_BUF bytes, newline included, makes the write to a pipe atomic under
    // POSIX.
    const std::string line = text.substr(0, PIPE_BUF - 1) + "\n";
    (void)!::write(static_cast<int>(fd), line.data(), line.size());
}

void DevicePlugin::__hardwareManagerMatchCallback(QNHardwareManagerRef, QNHardwareDeviceRef device,
                                                  const void* context)
{
    QNLogDebug("[DevicePlugin::__hardwareManagerMatchCallback]\n");
    // A null context is ignored; otherwise the call goes to the virtual handler of the plug-in
    // passed at registration.
    if (context)
        static_cast<DevicePlugin*>(const_cast<void*>(context))->hardwareWasMatched(device);
}

void DevicePlugin::__hardwareManagerRemovalCallback(QNHardwareManagerRef, QNHardwareDeviceRef device,
                                                    const void* context)
{
    QNLogDebug("[DevicePlugin::__hardwareManagerRemovalCallback]\n");
    if (context)
        static_cast<DevicePlugin*>(const_cast<void*>(context))->hardwareWasRemoved(device);
}

// ---- Members for device classes ----

MutableDevice& DevicePlugin::device()
{
    // The record is made lazily under the status mutex; the mutex is recursive because callers
    // such as registerIfNeeded and announceStatus already hold it.
    std::lock_guard<std::recursive_mutex> lock(mStatusMutex);
    if (!mDeviceRecord)
        mDeviceRecord = new MutableDevice();
    return *mDeviceRecord;
}

void DevicePlugin::deviceName(std::string& name)
{
    // As with displayName, a missing entry or key leaves the caller's string unchanged.
    QNStringRef value = QNDynamicCast(InfoValue(mDeviceInfo, "QNPluginDeviceName"), QNStringRef);
    if (value)
        name = QNStringGetCString(value);
}

std::string DevicePlugin::devicePath() const
{
    return StringText(mDevicePath);
}

void DevicePlugin::announceStatus()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    announceStatusNoRunLoop();
}

void DevicePlugin::announceStatusNoRunLoop()
{
    std::lock_guard<std::recursive_mutex> lock(mStatusMutex);
    // Nothing is posted until an attach has succeeded and the record has a non-empty name, which
    // registerIfNeeded sets; the name is read under the record's own lock.
    if (!mAttached || !mDeviceRecord ||
        mDeviceRecord->withLock([this] { return StringText(QNDeviceGetName(mDeviceRecord->ref())); })
            .empty()) {
        QNLogDebug("[DevicePlugin::announceStatusNoRunLoop] - Cannot annouce status at this time.\n");
        return;
    }
    MutableDevice& record = *mDeviceRecord;
    record.setAttributeForKey(mAutoCalibratesOnButtonPress ? DevicePluginAttributeTrue
                                                           : DevicePluginAttributeFalse,
                              DevicePluginAttributeAutoCalibratesOnButtonPress);
    std::string display;
    displayName(display);
    record.setAttributeForKey(display, DevicePluginAttributeDisplayName);
    // The instance ID goes under the "_sid_" key, which registerIfNeeded also sets.
    record.setAttributeForKey(mInstanceID, "_sid_");
    record.setLockHolder(mLockHolder);
    record.setAttributeForKey(devicePath(), DevicePluginAttributeDevicePath);
    char pid[32];
    // The process ID is written as decimal text; 32 bytes hold any int.
    std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
    record.setAttributeForKey(pid, DevicePluginAttributeDeviceProcessPID);
    record.setAttributeForKey(mLogName, DevicePluginAttributeDeviceLogName);
    std::string version;
    serviceVersion(version);
    record.setServiceVersion(version);
    record.postStatus();
}

void DevicePlugin::setAutoCalibrateOnButtonPress(bool on)
{
    bool changed;
    {
        std::lock_guard<std::recursive_mutex> lock(mStatusMutex);
        // Status is announced only when the value actually changes, and only after the status
        // mutex has been released.
        changed = mAutoCalibratesOnButtonPress != on;
        mAutoCalibratesOnButtonPress = on;
    }
    if (changed)
        announceStatus();
}

bool DevicePlugin::autoCalibratesOnButtonPress() const
{
    return mAutoCalibratesOnButtonPress;
}

std::shared_ptr<DevicePlugin> DevicePlugin::retainedSelf()
{
    // The retain comes before the shared_ptr is built, and its deleter releases rather than
    // deletes, so the plug-in's own reference count decides its lifetime.
    runLoopDisplatObjectRetain(this);
    return std::shared_ptr<DevicePlugin>(this,
                                         [](DevicePlugin* plugin) { runLoopDisplatObjectRelease(plugin); });
}

void DevicePlugin::runLoopDisplatObjectRetain(DevicePlugin* plugin)
{
    plugin->retain();
}

void DevicePlugin::runLoopDisplatObjectRelease(DevicePlugin* plugin)
{
    plugin->release();
}

void DevicePlugin::beginPolling()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    {
        MutexHolder lock(mPollingMutex);
        // Calls nest: two beginPolling calls give a count of 2 and one timer, and only the first
        // call goes on to create it.
        if (mPollingCount++ != 0)
            return;
    }
    // The timer is made outside the polling mutex: a firing timer holds its own lock while
    // its callback takes the polling mutex, so holding both here in the other order could
    // deadlock with a poll due on the main loop while another thread begins polling.
    RunLoop* loop = QNDeviceCenterGetRunLoop(SharedCenter());
    if (!loop)
        loop = &RunLoop::Main();
    std::shared_ptr<DevicePlugin> self = retainedSelf();
    // The captured pointer keeps the plug-in retained for as long as the timer keeps its callback.
    std::shared_ptr<RunLoopTimer> timer = loop->addTimer(0, PollIntervalSeconds(), [self] {
        std::shared_ptr<DevicePlugin> keep = self;
        _pollingCallback(keep.get());
    });
    {
        MutexHolder lock(mPollingMutex);
        // Polling may have stopped, or begun again with a timer of its own, meanwhile.
        if (mPollingCount > 0 && !mPollingTimer)
            mPollingTimer = std::move(timer);
    }
    if (timer)
        timer->invalidate();
}

void DevicePlugin::stopPolling()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    std::shared_ptr<RunLoopTimer> timer;
    {
        MutexHolder lock(mPollingMutex);
        // Whatever the count was, polling ends here; a timer left behind at count 0
        // would poll alongside the next one a later beginPolling adds.
        mPollingCount = 0;
        timer = std::move(mPollingTimer);
    }
    // Invalidated outside the mutex: a poll running on the loop may be waiting for it.
    if (timer)
        timer->invalidate();
}

bool DevicePlugin::isPolling()
{
    MutexHolder lock(mPollingMutex);
    // Reads the count under the same mutex that begin and stop use.
    return mPollingCount > 0;
}

void DevicePlugin::_pollingCallback(DevicePlugin* plugin)
{
    bool polling;
    {
        MutexHolder lock(plugin->mPollingMutex);
        // The count is checked again because a timer already firing may still run after
        // stopPolling has set it to 0.
        polling = plugin->mPollingCount > 0;
    }
    if (polling)
        plugin->didPoll();
}

void DevicePlugin::hardwareInitiatedCalibrateCommand()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    std::string name;
    deviceName(name);
    // The calibrate command carries this device's name and path and is marked as coming from the
    // hardware before it goes out through the device record.
    Command command(DevicePluginCommandCalibrate);
    command.setDeviceName(name);
    command.setDevicePath(devicePath());
    command.setArgumentForKey(DevicePluginCommandArgumentHardware, DevicePluginCommandArgumentSource);
    device().sendCommand(command);
}

void DevicePlugin::hardwareInitiatedMeasurementCommand()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    std::string name;
    deviceName(name);
    Command measure(DevicePluginCommandMeasure);
    measure.setDeviceName(name);
    measure.setDevicePath(devicePath());
    measure.setArgumentForKey(DevicePluginCommandArgumentHardware, DevicePluginCommandArgumentSource);
    // Sending gives the command this process's receipt; the "BeginMeasure" response made
    // from it is then addressed from the instrument's process to everyone watching (a
    // response to a command that was never sent has no one to go to). It still reaches
    // clients before the measurement's own response, which only follows once the command
    // has come back through the hub.
    Command sent = device().sendCommand(measure);
    // The begin response is built on a copy, so renaming it leaves the sent or original command
    // untouched; the copy is of the sent command when sending returned one.
    Command begin(static_cast<QNDeviceCommandRef>(QNCopy(sent.ref() ? sent.ref() : measure.ref())));
    begin.setName(DevicePluginCommandBeginMeasure);
    MutableResponse response(begin);
    response.setCode(kQNErrorNone);
    response.setMessage("");
    response.send();
    // Only in run-loop mode does this turn the loop once, which lets the response go out before
    // control returns.
    runLoopOnce();
}

void DevicePlugin::softwareInitiatedMeasurementCommand(const Command& command)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    device().sendCommand(command);
}

void DevicePlugin::runLoopOnce()
{
    // In no-run-loop mode the host process drives the loop, so nothing is run here.
    if (mStartedWithRunLoop)
        QNDeviceCenterRunLoopOnce(QNDeviceCenterGetDistributedCenter());
}

void DevicePlugin::serviceVersion(std::string& version)
{
    version.clear();
    // Without a loaded library the version stays empty.
    if (!mLibrary)
        return;
    QNTypeRef value =
        QNLibraryCopyPropertyForKey(mLibrary, QNConstStringCreateWithCString("CFBundleVersion"));
    version = StringText(value);
    QNRelease(value);
}

bool DevicePlugin::isLocked()
{
    std::lock_guard<std::recursive_mutex> lock(mStatusMutex);
    // The device counts as locked whenever the holder string is non-empty; deviceLockTimerCallback
    // clears it.
    return !mLockHolder.empty();
}

std::string DevicePlugin::lockHolder()
{
    std::lock_guard<std::recursive_mutex> lock(mStatusMutex);
    return mLockHolder;
}

void DevicePlugin::setLockHolder(const std::string& holder, const std::string& name)
{
    std::lock_guard<std::recursive_mutex> lock(mStatusMutex);
    mLockHolder = holder;
    // An empty holder also clears the stored name, so a name never outlives its holder.
    mLockHolderName = holder.empty() ? std::string() : name;
}

bool DevicePlugin::IsDying()
{
    MutexHolder lock(mDyingMutex);
    return mIsDying;
}

bool DevicePlugin::TestAndSetDying()
{
    // Returns true only for the first caller; later callers get false until ResetDying clears the
    // flag.
    MutexHolder lock(mDyingMutex);
    QNLogInfo("[DevicePlugin::TestAndSetDying] - {%s}\n", this->devicePath().c_str());
    if (mIsDying)
        return false;
    QNLogInfo("[DevicePlugin::TestAndSetDying] - device was not dying, setting it up to die now\n");
    mIsDying = true;
    return true;
}

void DevicePlugin::ResetDying()
{
    MutexHolder lock(mDyingMutex);
    QNLogInfo("[DevicePlugin::ResetDying] {%s}\n", this->devicePath().c_str());
    mIsDying = false;
}

bool DevicePlugin::runningAs64Bit() const
{
    return UseX64DeviceClass();
}

bool DevicePlugin::deviceExistsAndIsStillPluggedIn()
{
    // The manager's own list is tried first, and the bus is probed only when the device is missing
    // from it.
    bool present = mDevicePath && QNHardwareManagerGetDeviceWithPath(mHardwareManager, mDevicePath);
    if (!present && mDevicePath) {
        // The manager learns of the instrument on a later turn of the loop than a command
        // may arrive; the bus itself says whether it is there.
        QNHardwareDeviceRef hardware = QNHardwareDeviceCreateWithPath(mDevicePath);
        present = hardware != nullptr;
        QNRelease(hardware);
    }
    if (!present)
        QNLogDebug(
            "--------> [DevicePlugin::deviceExistsAndIsStillPluggedIn] - device not connnected to computer "
            "anymore!\n");
    return present;
}

// ---- Life cycle ----

void DevicePlugin::start()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    // Set before starting, so that runLoopOnce, stop and exitDeviceService act as in run-loop
    // mode; if start fails, the loop is never entered and exitCode holds the reason.
    mStartedWithRunLoop = true;
    if (startWithoutRunLoop())
        QNDeviceCenterRunLoop(QNDeviceCenterGetDistributedCenter());
}

bool DevicePlugin::startWithoutRunLoop()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    // The same code as a missing path covers a construction that found no hardware or no matching
    // entry.
    if (mConstructedWithoutHardware || !mDevicePath) {
        mExitCode = kQNErrorDeviceNotConnected;
        return false;
    }
    // Registration sets the matching criteria before the manager is opened, so match callbacks are
    // filtered from the start.
    registerIfNeeded();
    QNHardwareManagerOpen(mHardwareManager);
    // The hardware is checked again after the manager opens, because the instrument may have gone
    // since construction.
    QNHardwareDeviceRef hardware = QNHardwareDeviceCreateWithPath(mDevicePath);
    if (!hardware) {
        mExitCode = kQNErrorDeviceNotConnected;
        return false;
    }
    QNRelease(hardware);
    didStart();
    announceStatus();
    // Polling begins only after didStart and the first status announcement.
    if (wantsPolling())
        beginPolling();
    return true;
}

void DevicePlugin::BroadcastPollObserver::didReceiveCommand(Command& command)
{
    // Commands that name a device reach the plug-in through its own observer.
    if (std::strcmp(command.name(), "poll") != 0 || QNDeviceCommandGetDeviceName(command.ref()) != nullptr)
        return;
    // Answering a broadcast poll re-announces this device's status, which is still skipped while
    // the device is detached.
    mPlugin.announceStatus();
}

void DevicePlugin::registerIfNeeded()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    // The flag is set before any work, so a second call does nothing, and the destructor uses it
    // to decide whether to unregister.
    if (mIsRegistered)
        return;
    mIsRegistered = true;
    std::string name;
    deviceName(name);
    {
        std::lock_guard<std::recursive_mutex> lock(mStatusMutex);
        MutableDevice& record = device();
        record.setName(name);
        record.setSerialNumber("");
        record.setCalibrationStatus(kQNDeviceNotCalibrated);
        record.setSoftwareMeasurementAvailable(false);
        record.setAttributeForKey(mInstanceID, "_sid_");
    }
    DeviceCenter& center = DeviceCenter::sharedDeviceCenter();
    center.registerSourceAsServer(devicePath());
    center.registerCommandObserver(this, name);
    center.registerCommandObserver(&mBroadcastPoll);
    ObserveUnreadableCommands(this, name, true);

    // The criteria take the entry's vendor ID, product ID and the device class for the current
    // bitness; any missing key is left out, which widens the match.
    QNDictionaryRef criteria = QNDictionaryCreate();
    if (QNTypeRef vendor = InfoValue(mDeviceInfo, "QNDevicePluginVendorID"))
        QNDictionarySetObjectForKey(criteria, vendor, kQNHardwareVendorID);
    if (QNTypeRef product = InfoValue(mDeviceInfo, "QNDevicePluginProductID"))
        QNDictionarySetObjectForKey(criteria, product, kQNHardwareProductID);
    if (QNStringRef deviceClass =
            QNDynamicCast(InfoValue(mDeviceInfo, DeviceClassKey(runningAs64Bit())), QNStringRef))
        QNDictionarySetObjectForKey(criteria, deviceClass, kQNHardwareDeviceClass);
    QNHardwareManagerSetDeviceMatchingCriteria(mHardwareManager, criteria);
    QNRelease(criteria);
}

bool DevicePlugin::connectAttempt(const std::string& familyLockName, bool secondTry,
                                  DevicePluginConnectResult& result)
{
    // If the first try fails it gives NotSupported, so no retry follows; if the second try fails
    // it gives Retry, which is still not Connected, so didAttach ends the process either way.
    const DevicePluginConnectResult failed =
        secondTry ? kDevicePluginConnectRetry : kDevicePluginConnectNotSupported;
    // The family lock lasts until this method returns, so connect runs while both it and the
    // connect mutex are held.
    qn::GlobalLock familyLock(familyLockName);
    if (!familyLock.isHeld()) {
        QNLogError("[DevicePlugin::didAttach] - Failed to aquire connection lock {%s}\n",
                   familyLockName.c_str());
        result = failed;
        return false;
    }
    MutexHolder connectLock(mConnectMutex);
    try {
        result = connect();
    } catch (...) {
        QNLogError(secondTry ? "[DevicePlugin::didAttach] - connect 2nd try excetion\n"
                             : "[DevicePlugin::didAttach] - connect 1st try excetion\n");
        LogCaughtException("[DevicePlugin::didAttach]");
        result = failed;
        return false;
    }
    return true;
}

void DevicePlugin::didAttach(const QNHardwareDeviceRef& device)
{
    QNStringRef path = QNHardwareDeviceCopyPath(device);
    QNLogDebug("[DevicePlugin::didAttach] - %s\n", path ? QNStringGetCString(path) : "no path");
    QNRelease(path);

    // Held for the whole attach: the daemon's launcher waits on the same lock to learn
    // that the plug-in has finished connecting.
    mLockFilePath = devicePath();
    // The stored path is replaced by the lock's own path and is cleared once the lock is released
    // at the end.
    auto instrumentLock = std::make_unique<qn::GlobalLock>(mLockFilePath);
    mLockFilePath = instrumentLock->path();

    mAttached = false;
    // The new device is retained before the old one is released, so passing the current device
    // again keeps it valid.
    QNRetain(device);
    QNRelease(mHardwareDevice);
    mHardwareDevice = device;

    const std::string familyName = FamilyLockName(mEntryInfo);

    DevicePluginConnectResult result = kDevicePluginConnectNotSupported;
    // The return value is not used; only result decides between a retry, success and exit.
    connectAttempt(familyName, false, result);
    if (result == kDevicePluginConnectRetry) {
        QNLogWarning(
            "[DevicePlugin::didAttach] - Sleeping a bit then trying to connect again in 5 seconds\n");
        // A negative setting is clamped to 0, so there is no wait at all.
        CurrentPluginClock().sleepSeconds(std::max(0.0, ConnectRetrySeconds()));
        connectAttempt(familyName, true, result);
    }

    if (result == kDevicePluginConnected) {
        QNLogDebug("Device is now available\n");
        this->device().setAvailable(true);
        mAttached = true;
        announceStatus();
    } else {
        QNLogDebug("The connection result was not okay, it was %d\n", static_cast<int>(result));
        // If another path is already dying, this attach neither reports nor exits and leaves
        // teardown to that path.
        if (TestAndSetDying()) {
            QNLogError(
                "[DevicePlugin::didAttach] - Failed to connect to device, killing with restart error code\n");
            reportConnectFailure();
            // The manager is closed and polling stopped before exiting, so no further match or
            // poll runs during the final loop turn.
            QNHardwareManagerClose(mHardwareManager);
            stopPolling();
            exitDeviceService(kQNErrorDeviceNotConnected);
        }
    }
    // Released here; the file stays for the next holder.
    instrumentLock.reset();
    // Clearing the path shows that no attach holds the instrument lock any more.
    mLockFilePath.clear();
}

void DevicePlugin::didDetach(const QNHardwareDeviceRef&)
{
    QNLogInfo("[DevicePlugin::didDetach]\n");
    if (!TestAndSetDying())
        return;
    mAttached = false;
    // If disconnect throws, the default of true is kept and the process ends.
    bool ends = true;
    {
        MutexHolder connectLock(mConnectMutex);
        try {
            ends = disconnect();
        } catch (...) {
            QNLogError("[DevicePlugin::didDetach] - disconnect exception\n");
            LogCaughtException("[DevicePlugin::didDetach]");
            ends = true;
        }
    }
    if (ends) {
        stop();
        exitDeviceService(0);
        return;
    }
    // A disconnect that returns false keeps the process alive: the device is marked attached again
    // and the dying flag is cleared, so a later detach or quick death can act.
    mAttached = true;
    ResetDying();
}

void DevicePlugin::exitDeviceService(int code)
{
    QNLogDebug("[DevicePlugin::exitDeviceService] - error code: %d\n", code);
    // The code is stored first, so in no-run-loop mode the caller can read it through exitCode.
    mExitCode = code;
    // One more loop turn lets work already queued, such as the final status, go out before the
    // loop stops.
    if (mStartedWithRunLoop)
        QNDeviceCenterRunLoopOnce(QNDeviceCenterGetDistributedCenter());
    QNLogDebug("[DevicePlugin::exitDeviceService] - finished running the run loop one last time\n");
    QNDeviceCenterStopRunLoop(QNDeviceCenterGetDistributedCenter());
    // The lock files are not removed: a lock this process holds ends with the process,
    // and the file belongs to the daemon, which made it for whoever holds it next.
    if (mStartedWithRunLoop) {
        // _exit does not flush stdio buffers, so they are flushed by hand first; without a run
        // loop the method returns instead of exiting.
        std::fflush(nullptr);
        _exit(mExitCode);
    }
    QNLogDebug(
        "[DevicePlugin::exitDeviceService] - technically, the process should be so dead that you never see "
        "this logged out\n");
}

void DevicePlugin::stop()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    stopPolling();
    QNHardwareManagerClose(mHardwareManager);
    didStop();
    announceStatus();
    if (mStartedWithRunLoop)
        QNDeviceCenterStopRunLoop(QNDeviceCenterGetDistributedCenter());
}

void DevicePlugin::fakeHardwareDetach()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    // Does nothing when no hardware has been attached; otherwise the departure is announced while
    // the record is still marked available.
    if (!mHardwareDevice)
        return;
    device().clearForDeparture();
    device().setAvailable(true);
    announceStatus();
    QNRelease(mHardwareDevice);
    mHardwareDevice = nullptr;
}

// ---- The device lock's timer ----

double DevicePlugin::lockSeconds()
{
    // For example, 45 becomes 30 and -3 becomes 0.
    return std::min(30.0, std::max(0.0, timeoutForLockInSeconds()));
}

void DevicePlugin::startLockTimer()
{
    // Any earlier timer is killed first, so at most one lock timer exists at a time.
    killLockTimer();
    const double seconds = lockSeconds();
    std::shared_ptr<DevicePlugin> self = retainedSelf();
    // The captured pointer keeps the plug-in retained until the timer drops its callback.
    mLockTimer = RunLoop::Main().addTimer(seconds, 0, [self] {
        std::shared_ptr<DevicePlugin> keep = self;
        deviceLockTimerCallback(keep.get());
    });
}

void DevicePlugin::killLockTimer()
{
    std::shared_ptr<RunLoopTimer> timer = std::move(mLockTimer);
    if (timer)
        timer->invalidate();
}

void DevicePlugin::deviceLockTimerCallback(DevicePlugin* plugin)
{
    QNLogDebug("[DevicePlugin::deviceLockTimerCallback] - the device lock has expired\n");
    // An expired lock kills the timer, clears the holder and its name, and announces the unlocked
    // status.
    plugin->killLockTimer();
    plugin->setLockHolder(std::string());
    plugin->announceStatus();
}

// ---- SIGUSR1 and the parent watch ----

void DevicePlugin::installSignalSource()
{
    // Blocked, not ignored: an ignored signal is thrown away before the loop could read
    // it. Blocked before the parent watch starts, so no thread of ours takes it.
    RunLoop::BlockSignals({SIGUSR1});
    // The handler runs on the main loop rather than in signal context, so die_a_QuickDeath can
    // take mutexes and log.
    mSignalSource = RunLoop::Main().addSignalSource(SIGUSR1, [this](int) { _handleSignalFromRunLoop(this); });
    QN_ASSERT(mSignalSource != nullptr);
}

void DevicePlugin::_handleSignalFromRunLoop(DevicePlugin* plugin)
{
    QNLogDebug("[DevicePlugin::handleSignalFromRunLoop]\n");
    plugin->die_a_QuickDeath();
}

void DevicePlugin::startParentWatch()
{
    // The parent is captured before the watch starts, so the thread compares against the original
    // parent.
    const pid_t parent = getppid();
    // The kernel tells of the parent's death at once; the watch below also catches a
    // re-parenting to a subreaper, which is not pid 1.
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    // The thread gets the plug-in and the parent's pid, and holds the watch mutex except while
    // parentIsGone runs.
    mParentWatch = std::thread(_parentDeathThread, this, parent);
}

void DevicePlugin::stopParentWatch()
{
    {
        std::lock_guard<std::mutex> lock(mParentWatchMutex);
        // Setting the flag under the mutex before notifying means the waiting thread cannot miss
        // it between its check and its wait.
        mParentWatchStop = true;
    }
    mParentWatchWake.notify_all();
    if (mParentWatch.joinable()) {
        // When the watch thread itself ends the plug-in, it is detached, because a thread joining
        // itself throws std::system_error.
        if (mParentWatch.get_id() == std::this_thread::get_id())
            mParentWatch.detach();
        else
            mParentWatch.join();
    }
}

void DevicePlugin::_parentDeathThread(DevicePlugin* plugin, pid_t parent)
{
    std::unique_lock<std::mutex> lock(plugin->mParentWatchMutex);
    while (!plugin->mParentWatchStop) {
        // A change of parent pid, or re-parenting to pid 1, both count as the parent having died.
        if (getppid() != parent || getppid() == 1) {
            // Unlocked first, because parentIsGone takes the same mutex for its grace wait.
            lock.unlock();
            plugin->parentIsGone();
            return;
        }
        // The parent is checked about once a second, and stopParentWatch can wake the wait early.
        plugin->mParentWatchWake.wait_for(lock, std::chrono::seconds(1));
    }
}

void DevicePlugin::parentIsGone()
{
    QNLogInfo("[DevicePlugin::_parentDeathThread] - the parent process is gone\n");
    // The quick death runs on the main loop, which owns the instrument and the center;
    // should that loop not get to it, the process ends anyway.
    std::shared_ptr<DevicePlugin> self = retainedSelf();
    // The captured pointer keeps the plug-in retained until the queued call has run on the main
    // loop.
    RunLoop::Main().perform([self] { self->die_a_QuickDeath(); });
    // Without a run loop of its own, the process has no fallback exit here and the host decides.
    if (!mStartedWithRunLoop)
        return;
    std::unique_lock<std::mutex> lock(mParentWatchMutex);
    // Waits up to kParentGoneGraceSeconds for stopParentWatch to set the flag; if the flag is
    // still unset after that, the process exits with code 0.
    mParentWatchWake.wait_for(lock, std::chrono::duration<double>(kParentGoneGraceSeconds),
                              [this] { return mParentWatchStop; });
    if (!mParentWatchStop) {
        QNLogError(
            "[DevicePlugin::_parentDeathThread] - the main loop did not end the process, ending it now\n");
        std::fflush(nullptr);
        _exit(0);
    }
}

} // namespace QuenraDevice

int __InternalDevicePluginRunWithInstance(QuenraDevice::DevicePlugin* instance, int count,
                                          const char** arguments)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    if (!instance)
        return 1;
    // Exactly three arguments, with the third equal to -norunloop in any case, selects start
    // without the loop; any other form runs the loop until it stops.
    if (count == 3 && arguments && arguments[2] && strcasecmp(arguments[2], "-norunloop") == 0)
        instance->startWithoutRunLoop();
    else
        instance->start();
    // In both modes the code returned is whatever exitDeviceService or a failed start stored.
    return instance->exitCode();
}
