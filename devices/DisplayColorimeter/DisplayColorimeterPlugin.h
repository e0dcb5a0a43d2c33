#pragma once

// The device class of the display colorimeters (the z6d2 family and the
// ColorTintoDisplayLite, its smaller sibling): one colorimeter driven through the
// colorimeter library's default context, on the plug-in's main thread only (the library
// is synchronous and its default context is unguarded). It owns what the instruments do
// alike: finding and opening the plug-in's own colorimeter, the departure, the
// calibration pass, the mode changes, SetAttribute and the attribute refresh. An
// instrument's class gives its name, its serial number, the modes it offers and its
// measure.

#include "DisplayColorimeter.h"

#include "QuenraDevice/DevicePlugin.h"

#include <cstdint>
#include <string>
#include <vector>

class DisplayColorimeterPlugin : public QuenraDevice::DevicePlugin
{
public:
    QuenraDevice::DevicePluginConnectResult connect() override;
    bool disconnect() override;
    QuenraDevice::Error calibrate() override;
    QuenraDevice::Error setMode(const std::string& mode) override;
    // SetAttribute of "ActiveCalibration" or "IntegrationTime"; false for other commands.
    bool processCommand(const QuenraDevice::Command& command,
                        QuenraDevice::MutableResponse& response) override;
    // Publishes the active calibration matrix (an integer) and the integration time in
    // seconds (a double; 0 for a type without one).
    virtual void updateAttributes();

    // Makes `mode` the record's mode when its mode list holds it (exact bytes); 7 otherwise.
    QuenraDevice::Error changeMode(const std::string& mode);
    // "Emissive" for the single emission mode, "Ambient" for the single ambient-light mode,
    // "Unknown" otherwise.
    const char* measurementModeForMode(const std::string& mode) const;

protected:
    // `singleEmission` and `singleAmbient` are the instrument's names of its two modes;
    // `logPaths` logs the paths of each open at debug level.
    DisplayColorimeterPlugin(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID,
                             std::string singleEmission, std::string singleAmbient, bool logPaths);

    // Publishes the serial number of the colorimeter just opened.
    virtual void publishSerialNumber() = 0;
    // The modes the colorimeter just opened offers; it starts in the single emission mode.
    virtual std::vector<std::string> offeredModes() = 0;

    // The library's unit selector: 1 gives cd/m² emissive and lux ambient.
    std::int32_t mUnits = 1;
    // Logged with measurements; the family measures one way.
    std::int32_t mMeasureType = 1;

private:
    enum class OpenResult
    {
        Opened,
        OpenFailed,   // none at the plug-in's path, or the library could not open or type it
        SomeoneElses, // the library found a colorimeter at another path; closed again
    };

    // Opens, on the default context, the plug-in's own colorimeter: the one at the plug-in's
    // path, by its place among the colorimeters with the library's USB ids in bus order (the
    // order the library enumerates in), so that the second of two attached is served too.
    // The path the library then reports must be the plug-in's (any case), else the
    // colorimeter is closed again. `why` takes the reason of a failure in words for the user.
    OpenResult openColorimeter(std::string& why);

    const std::string mSingleEmission;
    const std::string mSingleAmbient;
    const bool mLogPaths;
};
