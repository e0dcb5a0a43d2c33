/*
 * Builds the four Variant descriptions the SDK simulations read. The two handle-style variants,
 * Z6PRO3 and Z6, start from the shared HandleOptions and TableOptions and append their own
 * options. MakeSingle builds the two single-instrument variants, which differ only in name and
 * product id. Each accessor builds its Variant once in a function-local static, which C++
 * initialises in a thread-safe way. The reference it returns stays valid for the rest of the
 * program.
 */
#include "Variant.h"

#include "qnd/usb/DeviceIds.h"

namespace qnd::sdksim {

namespace {

namespace ids = usb::ids;

// Options both handle SDKs answer; values are what a fresh instrument reports.
std::vector<std::pair<std::string, std::string>> HandleOptions()
{
    // Options are kept as an ordered vector of pairs, so the order written here is the order they
    // are stored in.
    return {
        {"PrecisionCalibration", "0"},
        {"RecognitionKey", "RecognitionBasic"},
        {"AvailableRecognitionsKey", "RecognitionBasic;RecognitionCorrelation;RecognitionDisabled"},
        {"RecognitionRecognizedPatches", "0"},
        {"ColorSpaceDescription.Type", "CIELab"},
        {"Colorimetric.Illumination", "D50"},
        {"Colorimetric.Observer", "TwoDegree"},
        {"ResultIndexKey", "M0"},
        {"AvailableResultIndexesKey", "M0;M1;M2"},
        {"MeasurementGeometryKey", "45/0"},
        {"PatchesPerLine", "24"},
        {"LowResolution", "0"},
        {"AdaptiveMeasurement", "0"},
        {"OnMeasurementSuccessNoLedIndication", "0"},
        {"MaxRulerLength", "650"},
        {"HWRevision", "D"},
        {"IndicatorLedKey", "IndicatorLedOff"},
        {"SupplierName", "Quenra"},
        {"HasWavelengthLed", "1"},
        {"HasZebraRulerSensor", "1"},
        {"HasIndicatorLed", "1"},
        {"HasAmbientLight", "1"},
        {"HasLowResolution", "1"},
        {"AvailableIlluminationsKey", "M0;M1;M2"},
        {"1004", "0"},
    };
}

// Keys are stored without the table prefix; each variant's tablePrefix belongs in front of them.
std::vector<std::pair<std::string, std::string>> TableOptions()
{
    return {
        {"EnableElectrostaticFoil", "1"},
        {"EnableElectrostaticFoilButton", "0"},
        {"FirmwareVersion", "2.0.0"},
        {"HWAppearance", "B"},
        {"HoldPosition", "0"},
        {"IsVisorCoordinate", "0"},
        {"PatchLength", "8"},
        {"ScanSpeed", "0"},
        {"ScanChartScanSpeed", "0"},
    };
}

// The only variant with measuring heads. Its M3 modes are kept apart from modes, and lampEvent and
// sensorEvent stay kNoEvent.
Variant MakeZ6Pro3()
{
    Variant v;
    v.name = "Z6PRO3";
    v.tablePrefix = "Z6PRO3T_";
    v.instrumentProduct = ids::kZ6Pro3ProductId;
    v.tableProduct = ids::kZ6iO3ProductId;
    v.heads = true;
    v.modes = {"ReflectanceSpot", "ReflectanceScan", "EmissionSpot", "EmissionScan", "AmbientLightSpot"};
    v.m3Modes = {"ReflectanceM3Spot", "ReflectanceM3Scan"};
    v.scanModes = {"ReflectanceScan", "ReflectanceM3Scan"};
    v.runInModes = {"ReflectanceScan", "ReflectanceM3Scan"};
    v.defaultMode = "ReflectanceSpot";
    v.options = HandleOptions();
    // These are appended after the shared handle options, so the shared entries come first.
    v.options.insert(v.options.end(), {{"SDKVersion", "3.0.0-sim"},
                                       {"EmissionScanIntegrationTime", "100"},
                                       {"EmissionBacklight", "0"},
                                       {"DeviceTypeKey", "z6Pro3"},
                                       {"HasHeadSensor", "1"}});
    v.tableOptions = TableOptions();
    v.buttonEvent = 1;
    v.readyEvent = 2;
    v.headEvent = 3;
    v.arrivalEvent = 17;
    v.departureEvent = 18;
    return v;
}

// It has no heads, and strips are kept in chart order. Event 3 here is lampEvent, while the same
// number is headEvent on Z6PRO3.
Variant MakeZ6Pro()
{
    Variant v;
    v.name = "Z6";
    v.tablePrefix = "Z6T_";
    v.instrumentProduct = ids::kZ6ProProductId;
    v.tableProduct = ids::kZ6iOProductId;
    v.stripsInChartOrder = true;
    v.modes = {"ReflectanceSpot",  "ReflectanceScan",     "EmissionSpot",       "AmbientLightSpot",
               "AmbientLightScan", "DualReflectanceSpot", "DualReflectanceScan"};
    v.scanModes = {"ReflectanceScan", "DualReflectanceScan", "AmbientLightScan"};
    // Only one of its three scan modes reads the extra run-up and run-out patches.
    v.runInModes = {"DualReflectanceScan"};
    v.defaultMode = "ReflectanceSpot";
    v.options = HandleOptions();
    v.options.insert(v.options.end(), {{"ScanDirectionKey", "0"},
                                       {"LastScanDirectionKey", "0"},
                                       {"SimulateLampRestore", "0"},
                                       {"HasUVLed", "1"},
                                       {"HasUVcutFilter", "0"},
                                       {"IsEmssionOnly", "0"}});
    v.tableOptions = TableOptions();
    v.buttonEvent = 1;
    v.readyEvent = 2;
    v.lampEvent = 3;
    v.arrivalEvent = 17;
    v.departureEvent = 18;
    return v;
}

// Sets handles to false and leaves the table fields empty, so tableProduct stays 0. "Not
// calibrated" is 6 here rather than the default 13. No M3 or run-in modes are set.
Variant MakeSingle(const char* name, std::uint16_t product)
{
    Variant v;
    v.name = name;
    v.instrumentProduct = product;
    v.handles = false;
    v.sensors = true;
    v.notCalibrated = 6;
    v.modes = {"SingleReflectance", "ScanningReflectance", "SingleEmission", "SingleAmbientLight"};
    v.scanModes = {"ScanningReflectance"};
    v.defaultMode = "SingleReflectance";
    v.options = {
        {"IsPhoto", "yes"},
        {"IsDesign", "no"},
        {"ChipId", "C0FFEE01"},
        {"VersionString", "1.2.0"},
        {"Supplier", "Quenra"},
        {"Recognition", "RecognitionBasic"},
        {"ColorSpaceDescription.Type", "CIELab"},
        {"Colorimetric.Illumination", "D50"},
        {"Colorimetric.Observer", "TwoDegree"},
        {"PatchesPerLine", "8"},
    };
    // The button is event 0 and sensor changes are event 2; the other events stay kNoEvent.
    v.buttonEvent = 0;
    v.sensorEvent = 2;
    return v;
}

} // namespace

// Built on first call and shared afterwards.
const Variant& Z6Pro3Variant()
{
    static const Variant variant = MakeZ6Pro3();
    return variant;
}

const Variant& Z6ProVariant()
{
    static const Variant variant = MakeZ6Pro();
    return variant;
}

const Variant& Z6StudioVariant()
{
    static const Variant variant = MakeSingle("Z6STUDIO", ids::kZ6StudioProductId);
    return variant;
}

const Variant& ColorTintoVariant()
{
    static const Variant variant = MakeSingle("TINTO", ids::kColorTintoProductId);
    return variant;
}

} // namespace qnd::sdksim
