#pragma once

// What tells the four stand-in SDKs apart: names, ids, modes, option defaults,
// event numbers and result numbers. One Engine serves each.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qnd::sdksim {

constexpr unsigned kNoEvent = ~0u;

struct Variant
{
    std::string name;        // "Z6PRO3": the log's and the last error's prefix
    std::string tablePrefix; // "Z6PRO3T_", "Z6T_"; empty without a table extension
    std::uint16_t instrumentProduct = 0;
    std::uint16_t tableProduct = 0;  // 0: no table
    bool handles = true;             // false: one instrument per process, no handles
    bool heads = false;              // the z6Pro3's measuring heads (M3 adds the M3 modes)
    bool sensors = false;            // the z6Studio's and ColorTinto's sensor positions
    bool stripsInChartOrder = false; // a backward strip comes back reversed
    int notCalibrated = 13;
    std::vector<std::string> modes;     // offered in this order
    std::vector<std::string> m3Modes;   // added by an M3 head
    std::vector<std::string> scanModes; // a trigger takes "PatchesPerLine" samples
    // Strips in these modes also read the patch before their start and the one after their
    // end (the instrument's run-up and run-out are measured): the plug-in runs them a pitch
    // inside the row's outer patch centres.
    std::vector<std::string> runInModes;
    std::string defaultMode;
    std::vector<std::pair<std::string, std::string>> options;      // instrument defaults
    std::vector<std::pair<std::string, std::string>> tableOptions; // without the prefix
    unsigned buttonEvent = kNoEvent;
    unsigned readyEvent = kNoEvent;
    unsigned headEvent = kNoEvent;
    unsigned lampEvent = kNoEvent;
    unsigned sensorEvent = kNoEvent;
    unsigned arrivalEvent = kNoEvent;
    unsigned departureEvent = kNoEvent;
};

const Variant& Z6Pro3Variant();
const Variant& Z6ProVariant();
const Variant& Z6StudioVariant();
const Variant& ColorTintoVariant();

// Result numbers shared by the four (the z6Studio's and ColorTinto's "not
// calibrated" is Variant::notCalibrated).
constexpr int kOk = 0;
constexpr int kErrorBadValue = 10;
constexpr int kErrorBusy = 11;
constexpr int kErrorNoDevice = 12;
constexpr int kErrorBufferTooSmall = 14;

} // namespace qnd::sdksim
