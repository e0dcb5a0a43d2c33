#pragma once

// The z6Pro spectrophotometer, on its own or in its z6iO scanning table, through the z6Pro
// SDK: the z6Pro3's design (ScanningPlugin) with dual reflectance and ambient-light
// scanning modes, one calibration in the current mode, the lamp-restore event and
// serpentine strip passes on the table.

#include "ScanningPlugin.h"

#include "Z6ProSDK.h"

#include <string>

class z6Pro : public ScanningPlugin
{
public:
    z6Pro(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID);

    void displayName(std::string& name) override;
    ~z6Pro() override;
    void logIfError(const char* function, int result) override;
    QuenraDevice::Error setMode(const std::string& mode) override;
    bool canMeasureIfNotCalibrated() override;
    const char* measurementModeForMode(const std::string& mode) const override;

    void updateSoftwareMeasAvail() override;
    void deviceConfigurationDidChange() override;
    void getScanningDirection(std::string& direction) const;
    void sendLongCalibratonEvent();

    static void __FPtr_Z6_DeviceEventHandler(Z6_Device_* device, unsigned event, void* context);
    static const ScanningSdk& Sdk();

protected:
    void deviceEvent(unsigned event) override;
    // One calibration, in the current mode.
    int calibrationPass() override;
    // The table's positions only after a good calibration; the attributes are left.
    bool visitsTableAfterFailedCalibration() const override { return false; }
    bool updatesAttributesAfterCalibration() const override { return false; }
    void addAttributes(QuenraDevice::MutableDevice& record) override;
    bool retriesOpen() const override { return false; }
    const char* calibrationResetValue() const override { return "MeasurementMode"; }
    const char* serialNumberKey() const override;
    const char* recognitionForMode(const std::string& mode) const override;
    void didSelectMode(const std::string& mode) override;
    bool isPositionMode(const std::string& mode) const override;
    std::unique_ptr<ChartScanController> makeScanController() override;
};
