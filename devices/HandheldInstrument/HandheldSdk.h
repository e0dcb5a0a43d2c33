#pragma once

// What the z6Studio and ColorTinto device classes need of their vendor SDK: the SDK's
// functions and the texts and habits in which the two classes differ. Each concrete
// class fills one table from its own SDK; HandheldInstrument is written against the table
// alone, so that the two classes are one code.

#include <cstdint>

struct HandheldSdk
{
    // "z6Studio": the class's name in its logs and display names.
    const char* className;
    // "Z6STUDIO_": the prefix of the SDK function names that logIfError reports.
    const char* functionPrefix;
    // "z6studio": the instrument's name in the connect logs.
    const char* connectName;
    // The z6Studio asks IsConnected once more after 2 seconds; the ColorTinto asks once
    // and reports the first failure at once.
    bool asksConnectedTwice;
    // The instrument's USB product id (the vendor id is kQuenraVendorId).
    std::uint16_t productId;

    int (*IsConnected)();
    // The text is the SDK's and valid only until the next SDK call: copy it at once.
    const char* (*GetOption)(const char* key);
    int (*SetOption)(const char* key, const char* value);
    // With the concrete class's static message handler; `context` is the HandheldInstrument.
    int (*AddDeviceMessageHandler)(void* context);
    int (*RemoveDeviceMessageHandler)();
    int (*Calibrate)();
    int (*TriggerMeasurement)();
    // The ColorTinto SDK counts with 64 bits, the z6Studio SDK with 32.
    std::int64_t (*GetNumberOfAvailableSamples)();
    int (*GetSpectrum)(float spectrum[36], std::int64_t sample);
    int (*GetTriStimulus)(float lab[3], std::int64_t sample);
    int (*GetSensorPosition)();
};
