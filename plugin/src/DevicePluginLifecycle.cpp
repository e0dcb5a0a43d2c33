// DevicePlugin's life from construction to an attached instrument: the bundle's entry for
// the hardware, start, the registration at the hub, the hardware manager's callbacks, and
// connecting under the instrument's and the family's global locks.

#include "QuenraDevice/DevicePlugin.h"

#include "DevicePluginSupport.h"
#include "WrapperText.h"

#include "QuenraDevice/LaunchCodes.h"
#include "QuenraDevice/PluginClock.h"
#include "QuenraDevice/PluginEntryInfo.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Settings.h"
#include "qnd/common/GlobalLock.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace QuenraDevice {

namespace {

// The connect retry pause comes from the settings so that tests need not wait it.
double ConnectRetrySeconds()
{
    return Settings::Get().value(QuenraDevice::kPluginConnectRetryDelay);
}

// A copy of a framework string argument; none for null or anything else.
Held<QNStringRef> CopyOfString(QNStringRef value)
{
    return Held<QNStringRef>(QNDynamicCast(value, QNStringRef) ? static_cast<QNStringRef>(QNCopy(value))
                                                               : nullptr);
}

// Names the log file after the log name; the log keeps at most 1023 bytes of it.
constexpr std::size_t kLogNameCapacity = 1023;

// A command for this instrument whose body cannot be read: it reaches this process only when no
// daemon stands between (a daemon answers those for the plug-ins it runs), so it is answered here.
void AnswerUnreadableCommand(void* context, QNDeviceCommandRef command, QNStringRef problem)
{
    const std::string path = StringText(QNDeviceCommandGetDevicePath(command));
    if (!path.empty() &&
        strcasecmp(path.c_str(), static_cast<const DevicePlugin*>(context)->devicePath().c_str()) != 0)
        return;
    QNDeviceCenterAnswerUnreadableCommand(command, problem);
}

void ObserveUnreadableCommands(DevicePlugin* plugin, const std::string& deviceName, bool observe)
{
    Held<QNStringRef> name(QNStringCreateWithCString(deviceName.c_str()));
    if (observe)
        QNDeviceCenterRegisterUnreadableCommandObserver(QNDeviceCenterGetDistributedCenter(), plugin,
                                                        name.get(), AnswerUnreadableCommand);
    else
        QNDeviceCenterUnregisterUnreadableCommandObserver(QNDeviceCenterGetDistributedCenter(), plugin,
                                                          name.get());
}

} // namespace

DevicePlugin::DevicePlugin(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID)
    : mHardwareManager(QNHardwareManagerCreate()), mDevicePath(CopyOfString(devicePath)),
      mPluginPath(CopyOfString(pluginPath)), mInstanceID(TextOrEmpty(instanceID)),
      mLibrary(mPluginPath ? QNLibraryCreate(mPluginPath.get()) : nullptr),
      mDeviceInfoDictionary(QNDictionaryCreate())
{
    // Before the hub connection and the instrument are opened (a plug-in host did it already).
    ShutOutOtherProcesses();
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    registerDefaultAnswers();
    if (!mDevicePath || !mPluginPath)
        return;

    installSignalSource();
    if (!setUpForHardware()) {
        // The instrument or its entry is missing: start reports -1020 instead of aborting.
        mConstructedWithoutHardware = true;
        return;
    }
    startParentWatch();
    QNHardwareManagerSetMatchCallback(mHardwareManager.get(), __hardwareManagerMatchCallback, this);
    QNHardwareManagerSetRemovalCallback(mHardwareManager.get(), __hardwareManagerRemovalCallback, this);
}

DevicePlugin::~DevicePlugin()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    killLockTimer();
    if (mIsRegistered) {
        std::string name;
        deviceName(name);
        DeviceCenter::sharedDeviceCenter().unregisterCommandObserver(this, name);
        DeviceCenter::sharedDeviceCenter().unregisterCommandObserver(&mBroadcastPoll);
        ObserveUnreadableCommands(this, name, false);
    }
    stop();
    stopParentWatch();
    if (mSignalSource)
        mSignalSource->invalidate();
    QNHardwareManagerClose(mHardwareManager.get());
    QNHardwareManagerSetMatchCallback(mHardwareManager.get(), nullptr, nullptr);
    QNHardwareManagerSetRemovalCallback(mHardwareManager.get(), nullptr, nullptr);
    // The one reference device classes may replace themselves (see the header).
    QNRelease(mHardwareDevice);
    // Lock files stay: the daemon made them for this instrument and its family, and
    // another process may hold or wait for them now.
}

bool DevicePlugin::setUpForHardware()
{
    // The instrument may have gone between the daemon's launch and now.
    const Held<QNHardwareDeviceRef> hardware(QNHardwareDeviceCreateWithPath(mDevicePath.get()));
    if (!hardware) {
        QNLogError("[DevicePlugin::DevicePlugin] - no hardware at %s\n", devicePath().c_str());
        return false;
    }
    const Held<QNNumberRef> vendor(QNHardwareDeviceCopyVendorID(hardware.get()));
    const Held<QNNumberRef> product(QNHardwareDeviceCopyProductID(hardware.get()));
    const Held<QNTypeRef> property(
        mLibrary ? QNLibraryCopyPropertyForKey(mLibrary.get(),
                                               QNConstStringCreateWithCString("QNDevicePluginInfo"))
                 : nullptr);
    QNArrayRef entries = QNDynamicCast(property.get(), QNArrayRef);
    if (entries && vendor && product) {
        // The daemon reads the same entries with the same reader to choose this bundle.
        const int64_t wantedVendor = QNNumberGetInteger(vendor.get());
        const int64_t wantedProduct = QNNumberGetInteger(product.get());
        const long count = QNArrayGetCount(entries);
        for (long i = 0; i < count && !mDeviceInfo; ++i) {
            QNTypeRef entry = QNArrayGetValueAtIndex(entries, i);
            const auto fields = ReadPluginEntryFields(entry, UseX64DeviceClass());
            if (fields && fields->hasVendorId && fields->hasProductId && fields->vendorId == wantedVendor &&
                fields->productId == wantedProduct) {
                mDeviceInfo.reset(static_cast<QNDictionaryRef>(QNCopy(entry)));
                mEntryInfo = *fields;
            }
        }
    }
    if (!mDeviceInfo) {
        QNLogError("[DevicePlugin::DevicePlugin] - the bundle has no information for the hardware at %s\n",
                   devicePath().c_str());
        return false;
    }

    mHandlesDisconnection = mEntryInfo.handlesDisconnection;

    std::string name;
    deviceName(name);
    const std::string logName = "device_" + name;
    QNLogSetOutputFile(logName.c_str());
    mLogName = logName.substr(0, kLogNameCapacity);

    QNLogInfo("[DevicePlugin::DevicePlugin] - Plugin Device Path: %s\n", devicePath().c_str());
    QNLogInfo("[DevicePlugin::DevicePlugin] - Plugin: %s\n", TextOrEmpty(mPluginPath.get()));
    QNLogBuildInformationForPlatform(nullptr);
    if (mLibrary)
        QNLogBuildInformationForPlatform(mLibrary.get());
    return true;
}

// ---- Start and registration ----

void DevicePlugin::start()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    mStartedWithRunLoop = true;
    if (startWithoutRunLoop())
        QNDeviceCenterRunLoop(QNDeviceCenterGetDistributedCenter());
}

bool DevicePlugin::startWithoutRunLoop()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    if (mConstructedWithoutHardware || !mDevicePath) {
        mExitCode = kQNErrorDeviceNotConnected;
        return false;
    }
    registerIfNeeded();
    // Before any command is taken, and before the first status shows the holder.
    takeOverHandedLock();
    QNHardwareManagerOpen(mHardwareManager.get());
    if (!isOnTheBus()) {
        mExitCode = kQNErrorDeviceNotConnected;
        return false;
    }
    didStart();
    announceStatus();
    if (wantsPolling())
        beginPolling();
    return true;
}

void DevicePlugin::BroadcastPollObserver::didReceiveCommand(Command& command)
{
    // Commands that name a device reach the plug-in through its own observer.
    if (QNDeviceCommandGetDeviceName(command.ref()) == nullptr && std::strcmp(command.name(), "poll") == 0) {
        mPlugin.announceStatus();
        return;
    }
    answerUntaken(command);
}

// A command for this instrument's path under another name (or none) reaches no observer of
// this process: its sender hears why instead of waiting for its time-out. The plug-in's own
// commands are left alone.
void DevicePlugin::BroadcastPollObserver::answerUntaken(Command& command)
{
    QNDeviceCommandRef ref = command.ref();
    const std::string path = StringText(QNDeviceCommandGetDevicePath(ref));
    if (path.empty() || strcasecmp(path.c_str(), mPlugin.devicePath().c_str()) != 0)
        return;
    std::string name;
    mPlugin.deviceName(name);
    const std::string named = StringText(QNDeviceCommandGetDeviceName(ref));
    if (named == name)
        return;
    QNReceiptRef receipt = QNDeviceCommandGetReceipt(ref);
    const char* sender = receipt ? QNReceiptGetProcessIdentifier(receipt) : nullptr;
    if (!sender || QNProcessIdentifierGetProcessID(sender) == static_cast<int>(getpid()))
        return;
    const std::string why =
        "the instrument at " + path + " is " + name + ", and no part of its plug-in takes " +
        (named.empty() ? std::string("a command that names no instrument") : "commands for " + named);
    QNLogInfo("[DevicePlugin] - '%s' from %s answered: %s\n", command.name(), sender, why.c_str());
    const Held<QNDeviceCommandResponseRef> response(QNDeviceCommandResponseCreate(ref));
    QNDeviceCommandResponseSetCode(response.get(), kNotAvailableCode);
    const Held<QNStringRef> message(QNStringCreateWithCString(why.c_str()));
    QNDeviceCommandResponseSetMessage(response.get(), message.get());
    QNDeviceCommandResponsePost(response.get());
}

void DevicePlugin::registerIfNeeded()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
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

    const Held<QNDictionaryRef> criteria(QNDictionaryCreate());
    if (QNTypeRef vendor = InfoValue(mDeviceInfo.get(), "QNDevicePluginVendorID"))
        QNDictionarySetObjectForKey(criteria.get(), vendor, kQNHardwareVendorID);
    if (QNTypeRef product = InfoValue(mDeviceInfo.get(), "QNDevicePluginProductID"))
        QNDictionarySetObjectForKey(criteria.get(), product, kQNHardwareProductID);
    if (QNStringRef deviceClass =
            QNDynamicCast(InfoValue(mDeviceInfo.get(), DeviceClassKey(runningAs64Bit())), QNStringRef))
        QNDictionarySetObjectForKey(criteria.get(), deviceClass, kQNHardwareDeviceClass);
    QNHardwareManagerSetDeviceMatchingCriteria(mHardwareManager.get(), criteria.get());
}

// ---- The hardware manager's callbacks ----

void DevicePlugin::__hardwareManagerMatchCallback(QNHardwareManagerRef, QNHardwareDeviceRef device,
                                                  const void* context)
{
    QNLogDebug("[DevicePlugin::__hardwareManagerMatchCallback]\n");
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

void DevicePlugin::hardwareWasMatched(const QNHardwareDeviceRef& device)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    const Held<QNStringRef> path(QNHardwareDeviceCopyPath(device));
    if (path && mDevicePath && QNStringCompare(path.get(), mDevicePath.get(), kQNCompareCaseInsensitive) == 0)
        didAttach(device);
}

void DevicePlugin::hardwareWasRemoved(const QNHardwareDeviceRef& device)
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    const Held<QNStringRef> path(QNHardwareDeviceCopyPath(device));
    if (path && mDevicePath && QNStringCompare(path.get(), mDevicePath.get(), kQNCompareCaseInsensitive) == 0)
        didDetach(device);
}

bool DevicePlugin::isOnTheBus() const
{
    return mDevicePath &&
           static_cast<bool>(Held<QNHardwareDeviceRef>(QNHardwareDeviceCreateWithPath(mDevicePath.get())));
}

bool DevicePlugin::deviceExistsAndIsStillPluggedIn()
{
    bool present =
        mDevicePath && QNHardwareManagerGetDeviceWithPath(mHardwareManager.get(), mDevicePath.get());
    // The manager learns of the instrument on a later turn of the loop than a command may
    // arrive; the bus itself says whether it is there.
    if (!present && mDevicePath)
        present = isOnTheBus();
    if (!present)
        QNLogDebug(
            "--------> [DevicePlugin::deviceExistsAndIsStillPluggedIn] - device not connnected to computer "
            "anymore!\n");
    return present;
}

// ---- Connecting ----

bool DevicePlugin::connectAttempt(const std::string& familyLockName, bool secondTry,
                                  DevicePluginConnectResult& result)
{
    const DevicePluginConnectResult failed =
        secondTry ? kDevicePluginConnectRetry : kDevicePluginConnectNotSupported;
    qn::GlobalLock familyLock(familyLockName);
    if (!familyLock.isHeld()) {
        QNLogError("[DevicePlugin::didAttach] - Failed to aquire connection lock {%s}\n",
                   familyLockName.c_str());
        result = failed;
        return false;
    }
    std::lock_guard<std::recursive_mutex> connectLock(mConnectMutex);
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
    {
        const Held<QNStringRef> path(QNHardwareDeviceCopyPath(device));
        QNLogDebug("[DevicePlugin::didAttach] - %s\n", path ? QNStringGetCString(path.get()) : "no path");
    }

    // Held for the whole attach: the daemon's launcher waits on the same lock to learn
    // that the plug-in has finished connecting. Released on return; the file stays for
    // the next holder.
    const qn::GlobalLock instrumentLock(devicePath());

    mAttached = false;
    QNRetain(device);
    QNRelease(mHardwareDevice);
    mHardwareDevice = device;

    const std::string familyName = FamilyLockName(mEntryInfo);

    DevicePluginConnectResult result = kDevicePluginConnectNotSupported;
    connectAttempt(familyName, false, result);
    if (result == kDevicePluginConnectRetry) {
        QNLogWarning(
            "[DevicePlugin::didAttach] - Sleeping a bit then trying to connect again in 5 seconds\n");
        CurrentPluginClock().sleepSeconds(std::max(0.0, ConnectRetrySeconds()));
        connectAttempt(familyName, true, result);
    }

    if (result == kDevicePluginConnected) {
        QNLogDebug("Device is now available\n");
        this->device().setAvailable(true);
        mAttached = true;
        announceStatus();
        return;
    }
    QNLogDebug("The connection result was not okay, it was %d\n", static_cast<int>(result));
    if (TestAndSetDying()) {
        QNLogError(
            "[DevicePlugin::didAttach] - Failed to connect to device, killing with restart error code\n");
        reportConnectFailure();
        QNHardwareManagerClose(mHardwareManager.get());
        stopPolling();
        exitDeviceService(kQNErrorDeviceNotConnected);
    }
}

void DevicePlugin::setConnectFailure(const std::string& reason)
{
    mConnectFailure = reason;
}

void DevicePlugin::reportConnectFailure()
{
    std::string name;
    displayName(name);
    const std::string text = (name.empty() ? std::string("The plug-in") : "The " + name + " plug-in") +
                             " cannot serve the instrument at " + devicePath() + ": " +
                             (mConnectFailure.empty() ? "it could not be opened" : mConnectFailure);
    QNLogError("[DevicePlugin::didAttach] - %s\n", text.c_str());
    // The daemon answers the commands that waited for this plug-in; the descriptor it
    // names takes the reason for those answers. One write of at most PIPE_BUF bytes.
    const char* descriptor = std::getenv(kLaunchReportVariable);
    char* end = nullptr;
    const long fd = descriptor ? std::strtol(descriptor, &end, 10) : -1;
    if (!descriptor || end == descriptor || *end != '\0' || fd <= STDERR_FILENO || fd > INT32_MAX)
        return;
    const std::string line = text.substr(0, PIPE_BUF - 1) + "\n";
    (void)!::write(static_cast<int>(fd), line.data(), line.size());
}

} // namespace QuenraDevice
