#pragma once

// The device class of the z6d2 family of display colorimeters: emissive Yxy and, on the
// models that measure it, ambient light, through the colorimeter library. Every operation
// runs on the plug-in's main thread and returns when the colorimeter has answered.

#include "QuenraDevice/DevicePlugin.h"

#include <cstdint>
#include <string>

class z6d2 : public QuenraDevice::DevicePlugin
{
public:
    z6d2(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID);

    void displayName(std::string& name) override;
    ~z6d2() override;
    QuenraDevice::Error sdkError2Error(int sdkError) override;
    const char* sdkGetLastError() override;
    QuenraDevice::DevicePluginConnectResult connect() override;
    bool disconnect() override;
    QuenraDevice::Error calibrate() override;
    QuenraDevice::Error measure(QuenraDevice::MutableMeasurementSet& set) override;
    QuenraDevice::Error setMode(const std::string& mode) override;
    bool processCommand(const QuenraDevice::Command& command,
                        QuenraDevice::MutableResponse& response) override;
    virtual void updateAttributes();

    QuenraDevice::Error changeMode(const std::string& mode);
    const char* measurementModeForMode(const std::string& mode) const;

protected:
    // The library's unit selector: 1 gives cd/m² emissive and lux ambient.
    std::int32_t mUnits = 1;
    // Kept for the log of the sibling class; the family measures one way.
    std::int32_t mMeasureType = 1;
};
