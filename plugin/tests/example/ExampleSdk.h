#pragma once

// The stand-in SDK of the example instrument (a test fixture, not shipped). The
// instrument is the loopback test device on the process's USB bus; what it answers is
// scripted, so that every path of a device class can be driven. The script comes from the
// environment at first use, so a plug-in process started by a test follows it too, and
// in-process tests change it through ExampleSdkScript():
//   QND_EXAMPLE_CONNECT    open results in turn, "3,0" (default "0"): 0 opened, 3 busy,
//                          any other number fails; "throw" makes the SDK throw
//   QND_EXAMPLE_CALIBRATE  the calibration's result (default 0)
//   QND_EXAMPLE_MEASURE    the measurement's result (default 0)
//   QND_EXAMPLE_SET_MODE   the mode change's result (default 0)
// Calls come from any thread; each is counted.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

enum ExampleSdkResult : int
{
    EX_OK = 0,
    EX_BUSY = 3, // the instrument is held elsewhere for now: try again
    EX_NOT_READY = 5,
    EX_NO_SAMPLE = 7,
    EX_NO_INSTRUMENT = 12,
};

struct ExampleScript
{
    std::vector<std::string> openResults;
    int calibrateResult = EX_OK;
    int measureResult = EX_OK;
    int setModeResult = EX_OK;

    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> calibrations{0};
    std::atomic<int> measurements{0};

    // Every call succeeds again and the counts start from 0.
    void reset()
    {
        openResults.clear();
        calibrateResult = measureResult = setModeResult = EX_OK;
        opens = closes = calibrations = measurements = 0;
    }
};

ExampleScript& ExampleSdkScript();

// Opens the first example instrument on the bus and writes its path; EX_BUSY while the
// script says so, EX_NO_INSTRUMENT without one.
int EX_Open(std::string& path);
int EX_Close();
int EX_Calibrate();
// L*a*b* of the sample under the head.
int EX_Measure(double lab[3]);
// The SDK's modes: "refl", "emis", "amb".
int EX_SetMode(const std::string& sdkMode);
const char* EX_GetLastError();
