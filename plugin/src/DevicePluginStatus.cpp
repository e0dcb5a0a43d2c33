// DevicePlugin's device record and the status it posts: the record's name and path, the
// attributes every instrument publishes, the auto-calibration flag and the service version.

#include "QuenraDevice/DevicePlugin.h"

#include "DevicePluginSupport.h"
#include "WrapperText.h"

#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNLibrary.h"
#include "QuenraDevice/QNLog.h"

#include <unistd.h>

#include <cstdio>

namespace QuenraDevice {

// Creates the record lazily under the status mutex, so every call returns the same record.
MutableDevice& DevicePlugin::device()
{
    std::lock_guard<std::recursive_mutex> lock(mStatusMutex);
    if (!mDeviceRecord)
        mDeviceRecord = std::make_unique<MutableDevice>();
    return *mDeviceRecord;
}

// Like displayName, leaves `name` as passed when the info has no QNPluginDeviceName string.
void DevicePlugin::deviceName(std::string& name)
{
    if (const char* text = TextOrNull(InfoValue(mDeviceInfo.get(), "QNPluginDeviceName")))
        name = text;
}

// Empty when no path is set or the stored value is not a string.
std::string DevicePlugin::devicePath() const
{
    return TextOrEmpty(mDevicePath.get());
}

// Only adds a log line, then posts through announceStatusNoRunLoop on the calling thread.
void DevicePlugin::announceStatus()
{
    QNLogRuntime("%s\n", __PRETTY_FUNCTION__);
    announceStatusNoRunLoop();
}

void DevicePlugin::announceStatusNoRunLoop()
{
    std::lock_guard<std::recursive_mutex> lock(mStatusMutex);
    // Posting needs an attached plug-in and a record whose name is non-empty. The name is read
    // under the record's own lock. When any of these is missing, nothing is set or posted.
    if (!mAttached || !mDeviceRecord ||
        mDeviceRecord
            ->withLock([this] { return std::string(TextOrEmpty(QNDeviceGetName(mDeviceRecord->ref()))); })
            .empty()) {
        QNLogDebug("[DevicePlugin::announceStatusNoRunLoop] - Cannot annouce status at this time.\n");
        return;
    }
    MutableDevice& record = *mDeviceRecord;
    // Every attribute is rewritten on each post, so the record carries current values. The process
    // ID is written as decimal text; for example, pid 4123 becomes "4123".
    record.setAttributeForKey(mAutoCalibratesOnButtonPress ? DevicePluginAttributeTrue
                                                           : DevicePluginAttributeFalse,
                              DevicePluginAttributeAutoCalibratesOnButtonPress);
    std::string display;
    displayName(display);
    record.setAttributeForKey(display, DevicePluginAttributeDisplayName);
    record.setAttributeForKey(mInstanceID, "_sid_");
    record.setLockHolder(mLockHolder);
    record.setAttributeForKey(devicePath(), DevicePluginAttributeDevicePath);
    char pid[32];
    std::snprintf(pid, sizeof pid, "%d", static_cast<int>(getpid()));
    record.setAttributeForKey(pid, DevicePluginAttributeDeviceProcessPID);
    record.setAttributeForKey(mLogName, DevicePluginAttributeDeviceLogName);
    std::string version;
    serviceVersion(version);
    record.setServiceVersion(version);
    record.postStatus();
}

// Announces only on a real change, so setting true twice in a row posts once; the announcement
// runs after the status lock is released.
void DevicePlugin::setAutoCalibrateOnButtonPress(bool on)
{
    bool changed;
    {
        std::lock_guard<std::recursive_mutex> lock(mStatusMutex);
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

// Clears `version` first, so it comes back empty when there is no library or its CFBundleVersion
// value is not a string.
void DevicePlugin::serviceVersion(std::string& version)
{
    version.clear();
    if (!mLibrary)
        return;
    const Held<QNTypeRef> value(
        QNLibraryCopyPropertyForKey(mLibrary.get(), QNConstStringCreateWithCString("CFBundleVersion")));
    version = TextOrEmpty(value.get());
}

} // namespace QuenraDevice
