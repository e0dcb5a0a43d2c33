#pragma once

// The device class of the ColorTintoDisplayLite colorimeter, the z6d2 family's smaller
// sibling: one emissive mode, no ambient light, no screen types, the customer serial
// number, and the framework's error texts.

#include "QuenraDevice/DevicePlugin.h"

#include <cstdint>
#include <string>

// The bundle's mode and colour-space names, exported as data for whoever reads the bundle.
extern "C" {
__attribute__((visibility("default"))) extern const char* const ctdlSingleAmbientLight;
__attribute__((visibility("default"))) extern const char* const ctdlSingleEmission;
__attribute__((visibility("default"))) extern const char* const ctdlSpaceXYZ;
__attribute__((visibility("default"))) extern const char* const ctdlSpaceLUX;
}

class ctdl : public QuenraDevice::DevicePlugin
{
public:
    ctdl(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID);

    void displayName(std::string& name) override;
    ~ctdl() override;
    QuenraDevice::DevicePluginConnectResult connect() override;
    bool disconnect() override;
    QuenraDevice::Error calibrate() override;
    QuenraDevice::Error measure(QuenraDevice::MutableMeasurementSet& set) override;
    QuenraDevice::Error setMode(const std::string& mode) override;
    bool processCommand(const QuenraDevice::Command& command,
                        QuenraDevice::MutableResponse& response) override;

    void updateAttributes();
    QuenraDevice::Error changeMode(const std::string& mode);
    const char* measurementModeForMode(const std::string& mode) const;

protected:
    // The library's unit selector: 1 gives cd/m².
    std::int32_t mUnits = 1;
    // Logged with every measurement.
    std::int32_t mMeasureType = 1;
};
