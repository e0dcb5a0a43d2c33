#pragma once

// What the z6d2 family's device class and the ColorTintoDisplayLite's, its smaller
// sibling, do alike. Both drive one colorimeter through the colorimeter library's
// default context, on the plug-in's main thread only: the library is synchronous and its
// default context is unguarded.

#include "YxyRepresentations.h"

#include "QuenraDevice/DevicePlugin.h"

#include <string>

namespace DisplayColorimeter {

// Response codes of these device classes beyond the framework's own.
constexpr QuenraDevice::Error kModeNotOffered = 7;   // a mode the colorimeter does not offer
constexpr QuenraDevice::Error kAttributeRefused = 9; // a missing, unknown or refused attribute

enum class OpenResult
{
    Opened,
    OpenFailed,   // none at the plug-in's path, or the library could not open or type it
    SomeoneElses, // the library found a colorimeter at another path; closed again
};

// Opens, on the default context, the plug-in's own colorimeter: the one at `devicePath`,
// by its place among the colorimeters with the library's USB ids in bus order (the order
// the library enumerates in), so that the second of two attached is served too. The path
// the library then reports must be `devicePath` (any case), else the colorimeter is closed
// again. `logPaths` logs both paths at debug level. `why`, when given, takes the reason of a
// failure in words for the user.
OpenResult OpenColorimeterAt(const std::string& devicePath, bool logPaths, std::string* why = nullptr);

// Empties the record of a departing colorimeter and closes the default context.
void CloseColorimeter(QuenraDevice::MutableDevice& record);

// Publishes the active calibration matrix (an integer) and the integration time in
// seconds (a double) as framework numbers. A type without an integration time publishes 0.
void PublishAttributes(QuenraDevice::MutableDevice& record);

// Makes `mode` the record's mode when its mode list holds it (exact bytes); 7 otherwise.
QuenraDevice::Error ChangeRecordMode(QuenraDevice::MutableDevice& record, const std::string& mode);

// What setMode does once changeMode has accepted `mode`: software measurement is available
// exactly while the record says calibrated; the status is announced.
QuenraDevice::Error FinishSetMode(QuenraDevice::DevicePlugin& plugin, const std::string& mode);

// The colorimeter needs no calibration step: the status goes to -1 and back to 1, each
// announced, so that clients see a calibration pass.
QuenraDevice::Error CycleCalibration(QuenraDevice::DevicePlugin& plugin);

// "Emissive" for `singleEmission`, "Ambient" for `singleAmbient`, "Unknown" otherwise.
const char* MeasurementModeForMode(const std::string& mode, const std::string& singleEmission,
                                   const std::string& singleAmbient);

// Appends a measurement of `measurementMode` with the Yxy and its companion to `set`;
// -501 (nothing appended) for a reading with y = 0 or a value that is not finite.
QuenraDevice::Error AddYxyMeasurement(QuenraDevice::MutableMeasurementSet& set, const dYxy& value,
                                      const char* measurementMode, YxyCompanion companion,
                                      const std::string& companionSpace);

// SetAttribute of "ActiveCalibration" or "IntegrationTime": sets the response's code (0, or
// 9 when the library refuses or the value is no number of the key's kind) and answers true;
// the caller then publishes the attributes again and announces the status. A missing key
// or value, or another key: code 9, answers false.
bool ApplyAttribute(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response);

// Whole-text numbers ("C" locale, no blanks, nothing after the number).
bool ParseWholeInt32(const char* text, int& value);
bool ParseWholeFiniteDouble(const char* text, double& value);

} // namespace DisplayColorimeter
