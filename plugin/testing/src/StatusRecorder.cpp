/*
 * Tracks the latest status a named device posts through the distributed device center. The
 * constructor registers a device observer; _callback passes only status events to callback, which
 * copies availability, calibration, mode, serial number, lock holder, modes and attributes into
 * public fields and increments count. A non-empty path limits this to the unit at that path.
 */
#include "QuenraDevice/Testing/StatusRecorder.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNString.h"

namespace QuenraDevice::Testing {

StatusRecorder::StatusRecorder(const std::string& device, const std::string& path)
    : mName(QNStringCreateWithCString(device.c_str())), mPath(path)
{
    QNDeviceCenterRegisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, mName, _callback);
}

StatusRecorder::~StatusRecorder()
{
    QNDeviceCenterUnregisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, mName);
    QNRelease(mName);
}

std::string StatusRecorder::attribute(const std::string& key) const
{
    const auto found = attributes.find(key);
    // A missing key reads as "", the same as a key whose value is empty.
    return found == attributes.end() ? "" : found->second;
}

void StatusRecorder::_callback(void* context, QNDeviceRef device, int event)
{
    if (event == kQNDeviceEventStatus)
        static_cast<StatusRecorder*>(context)->callback(device);
}

void StatusRecorder::callback(QNDeviceRef device)
{
    // An empty mPath accepts every unit; otherwise a status from another path is neither counted
    // nor copied.
    if (!mPath.empty() && StringText(QNDeviceGetPath(device)) != mPath)
        return;
    ++count;
    available = QNDeviceGetAvailable(device);
    calibrationStatus = QNDeviceGetCalibrationStatus(device);
    mode = StringText(QNDeviceGetMode(device));
    serialNumber = StringText(QNDeviceGetSerialNumber(device));
    lockHolder = StringText(QNDeviceGetLockHolder(device));
    // The list is cleared first so each status replaces the previous modes instead of adding to
    // them.
    modes.clear();
    if (QNArrayRef list = QNDeviceGetModes(device))
        for (long i = 0; i < QNArrayGetCount(list); ++i)
            modes.push_back(StringText(QNDynamicCast(QNArrayGetValueAtIndex(list, i), QNStringRef)));
    // The attributes are cleared for the same reason, so keys dropped since the last status do not
    // linger.
    attributes.clear();
    QNDictionaryRef all = QNDeviceGetAttributes(device);
    QNArrayRef keys = all ? QNDictionaryCopyAllKeys(all) : nullptr;
    for (long i = 0; keys && i < QNArrayGetCount(keys); ++i) {
        QNStringRef key = QNDynamicCast(QNArrayGetValueAtIndex(keys, i), QNStringRef);
        if (key)
            attributes[StringText(key)] = StringText(QNDeviceGetAttributeForKeyAsString(device, key));
    }
    // The key array from QNDictionaryCopyAllKeys is owned here and released once the attributes
    // are copied.
    QNRelease(keys);
}

} // namespace QuenraDevice::Testing
