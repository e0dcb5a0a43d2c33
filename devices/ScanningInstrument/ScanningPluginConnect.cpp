// The shared device class: connecting to the instrument (alone or in its table) and
// disconnecting from it, also while a table measurement runs.

#include "ScanningPlugin.h"

#include "ChartScanController.h"

#include "QuenraDevice/Held.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNHardwareManager.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"

#include <strings.h>

#include <vector>

using namespace QuenraDevice;

namespace {

// The disconnect's wait for a table measurement to see its cancel.
constexpr double kMeasuringWaitSeconds = 60.0;

// Converts an owned, possibly null number to an int and releases it in either case, so a freshly
// copied ID can be passed straight in; a null number yields -1.
int NumberOf(QNNumberRef number)
{
    const int value = number ? static_cast<int>(QNNumberGetInteger(number)) : -1;
    QNRelease(number);
    return value;
}

} // namespace

// Sleeps on the plugin's current clock rather than directly, so the open retry in connect waits on
// whatever clock is installed.
void ScanningPlugin::SleepSeconds(double seconds)
{
    CurrentPluginClock().sleepSeconds(seconds);
}

// Classifies the hardware by vendor and product ID, refuses unusable setups, then opens the SDK's
// devices one by one until one reports this hardware's path. Only after that does it register for
// events and fill the device record.
DevicePluginConnectResult ScanningPlugin::connect()
{
    const int vendor = NumberOf(QNHardwareDeviceCopyVendorID(mHardwareDevice));
    const int product = NumberOf(QNHardwareDeviceCopyProductID(mHardwareDevice));
    // When neither ID pair matches, mDeviceType keeps its earlier value, and the unknown check
    // below rejects it only if that value is still unknown. For example, the right vendor with the
    // table's product ID selects the table type.
    if (vendor == mIdentity.vendorId && product == mIdentity.instrumentProductId)
        mDeviceType = kDeviceTypeAlone;
    else if (vendor == mIdentity.vendorId && product == mIdentity.tableProductId)
        mDeviceType = kDeviceTypeTable;

    if (mDeviceType == kDeviceTypeAlone) {
        // A standalone instrument that has a sibling with the table's IDs is refused, so such an
        // instrument is used only through the table device.
        QNHardwareDeviceRef table = QNHardwareDeviceCopyFirstSiblingWithInfo(
            mHardwareDevice, mIdentity.vendorId, mIdentity.tableProductId);
        if (table) {
            QNRelease(table);
            QNLog("Cannot use this device since it is connnected to the IO\n");
            return kDevicePluginConnectNotSupported;
        }
    }
    if (mDeviceType == kDeviceTypeUnknown) {
        QNLog("Unknown device type, cannot use device\n");
        return kDevicePluginConnectNotSupported;
    }
    if (mDeviceType == kDeviceTypeTable) {
        // Table only: the commands are listed and the SDK's table extensions are registered under
        // the device lock before any device is opened; a registration failure ends the connect as
        // not supported.
        listTableCommands();
        const int result = withDevice([&] { return mSdk->RegisterTableExtensions(); });
        if (result != 0) {
            logIfError(mSdk->function("RegisterTableExtensions").c_str(), result);
            return kDevicePluginConnectNotSupported;
        }
    }
    // The shared cancel, measuring and departure flags are reset before the search, so a previous
    // session's values do not carry into this one.
    setIsCancelled(false);
    setIsMeasuring(false);
    mDeparted = false;

    {
        // One guard holds the SDK lock across the listing, every open and every path check.
        DeviceMutexGuard guard(*this);
        std::vector<ScanningSdk::Handle> devices;
        const int listed = mSdk->GetDevices(devices);
        if (listed != 0) {
            QNLog("Cannot use this device since %s returned %d\n", mSdk->function("GetDevices").c_str(),
                  listed);
            return kDevicePluginConnectNotSupported;
        }
        // Inside a table the path is read under the table-prefixed key (tablePrefix +
        // "DevicePath"), otherwise under the plain key.
        const std::string pathKey = inTable() ? mSdk->tableOption("DevicePath") : "DevicePath";
        const std::string ownPath = devicePath();
        for (std::size_t i = 0; i < devices.size(); ++i) {
            QNLog("Checking device %d of %d\n", static_cast<int>(i + 1), static_cast<int>(devices.size()));
            int result = mSdk->OpenDevice(devices[i]);
            // Opening is tried at most twice, with two seconds between tries and only when
            // retriesOpen() allows it; a device that still fails is logged and skipped.
            if (result != 0 && retriesOpen()) {
                SleepSeconds(2.0);
                result = mSdk->OpenDevice(devices[i]);
            }
            if (result != 0) {
                QNLog("Could not open device at index: %d\n", static_cast<int>(i));
                logIfError(mSdk->function("OpenDevice").c_str(), result);
                const char* number = mSdk->GetGlobalOptionD("LastErrorNumber");
                QNLog("%s_LAST_ERROR_NUMBER: %s\n", mSdk->prefix, number ? number : "");
                continue;
            }
            const char* path = mSdk->GetOptionD(devices[i], pathKey.c_str());
            QNLog("Z6 Path: %s\n", path ? path : "");
            QNLog("Dev Path: %s\n", ownPath.c_str());
            // The first match wins: its handle stays open and is kept. Every non-matching handle
            // is closed again, so at most one listed device is left open.
            if (path && MatchesHardwarePath(path)) {
                mDevice = devices[i];
                break;
            }
            QNLog("Wrong device, paths don't match\n");
            mSdk->CloseDevice(devices[i]);
        }
    }
    // An empty list, or a list where no device matched, ends as a failed connect rather than an
    // unsupported one.
    if (!mDevice) {
        QNLog("Could not find matching device path.\n");
        return kDevicePluginConnectFailed;
    }
    // This object is the event context; disconnect unregisters it with null before closing the
    // handle.
    withDevice([&] { return mSdk->RegisterEventHandler(this); });

    // The record starts uncalibrated and without software measurement until a calibration changes
    // that; a table is also sent home.
    device().setSerialNumber(option(serialNumberKey()));
    device().setCalibrationStatus(kQNDeviceNotCalibrated);
    device().setSoftwareMeasurementAvailable(false);
    ensureDefinedMode();
    refreshModes();
    if (inTable())
        goHome();
    return kDevicePluginConnected;
}

// Stops any running measurement first, then closes the handle under the lock, clears the record
// and resets the SDK globally; it returns true on every path.
bool ScanningPlugin::disconnect()
{
    // The daemon may stop this process for the instrument's removal before this process's own
    // removal notice comes: the bus tells whether a scan stopped now stops for that.
    if (isMeasuring() && !mDeparted && !isOnTheBus())
        mDeparted = true;
    if (mScanController && isMeasuring()) {
        // The scan stops at its next check; its rows and its cancel reach the client
        // from the main loop.
        QNLog("We're measuring, so we will wait until measuring is finished\n");
        // A scan run by the controller is cancelled and joined, which blocks until the scan has
        // ended, before the measuring flag is cleared.
        mScanController->cancelAndJoin();
        setIsMeasuring(false);
        QNLog("Measuring finished, can continue disconnecting\n");
    }
    // Any other measurement sees only the cancel flag. It is polled once a second for up to
    // kMeasuringWaitSeconds, and if it is still running, an error is logged and disconnecting
    // continues anyway.
    if (isMeasuring()) {
        QNLog("We're measuring, so we will wait until measuring is finished\n");
        setIsCancelled(true);
        PluginClock& clock = CurrentPluginClock();
        const double deadline = clock.nowSeconds() + kMeasuringWaitSeconds;
        while (isMeasuring() && clock.nowSeconds() < deadline)
            clock.sleepSeconds(1.0);
        if (isMeasuring())
            QNLogError("[%s::disconnect] - the table measurement did not end within %d seconds\n",
                       mIdentity.className, static_cast<int>(kMeasuringWaitSeconds));
        else
            QNLog("Measuring finished, can continue disconnecting\n");
    }
    if (mDevice) {
        DeviceMutexGuard guard(*this);
        // The event handler is removed before the handle is closed.
        mSdk->RegisterEventHandler(nullptr);
        mSdk->CloseDevice(mDevice);
    }
    // The record is cleared and the global reset is sent even when no device was open.
    mDevice = nullptr;
    device().setSerialNumber("");
    device().setCalibrationStatus(kQNDeviceNotCalibrated);
    device().setSoftwareMeasurementAvailable(false);
    device().clearAttributes();
    device().setModes({});
    QNLog("Telling the z6 SDK to reset everything\n");
    withDevice([&] { return mSdk->SetGlobalOption("Reset", "All"); });
    return true;
}

void ScanningPlugin::hardwareWasRemoved(const QNHardwareDeviceRef& device)
{
    const Held<QNStringRef> path(QNHardwareDeviceCopyPath(device));
    // Departure is marked only when the removed hardware's path equals this device's path,
    // compared case-insensitively; the base class then handles the removal in every case.
    if (path && strcasecmp(StringText(path.get()).c_str(), devicePath().c_str()) == 0)
        mDeparted = true;
    DevicePlugin::hardwareWasRemoved(device);
}
