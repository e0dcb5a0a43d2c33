// Chart scanning on the z6iO3 table in the test process: the row path, the chart's
// arguments, strips and spots, the whole chart, cancelling and what runs meanwhile.

#include "ChartScanController.h"
#include "IOScanPath.h"
#include "z6Pro3Fixture.h"

#include "QuenraDevice/Testing/Pacer.h"
#include "qnd/sdksim/Samples.h"

#include <cmath>

namespace ScanningTest {
namespace {

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

TEST(IOScanPathTest, RowsPaddingAndPatchCentres)
{
    const IOScanPath first({10, 20}, {60, 20}, 1);
    const IOScanPath last({10, 50}, {60, 50}, 4);
    struct Case
    {
        int rows, row;
        float startY, endX, endY;
    };
    for (const Case& c :
         {Case{4, 1, 20, 60, 20}, Case{4, 2, 30, 60, 30}, Case{4, 4, 50, 60, 50}, Case{1, 1, 20, 60, 20}}) {
        const IOScanPath path(&first, &last, c.rows, c.row);
        EXPECT_EQ(path.mRow, c.row);
        EXPECT_FLOAT_EQ(path.mStart.x, 10);
        EXPECT_FLOAT_EQ(path.mStart.y, c.startY);
        EXPECT_FLOAT_EQ(path.mEnd.x, c.endX);
        EXPECT_FLOAT_EQ(path.mEnd.y, c.endY);
    }
    IOScanPath row({0, 0}, {90, 9}, 0);
    row.mColumnCount = 10;
    EXPECT_FLOAT_EQ(row.calculatePointForColumnAtIndex(0).x, 0);
    EXPECT_FLOAT_EQ(row.calculatePointForColumnAtIndex(3).x, 30);
    EXPECT_FLOAT_EQ(row.calculatePointForColumnAtIndex(9).y, 9);
    row.eliminatePadding(6);
    EXPECT_FLOAT_EQ(row.mStart.x, 60);
    EXPECT_FLOAT_EQ(row.mStart.y, 6);
    EXPECT_FLOAT_EQ(row.mEnd.x, 90);
    // A one-patch row: its start, and no padding to drop (no division by zero).
    IOScanPath one({5, 7}, {5, 7}, 0);
    one.mColumnCount = 1;
    one.eliminatePadding(1);
    EXPECT_FLOAT_EQ(one.calculatePointForColumnAtIndex(0).x, 5);
    EXPECT_FLOAT_EQ(one.mStart.y, 7);
}

TEST(ChartArgumentsTest, EachArgumentIsParsedWholeAndChecked)
{
    const Arguments good = {{"Rows", "3"},        {"Columns", "10"},    {"LastRowColumns", "4"},
                            {"RowToScan", "2"},   {"TopLeftX", "50"},   {"TopLeftY", "40.5"},
                            {"BotLeftX", "50"},   {"BotLeftY", "60.5"}, {"BotRightX", "140"},
                            {"BotRightY", "60.5"}};
    struct Case
    {
        const char* key;
        const char* value; // null: absent
        const char* bad;   // the argument named, "" when accepted
    };
    const Case cases[] = {
        {"Rows", "3", ""},
        {"Rows", "0", "Rows"},
        {"Rows", "3x", "Rows"},
        {"Rows", nullptr, "Rows"},
        {"Columns", "-1", "Columns"},
        {"Columns", "99999999999", "Columns"},
        {"RowToScan", "3", "RowToScan"},
        {"RowToScan", "-1", "RowToScan"},
        {"RowToScan", "", ""},
        {"LastRowColumns", "11", "LastRowColumns"},
        {"LastRowColumns", nullptr, ""},
        {"SpotMeasureCount", "7", ""},
        {"SpotMeasureCount", "seven", "SpotMeasureCount"},
        {"TopLeftX", "nan", "TopLeftX"},
        {"BotRightY", "1e40", "BotRightY"},
        {"BotLeftX", nullptr, "BotLeftX"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + "=" + (c.value ? c.value : "(absent)"));
        QuenraDevice::Command command{std::string("Measure")};
        for (const auto& [key, value] : good)
            if (key != c.key)
                command.setArgumentForKey(value, key);
        if (c.value)
            command.setArgumentForKey(c.value, c.key);
        int rows = 0, columns = 0, last = 0, row = 0, spot = 0;
        ScanningPoint topLeft, botLeft, botRight;
        std::string bad;
        const bool accepted = ChartScanController::ReadArguments(command, rows, columns, last, row, spot,
                                                                 topLeft, botLeft, botRight, bad);
        EXPECT_EQ(accepted, std::string(c.bad).empty());
        EXPECT_EQ(bad, c.bad);
    }
}

// A 4x6 chart (patch pitch 10 mm both ways) on the table with its instrument, calibrated
// and in a scanning mode.
class z6Pro3Scan : public z6Pro3Fixture
{
protected:
    void start(const std::vector<std::string>& words = {}, const char* mode = "ScanningReflectance")
    {
        apply(words);
        mPath = attach("z6iO3", "T1", "hub");
        attach("z6Pro3", "I1", "hub");
        mPlugin = std::make_unique<PluginUnderTest<Testablez6Pro3>>(mPath, QND_Z6PRO3_BUNDLE);
        ASSERT_TRUE(Connect(*mPlugin, mStatus));
        ASSERT_EQ(Ask(kDevice, "Calibrate").code, 0);
        ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", mode}}).code, 0);
        sdk().clearCalls();
    }
    void TearDown() override
    {
        if (mPlugin)
            (*mPlugin)->disconnect();
        mPlugin.reset();
        z6Pro3Fixture::TearDown();
    }
    Testablez6Pro3& plugin() { return **mPlugin; }

    static Arguments Chart(int rows, int columns, const std::string& rowToScan,
                           std::vector<std::string> more = {})
    {
        Arguments chart = {{"Rows", std::to_string(rows)},
                           {"Columns", std::to_string(columns)},
                           {"TopLeftX", "50"},
                           {"TopLeftY", "40"},
                           {"BotLeftX", "50"},
                           {"BotLeftY", std::to_string(40 + 10 * (rows - 1))},
                           {"BotRightX", std::to_string(50 + 10 * (columns - 1))},
                           {"BotRightY", std::to_string(40 + 10 * (rows - 1))}};
        if (!rowToScan.empty())
            chart.push_back({"RowToScan", rowToScan});
        for (const std::string& word : more)
            chart.push_back({word.substr(0, word.find('=')), word.substr(word.find('=') + 1)});
        return chart;
    }
    std::vector<Answer> scan(const Arguments& chart, std::size_t count = 1)
    {
        return CollectScan(plugin(), kDevice, chart, count, kWait);
    }

    StatusRecorder mStatus{kDevice};
    std::string mPath;
    std::unique_ptr<PluginUnderTest<Testablez6Pro3>> mPlugin;
};

TEST_F(z6Pro3Scan, ABadChartArgumentAnswers22NamingItAndHomesTheHead)
{
    start();
    ASSERT_EQ(Ask(kDevice, "SetDevicePosition", {{"x", "30"}, {"y", "30"}}).code, 0);
    for (const char* rowToScan : {"9", ""}) {
        SCOPED_TRACE(rowToScan);
        Arguments chart = Chart(4, 6, rowToScan);
        chart[0].second = "0";
        const std::vector<Answer> answers = scan(chart);
        ASSERT_EQ(answers.size(), 1u);
        EXPECT_EQ(answers[0].code, 22);
        EXPECT_TRUE(Contains(answers[0].message, "Rows")) << answers[0].message;
        float x = -1, y = -1;
        ASSERT_TRUE(sdk().headPosition(mPath, x, y));
        EXPECT_EQ(x, 0.0f);
        EXPECT_TRUE(callsOf("Scan").empty());
        EXPECT_TRUE(callsOf("ScanChart").empty());
    }
}

TEST_F(z6Pro3Scan, AShortLastRowIsScannedOverItsLastPatchesWithTheirChartColumns)
{
    start();
    // 3x10, LastRowColumns 4: row 2 holds chart columns 6 to 9.
    const std::vector<Answer> strip = scan(Chart(3, 10, "2", {"LastRowColumns=4"}));
    ASSERT_EQ(strip.size(), 1u);
    ASSERT_EQ(strip[0].code, 0) << strip[0].message;
    EXPECT_EQ(Labels(strip[0], "Column"), (std::vector<std::string>{"6", "7", "8", "9"}));
    EXPECT_EQ(Labels(strip[0], "Row"), (std::vector<std::string>{"2", "2", "2", "2"}));
    const auto options = callsOf("SetOption");
    EXPECT_NE(std::find(options.begin(), options.end(), "PatchesPerLine=4"), options.end());
    // The row keeps its last four patch centres (110 to 140); the strip runs a pitch inside
    // them, and the stand-in, reading the run-up and run-out patches, finds those four.
    ASSERT_EQ(callsOf("Scan").size(), 1u);
    EXPECT_EQ(callsOf("Scan")[0], "120.000000,60.000000->130.000000,60.000000");
    EXPECT_EQ(SampleXs(strip[0]), (std::vector<float>{110, 120, 130, 140}));

    // Spots: the patch centres of columns 6 to 9, unshortened.
    sdk().clearCalls();
    const std::vector<Answer> spots = scan(Chart(3, 10, "2", {"LastRowColumns=4", "SpotMeasureCount=1"}));
    ASSERT_EQ(spots.size(), 1u);
    ASSERT_EQ(spots[0].code, 0) << spots[0].message;
    EXPECT_EQ(Labels(spots[0], "Column"), (std::vector<std::string>{"6", "7", "8", "9"}));
    EXPECT_EQ(callsOf("SetPosition"),
              (std::vector<std::string>{"110.000000,60.000000", "120.000000,60.000000",
                                        "130.000000,60.000000", "140.000000,60.000000"}));
    EXPECT_EQ(SampleXs(spots[0]), (std::vector<float>{110, 120, 130, 140}));

    // A one-row chart uses every column, whatever LastRowColumns says.
    const std::vector<Answer> one = scan(Chart(1, 5, "0", {"LastRowColumns=2"}));
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(Labels(one[0], "Column"), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

TEST_F(z6Pro3Scan, SpotsTakeUpToFivePartsAroundEachCentre)
{
    start();
    struct Case
    {
        const char* count;
        std::vector<std::string> positions; // of the first patch, centre (50, 40), pitch 10
    };
    const Case cases[] = {
        {"2", {"50.000000,40.000000", "48.333332,41.666668"}},
        {"7",
         {"50.000000,40.000000", "48.333332,41.666668", "48.333332,38.333332", "51.666668,38.333332",
          "51.666668,41.666668"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        sdk().clearCalls();
        const std::vector<Answer> answers =
            scan(Chart(4, 6, "0", {std::string("SpotMeasureCount=") + c.count}));
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_EQ(answers[0].code, 0) << answers[0].message;
        EXPECT_EQ(answers[0].measurements.size(), 6 * c.positions.size());
        const auto positions = callsOf("SetPosition");
        ASSERT_GE(positions.size(), c.positions.size());
        EXPECT_EQ(std::vector<std::string>(positions.begin(), positions.begin() + c.positions.size()),
                  c.positions);
    }
}

TEST_F(z6Pro3Scan, FailedStripsAreRetriedThenMeasuredAsSpotsOnThePatchCentres)
{
    struct Case
    {
        std::vector<std::string> words;
        std::vector<std::string> attempts; // "speed/resolution" of each strip pass
    };
    // Speeds suggested for the 10 mm patch: at most 100, at least 20; the middle 60.
    const Case cases[] = {
        {{"scan.counts=5,5"}, {"100/1", "60/1"}},
        {{"scan.counts=5,5", "option.HasLowResolution=0"}, {"100/-", "60/-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts[0]);
        TearDown();
        SetUp();
        start(c.words);
        const std::vector<Answer> answers = scan(Chart(4, 6, "1"));
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_EQ(answers[0].code, 0) << answers[0].message;
        std::vector<std::string> attempts;
        std::string speed, resolution = "-";
        for (const qnd::sdksim::Call& call : sdk().calls()) {
            if (call.function == "SetOption" && call.arguments.rfind("Z6PRO3T_ScanSpeed=", 0) == 0)
                speed = call.arguments.substr(18), resolution = "-";
            if (call.function == "SetOption" && call.arguments.rfind("LowResolution=", 0) == 0)
                resolution = call.arguments.substr(14);
            if (call.function == "Scan")
                attempts.push_back(speed + "/" + resolution);
        }
        EXPECT_EQ(attempts, c.attempts);
        // The spots: row 1's patch centres, in the spot twin of the scanning mode.
        EXPECT_EQ(SampleXs(answers[0]), (std::vector<float>{50, 60, 70, 80, 90, 100}));
        EXPECT_EQ(Labels(answers[0], "Column"), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
        std::vector<std::string> modes;
        for (const std::string& option : callsOf("SetOption"))
            if (option.rfind("MeasurementMode=", 0) == 0)
                modes.push_back(option);
        EXPECT_EQ(modes, (std::vector<std::string>{"MeasurementMode=ReflectanceSpot",
                                                   "MeasurementMode=ReflectanceScan"}));
    }
}

TEST_F(z6Pro3Scan, AStripPassSetsOnlyTheOptionsThatChange)
{
    // A pass at the speed the table already holds does not set it again, and each pass reads
    // the capability once (the first takes the reading that chose the passes).
    struct Case
    {
        std::vector<std::string> words;
        std::vector<std::string> calls; // speed writes, capability reads, resolution writes, scans
    };
    const Case cases[] = {
        {{}, {"speed 100", "capability?", "low 1", "scan"}},
        {{"scan.counts=5,5"},
         {"speed 100", "capability?", "low 1", "scan", "capability?", "speed 60", "low 1", "scan"}},
        {{"scan.counts=5,5", "option.HasLowResolution=0"},
         {"speed 100", "capability?", "scan", "capability?", "capability?", "speed 60", "scan",
          "capability?"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? "first pass" : c.words.back());
        TearDown();
        SetUp();
        start(c.words);
        const std::vector<Answer> answers = scan(Chart(4, 6, "1"));
        ASSERT_EQ(answers.size(), 1u);
        ASSERT_EQ(answers[0].code, 0) << answers[0].message;
        std::vector<std::string> calls;
        for (const qnd::sdksim::Call& call : sdk().calls()) {
            if (call.function == "SetOption" && call.arguments.rfind("Z6PRO3T_ScanSpeed=", 0) == 0)
                calls.push_back("speed " + call.arguments.substr(18));
            else if (call.function == "GetOptionD" && call.arguments == "HasLowResolution")
                calls.push_back("capability?");
            else if (call.function == "SetOption" && call.arguments.rfind("LowResolution=", 0) == 0)
                calls.push_back("low " + call.arguments.substr(14));
            else if (call.function == "Scan")
                calls.push_back("scan");
        }
        EXPECT_EQ(calls, c.calls);
    }
}

TEST_F(z6Pro3Scan, TheWholeChartAnswersRowByRowInOrder)
{
    start();
    const std::vector<Answer> answers = scan(Chart(4, 6, ""), 4);
    ASSERT_EQ(answers.size(), 4u);
    for (std::size_t r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        EXPECT_EQ(answers[r].code, 0);
        EXPECT_EQ(Labels(answers[r], "Row"), std::vector<std::string>(6, std::to_string(r)));
        EXPECT_EQ(Labels(answers[r], "Column"), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
    }
    float x = -1, y = -1;
    ASSERT_TRUE(sdk().headPosition(mPath, x, y));
    EXPECT_EQ(x, 0.0f);
    EXPECT_FALSE(plugin().isCancelled());

    // A short row stops the chart, and the client learns that no more rows come.
    apply({"chart.shortrow=1"});
    const std::vector<Answer> stopped = scan(Chart(4, 6, ""), 2);
    ASSERT_EQ(stopped.size(), 2u);
    EXPECT_EQ(stopped[0].code, 0);
    EXPECT_EQ(stopped[1].code, 14);
    EXPECT_TRUE(stopped[1].measurements.empty());
}

TEST_F(z6Pro3Scan, ASpotChartZeroesTheChartSpeedBeforeEveryRow)
{
    start();
    const std::vector<Answer> answers = scan(Chart(4, 6, "", {"SpotMeasureCount=1"}), 4);
    ASSERT_EQ(answers.size(), 4u);
    // Once before the chart, then at each row's begin before that row is read.
    std::vector<std::string> order;
    for (const qnd::sdksim::Call& call : sdk().calls()) {
        std::string token;
        if (call.function == "SetOption" && call.arguments == "Z6PRO3T_ScanChartScanSpeed=0")
            token = "zero";
        else if (call.function == "ScanChart")
            token = "chart";
        else if (call.function == "GetSpectrum")
            token = "read";
        if (!token.empty() && (order.empty() || order.back() != token))
            order.push_back(token);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"zero", "chart", "zero", "read", "zero", "read", "zero",
                                               "read", "zero", "read"}));
}

TEST_F(z6Pro3Scan, AChartWhoseSdkReportsSuccessAfterAFailedLastRowEndsWithAnError)
{
    // The last row comes back short, and the SDK, with no row left to stop, answers 0.
    start({"chart.shortrow=3", "chart.lastend=ignored"});
    const std::vector<Answer> answers = scan(Chart(4, 6, ""), 4);
    ASSERT_EQ(answers.size(), 4u);
    for (std::size_t r = 0; r < 3; ++r)
        EXPECT_EQ(answers[r].code, 0);
    EXPECT_EQ(answers[3].code, 25); // the patch count's mismatch
    EXPECT_TRUE(answers[3].measurements.empty());
    EXPECT_FALSE(answers[3].message.empty());
}

TEST_F(z6Pro3Scan, AnExceptionInTheScanAnswersTheMeasureAndTheNextMeasureWorks)
{
    start();
    // A row: the worker's exception reaches the main loop, which answers and ends the scan.
    plugin().mReaderThrows = 1;
    const std::vector<Answer> failed = scan(Chart(4, 6, "1"));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].code, 14);
    EXPECT_TRUE(Contains(failed[0].message, "the reader broke")) << failed[0].message;
    float x = -1, y = -1;
    ASSERT_TRUE(sdk().headPosition(mPath, x, y));
    EXPECT_EQ(x, 0.0f);
    const std::vector<Answer> again = scan(Chart(4, 6, "1"));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].code, 0) << again[0].message;

    // A whole chart: the row callback answers the SDK, and one closing response says why.
    plugin().mReaderThrows = 1;
    const std::vector<Answer> chart = scan(Chart(4, 6, ""));
    ASSERT_EQ(chart.size(), 1u);
    EXPECT_EQ(chart[0].code, 14);
    EXPECT_TRUE(Contains(chart[0].message, "the reader broke")) << chart[0].message;
    EXPECT_EQ(scan(Chart(4, 6, ""), 4).size(), 4u);
}

TEST_F(z6Pro3Scan, TheDeviceLockComesAndGoesWhileAChartOrARowRuns)
{
    // Lock, Unlock and the lock's expiry change the record on the main loop while the worker
    // reads the record's mode for every row it reads; ThreadSanitizer reports any access
    // the record's lock does not cover.
    start({"delay=100"});
    plugin().mLockSeconds = 0.02;
    // The hub silences a client that sends more than 50 commands a second for half a
    // minute: unpaced, a fast machine's rounds got no answers and waited out their time-out.
    QuenraDevice::Testing::Pacer pacer;
    const auto ask = [&](const char* name) {
        pacer.awaitTurn();
        const Answer answer = Ask(kDevice, name);
        EXPECT_TRUE(answer.received) << name;
        EXPECT_EQ(answer.code, 0) << name << ": " << answer.message;
    };
    for (const char* rowToScan : {"", "1"}) {
        SCOPED_TRACE(rowToScan);
        const std::size_t rows = *rowToScan ? 1 : 2;
        // The scan's first row waits until the first round is done: however slow the machine,
        // a lock comes and goes while the scan measures; the later rounds run beside its rows.
        apply({"hold=0"});
        ResponseCollector chart(kDevice, "Measure", Chart(2, 6, rowToScan));
        int lockedWhileScanning = 0;
        for (int round = 0; chart.answers.size() < rows && round < 500; ++round) {
            ask("Lock");
            lockedWhileScanning += plugin().isMeasuring() ? 1 : 0;
            if (round % 2 == 0)
                ask("Unlock");
            else
                ASSERT_TRUE(RunUntil([&] { return !plugin().isLocked(); }, kWait))
                    << "the lock did not expire";
            if (round == 0)
                apply({"hold=-1"});
        }
        ASSERT_TRUE(RunUntil([&] { return chart.answers.size() >= rows && !plugin().isMeasuring(); }, kWait));
        EXPECT_GT(lockedWhileScanning, 0);
        ASSERT_EQ(chart.answers.size(), rows);
        for (const Answer& answer : chart.answers) {
            EXPECT_EQ(answer.code, 0) << answer.message;
            EXPECT_EQ(answer.measurements.size(), 6u);
            EXPECT_EQ(answer.measurements.front().mode, "Reflective");
        }
    }
}

TEST_F(z6Pro3Scan, CommandsMidChartAreAnsweredAtOnceAndACancelStillStopsIt)
{
    start();
    // The chart's second row waits until the test lets it go.
    apply({"hold=1"});
    ResponseCollector chart(kDevice, "Measure", Chart(4, 6, ""));
    ASSERT_TRUE(RunUntil([&] { return !chart.answers.empty(); }, kWait));
    // The chart holds the instrument: every answer comes without waiting for it.
    EXPECT_EQ(Ask(kDevice, "Measure", Chart(4, 6, "")).code, 23);
    EXPECT_EQ(Ask(kDevice, "GetOption", {{"key", "SDKVersion"}}).code, 23);
    EXPECT_EQ(Ask(kDevice, "SetMode", {{"Mode", "SingleReflectance"}}).code, 4);
    EXPECT_EQ(Ask(kDevice, "Calibrate").code, 5);
    // A refusal says why, not what the SDK last said about the scan.
    EXPECT_EQ(Ask(kDevice, "GetOption", {{"key", "SDKVersion"}}).message, ScanningPlugin::kScanRunningText);
    EXPECT_EQ(Ask(kDevice, "ClearCalibration").code, 0);
    apply({"head=Other"});
    EXPECT_EQ(Ask(kDevice, "CancelMeasure").code, 0);
    apply({"hold=-1"});
    ASSERT_TRUE(RunUntil([&] { return !plugin().isMeasuring() && chart.answers.back().code != 0; }, kWait));
    EXPECT_LT(chart.answers.size(), 5u);
    EXPECT_EQ(chart.answers.back().code, -1023);
    EXPECT_EQ(chart.answers.back().message, "Measure Cancelled");
    // What was put off has happened.
    const auto options = callsOf("SetOption");
    EXPECT_NE(std::find(options.begin(), options.end(), "Reset=All"), options.end());
    EXPECT_TRUE(RunUntil([&] { return mStatus.attribute("DeviceHeadSensorKey") == "Other"; }, kWait));
    float x = -1, y = -1;
    ASSERT_TRUE(sdk().headPosition(mPath, x, y));
    EXPECT_EQ(x, 0.0f);
}

TEST_F(z6Pro3Scan, DisconnectMidChartReturnsPromptlyAfterTheRowsDone)
{
    start();
    apply({"hold=1"});
    ResponseCollector chart(kDevice, "Measure", Chart(4, 6, ""));
    ASSERT_TRUE(RunUntil([&] { return !chart.answers.empty(); }, kWait));
    {
        const HoldReleaser release(plugin(), sdk());
        EXPECT_TRUE(plugin().disconnect());
    }
    // It waited for the row, not for the clock.
    EXPECT_TRUE(mClock.sleeps().empty());
    ASSERT_TRUE(RunUntil([&] { return chart.answers.back().code == -1023; }, kWait))
        << Codes(chart.answers) << "\n"
        << log();
    // The held row went on only once the cancel showed: it met it, and was not answered.
    EXPECT_EQ(chart.answers.size(), 2u) << Codes(chart.answers);
    EXPECT_EQ(callsOf("CloseDevice").size(), 1u);
}

TEST_F(z6Pro3Scan, AStripRowReadsEachSampleOnce)
{
    start();
    const std::vector<Answer> answers = scan(Chart(4, 6, "1"));
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].code, 0);
    // The minimum: one scan, one count, and per result index one selection and a spectrum
    // and a Lab read per sample. Beside them: the controller's own count check, the
    // reader's count per index and the colour options before each Lab read.
    std::size_t selections = 0;
    for (const std::string& option : callsOf("SetOption"))
        selections += option.rfind("ResultIndexKey=", 0) == 0 ? 1 : 0;
    EXPECT_EQ(callsOf("Scan").size(), 1u);
    EXPECT_EQ(selections, 3u);
    EXPECT_EQ(callsOf("GetSpectrum").size(), 18u);
    EXPECT_EQ(callsOf("GetTriStimulus").size(), 18u);
    EXPECT_EQ(callsOf("GetNumberOfAvailableSamples").size(), 1u + 3u);
    const std::size_t minimum = 1 + 1 + 3 * (1 + 2 * 6);
    RecordProperty("row_sdk_calls", static_cast<int>(sdk().calls().size()));
    RecordProperty("row_sdk_calls_minimum", static_cast<int>(minimum));
    EXPECT_GE(sdk().calls().size(), minimum);
}

} // namespace
} // namespace ScanningTest
