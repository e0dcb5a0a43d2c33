#pragma once

// The device class of the ColorTintoDisplayLite colorimeter, the z6d2 family's smaller
// sibling: one emissive mode, no ambient light, no screen types, the customer serial
// number, and the framework's error texts.

#include "DisplayColorimeterPlugin.h"

#include <string>
#include <vector>

// The bundle's mode and colour-space names, exported as data for whoever reads the bundle.
extern "C" {
__attribute__((visibility("default"))) extern const char* const ctdlSingleAmbientLight;
__attribute__((visibility("default"))) extern const char* const ctdlSingleEmission;
__attribute__((visibility("default"))) extern const char* const ctdlSpaceXYZ;
__attribute__((visibility("default"))) extern const char* const ctdlSpaceLUX;
}

class ctdl : public DisplayColorimeterPlugin
{
public:
    ctdl(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID);

    void displayName(std::string& name) override;
    ~ctdl() override;
    QuenraDevice::Error measure(QuenraDevice::MutableMeasurementSet& set) override;

protected:
    void publishSerialNumber() override;
    std::vector<std::string> offeredModes() override;
};
