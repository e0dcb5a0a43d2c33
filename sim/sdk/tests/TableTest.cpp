// The table extensions of the z6Pro3 and z6Pro SDKs: listing tables, moving
// the head, strip scans both ways, chart scans with their row callbacks, the
// switches plug-ins must survive, and the events of the SDK thread.

#include "SdkTestSupport.h"
#include "Z6Pro3SDK.h"
#include "Z6ProSDK.h"
#include "qnd/sdksim/Samples.h"

#include <atomic>
#include <cmath>
#include <thread>

using namespace qnd;
using namespace qnd::sdksim;
using namespace qnd::sdksim::test;

namespace {

class TableSdk : public InProcessSdkTest
{
protected:
    // A z6iO3 with a z6Pro3 docked, and the table opened through the extension.
    Z6PRO3_Device_* openTable()
    {
        // The shared third argument "dock" docks the instrument on this table, as the listing test
        // shows.
        mTable = attach("z6iO3", "T-1", "dock");
        mInstrument = attach("z6Pro3", "P3-1", "dock");
        // Extensions are registered before GetDevices so the listing pairs the table with its
        // docked instrument.
        EXPECT_EQ(Z6PRO3_RegisterTableExtensions(), 0);
        Z6PRO3_Device_** list = nullptr;
        int count = 0;
        EXPECT_EQ(Z6PRO3_GetDevices(&list, &count), 0);
        EXPECT_EQ(count, 1);
        // Returns null when nothing is listed, so callers can ASSERT_NE before using the device.
        if (count < 1)
            return nullptr;
        EXPECT_EQ(Z6PRO3_OpenDevice(list[0]), 0);
        // Makes calibration optional so the tests can measure without calling Calibrate first.
        apply(Z6Pro3Control(), {"calibration=optional"});
        return list[0];
    }
    // Reads every sample of the selected index as the plug-in's reader does.
    static std::vector<SampleTag> row(Z6PRO3_Device_* device)
    {
        // Reads the samples of whichever result index ResultIndexKey selects, one spectrum each,
        // and decodes the tag the simulator writes into it.
        std::vector<SampleTag> tags;
        const int count = Z6PRO3_GetNumberOfAvailableSamples(device);
        for (int i = 0; i < count; ++i) {
            float spectrum[36];
            EXPECT_EQ(Z6PRO3_GetSpectrum(device, spectrum, i), 0);
            tags.push_back(ReadSpectrum(spectrum));
        }
        return tags;
    }

    // Device paths kept for later scenario words, head queries and detaching.
    std::string mTable;
    std::string mInstrument;
};

TEST_F(TableSdk, ListsEachTableWithItsDockedInstrumentAndEachUndockedInstrument)
{
    const std::string table = attach("z6iO3", "T-1", "dock");
    const std::string docked = attach("z6Pro3", "P3-1", "dock");
    const std::string emptyTable = attach("z6iO3", "T-2", "empty");
    const std::string alone = attach("z6Pro3", "P3-2");
    ASSERT_EQ(Z6PRO3_RegisterTableExtensions(), 0);
    Z6PRO3_Device_** list = nullptr;
    int count = 0;
    ASSERT_EQ(Z6PRO3_GetDevices(&list, &count), 0);
    ASSERT_EQ(count, 3);
    std::vector<std::pair<std::string, std::string>> seen;
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(Z6PRO3_OpenDevice(list[i]), 0);
        // Z6PRO3T_DevicePath names the table and DevicePath the instrument; a null from either
        // shows as "-".
        const char* tablePath = Z6PRO3_GetOptionD(list[i], "Z6PRO3T_DevicePath");
        const char* instrumentPath = Z6PRO3_GetOptionD(list[i], "DevicePath");
        seen.emplace_back(tablePath ? tablePath : "-", instrumentPath ? instrumentPath : "-");
    }
    // Listing order: table with docked instrument, empty table, then the lone instrument.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                        {table, docked}, {emptyTable, "-"}, {"-", alone}}));
    // Motion needs a table, measuring an instrument.
    EXPECT_EQ(Z6PRO3_MoveToHomePosition(list[2]), Z6PRO3_ERROR_NO_DEVICE);
    EXPECT_EQ(Z6PRO3_Calibrate(list[1]), Z6PRO3_ERROR_NO_DEVICE);
    EXPECT_EQ(Z6PRO3_MoveToHomePosition(list[1]), 0);
}

TEST_F(TableSdk, MovesTheHeadWithinTheTableAndMeasuresWhereItIs)
{
    auto* device = openTable();
    ASSERT_NE(device, nullptr);
    Z6PRO3_Point point{};
    ASSERT_EQ(Z6PRO3_GetPosition(device, &point), 0);
    // A freshly opened table reports the head at the origin.
    EXPECT_EQ(point.x, 0.0f);
    EXPECT_EQ(Z6PRO3_SetPosition(device, Z6PRO3_Point{100, 150}), 0);
    EXPECT_EQ(Z6PRO3_SetPosition(device, Z6PRO3_Point{280, 150}), 0);
    ASSERT_EQ(Z6PRO3_GetPosition(device, &point), 0);
    EXPECT_EQ(point.x, 280.0f);
    EXPECT_EQ(point.y, 150.0f);
    // Each point breaks the table's range once: negative x, y of 501, and NaN, which fails every
    // comparison.
    for (const Z6PRO3_Point outside : {Z6PRO3_Point{-1, 0}, Z6PRO3_Point{0, 501}, Z6PRO3_Point{NAN, 0}})
        EXPECT_EQ(Z6PRO3_SetPosition(device, outside), Z6PRO3_ERROR_UNKNOWN_OPTION);
    // A null output pointer is rejected with the unknown-option code rather than dereferenced.
    EXPECT_EQ(Z6PRO3_GetPosition(device, nullptr), Z6PRO3_ERROR_UNKNOWN_OPTION);

    ASSERT_EQ(Z6PRO3_TriggerMeasurement(device), 0);
    const auto tags = row(device);
    ASSERT_EQ(tags.size(), 1u);
    // The sample is tagged with the head position at the time of the trigger.
    EXPECT_EQ(tags[0].x, 280.0f);
    EXPECT_EQ(tags[0].y, 150.0f);
    ASSERT_EQ(Z6PRO3_MoveToHomePosition(device), 0);
    float x = -1, y = -1;
    // headPosition reads the simulated head of the table path, independent of the SDK's own
    // answer.
    ASSERT_TRUE(Z6Pro3Control().headPosition(mTable, x, y));
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(y, 0.0f);

    // Speeds fit the patch length.
    ASSERT_EQ(Z6PRO3_SetOption(device, "Z6PRO3T_PatchLength", "12"), 0);
    // With a patch length of 12 the suggestions come out at 120 (ten times) and 24 (two times).
    EXPECT_STREQ(Z6PRO3_GetOptionD(device, "Z6PRO3T_SuggestedMaxScanSpeed"), "120");
    EXPECT_STREQ(Z6PRO3_GetOptionD(device, "Z6PRO3T_SuggestedMinScanSpeed"), "24");
}

TEST_F(TableSdk, StripScansComeBackInMeasuringOrderOnTheZ6Pro3AndInChartOrderOnTheZ6Pro)
{
    auto* device = openTable();
    ASSERT_NE(device, nullptr);
    // In "ReflectanceScan" a strip reads the patches a pitch beyond each end as well.
    ASSERT_EQ(Z6PRO3_SetOption(device, "MeasurementMode", "ReflectanceScan"), 0);
    // From 20 to 50 at a pitch of 10 the strip covers 20, 30, 40, 50 plus 10 and 60 beyond the
    // ends, six samples in measuring order.
    ASSERT_EQ(Z6PRO3_Scan(device, Z6PRO3_Point{20, 20}, Z6PRO3_Point{50, 20}), 0);
    auto tags = row(device);
    ASSERT_EQ(tags.size(), 6u);
    for (int k = 0; k < 6; ++k) {
        EXPECT_FLOAT_EQ(tags[k].x, 10.0f + 10.0f * k);
        EXPECT_FLOAT_EQ(tags[k].y, 20.0f);
    }
    // The same strip run right to left returns 60 first and 10 last.
    ASSERT_EQ(Z6PRO3_Scan(device, Z6PRO3_Point{50, 20}, Z6PRO3_Point{20, 20}), 0);
    tags = row(device);
    ASSERT_EQ(tags.size(), 6u);
    EXPECT_FLOAT_EQ(tags.front().x, 60.0f); // measured from the right
    EXPECT_FLOAT_EQ(tags.back().x, 10.0f);

    // The z6Pro hands a backward strip over in chart order.
    const std::string table = attach("z6iO", "T-9", "pro");
    attach("z6Pro", "P-9", "pro");
    ASSERT_EQ(Z6_RegisterTableExtensions(), 0);
    Z6_Device_** list = nullptr;
    int count = 0;
    ASSERT_EQ(Z6_GetDevices(&list, &count), 0);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(Z6_OpenDevice(list[0]), 0);
    apply(Z6ProControl(), {"calibration=optional"});
    ASSERT_EQ(Z6_SetOption(list[0], "PatchesPerLine", "4"), 0);
    // With four patches per line, the backward strip from 40 to 10 still comes back as 10, 20, 30,
    // 40.
    ASSERT_EQ(Z6_Scan(list[0], Z6_Point{40, 5}, Z6_Point{10, 5}), 0);
    ASSERT_EQ(Z6_GetNumberOfAvailableSamples(list[0]), 4);
    for (int k = 0; k < 4; ++k) {
        float spectrum[36];
        ASSERT_EQ(Z6_GetSpectrum(list[0], spectrum, k), 0);
        EXPECT_FLOAT_EQ(ReadSpectrum(spectrum).x, 10.0f + 10.0f * k);
    }
}

// A 4x6 chart through ScanChart: the end callback reads its row as the plug-in does.
struct ChartRun
{
    Z6PRO3_Device_* device = nullptr;
    // Row numbers in the order BeginRow received them.
    std::vector<unsigned> begun;
    // Decoded tags read by EndRow, one vector per finished row, short rows included.
    std::vector<std::vector<SampleTag>> rows;
    // The row at which BeginRow cancels; -1 never matches, so the scan runs through.
    int cancelAt = -1;
};

int BeginRow(Z6PRO3_Device_*, unsigned row, void* context)
{
    auto* run = static_cast<ChartRun*>(context);
    run->begun.push_back(row);
    // Any nonzero answer ends the scan; here SCAN_CANCELLED at cancelAt.
    return static_cast<int>(row) == run->cancelAt ? Z6PRO3_SCAN_CANCELLED : 0;
}

// Reads the row the way the plug-in does and fails the scan on a read error or on a row that is
// not six patches long.
int EndRow(Z6PRO3_Device_* device, unsigned, void* context)
{
    auto* run = static_cast<ChartRun*>(context);
    std::vector<SampleTag> tags;
    const int count = Z6PRO3_GetNumberOfAvailableSamples(device);
    for (int i = 0; i < count; ++i) {
        float spectrum[36];
        if (Z6PRO3_GetSpectrum(device, spectrum, i) != 0)
            return Z6PRO3_SCAN_FAILED;
        tags.push_back(ReadSpectrum(spectrum));
    }
    // The row is kept before the length check so a test can inspect the short row.
    run->rows.push_back(tags);
    return count == 6 ? 0 : Z6PRO3_SCAN_FAILED;
}

TEST_F(TableSdk, ScansAChartRowByRowWithItsCallbacksAndTheReadyEventBetweenRows)
{
    auto* device = openTable();
    ASSERT_NE(device, nullptr);
    EventLog events;
    // A static pointer, because the handler must be a captureless lambda to convert to a function
    // pointer.
    static EventLog* sEvents = nullptr;
    sEvents = &events;
    ASSERT_EQ(Z6PRO3_RegisterDeviceEventHandler(
                  [](Z6PRO3_Device_*, unsigned event, void*) { sEvents->add(event); }, nullptr),
              0);
    ChartRun run;
    // Corners: first patch of the first row, first and last patch of the last row.
    ASSERT_EQ(Z6PRO3_ScanChart(device, 4, 6, &BeginRow, &EndRow, &run, Z6PRO3_Point{20, 30},
                               Z6PRO3_Point{20, 60}, Z6PRO3_Point{70, 60}),
              0);
    EXPECT_EQ(run.begun, (std::vector<unsigned>{0, 1, 2, 3}));
    ASSERT_EQ(run.rows.size(), 4u);
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 6; ++c) {
            EXPECT_FLOAT_EQ(run.rows[r][c].x, 20.0f + 10.0f * c) << r << "," << c;
            EXPECT_FLOAT_EQ(run.rows[r][c].y, 30.0f + 10.0f * r) << r << "," << c;
        }
    }
    ASSERT_TRUE(events.waitFor(3));
    // Four rows leave three gaps, so the ready event arrives three times.
    EXPECT_EQ(events.seen(), (std::vector<unsigned>{2, 2, 2}));

    // A callback's answer ends the scan and is the result.
    ChartRun cancelled;
    // Row 0 completes, then BeginRow for row 1 cancels before that row is read, leaving one row.
    cancelled.cancelAt = 1;
    EXPECT_EQ(Z6PRO3_ScanChart(device, 4, 6, &BeginRow, &EndRow, &cancelled, Z6PRO3_Point{20, 30},
                               Z6PRO3_Point{20, 60}, Z6PRO3_Point{70, 60}),
              Z6PRO3_SCAN_CANCELLED);
    EXPECT_EQ(cancelled.rows.size(), 1u);
    // A short row makes the end callback fail the scan.
    apply(Z6Pro3Control(), {"chart.shortrow=2"});
    ChartRun shortRow;
    EXPECT_EQ(Z6PRO3_ScanChart(device, 4, 6, &BeginRow, &EndRow, &shortRow, Z6PRO3_Point{20, 30},
                               Z6PRO3_Point{20, 60}, Z6PRO3_Point{70, 60}),
              Z6PRO3_SCAN_FAILED);
    ASSERT_EQ(shortRow.rows.size(), 3u);
    EXPECT_EQ(shortRow.rows[2].size(), 5u);
    // A chart with zero rows is rejected with the unknown-option code before any callback runs.
    EXPECT_EQ(Z6PRO3_ScanChart(device, 0, 6, &BeginRow, &EndRow, &run, Z6PRO3_Point{20, 30},
                               Z6PRO3_Point{20, 60}, Z6PRO3_Point{70, 60}),
              Z6PRO3_ERROR_UNKNOWN_OPTION);
    // Unregisters before events, which sEvents points at, goes out of scope.
    Z6PRO3_RegisterDeviceEventHandler(nullptr, nullptr);
}

// The hold word: rows past the count wait before they are read until the word lets them go.
TEST_F(TableSdk, AHeldChartReadsItsNextRowOnlyOnceLetGo)
{
    // Atomics, because the callbacks run on the chart thread while the test thread reads and
    // writes them.
    struct Held
    {
        std::atomic<int> begun{0};
        std::atomic<bool> letGo{false};
        std::atomic<bool> readBeforeLetGo{false};
        std::atomic<bool> ended{false};
    };
    auto* device = openTable();
    ASSERT_NE(device, nullptr);
    apply(Z6Pro3Control(), {"hold=1"});
    Held held;
    int result = -1;
    std::thread chart([&] {
        result = Z6PRO3_ScanChart(
            device, 3, 6,
            [](Z6PRO3_Device_*, unsigned, void* context) {
                ++static_cast<Held*>(context)->begun;
                return 0;
            },
            [](Z6PRO3_Device_*, unsigned row, void* context) {
                auto* run = static_cast<Held*>(context);
                // Any row after the first that reaches the end callback before letGo is set counts
                // as a read before release.
                if (row > 0 && !run->letGo)
                    run->readBeforeLetGo = true;
                return 0;
            },
            &held, Z6PRO3_Point{20, 30}, Z6PRO3_Point{20, 60}, Z6PRO3_Point{70, 60});
        // Lets the wait loop stop if the scan returns early instead of holding row 1.
        held.ended = true;
    });
    // Row 0 was read and row 1 has begun: it is held now.
    while (held.begun < 2 && !held.ended)
        std::this_thread::yield();
    // letGo is set before the hold word is cleared, so a released row 1 always sees it; the other
    // order could flag readBeforeLetGo wrongly.
    held.letGo = true;
    apply(Z6Pro3Control(), {"hold=-1"});
    chart.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(held.begun, 3);
    EXPECT_FALSE(held.readBeforeLetGo);
}

TEST_F(TableSdk, ScansTheChartRowByRowBothWays)
{
    auto* device = openTable();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(Z6PRO3_SetOption(device, "MeasurementMode", "ReflectanceScan"), 0);
    for (int r = 0; r < 4; ++r) {
        const float y = 30.0f + 10.0f * r;
        // Odd rows run right to left.
        const bool backward = r % 2 == 1;
        // Six patches from 20 to 70: the strip runs a pitch inside them.
        const Z6PRO3_Point left{30, y}, right{60, y};
        ASSERT_EQ(Z6PRO3_Scan(device, backward ? right : left, backward ? left : right), 0);
        // Each index is selected in turn and reads six samples for the same strip.
        for (const char* index : {"M0", "M2"}) {
            ASSERT_EQ(Z6PRO3_SetOption(device, "ResultIndexKey", index), 0);
            const auto tags = row(device);
            ASSERT_EQ(tags.size(), 6u);
            for (int k = 0; k < 6; ++k) {
                // A backward row returns its patches in measuring order, so k = 0 is column 5, x =
                // 70.
                const int column = backward ? 5 - k : k;
                EXPECT_FLOAT_EQ(tags[k].x, 20.0f + 10.0f * column);
                EXPECT_FLOAT_EQ(tags[k].y, y);
                // index[1] - '0' turns "M0" and "M2" into 0 and 2, the index the tag must carry.
                EXPECT_EQ(tags[k].index, index[1] - '0');
            }
        }
    }
}

TEST_F(TableSdk, EverySwitchChangesWhatAStripScanFinds)
{
    auto* device = openTable();
    ASSERT_NE(device, nullptr);
    // From 10 to 100 at a pitch of 10 the chart has ten patches on the strip.
    ASSERT_EQ(Z6PRO3_SetOption(device, "PatchesPerLine", "10"), 0);
    const struct
    {
        std::vector<std::string> words;
        const char* speed;
        const char* lowResolution;
        int found;
    } cases[] = {
        {{}, "100", "0", 10},
        {{"scan.counts=7,9"}, "100", "0", 7}, // the scripted counts in turn
        {{}, "100", "0", 9},
        {{}, "100", "0", 10},                  // then the chart's patches again
        {{"scan.maxspeed=80"}, "100", "0", 9}, // too fast
        {{}, "80", "0", 10},
        {{"scan.maxspeed=0", "scan.fullres=short"}, "80", "0", 9}, // full resolution
        {{}, "80", "1", 10},
        {{"scan.fullres=ok"}, "80", "0", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words) + " speed " + c.speed + " low " + c.lowResolution);
        // Applied words stay in effect for later cases; an empty list adds nothing.
        if (!c.words.empty())
            apply(Z6Pro3Control(), c.words);
        // Speed and resolution are set on every case, so each row states all three switches.
        ASSERT_EQ(Z6PRO3_SetOption(device, "Z6PRO3T_ScanSpeed", c.speed), 0);
        ASSERT_EQ(Z6PRO3_SetOption(device, "LowResolution", c.lowResolution), 0);
        ASSERT_EQ(Z6PRO3_Scan(device, Z6PRO3_Point{10, 10}, Z6PRO3_Point{100, 10}), 0);
        EXPECT_EQ(Z6PRO3_GetNumberOfAvailableSamples(device), c.found);
    }
}

TEST_F(TableSdk, EventsComeInOrderOnTheSdkThreadAndAHandlerMayCallBackIn)
{
    auto* device = openTable();
    ASSERT_NE(device, nullptr);
    static EventLog* sEvents = nullptr;
    static std::atomic<int> sCallsBack{0};
    EventLog events;
    sEvents = &events;
    ASSERT_EQ(Z6PRO3_RegisterDeviceEventHandler(
                  [](Z6PRO3_Device_* from, unsigned event, void*) {
                      // What the plug-in's head-change handling does: read options on this thread.
                      if (Z6PRO3_GetOptionD(from, "DeviceHeadSensorKey") != nullptr)
                          ++sCallsBack;
                      sEvents->add(event);
                  },
                  nullptr),
              0);
    ASSERT_EQ(scenario(mInstrument, {"event=button"}), usb::kSuccess);
    ASSERT_EQ(scenario(mInstrument, {"head=M3"}), usb::kSuccess);
    // The button and head words go to the instrument and arrive as the first two events.
    ASSERT_TRUE(
        events.waitFor(2)); // words of one device keep their order; across devices, the order they are read
    ASSERT_EQ(scenario(mTable, {"event=ready"}), usb::kSuccess);
    ASSERT_TRUE(events.waitFor(3));
    Z6Pro3Control().fireEvent(1);
    ASSERT_TRUE(events.waitFor(4));
    // The events come in the order they were caused: button, head change, table ready, fired
    // event.
    EXPECT_EQ(events.seen(), (std::vector<unsigned>{1, 3, 2, 1}));
    // Every one of the four calls got an answer from the option read made inside the handler.
    EXPECT_EQ(sCallsBack.load(), 4);
    {
        std::lock_guard<std::mutex> lock(events.mutex);
        // Each recorded handler thread differs from the test thread.
        for (const auto& thread : events.threads)
            EXPECT_NE(thread, std::this_thread::get_id());
    }
    // Unregistered: nothing more arrives.
    ASSERT_EQ(Z6PRO3_RegisterDeviceEventHandler(nullptr, nullptr), 0);
    // Baseline taken after unregistering; the fired event must not raise it.
    const std::size_t delivered = Z6Pro3Control().eventsDelivered();
    Z6Pro3Control().fireEvent(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100)); // proves a negative: nothing may come
    EXPECT_EQ(Z6Pro3Control().eventsDelivered(), delivered);
}

TEST_F(TableSdk, UndockingAndDockingGiveDepartureAndArrival)
{
    auto* device = openTable();
    ASSERT_NE(device, nullptr);
    static EventLog* sEvents = nullptr;
    EventLog events;
    sEvents = &events;
    ASSERT_EQ(Z6PRO3_RegisterDeviceEventHandler(
                  [](Z6PRO3_Device_*, unsigned event, void*) { sEvents->add(event); }, nullptr),
              0);
    // Undocking the instrument leaves the table open and raises one event.
    ASSERT_TRUE(bus().detach(mInstrument));
    ASSERT_TRUE(events.waitFor(1));
    // With no instrument, DevicePath is null and measuring fails, while the table still moves.
    EXPECT_EQ(Z6PRO3_GetOptionD(device, "DevicePath"), nullptr);
    EXPECT_EQ(Z6PRO3_TriggerMeasurement(device), Z6PRO3_ERROR_NO_DEVICE);
    EXPECT_EQ(Z6PRO3_MoveToHomePosition(device), 0); // the table stays

    // A different instrument docked on the same table joins the open device.
    const std::string again = attach("z6Pro3", "P3-2", "dock");
    ASSERT_TRUE(events.waitFor(2));
    // Departure comes first, then arrival.
    EXPECT_EQ(events.seen(), (std::vector<unsigned>{18, 17}));
    EXPECT_STREQ(Z6PRO3_GetOptionD(device, "DevicePath"), again.c_str());
    Z6PRO3_RegisterDeviceEventHandler(nullptr, nullptr);
}

TEST_F(TableSdk, AStripFindsTheChartsPatchesOnItsLineWhateverPatchesPerLineSays)
{
    auto* device = openTable();
    ASSERT_NE(device, nullptr);
    // Nine per line, deliberately not the chart's count: the strips find the chart's own patches.
    ASSERT_EQ(Z6PRO3_SetOption(device, "PatchesPerLine", "9"), 0);
    const struct
    {
        std::vector<std::string> words;
        const char* mode;
        Z6PRO3_Point from, to;
        std::vector<float> xs;
    } cases[] = {
        {{}, "ReflectanceSpot", {10, 20}, {60, 20}, {10, 20, 30, 40, 50, 60}},
        {{"chart.pitch=15"}, "ReflectanceSpot", {10, 20}, {100, 20}, {10, 25, 40, 55, 70, 85, 100}},
        // The run-up and run-out patches of a scan mode, either way.
        {{"chart.pitch=10"}, "ReflectanceScan", {20, 20}, {40, 20}, {10, 20, 30, 40, 50}},
        {{}, "ReflectanceScan", {40, 20}, {20, 20}, {50, 40, 30, 20, 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.words) + c.mode);
        // Words persist, so the fourth case keeps the pitch of 10 set by the third.
        apply(Z6Pro3Control(), c.words);
        ASSERT_EQ(Z6PRO3_SetOption(device, "MeasurementMode", c.mode), 0);
        ASSERT_EQ(Z6PRO3_Scan(device, c.from, c.to), 0);
        std::vector<float> xs;
        for (const SampleTag& tag : row(device))
            xs.push_back(std::round(tag.x * 100) / 100);
        EXPECT_EQ(xs, c.xs);
    }
    // Scans leave the PatchesPerLine setting as it was.
    EXPECT_STREQ(Z6PRO3_GetOptionD(device, "PatchesPerLine"), "9");
}

TEST_F(TableSdk, TheCheckModeRecordsTwoThreadsCallingAtOnce)
{
    auto* device = openTable();
    ASSERT_NE(device, nullptr);
    // Records calls from two threads that overlap; the test relies on the scan still running once
    // it appears in calls().
    Z6Pro3Control().checkConcurrentCalls(true);
    apply(Z6Pro3Control(), {"delay=300"});
    std::thread scan([&] { Z6PRO3_Scan(device, Z6PRO3_Point{10, 10}, Z6PRO3_Point{100, 10}); });
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& call : Z6Pro3Control().calls()) {
            if (call.function == "Scan")
                return true;
        }
        return false;
    }));
    // The last error text is the whole SDK's: asked while the scan runs, it is a fault too.
    Z6PRO3_GetGlobalOptionD("LastErrorText");
    scan.join();
    // One thread's calls one after the other are none.
    Z6PRO3_GetOptionD(device, "SerialNumber");
    const std::vector<std::string> faults = Z6Pro3Control().takeConcurrentCalls();
    Z6Pro3Control().checkConcurrentCalls(false);
    // Exactly one fault, the global read, and its text names both functions.
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0], "Z6PRO3_GetGlobalOptionD while Z6PRO3_Scan runs on another thread");
    // takeConcurrentCalls empties the record, so a second take returns nothing.
    EXPECT_TRUE(Z6Pro3Control().takeConcurrentCalls().empty());
}

TEST_F(TableSdk, DetachingTheInstrumentMidScanEndsTheScanWithNoDevice)
{
    auto* device = openTable();
    ASSERT_NE(device, nullptr);
    apply(Z6Pro3Control(), {"delay=300"});
    std::atomic<int> result{-1};
    std::thread scan([&] { result = Z6PRO3_Scan(device, Z6PRO3_Point{10, 10}, Z6PRO3_Point{100, 10}); });
    ASSERT_TRUE(WaitFor([&] {
        for (const auto& call : Z6Pro3Control().calls()) {
            if (call.function == "Scan")
                return true;
        }
        return false;
    }));
    ASSERT_TRUE(bus().detach(mInstrument));
    scan.join();
    EXPECT_EQ(result.load(), Z6PRO3_ERROR_NO_DEVICE);
}

} // namespace

namespace {

// An empty fixture for the Z6_ SDK.
class Z6ProSdk : public InProcessSdkTest
{
};

TEST_F(Z6ProSdk, ForgetsTheCurrentModesCalibrationAndRestoresItsLampOnTheTable)
{
    attach("z6iO", "T-1", "dock");
    const std::string instrument = attach("z6Pro", "P-1", "dock");
    ASSERT_EQ(Z6_RegisterTableExtensions(), 0);
    Z6_Device_** list = nullptr;
    int count = 0;
    ASSERT_EQ(Z6_GetDevices(&list, &count), 0);
    ASSERT_EQ(count, 1);
    Z6_Device_* device = list[0];
    ASSERT_EQ(Z6_OpenDevice(device), 0);
    // The Z6T_ prefix reads the table's options, the plain key the instrument's.
    EXPECT_STREQ(Z6_GetOptionD(device, "Z6T_SerialNumber"), "T-1");
    EXPECT_STREQ(Z6_GetOptionD(device, "SerialNumber"), "P-1");
    EXPECT_NE(Z6_GetOptionD(device, "ScanDirectionKey"), nullptr);
    EXPECT_NE(Z6_GetOptionD(device, "IsEmssionOnly"), nullptr);

    // ReflectanceSpot is calibrated last, so it is the current mode afterwards.
    for (const char* mode : {"DualReflectanceSpot", "ReflectanceSpot"}) {
        ASSERT_EQ(Z6_SetOption(device, "MeasurementMode", mode), 0);
        ASSERT_EQ(Z6_Calibrate(device), 0);
    }
    // Forgets only the current mode's calibration, leaving DualReflectanceSpot calibrated.
    EXPECT_EQ(Z6_SetOption(device, "Reset", "MeasurementMode"), 0);
    EXPECT_EQ(Z6ProControl().calibratedModes(instrument), std::vector<std::string>{"DualReflectanceSpot"});
    EXPECT_EQ(Z6_TriggerMeasurement(device), 13);

    static EventLog* sEvents = nullptr;
    EventLog events;
    sEvents = &events;
    ASSERT_EQ(Z6_RegisterDeviceEventHandler([](Z6_Device_*, unsigned event, void*) { sEvents->add(event); },
                                            nullptr),
              0);
    // Two words in one scenario arrive as two events in their written order.
    ASSERT_EQ(scenario(instrument, {"event=lamp", "event=button"}), usb::kSuccess);
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.seen(), (std::vector<unsigned>{eZ6ProLampRestore, eZ6ProButtonPressed}));
    Z6_RegisterDeviceEventHandler(nullptr, nullptr);
}

TEST_F(Z6ProSdk, TakesTheVisorSwitchOffTheTable)
{
    attach("z6Pro", "P-1");
    ASSERT_EQ(Z6_RegisterTableExtensions(), 0);
    Z6_Device_** list = nullptr;
    int count = 0;
    ASSERT_EQ(Z6_GetDevices(&list, &count), 0);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(Z6_OpenDevice(list[0]), 0);
    // A lone z6Pro has no table path, yet the table-prefixed visor switch is stored and read back.
    EXPECT_EQ(Z6_GetOptionD(list[0], "Z6T_DevicePath"), nullptr);
    EXPECT_EQ(Z6_SetOption(list[0], "Z6T_IsVisorCoordinate", "1"), 0);
    EXPECT_STREQ(Z6_GetOptionD(list[0], "Z6T_IsVisorCoordinate"), "1");
    // Motion still needs a table, so moving home fails with no device.
    EXPECT_EQ(Z6_MoveToHomePosition(list[0]), Z6_ERROR_NO_DEVICE);
}

} // namespace
