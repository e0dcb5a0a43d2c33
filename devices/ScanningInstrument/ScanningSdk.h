#pragma once

// The handle-style SDK of a scanning spectrophotometer (the z6Pro3's `Z6PRO3_` functions,
// the z6Pro's `Z6_` functions) as the shared device class and scan controller call it:
// one table per SDK of plain functions over an opaque handle, with the SDK's names for
// its log lines and its table options. Each device class fills one with small wrappers
// around its own SDK's functions.

#include "QuenraDevice/ModeTable.h"
#include "QuenraDevice/SdkErrorTable.h"

#include <string>
#include <vector>

struct ScanningPoint
{
    float x = 0;
    float y = 0;
};

struct ScanningSdk
{
    using Handle = void*;

    // "Z6PRO3": log names are the SDK's function names ("Z6PRO3_SetOption").
    const char* prefix;
    // "Z6PRO3T_": the table extension's options ("Z6PRO3T_HoldPosition").
    const char* tablePrefix;

    int (*RegisterTableExtensions)();
    // The listed instruments, in the SDK's order.
    int (*GetDevices)(std::vector<Handle>& devices);
    int (*OpenDevice)(Handle device);
    int (*CloseDevice)(Handle device);
    const char* (*GetGlobalOptionD)(const char* key);
    int (*SetGlobalOption)(const char* key, const char* value);
    const char* (*GetOptionD)(Handle device, const char* key);
    int (*GetOption)(Handle device, const char* key, char* buffer, int* size);
    int (*SetOption)(Handle device, const char* key, const char* value);
    // Registers the device class's event callback with `context`, or unregisters (null).
    int (*RegisterEventHandler)(void* context);
    int (*MoveToHomePosition)(Handle device);
    int (*SetPosition)(Handle device, ScanningPoint position);
    int (*GetPosition)(Handle device, ScanningPoint* position);
    int (*Calibrate)(Handle device);
    int (*TriggerMeasurement)(Handle device);
    int (*GetNumberOfAvailableSamples)(Handle device);
    int (*GetSpectrum)(Handle device, float spectrum[36], int sample);
    int (*GetTriStimulus)(Handle device, float lab[3], int sample);
    int (*Scan)(Handle device, ScanningPoint start, ScanningPoint end);
    // Scans a whole chart; the row callbacks are the scan controller's (`context`).
    int (*ScanChart)(Handle device, int rows, int columns, void* context, ScanningPoint topLeft,
                     ScanningPoint botLeft, ScanningPoint botRight);

    // The SDK's function name for logs: "Z6PRO3_" + name.
    std::string function(const char* name) const { return std::string(prefix) + "_" + name; }
    // A table option's key: "Z6PRO3T_" + name.
    std::string tableOption(const char* name) const { return std::string(tablePrefix) + name; }
};
