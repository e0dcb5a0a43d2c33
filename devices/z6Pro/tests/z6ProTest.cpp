// The z6Pro's device class in the test process: where it differs from the z6Pro3.

#include "z6Pro.h"
#include "ScanningTestSupport.h"

#include "QuenraDevice/Testing/ManualPluginClock.h"
#include "QuenraDevice/Testing/PluginTesting.h"
#include "qnd/sdksim/Control.h"
#include "qnd/sdksim/Samples.h"
#include "qnd/sim/DeviceModel.h"

#include <algorithm>
#include <chrono>

namespace ScanningTest {
namespace {

using QuenraDevice::Testing::PluginUnderTest;
using QuenraDevice::Testing::RunUntil;
using QuenraDevice::Testing::StatusRecorder;

// Seconds allowed for each RunUntil and Ask in these in-process tests.
constexpr double kWait = 60.0;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}
const char* const kDevice = "z6Pro";

class z6ProTest : public testing::Test
{
protected:
    // The stand-in records any two threads calling into the instrument at once.
    void SetUp() override
    {
        // The plug-in test environment must be ready before the simulated SDK is touched.
        ASSERT_TRUE(mEnvironment.ready());
        // Each test starts from a reset SDK with concurrent-call checking on; taking the list here
        // empties anything left from before, so TearDown sees only this test's overlaps.
        sdk().reset();
        sdk().checkConcurrentCalls(true);
        sdk().takeConcurrentCalls();
    }
    void TearDown() override
    {
        // The plug-in is disconnected first, so its threads are done with the SDK before the
        // concurrent-call list is read.
        if (mPlugin)
            (*mPlugin)->disconnect();
        mPlugin.reset();
        // Any two calls into the instrument that overlapped during the test fail it here.
        EXPECT_EQ(sdk().takeConcurrentCalls(), std::vector<std::string>{});
        sdk().reset();
    }
    static qnd::sdksim::Control& sdk() { return qnd::sdksim::Z6ProControl(); }
    void apply(const std::vector<std::string>& words)
    {
        std::string error;
        // Scenario words such as hold=1 or scan.counts=5,5 configure the simulated SDK; a word it
        // rejects stops the test with its error text.
        ASSERT_TRUE(sdk().apply(words, error)) << error;
    }
    std::string attach(const std::string& model, const std::string& serial, const std::string& parent = "")
    {
        const std::string path = mEnvironment.bus().attach(qnd::sim::CreateModel(model, serial), parent);
        // Flushed so the attach has been processed before the caller goes on.
        mEnvironment.bus().flush();
        return path;
    }
    void start(bool table, const std::vector<std::string>& words = {})
    {
        apply(words);
        // Docked, the table on the hub is the plug-in's path with the instrument beside it; alone,
        // the instrument itself is the path.
        if (table) {
            mPath = attach("z6iO", "T1", "hub");
            attach("z6Pro", "I1", "hub");
        } else {
            mPath = attach("z6Pro", "I1");
        }
        mStatus = std::make_unique<StatusRecorder>(kDevice);
        // The plug-in is built on mPath from the z6Pro bundle; start goes on only once the status
        // reports it available, with modes, at that path.
        mPlugin = std::make_unique<PluginUnderTest<z6Pro>>(mPath, QND_Z6PRO_BUNDLE);
        ASSERT_TRUE((*mPlugin)->startWithoutRunLoop() &&
                    RunUntil(
                        [&] {
                            return mStatus->available && !mStatus->modes.empty() &&
                                   mStatus->attribute("DevicePath") == mPath;
                        },
                        kWait));
    }
    z6Pro& plugin() { return **mPlugin; }
    std::string log() const { return FileText(mEnvironment.folder().path() + "/device_z6Pro.log"); }
    // Arguments of every recorded SDK call to `function`, in call order.
    std::vector<std::string> callsOf(const std::string& function) const
    {
        std::vector<std::string> out;
        for (const qnd::sdksim::Call& call : sdk().calls())
            if (call.function == function)
                out.push_back(call.arguments);
        return out;
    }

    QuenraDevice::Testing::PluginTestEnvironment mEnvironment;
    // Test clock whose recorded sleeps the disconnect test checks to be empty.
    QuenraDevice::Testing::ManualPluginClock mClock;
    std::unique_ptr<StatusRecorder> mStatus;
    std::string mPath;
    std::unique_ptr<PluginUnderTest<z6Pro>> mPlugin;
};

TEST_F(z6ProTest, NamedByItsRevisionAloneAndByTheTableDocked)
{
    // Alone, hardware revision e gives the display name z6Pro 2, seven modes and the instrument's
    // own serial.
    start(false, {"option.HWRevision=e"});
    EXPECT_EQ(mStatus->attribute("DisplayName"), "z6Pro 2");
    EXPECT_EQ(mStatus->modes.size(), 7u);
    EXPECT_EQ(mStatus->serialNumber, "I1");
    // TearDown and SetUp again give a fresh plug-in and SDK for the docked case.
    TearDown();
    SetUp();
    // Docked, the device takes the table's name and serial and reports the instrument's serial as
    // z6ProSerialNumber.
    start(true);
    EXPECT_EQ(mStatus->attribute("DisplayName"), "z6iO");
    EXPECT_EQ(mStatus->serialNumber, "T1");
    EXPECT_EQ(mStatus->attribute("z6ProSerialNumber"), "I1");
}

TEST_F(z6ProTest, ErrorTable)
{
    // Built with null arguments only to call its error mapping, and released at the end.
    z6Pro* plugin = new z6Pro(nullptr, nullptr, nullptr);
    // Pairs of SDK result and client error code; 21, 2006, 2010, -1 and 73 all map to 14.
    const std::pair<int, int> cases[] = {{0, 0},     {2, 9},     {13, 11},   {21, 14},   {53, 62}, {2002, 36},
                                         {2005, 40}, {2006, 14}, {2009, 74}, {2010, 14}, {-1, 14}, {73, 14}};
    for (const auto& [result, code] : cases)
        EXPECT_EQ(plugin->sdkError2Error(result), code) << result;
    plugin->release();
}

TEST_F(z6ProTest, LampRestoreReachesClientsFromTheMainLoopOnlyInTheTable)
{
    // Runs once alone and once docked, each on a fresh plug-in.
    for (bool table : {false, true}) {
        SCOPED_TRACE(table ? "table" : "alone");
        TearDown();
        SetUp();
        QuenraDevice::Testing::ResponseRecorder responses(kDevice);
        start(table);
        // Log length before the event, so only lines written after it are searched.
        const std::size_t before = log().size();
        sdk().fireEvent(eZ6ProLampRestore);
        ASSERT_TRUE(
            RunUntil([&] { return Contains(log().substr(before), "event: eZ6ProLampRestore\n"); }, kWait));
        // Alone no response may come, so it waits only half a second before checking for none;
        // docked it waits the full limit for one.
        RunUntil([&] { return responses.countOf("LampRestore") > 0; }, table ? kWait : 0.5);
        ASSERT_EQ(responses.countOf("LampRestore"), table ? 1 : 0);
        if (table) {
            EXPECT_EQ(responses.entries.back().code, 0);
            EXPECT_EQ(responses.entries.back().message,
                      "Restoring standard lamp conditions. This is infrequently necessary. Please leave the "
                      "instrument on the Calibration Plate during the process.");
            // Docked, the event is also logged as a long calibration.
            EXPECT_TRUE(Contains(log().substr(before), "Performing long calibration event from z6\n"));
        }
    }
}

TEST_F(z6ProTest, SoftwareMeasurementByModeStatusAndTable)
{
    // One expectation: docked or alone, the mode and calibration status, whether CalibrateBlack
    // runs first, and whether software measurement should be available.
    struct Case
    {
        bool table;
        const char* mode;
        int status;
        bool black;
        bool available;
    };
    // For example, alone, ScanningAmbientLight is unavailable at status 1 but available at status
    // 0 after CalibrateBlack.
    const Case cases[] = {
        {false, "SingleReflectance", 1, false, true},     {false, "ScanningReflectance", 1, false, false},
        {false, "ScanningAmbientLight", 1, false, false}, {false, "ScanningAmbientLight", 0, true, true},
        {false, "SingleEmission", 0, false, false},       {true, "ScanningReflectance", 1, false, true},
        {true, "SingleReflectanceDual", 1, false, true},  {true, "SingleEmission", 1, false, false},
        {true, "SingleAmbientLight", 0, true, true},
    };
    for (bool table : {false, true}) {
        TearDown();
        SetUp();
        start(table);
        for (const Case& c : cases) {
            if (c.table != table)
                continue;
            SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.status) + (c.black ? " black" : ""));
            // Mode and status are set before CalibrateBlack and again after it, so the values
            // checked are the case's whatever the calibration left.
            plugin().device().setMode(c.mode);
            plugin().device().setCalibrationStatus(c.status);
            if (c.black) {
                ASSERT_EQ(Ask(kDevice, "CalibrateBlack").code, 0);
            }
            plugin().device().setMode(c.mode);
            plugin().device().setCalibrationStatus(c.status);
            // Availability is recomputed explicitly and then read from the device ref.
            plugin().updateSoftwareMeasAvail();
            EXPECT_EQ(QNDeviceGetSoftwareMeasureAvailable(plugin().device().ref()), c.available);
            // Cleared so the next case starts uncalibrated.
            plugin().clearCalibration();
        }
    }
}

TEST_F(z6ProTest, DualMeasurementsAreOBCAndTheTableIsVisitedOnlyAfterAGoodCalibration)
{
    start(true);
    // SDK result 13 reaches the client as 11; a failed calibration visits no table position and
    // leaves IsBlackCalibrated false.
    sdk().failNext("Calibrate", 13);
    EXPECT_EQ(Ask(kDevice, "Calibrate").code, 11);
    EXPECT_TRUE(callsOf("SetPosition").empty());
    EXPECT_EQ(plugin().device().attributeForKey("IsBlackCalibrated"), std::string("false"));
    ASSERT_EQ(Ask(kDevice, "Calibrate").code, 0);
    // A good calibration moves the head to these two table positions, in this order.
    EXPECT_EQ(callsOf("SetPosition"),
              (std::vector<std::string>{"100.000000,150.000000", "280.000000,150.000000"}));
    // The dual spot mode measures in OBC, the scanning ambient mode in Ambient.
    EXPECT_EQ(plugin().measurementModeForMode("SingleReflectanceDual"), std::string("OBC"));
    EXPECT_EQ(plugin().measurementModeForMode("ScanningAmbientLight"), std::string("Ambient"));

    // The visor switch follows the mode: off for the dual spot mode, on for the others.
    sdk().clearCalls();
    ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", "SingleReflectanceDual"}}).code, 0);
    ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", "SingleEmission"}}).code, 0);
    // Only Z6T_IsVisorCoordinate options are kept, by the value after the 22-character prefix.
    std::vector<std::string> visor;
    for (const std::string& option : callsOf("SetOption"))
        if (option.rfind("Z6T_IsVisorCoordinate=", 0) == 0)
            visor.push_back(option.substr(22));
    EXPECT_EQ(visor, (std::vector<std::string>{"0", "1"}));
}

TEST_F(z6ProTest, StripRowsRunInTurnsAndKeepTheirChartColumns)
{
    struct Case
    {
        const char* mode;
        std::vector<bool> reversed; // rows 0, 1, 2, then 0 again: row 0 always starts forwards
    };
    // Plain strips flip after each pass: row 0 runs forwards and leaves it reversed, row 1
    // backwards, row 2 forwards, then row 0 resets to forwards. Dual strips never flip.
    const Case cases[] = {{"ScanningReflectance", {false, true, false, false}},
                          {"ScanningReflectanceDual", {false, false, false, false}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TearDown();
        SetUp();
        start(true);
        ASSERT_EQ(Ask(kDevice, "Calibrate").code, 0);
        ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", c.mode}}).code, 0);
        for (std::size_t pass = 0; pass < c.reversed.size(); ++pass) {
            // Passes 0 to 3 give rows 0, 1, 2, 0, so the last pass checks the reset at row 0.
            const int row = pass % 3;
            SCOPED_TRACE(row);
            sdk().clearCalls();
            // A 4x6 chart from x 50 to 100 and y 40 to 70; each Measure scans one row.
            ResponseCollector collector(kDevice, "Measure",
                                        {{"Rows", "4"},
                                         {"Columns", "6"},
                                         {"RowToScan", std::to_string(row)},
                                         {"TopLeftX", "50"},
                                         {"TopLeftY", "40"},
                                         {"BotLeftX", "50"},
                                         {"BotLeftY", "70"},
                                         {"BotRightX", "100"},
                                         {"BotRightY", "70"}});
            ASSERT_TRUE(
                RunUntil([&] { return !collector.answers.empty() && !plugin().isMeasuring(); }, kWait));
            const Answer& answer = collector.answers[0];
            ASSERT_EQ(answer.code, 0) << answer.message;
            ASSERT_EQ(answer.measurements.size(), 6u);
            const auto scans = callsOf("Scan");
            ASSERT_EQ(scans.size(), 1u);
            // The first coordinate of the Scan call is where the strip starts; past the chart's
            // middle x of 75 means the head ran right to left.
            const std::string from = scans[0].substr(0, scans[0].find(','));
            EXPECT_EQ(std::stof(from) > 75, c.reversed[pass]) << scans[0];
            // Columns stay 0 to 5 and the x read back from each spectrum rises with k, so samples
            // are in chart order even on a reversed pass.
            for (std::size_t k = 0; k < 6; ++k) {
                const Representation& spectral = answer.measurements[k].colors[0];
                EXPECT_EQ(spectral.attribute("Column"), std::to_string(k));
                EXPECT_EQ(spectral.attribute("Row"), std::to_string(row));
                // The patch it came from: chart order whichever way the head ran.
                std::vector<float> bands(spectral.values.begin(), spectral.values.end());
                const float x = qnd::sdksim::ReadSpectrum(bands.data()).x;
                if (k > 0) {
                    const std::vector<float> before(answer.measurements[k - 1].colors[0].values.begin(),
                                                    answer.measurements[k - 1].colors[0].values.end());
                    EXPECT_GT(x, qnd::sdksim::ReadSpectrum(before.data()).x);
                }
            }
        }
    }
}

// The docked z6Pro calibrated, in a scanning mode, with strips the stand-in finds six
// patches in (a 4x6 chart's rows).
class z6ProScan : public z6ProTest
{
protected:
    // A calibration covers its mode (and the mode a change lands in): `spotMode` is the one
    // calibrated first, for the spots a row falls back to.
    void startScanning(const char* mode, const std::vector<std::string>& words = {},
                       const char* spotMode = "SingleReflectance")
    {
        start(true, words);
        ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", spotMode}}).code, 0);
        ASSERT_EQ(Ask(kDevice, "Calibrate").code, 0);
        ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", mode}}).code, 0);
        // Six patches per line match the chart's columns; the call list is cleared so each test
        // sees only its own scan's calls.
        ASSERT_EQ(Ask(kDevice, "SetAttribute", {{"key", "PatchesPerLine"}, {"value", "6"}}).code, 0);
        sdk().clearCalls();
    }
    std::vector<Answer> scan(const Arguments& chart)
    {
        return CollectScan(plugin(), kDevice, chart, 1, kWait);
    }
    bool headIsHome()
    {
        float x = -1, y = -1;
        // True only if the simulated SDK reports a head position and that position is the origin.
        return sdk().headPosition(mPath, x, y) && x == 0.0f && y == 0.0f;
    }
};

TEST_F(z6ProScan, FailedStripsTurnPerPassThenFallBackToSpotsOnThePatchCentres)
{
    struct Case
    {
        const char* mode;
        const char* spotModeName;
        std::vector<bool> reversed; // each strip pass of row 1
        const char* spotMode;
        const char* rowMode;
    };
    // Dual strips run forwards only; the others turn after every pass.
    const Case cases[] = {
        {"ScanningReflectance", "SingleReflectance", {false, true}, "ReflectanceSpot", "ReflectanceScan"},
        {"ScanningReflectanceDual",
         "SingleReflectanceDual",
         {false, false},
         "DualReflectanceSpot",
         "DualReflectanceScan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TearDown();
        SetUp();
        // With scan.counts=5,5 both strip attempts on row 1 find five of six patches, so the row
        // falls back to spots.
        startScanning(c.mode, {"scan.counts=5,5"}, c.spotModeName);
        const std::vector<Answer> answers = scan(Chart("1"));
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_EQ(answers[0].code, 0) << answers[0].message;
        std::vector<bool> reversed;
        // A pass counts as reversed when its start x exceeds the x after "->" in the recorded Scan
        // arguments.
        for (const std::string& pass : callsOf("Scan"))
            reversed.push_back(std::stof(pass.substr(0, pass.find(','))) >
                               std::stof(pass.substr(pass.find("->") + 2)));
        EXPECT_EQ(reversed, c.reversed);
        // Spots on row 1's unshortened patch centres, in the row mode's spot twin.
        EXPECT_EQ(
            callsOf("SetPosition"),
            (std::vector<std::string>{"50.000000,50.000000", "60.000000,50.000000", "70.000000,50.000000",
                                      "80.000000,50.000000", "90.000000,50.000000", "100.000000,50.000000"}));
        // The samples come from the spots at x 50 to 100 and are labelled in chart order.
        EXPECT_EQ(SampleXs(answers[0]), (std::vector<float>{50, 60, 70, 80, 90, 100}));
        EXPECT_EQ(Labels(answers[0], "Column"), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
        EXPECT_EQ(Labels(answers[0], "Row"), std::vector<std::string>(6, "1"));
        std::vector<std::string> modes;
        // The measurement modes set during the scan: the spot twin first, then the row mode, in
        // that order.
        for (const std::string& option : callsOf("SetOption"))
            if (option.rfind("MeasurementMode=", 0) == 0)
                modes.push_back(option.substr(16));
        EXPECT_EQ(modes, (std::vector<std::string>{c.spotMode, c.rowMode}));
    }
}

TEST_F(z6ProScan, MidChartCommandsAndTheLampAreAnsweredAtOnceAndACancelStillStopsIt)
{
    startScanning("ScanningReflectance");
    // The chart's second row waits until the test lets it go.
    apply({"hold=1"});
    QuenraDevice::Testing::ResponseRecorder lamp(kDevice);
    ResponseCollector chart(kDevice, "Measure", Chart(""));
    ASSERT_TRUE(RunUntil([&] { return !chart.answers.empty(); }, kWait));
    // The chart holds the instrument: nothing below waits for it.
    EXPECT_EQ(Ask(kDevice, "Measure", Chart("")).code, 23);
    EXPECT_EQ(Ask(kDevice, "SetMode", {{"Mode", "SingleReflectance"}}).code, 4);
    EXPECT_EQ(Ask(kDevice, "Calibrate").code, 5);
    EXPECT_EQ(Ask(kDevice, "ClearCalibration").code, 0);
    // The lamp event still reaches clients while the chart runs.
    sdk().fireEvent(eZ6ProLampRestore);
    EXPECT_TRUE(RunUntil([&] { return lamp.countOf("LampRestore") == 1; }, kWait)) << log();
    EXPECT_TRUE(plugin().isMeasuring());
    EXPECT_EQ(Ask(kDevice, "CancelMeasure").code, 0);
    // Releasing the hold lets the held row finish so the cancel can end the chart.
    apply({"hold=-1"});
    ASSERT_TRUE(RunUntil([&] { return !plugin().isMeasuring() && chart.answers.back().code != 0; }, kWait));
    EXPECT_LT(chart.answers.size(), 5u);
    EXPECT_EQ(chart.answers.back().code, -1023);
    EXPECT_EQ(chart.answers.back().message, "Measure Cancelled");
    // The calibration the client cleared is forgotten once the chart has let go.
    const auto options = callsOf("SetOption");
    // Reset=MeasurementMode among the options shows the cleared calibration was applied after the
    // chart, and the head ends at home.
    EXPECT_NE(std::find(options.begin(), options.end(), "Reset=MeasurementMode"), options.end());
    EXPECT_TRUE(headIsHome());
}

TEST_F(z6ProScan, DisconnectMidChartReturnsPromptlyAfterTheRowsDone)
{
    startScanning("ScanningReflectance");
    apply({"hold=1"});
    ResponseCollector chart(kDevice, "Measure", Chart(""));
    ASSERT_TRUE(RunUntil([&] { return !chart.answers.empty(); }, kWait));
    {
        const HoldReleaser release(plugin(), sdk());
        // Disconnect must return true while the chart is running, inside the releaser's scope.
        EXPECT_TRUE(plugin().disconnect());
    }
    // It waited for the row, not for the clock.
    EXPECT_TRUE(mClock.sleeps().empty());
    // The chart then ends with the cancelled code before all its rows are done, and the device is
    // closed exactly once.
    ASSERT_TRUE(RunUntil([&] { return chart.answers.back().code == -1023; }, kWait))
        << Codes(chart.answers) << "\n"
        << log();
    EXPECT_LT(chart.answers.size(), 5u);
    EXPECT_EQ(callsOf("CloseDevice").size(), 1u);
}

} // namespace
} // namespace ScanningTest
