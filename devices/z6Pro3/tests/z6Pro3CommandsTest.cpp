// The z6Pro3's commands, its error table and what it does while a table measurement runs.

#include "z6Pro3Fixture.h"

namespace ScanningTest {
namespace {

// Substring search used to find lines in the plug-in's log text. An empty part always matches.
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Fixture that serves either a bare instrument or a table with its instrument under a hub. Each
// test calls start() before plugin() or head(), because mPlugin stays null until then.
class z6Pro3Commands : public z6Pro3Fixture
{
protected:
    // With a table, the plug-in gets the table's path (T1) while the instrument (I1) sits under
    // the same hub. Without one, it gets the instrument's own path. The ASSERT leaves only this
    // helper on a failed connect; the test itself goes on.
    void start(bool table)
    {
        if (table) {
            mPath = attach("z6iO3", "T1", "hub");
            attach("z6Pro3", "I1", "hub");
        } else {
            mPath = attach("z6Pro3", "I1");
        }
        mPlugin = std::make_unique<PluginUnderTest<Testablez6Pro3>>(mPath, QND_Z6PRO3_BUNDLE);
        ASSERT_TRUE(Connect(*mPlugin, mStatus));
    }
    // The measuring flag is cleared before disconnect because disconnect waits for a running table
    // measurement, as the last test shows. The base TearDown then checks that no concurrent SDK
    // calls were recorded.
    void TearDown() override
    {
        // mPlugin is null before start() and after the reset below. A second TearDown, as when a
        // test restarts the fixture by hand, therefore skips the disconnect.
        if (mPlugin) {
            plugin()->setIsMeasuring(false);
            plugin()->disconnect();
        }
        mPlugin.reset();
        z6Pro3Fixture::TearDown();
    }
    PluginUnderTest<Testablez6Pro3>& plugin() { return *mPlugin; }
    // Compares exactly, so callers pass the same float values the commands were given. The query's
    // own failure also yields false.
    bool head(float x, float y) const
    {
        float hx = -1, hy = -1;
        return sdk().headPosition(mPath, hx, hy) && hx == x && hy == y;
    }

    StatusRecorder mStatus{kDevice};
    std::string mPath;
    std::unique_ptr<PluginUnderTest<Testablez6Pro3>> mPlugin;
};

// Maps every SDK result from 0 through 72 with sdkError2Error and checks it against the table.
// Results outside that range must all give 14.
TEST(z6Pro3Errors, EveryResultOfTheTableAndThoseOutsideIt)
{
    // The SDK's results 0 to 72 in order.
    const int table[73] = {0,  27, 77, 14, 14, 14, 14, 14, 14, 70, 9,  3,  1,  11, 10, 16, 14, 33, 24,
                           34, 69, 78, 79, 80, 68, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,
                           14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 81, 29, 82, 68, 14, 14,
                           14, 14, 14, 25, 32, 63, 64, 20, 49, 66, 67, 83, 14, 14, 28, 65};
    // Built with null arguments only to reach the mapping; no instrument is opened. It is freed
    // with release().
    z6Pro3* plugin = new z6Pro3(nullptr, nullptr, nullptr);
    for (int result = 0; result < 73; ++result)
        EXPECT_EQ(plugin->sdkError2Error(result), table[result]) << result;
    // -2147483647 - 1 is the lowest int, written this way because 2147483648 alone is not an int
    // literal.
    for (int outside : {73, -1, 2110, -2147483647 - 1})
        EXPECT_EQ(plugin->sdkError2Error(outside), 14) << outside;
    plugin->release();
}

TEST_F(z6Pro3Commands, WhileATableMeasurementRunsOnlyTheCancelsAreServed)
{
    start(true);
    // Only the flag is set and no measurement runs, so every command meets the busy state.
    plugin()->setIsMeasuring(true);
    // Whatever their arguments, these five commands answer 23. Calibrate and SetMode through the
    // command path answer 5 and 4 instead, while changeMode called directly gives 23.
    for (const char* name : {"GetOption", "SetDevicePosition", "GoHome", "CalibrateBlack", "SetAttribute"})
        EXPECT_EQ(Ask(kDevice, name, {{"key", "SDKVersion"}, {"value", "1"}}).code, 23) << name;
    EXPECT_EQ(Ask(kDevice, "Calibrate").code, 5);
    EXPECT_EQ(Ask(kDevice, "SetMode", {{"Mode", "ScanningReflectance"}}).code, 4);
    EXPECT_EQ(plugin()->changeMode("ScanningReflectance"), 23);
    EXPECT_FALSE(plugin()->isCancelled());
    // Both cancel spellings answer 0 and set the cancelled flag. The flag is cleared between them
    // so the second one is proven on its own.
    EXPECT_EQ(Ask(kDevice, "CancelMeasure").code, 0);
    EXPECT_TRUE(plugin()->isCancelled());
    plugin()->setIsCancelled(false);
    EXPECT_EQ(Ask(kDevice, "MeasureCancel").code, 0);
    EXPECT_TRUE(plugin()->isCancelled());

    // ClearCalibration clears the record at once and the SDK's when the measurement ends.
    sdk().clearCalls();
    // The record's IsBlackCalibrated turns "false" at once, while no SetOption reaches the SDK
    // yet.
    EXPECT_EQ(Ask(kDevice, "ClearCalibration").code, 0);
    EXPECT_EQ(plugin()->device().attributeForKey("IsBlackCalibrated"), std::string("false"));
    EXPECT_TRUE(callsOf("SetOption").empty());
    // scanEnded performs the deferred SDK reset: exactly one SetOption, Reset=All.
    plugin()->scanEnded();
    EXPECT_EQ(callsOf("SetOption"), std::vector<std::string>{"Reset=All"});
}

TEST_F(z6Pro3Commands, TableCommandsMoveTheHeadAndAreUnknownOffTheTable)
{
    start(true);
    // A successful move also sends Z6PRO3T_HoldPosition=0 as its last SetOption. GetDevicePosition
    // formats each coordinate with six decimals, so 120.5 reads "120.500000".
    EXPECT_EQ(Ask(kDevice, "SetDevicePosition", {{"x", "120.5"}, {"y", "80"}}).code, 0);
    EXPECT_TRUE(head(120.5f, 80.0f));
    EXPECT_EQ(callsOf("SetOption").back(), "Z6PRO3T_HoldPosition=0");
    const Answer where = Ask(kDevice, "GetDevicePosition");
    EXPECT_EQ(where.code, 0);
    EXPECT_EQ(where.message, "120.500000,80.000000");

    // Coordinates that are no float leave the head where it is; a missing one reads 0.
    for (const char* bad : {"12abc", "nan", "inf", "1e39", "-", " 5"})
        EXPECT_EQ(Ask(kDevice, "SetDevicePosition", {{"x", bad}, {"y", "1"}}).code, 22) << bad;
    // The six rejected x values are a partial parse, nan, inf, 1e39 (beyond float's range), a bare
    // sign and a leading space. Each answers 22 and leaves the head at 120.5,80.
    EXPECT_TRUE(head(120.5f, 80.0f));
    // An absent x is read as 0, so this moves the head to (0, 40). x=9000 then gives the SDK's 10,
    // which maps to 9.
    EXPECT_EQ(Ask(kDevice, "SetDevicePosition", {{"y", "40"}}).code, 0);
    EXPECT_TRUE(head(0.0f, 40.0f));
    // Outside the table: the SDK's 10, mapped.
    EXPECT_EQ(Ask(kDevice, "SetDevicePosition", {{"x", "9000"}, {"y", "1"}}).code, 9);

    // Idle, a cancel brings the head home.
    EXPECT_EQ(Ask(kDevice, "MeasureCancel").code, 0);
    // An idle cancel sends the head to 0,0, the same place GoHome reaches.
    EXPECT_TRUE(head(0.0f, 0.0f));
    EXPECT_EQ(Ask(kDevice, "SetDevicePosition", {{"x", "5"}, {"y", "5"}}).code, 0);
    EXPECT_EQ(Ask(kDevice, "GoHome").code, 0);
    EXPECT_TRUE(head(0.0f, 0.0f));
    // Restarts the fixture by hand to attach the instrument alone. The old plug-in is disconnected
    // and the SDK reset before the new one connects.
    TearDown();
    SetUp();
    start(false);
    // Without a table, the table commands answer 15 just like an unknown name. The log names the
    // command it could not find.
    for (const char* name : {"MeasureCancel", "CancelMeasure", "SetDevicePosition", "GetDevicePosition",
                             "GoHome", "NoSuchCommand"})
        EXPECT_EQ(Ask(kDevice, name).code, 15) << name;
    EXPECT_TRUE(Contains(log(), "Could not find custom cmd GoHome\n"));
}

TEST_F(z6Pro3Commands, OptionsAreReadAsDataAndWrittenInTheSdksForm)
{
    start(false);
    // The option's value comes back as data. An unknown key still answers 0 but carries no data.
    Answer answer = Ask(kDevice, "GetOption", {{"key", "SDKVersion"}});
    EXPECT_EQ(answer.code, 0);
    EXPECT_EQ(answer.data, "3.0.0-sim");
    answer = Ask(kDevice, "GetOption", {{"key", "NoSuchOption"}});
    EXPECT_EQ(answer.code, 0);
    EXPECT_FALSE(answer.hasData);
    EXPECT_EQ(Ask(kDevice, "GetCalibrationMatrixToken").data, "0");

    struct Case
    {
        const char* key;
        const char* value;
        const char* sent; // the SetOption call the SDK saw
        int code;
    };
    // Each case shows how a SetAttribute value reaches SetOption. yes, No and T become 1, 0 and 1;
    // other text passes unchanged, even when empty. LowResolutionScan is sent under the key
    // LowResolution. When the SDK refuses a value, it still sees the call, and the answer carries
    // the mapped 9.
    const Case cases[] = {
        {"AdaptiveMeasurement", "yes", "AdaptiveMeasurement=1", 0},
        {"AdaptiveMeasurement", "No", "AdaptiveMeasurement=0", 0},
        {"AdaptiveMeasurement", "T", "AdaptiveMeasurement=1", 0},
        {"EmissionScanIntegrationTime", "2.5", "EmissionScanIntegrationTime=2.5", 0},
        {"EmissionScanIntegrationTime", "", "EmissionScanIntegrationTime=", 0},
        {"Colorimetric.Observer", "TwoDegree", "Colorimetric.Observer=TwoDegree", 0},
        {"LowResolutionScan", "true", "LowResolution=1", 0},
        // Refused: the mapped result, not 0.
        {"LowResolutionScan", "2", "LowResolution=2", 9},
        {"NoSuchOption", "1", "NoSuchOption=1", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value);
        // Calls are cleared per case, so front() is this case's first SetOption.
        sdk().clearCalls();
        EXPECT_EQ(Ask(kDevice, "SetAttribute", {{"key", c.key}, {"value", c.value}}).code, c.code);
        ASSERT_FALSE(callsOf("SetOption").empty());
        EXPECT_EQ(callsOf("SetOption").front(), c.sent);
    }
    // The refused "2" leaves the record alone: it keeps "true" from the accepted case before it.
    EXPECT_EQ(plugin()->device().attributeForKey("LowResolutionScan"), std::string("true"));
}

TEST_F(z6Pro3Commands, WithNoOpenInstrumentNothingReachesTheSdk)
{
    start(true);
    // disconnect closes the instrument. Clearing the calls afterwards drops that close, so the
    // last check sees only what the commands below did.
    plugin()->disconnect();
    sdk().clearCalls();
    // Direct calls and commands all give -1020. processCommand still returns true, with the error
    // carried in the response's code.
    EXPECT_EQ(plugin()->calibrate(), -1020);
    EXPECT_EQ(plugin()->setMode("SingleReflectance"), -1020);
    QuenraDevice::MutableMeasurementSet set;
    EXPECT_EQ(plugin()->measure(set), -1020);
    for (const char* name : {"GetOption", "CalibrateBlack", "SetAttribute", "GoHome", "MeasureCancel"}) {
        QuenraDevice::Command command{std::string(name)};
        QuenraDevice::MutableResponse response(command);
        ASSERT_TRUE(plugin()->processCommand(command, response)) << name;
        EXPECT_EQ(response.code(), -1020) << name;
    }
    EXPECT_STREQ(plugin()->sdkGetLastError(), "The instrument is not open");
    EXPECT_TRUE(sdk().calls().empty());
}

TEST_F(z6Pro3Commands, ATableMeasureReportsThePositionInSpotModes)
{
    start(true);
    // Calibrated first so that the measurement is not refused.
    ASSERT_EQ(Ask(kDevice, "Calibrate").code, 0);
    ASSERT_EQ(Ask(kDevice, "SetDevicePosition", {{"x", "10"}, {"y", "20.25"}}).code, 0);
    const Answer answer = Ask(kDevice, "Measure");
    ASSERT_EQ(answer.code, 0) << answer.message;
    ASSERT_EQ(answer.measurements.size(), 1u);
    const MeasurementContent& m = answer.measurements[0];
    // A spot measurement on the table has an empty mode name. Its Spectral and Position
    // representations both carry x and y with six decimals and, here, no values.
    EXPECT_EQ(m.mode, "");
    ASSERT_EQ(m.colors.size(), 2u);
    EXPECT_EQ(m.colors[0].space, "Spectral");
    EXPECT_EQ(m.colors[1].space, "Position");
    for (const Representation& color : m.colors) {
        EXPECT_EQ(color.attribute("x"), "10.000000");
        EXPECT_EQ(color.attribute("y"), "20.250000");
        EXPECT_TRUE(color.values.empty());
    }
    EXPECT_TRUE(head(10.0f, 20.25f));

    // A scanning mode scans a chart: without its arguments, 22, and no flag is left set.
    ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", "ScanningReflectance"}}).code, 0);
    // Without chart arguments a scan answers 22. The loop waits up to kWait for the measuring flag
    // to drop before both flags are checked.
    EXPECT_EQ(Ask(kDevice, "Measure").code, 22);
    ASSERT_TRUE(RunUntil([&] { return !plugin()->isMeasuring(); }, kWait));
    EXPECT_FALSE(plugin()->isMeasuring());
    EXPECT_FALSE(plugin()->isCancelled());
}

TEST_F(z6Pro3Commands, DisconnectWaitsAMinuteAtMostForATableMeasurement)
{
    start(true);
    // Nothing will clear the flag, so disconnect runs its full wait.
    plugin()->setIsMeasuring(true);
    EXPECT_TRUE(plugin()->disconnect());
    EXPECT_TRUE(plugin()->isCancelled());
    // mClock records sleeps without waiting: 60 sleeps of 1.0 s each. Then come the timeout line,
    // one CloseDevice, a global Reset=All and a null handle.
    EXPECT_EQ(mClock.sleeps(), std::vector<double>(60, 1.0));
    EXPECT_TRUE(Contains(log(), "We're measuring, so we will wait until measuring is finished\n"));
    EXPECT_TRUE(Contains(log(), "the table measurement did not end within 60 seconds"));
    EXPECT_EQ(callsOf("CloseDevice").size(), 1u);
    EXPECT_EQ(callsOf("SetGlobalOption"), std::vector<std::string>{"Reset=All"});
    EXPECT_EQ(plugin()->deviceHandle(), nullptr);
}

} // namespace
} // namespace ScanningTest
