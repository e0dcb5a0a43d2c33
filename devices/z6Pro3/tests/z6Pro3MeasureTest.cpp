// The z6Pro3's calibration, modes and measurements in the test process.

#include "z6Pro3Fixture.h"

#include "QuenraDevice/ColorRepresentation.h"
#include "qnd/sdksim/Samples.h"

#include <algorithm>

namespace ScanningTest {
namespace {

// Fixture that applies scenario words to the SDK and then attaches and connects the plug-in,
// optionally on a table.
class z6Pro3Measure : public z6Pro3Fixture
{
protected:
    // An instrument on its own (or the table with its instrument) served by the plug-in.
    void start(const std::vector<std::string>& words = {}, bool table = false)
    {
        // Words such as head=M3 or calibration=optional are applied before the attach, so the
        // plug-in connects to an instrument that already has them.
        apply(words);
        if (table) {
            mPath = attach("z6iO3", "T1", "hub");
            attach("z6Pro3", "I1", "hub");
        } else {
            mPath = attach("z6Pro3", "I1");
        }
        mPlugin = std::make_unique<PluginUnderTest<Testablez6Pro3>>(mPath, QND_Z6PRO3_BUNDLE);
        ASSERT_TRUE(Connect(*mPlugin, mStatus));
    }
    // Disconnects before the base TearDown, so the concurrent-call check also covers the
    // disconnect. A null mPlugin, before start(), is skipped.
    void TearDown() override
    {
        if (mPlugin)
            (*mPlugin)->disconnect();
        mPlugin.reset();
        z6Pro3Fixture::TearDown();
    }
    // Dereferences the PluginUnderTest, then its plug-in. It is valid only after start().
    Testablez6Pro3& plugin() { return **mPlugin; }
    // The SDK modes selected with SetOption, in order.
    std::vector<std::string> selectedModes() const
    {
        std::vector<std::string> modes;
        // rfind at position 0 is a prefix test. substr(16) drops the 16 characters of
        // "MeasurementMode=", so "MeasurementMode=EmissionSpot" gives "EmissionSpot".
        for (const std::string& call : callsOf("SetOption"))
            if (call.rfind("MeasurementMode=", 0) == 0)
                modes.push_back(call.substr(16));
        return modes;
    }
    // The modes in which Calibrate was called, in order.
    std::vector<std::string> calibratedIn() const
    {
        std::vector<std::string> modes;
        std::string mode;
        // Walks all calls in order and remembers the last mode selected. Each Calibrate records
        // that mode, or "" if none was selected yet.
        for (const qnd::sdksim::Call& call : sdk().calls()) {
            if (call.function == "SetOption" && call.arguments.rfind("MeasurementMode=", 0) == 0)
                mode = call.arguments.substr(16);
            if (call.function == "Calibrate")
                modes.push_back(mode);
        }
        return modes;
    }

    StatusRecorder mStatus{kDevice};
    std::string mPath;
    std::unique_ptr<PluginUnderTest<Testablez6Pro3>> mPlugin;
};

// For each head kind, the pass calibrates exactly that kind's modes, in this order. It sends
// PrecisionCalibration=1, ends with calibration status 1 and black calibrated, and returns to the
// head's single reflectance mode.
TEST_F(z6Pro3Measure, TheCalibrationPassCalibratesTheModesOfTheMountedHeadsKind)
{
    struct Case
    {
        const char* head;
        std::vector<std::string> calibrated;
    };
    const Case cases[] = {
        {"Standard",
         {"ReflectanceSpot", "ReflectanceScan", "EmissionSpot", "EmissionScan", "AmbientLightSpot"}},
        {"M3", {"ReflectanceM3Spot", "ReflectanceM3Scan"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        // A fresh SDK and plug-in for each case. The first TearDown runs with no plug-in, which
        // its null guard permits.
        TearDown();
        SetUp();
        start({std::string("head=") + c.head});
        // Cleared after connecting, so only the pass's calls are counted.
        sdk().clearCalls();
        const Answer answer = Ask(kDevice, "Calibrate");
        EXPECT_EQ(answer.code, 0);
        EXPECT_EQ(calibratedIn(), c.calibrated);
        const auto options = callsOf("SetOption");
        EXPECT_NE(std::find(options.begin(), options.end(), "PrecisionCalibration=1"), options.end());
        EXPECT_TRUE(RunUntil([&] { return mStatus.calibrationStatus == 1; }, kWait));
        EXPECT_EQ(mStatus.attribute("IsBlackCalibrated"), "true");
        // The mode is restored.
        EXPECT_EQ(mStatus.mode, std::string(c.head) == "M3" ? "SingleM3Reflectance" : "SingleReflectance");
    }
}

TEST_F(z6Pro3Measure, AFailedPassOnTheTableStillEndsAtItsParkingPlaceAndLeavesBlackUncalibrated)
{
    start({}, true);
    sdk().clearCalls();
    // Only the next Calibrate fails, with SDK result 13. The answer carries 11 (table[13]) and a
    // message.
    sdk().failNext("Calibrate", 13);
    const Answer answer = Ask(kDevice, "Calibrate");
    EXPECT_EQ(answer.code, 11);
    EXPECT_FALSE(answer.message.empty());
    // The head still visits 100,150 and then 280,150 despite the failure, and stays at the second
    // place.
    EXPECT_EQ(callsOf("SetPosition"),
              (std::vector<std::string>{"100.000000,150.000000", "280.000000,150.000000"}));
    // Waits for the status with attributes, since the calibration status alone could be 0 before
    // any report arrives.
    EXPECT_TRUE(
        RunUntil([&] { return mStatus.calibrationStatus == 0 && !mStatus.attributes.empty(); }, kWait));
    EXPECT_EQ(mStatus.attribute("IsBlackCalibrated"), "false");
    // An emission measurement before an ordinary calibration is then refused.
    ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", "SingleEmission"}}).code, 0);
    // In SingleEmission, with neither the ordinary nor the black calibration done, the plug-in
    // will not measure.
    EXPECT_FALSE(plugin().canMeasureIfNotCalibrated());
    float x = -1, y = -1;
    ASSERT_TRUE(sdk().headPosition(mPath, x, y));
    EXPECT_EQ(x, 280.0f);
    EXPECT_EQ(y, 150.0f);
}

TEST_F(z6Pro3Measure, ModeChangesCalibrateOnlyWhenLeavingACalibratedModeForAnUncalibratedOne)
{
    start();
    ASSERT_EQ(Ask(kDevice, "Calibrate").code, 0);
    // Every mode is calibrated now; forget the emission spot's calibration.
    ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", "SingleEmission"}}).code, 0);
    // Resetting while in SingleEmission leaves just that mode uncalibrated.
    ASSERT_EQ(Ask(kDevice, "SetAttribute", {{"key", "Reset"}, {"value", "MeasurementMode"}}).code, 0);
    sdk().clearCalls();
    // Uncalibrated to calibrated: nothing calibrated.
    ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", "SingleReflectance"}}).code, 0);
    EXPECT_TRUE(callsOf("Calibrate").empty());
    // Calibrated to uncalibrated: the new mode is calibrated at once.
    ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", "SingleEmission"}}).code, 0);
    EXPECT_EQ(calibratedIn(), std::vector<std::string>{"EmissionSpot"});
    // After the automatic calibration, the last SetOption puts the observer back to TwoDegree.
    EXPECT_EQ(callsOf("SetOption").back(), "Colorimetric.Observer=TwoDegree");

    // A failing automatic calibration clears the record's.
    ASSERT_EQ(Ask(kDevice, "SetAttribute", {{"key", "Reset"}, {"value", "MeasurementMode"}}).code, 0);
    ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", "SingleReflectance"}}).code, 0);
    ASSERT_EQ(mStatus.calibrationStatus, 1);
    sdk().failNext("Calibrate", 13);
    // SetMode still answers 0 although its calibration fails. The failure shows only as status 0
    // and black uncalibrated.
    ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", "SingleEmission"}}).code, 0);
    EXPECT_TRUE(RunUntil([&] { return mStatus.calibrationStatus == 0; }, kWait));
    EXPECT_EQ(mStatus.attribute("IsBlackCalibrated"), "false");
}

TEST_F(z6Pro3Measure, SetModeFollowsTheMountedHead)
{
    struct Case
    {
        const char* head;
        const char* mode;
        int code;
    };
    const Case cases[] = {
        {"Standard", "SingleM3Reflectance", 4},
        {"Standard", "ScanningReflectance", 0},
        {"M3", "SingleReflectance", 4},
        {"M3", "ScanningM3Reflectance", 0},
        {"Standard", "Bogus", 7},
        {"Standard", "MeasurementModeUndefined", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.head) + " " + c.mode);
        TearDown();
        SetUp();
        start({std::string("head=") + c.head});
        EXPECT_EQ(Ask(kDevice, "SetMode", {{"Mode", c.mode}}).code, c.code);
        // The reported mode equals the requested one exactly when the change is accepted. Modes of
        // the other head give 4; unknown names, MeasurementModeUndefined included, give 7.
        EXPECT_EQ(mStatus.mode == c.mode, c.code == 0);
    }
}

TEST_F(z6Pro3Measure, CalibrateBlackLeavesOutTheTwoReflectanceModes)
{
    struct Case
    {
        std::string modes;
        std::vector<std::string> selected; // the modes selected, the remembered one last
    };
    // With the default modes, CalibrateBlack selects emission and ambient modes, then restores
    // ReflectanceSpot last. With only the two reflectance modes available, the restore is the only
    // selection and no Calibrate runs.
    const Case cases[] = {
        {"", {"EmissionSpot", "EmissionScan", "AmbientLightSpot", "ReflectanceSpot"}},
        {"ReflectanceSpot;ReflectanceScan", {"ReflectanceSpot"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.modes);
        TearDown();
        SetUp();
        start(c.modes.empty() ? std::vector<std::string>{}
                              : std::vector<std::string>{"option.AvailableMeasurementModes=" + c.modes});
        sdk().clearCalls();
        EXPECT_EQ(Ask(kDevice, "CalibrateBlack").code, 0);
        std::vector<std::string> selected = selectedModes();
        // std::unique removes only adjacent repeats. A mode selected twice in a row counts once,
        // while a later re-selection still shows.
        selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
        EXPECT_EQ(selected, c.selected);
        const std::vector<std::string> calibrated = calibratedIn();
        // Calibration happens exactly when some mode besides the restored one was selected.
        EXPECT_EQ(calibrated.empty(), c.selected.size() == 1);
        for (const char* reflectance : {"ReflectanceScan"})
            EXPECT_EQ(std::count(calibrated.begin(), calibrated.end(), reflectance), 0);
        EXPECT_EQ(mStatus.attribute("IsBlackCalibrated"), "true");
        EXPECT_EQ(mStatus.mode, "SingleReflectance");
    }
    // After it, emission measures without the ordinary calibration.
    TearDown();
    SetUp();
    start();
    ASSERT_EQ(Ask(kDevice, "CalibrateBlack").code, 0);
    ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", "SingleEmission"}}).code, 0);
    // The ordinary calibration status is 0, yet after CalibrateBlack the emission measurement
    // succeeds as Emissive.
    EXPECT_EQ(mStatus.calibrationStatus, 0);
    const Answer measured = Ask(kDevice, "Measure");
    EXPECT_EQ(measured.code, 0) << measured.message;
    ASSERT_EQ(measured.measurements.size(), 1u);
    EXPECT_EQ(measured.measurements[0].mode, "Emissive");
}

TEST_F(z6Pro3Measure, AMeasurementHasBothRepresentationsPerResultIndex)
{
    start();
    ASSERT_EQ(Ask(kDevice, "Calibrate").code, 0);
    const Answer answer = Ask(kDevice, "Measure");
    ASSERT_EQ(answer.code, 0);
    ASSERT_EQ(answer.measurements.size(), 1u);
    const MeasurementContent& m = answer.measurements[0];
    EXPECT_EQ(m.mode, "Reflective");
    // Two representations per result index, M0, M1 and M2, in that order: the spectral one at 2i
    // and the Lab one at 2i+1.
    ASSERT_EQ(m.colors.size(), 6u);
    const char* indexes[] = {"M0", "M1", "M2"};
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(indexes[i]);
        const Representation& spectral = m.colors[static_cast<std::size_t>(2 * i)];
        const Representation& lab = m.colors[static_cast<std::size_t>(2 * i + 1)];
        EXPECT_EQ(spectral.space, "Spectral");
        // 36 bands cover 380 to 730 nm in 10 nm steps: (730-380)/10 + 1 = 36. IlluminationMode is
        // "0" only for M2.
        ASSERT_EQ(spectral.values.size(), 36u);
        EXPECT_EQ(spectral.attributes,
                  (std::map<std::string, std::string>{{"Range", "380,730"},
                                                      {"IlluminationMode", i == 2 ? "0" : "1"},
                                                      {"Illumination", indexes[i]},
                                                      {"Geometry", "45/0"}}));
        std::vector<float> bands(spectral.values.begin(), spectral.values.end());
        // ReadSpectrum reads back which result index the SDK produced these bands for, so i must
        // match.
        EXPECT_EQ(qnd::sdksim::ReadSpectrum(bands.data()).index, i);
        EXPECT_EQ(lab.space, "Lab");
        ASSERT_EQ(lab.values.size(), 3u);
        // Lab is recomputed from the same bands. Only L is compared, within 1e-4.
        const auto want = qnd::sdksim::LabOfSpectrum(bands.data(), false);
        EXPECT_NEAR(lab.values[0], want[0], 1e-4);
        EXPECT_EQ(lab.attributes,
                  (std::map<std::string, std::string>{{"IlluminationMode", i == 2 ? "0" : "1"},
                                                      {"Illumination", indexes[i]},
                                                      {"Obs", "2"},
                                                      {"Ill", "D50"},
                                                      {"Geometry", "45/0"}}));
    }
}

TEST_F(z6Pro3Measure, AReversedRowIsNumberedFromItsFarEndAndSetInChartOrder)
{
    start({"calibration=optional"});
    // Four patches per line in a scanning mode. The SDK is triggered directly, with no Measure
    // command.
    ASSERT_EQ(plugin().setOption("PatchesPerLine", "4"), 0);
    ASSERT_EQ(plugin().changeMode("ScanningReflectance"), 0);
    ASSERT_EQ(Z6PRO3_TriggerMeasurement(static_cast<Z6PRO3_Device_*>(plugin().deviceHandle())), 0);
    QuenraDevice::MutableMeasurementSet set;
    // The read gets true, row 2 and -1. Four measurements come back, numbered as columns 0 to 3 of
    // row 2.
    ASSERT_EQ(plugin().ReadMeasurementsFromDeviceIntoMeasurementSet(set, true, 2, -1), 0);
    ASSERT_EQ(set.count(), 4);
    for (unsigned k = 0; k < 4; ++k) {
        QuenraDevice::Measurement measurement;
        set.measurementAtIndex(k, measurement);
        QuenraDevice::ColorRepresentation color;
        measurement.colorRepresentationAtIndex(0, color);
        EXPECT_STREQ(color.attributeForKey("Column"), std::to_string(k).c_str());
        EXPECT_STREQ(color.attributeForKey("Row"), "2");
        EXPECT_STREQ(color.attributeForKey("SpotIndex"), "0");
        std::vector<double> values;
        color.values(values);
        std::vector<float> bands(values.begin(), values.end());
        // The samples come back in reverse: column 0 holds sample 3, and column 3 holds sample 0.
        EXPECT_EQ(qnd::sdksim::ReadSpectrum(bands.data()).sample, static_cast<int>(3 - k));
    }
}

TEST_F(z6Pro3Measure, TheReaderSetsAColourOptionOnlyWhenTheSdkHoldsAnother)
{
    start({"calibration=optional"});
    auto* device = static_cast<Z6PRO3_Device_*>(plugin().deviceHandle());
    ASSERT_EQ(Z6PRO3_TriggerMeasurement(device), 0);
    struct Case
    {
        std::vector<std::pair<const char*, const char*>> held; // what the SDK holds before the read
        std::vector<std::string> sent;                         // the colour options the read sets
    };
    // A colour option is set only when the held value differs. Nothing differs, then only the
    // observer, then all three, set in the order type, illumination, observer.
    const Case cases[] = {
        {{}, {}},
        {{{"Colorimetric.Observer", "TenDegree"}}, {"Colorimetric.Observer=TwoDegree"}},
        {{{"ColorSpaceDescription.Type", "CIEXYZ"},
          {"Colorimetric.Illumination", "D65"},
          {"Colorimetric.Observer", ""}},
         {"ColorSpaceDescription.Type=CIELab", "Colorimetric.Illumination=D50",
          "Colorimetric.Observer=TwoDegree"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sent.size());
        // Written straight to the SDK. The previous case's read has restored the defaults, so only
        // these values differ.
        for (const auto& [key, value] : c.held)
            ASSERT_EQ(Z6PRO3_SetOption(device, key, value), 0);
        sdk().clearCalls();
        QuenraDevice::MutableMeasurementSet set;
        ASSERT_EQ(plugin().ReadMeasurementsFromDeviceIntoMeasurementSet(set, false, -1, -1), 0);
        ASSERT_EQ(set.count(), 1);
        // Set once, before the first Lab read; the other indexes find them held.
        std::vector<std::string> sent;
        bool labRead = false;
        // labRead flips at the first GetTriStimulus. Every SetOption other than a ResultIndexKey
        // selection must come before it.
        for (const qnd::sdksim::Call& call : sdk().calls()) {
            labRead = labRead || call.function == "GetTriStimulus";
            if (call.function == "SetOption" && call.arguments.rfind("ResultIndexKey=", 0) != 0) {
                EXPECT_FALSE(labRead) << call.arguments;
                sent.push_back(call.arguments);
            }
        }
        EXPECT_EQ(sent, c.sent);
        // One Lab read per result index.
        EXPECT_EQ(callsOf("GetTriStimulus").size(), 3u);
    }
}

TEST_F(z6Pro3Measure, TheReaderStopsAtTheFirstFailedCallAndAddsNothing)
{
    start({"calibration=optional"});
    struct Case
    {
        const char* word;     // a scenario word, or null
        const char* function; // a function whose next call fails with 10, or null
    };
    // The index selection, a spectrum, a Lab read (which would otherwise have given zeros).
    const Case cases[] = {{nullptr, "SetOption"}, {nullptr, "GetSpectrum"}, {nullptr, "GetTriStimulus"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word ? c.word : c.function);
        // Each case triggers a fresh measurement and sets the result indexes again before one call
        // is made to fail with 10.
        ASSERT_EQ(Z6PRO3_TriggerMeasurement(static_cast<Z6PRO3_Device_*>(plugin().deviceHandle())), 0);
        apply({c.word ? c.word : "option.AvailableResultIndexesKey=M0;M1;M2"});
        if (c.function)
            sdk().failNext(c.function, 10);
        QuenraDevice::MutableMeasurementSet set;
        // The reader returns the SDK's 10 unmapped and adds no partial measurement.
        EXPECT_EQ(plugin().ReadMeasurementsFromDeviceIntoMeasurementSet(set, false, -1, -1), 10);
        EXPECT_EQ(set.count(), 0);
    }
    // Through Measure the failure is the response's code, with no measurement.
    apply({"option.AvailableResultIndexesKey=M0;M1;M2"});
    ASSERT_EQ(Ask(kDevice, "Calibrate").code, 0);
    // Through Measure, SDK result 12 reaches the response as 1, its entry in the error table.
    sdk().failNext("GetTriStimulus", 12);
    const Answer answer = Ask(kDevice, "Measure");
    EXPECT_EQ(answer.code, 1);
    EXPECT_TRUE(answer.measurements.empty());
}

} // namespace
} // namespace ScanningTest
