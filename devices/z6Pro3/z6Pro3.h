#pragma once

// The z6Pro3 spectrophotometer, on its own or in its z6iO3 scanning table, through the
// z6Pro3 SDK: its modes (with the M3 head's), its attributes, its events, the calibration
// pass over every mode of the mounted head's kind, and SetMode's head rules.

#include "ScanningPlugin.h"

#include "Z6Pro3SDK.h"

#include <string>

class z6Pro3 : public ScanningPlugin
{
public:
    z6Pro3(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID);

    void displayName(std::string& name) override;
    ~z6Pro3() override;
    QuenraDevice::Error setMode(const std::string& mode) override;
    bool canMeasureIfNotCalibrated() override;
    void clearCalibration() override;

    void updateSoftwareMeasAvail() override;
    void deviceConfigurationDidChange() override;
    void clearCalibrationWhenHeadChanged();
    // The calibration as the head rules say, the mounted head's modes offered at once and
    // the record's mode moved to the head's kind; put off while a scan runs.
    void headChanged() override;

    bool isModeM3(const std::string& mode) const;
    bool isHeadMounted(const char* head);

    static void __FPtr_Z6PRO3_DeviceEventHandler(Z6PRO3_Device_* device, unsigned event, void* context);

    // The SDK as the shared class calls it.
    static const ScanningSdk& Sdk();

protected:
    void deviceEvent(unsigned event) override;
    // Every mode of the mounted head's kind, in turn.
    int calibrationPass() override;
    void addAttributes(QuenraDevice::MutableDevice& record) override;
    std::unique_ptr<ChartScanController> makeScanController() override;

private:
    // The measuring head last seen; "None" until the first attributes.
    std::string mHeadSensor = "None";
};
