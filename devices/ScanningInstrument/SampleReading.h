#pragma once

// The reader's two halves meet here: the SDK's numbers and texts of the last measurement,
// and the measurement set made of them, which needs neither the SDK nor its lock (a chart
// scan reads a row on its thread and makes the row's set on the main loop meanwhile).

#include "QuenraDevice/Measurement.h"

#include <string>
#include <vector>

struct SampleReading
{
    struct Sample
    {
        float spectrum[36];
        float lab[3];
    };
    struct Index
    {
        std::string name;             // "M0"
        std::string illuminationMode; // "0" or "1"
        std::string geometry;
        std::vector<Sample> samples;
    };
    const char* mode = nullptr; // the measurement mode of every measurement
    std::vector<Index> indexes; // those with samples, in the SDK's order
    // The measurements the set will hold: the most samples of any index.
    long measurementCount() const;
};

// What the reader adds to `set` for `reading`.
void AddReadingToMeasurementSet(const SampleReading& reading, QuenraDevice::MutableMeasurementSet& set,
                                bool reversed, int row, int column);
