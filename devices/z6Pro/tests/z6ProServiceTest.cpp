// The z6Pro docked in its z6iO table through the whole service: qndd with the built
// bundles, both on the simulation bus (qnd-usbsim), this process as a client.

#include "QuenraDevice/Testing/ServiceFixture.h"
#include "ScanningTestSupport.h"

#include "QuenraDevice/Testing/ResponseRecorder.h"
#include "QuenraDevice/Testing/StatusRecorder.h"

#include <sys/stat.h>

namespace ScanningTest {
namespace {

using QuenraDevice::Testing::ResponseRecorder;
using QuenraDevice::Testing::StatusRecorder;

// Seconds allowed for each wait and request below, the same figure as the connect timeout and
// launch lock wait passed to the service.
constexpr double kWait = 90.0;
const char* const kDevice = "z6Pro";

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class z6ProService : public ServiceFixture
{
protected:
    void SetUp() override
    {
        // Service environment: a short plug-in connect retry delay with long connect and
        // launch-lock limits, so a slow plug-in start does not fail the test.
        startService({"QND_PLUGIN_CONNECT_RETRY_DELAY=0.1", "QND_PLUGIN_CONNECT_TIMEOUT=90",
                      "QND_LAUNCH_LOCK_WAIT=90"});
        // Opens the service socket to every user so this process can connect as a client; the test
        // stops if chmod fails.
        ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
    }
    void TearDown() override
    {
        // The plug-in's own log is printed only when the test failed, next to what the assertions
        // already showed.
        if (HasFailure())
            std::cerr << "device_z6Pro.log:\n" << pluginLog() << "\n";
        ServiceFixture::TearDown();
    }
    // The plug-in writes its log under the service folder's log directory.
    std::string pluginLog() const { return FileText(mFolder + "/log/device_z6Pro.log"); }
};

TEST_F(z6ProService, TheTableScansAChartWholeAndRowByRowInBothDirections)
{
    // The table is attached first, and its returned path is the address passed with every request
    // below; the instrument docks beside it.
    const std::string table = attach("z6iO", "E2E-T", "dock");
    attach("z6Pro", "E2E-I", "dock");
    // Waits for the first device notice and then for the distributed center to be ready before any
    // request is sent.
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kWait));
    // Every request goes to the z6Pro through the table's path with the same time limit.
    auto ask = [&](const std::string& name, const Arguments& arguments = {}) {
        return Ask(kDevice, name, arguments, table, kWait);
    };
    ASSERT_EQ(ask("Calibrate").code, 0) << qnddLog();
    ASSERT_EQ(ask("SetMode", {{"Mode", "ScanningReflectance"}}).code, 0);
    // Six patches per line matches the six columns every answer below is checked against.
    ASSERT_EQ(ask("SetAttribute", {{"key", "PatchesPerLine"}, {"value", "6"}}).code, 0);
    const std::vector<std::string> columns = {"0", "1", "2", "3", "4", "5"};
    // Gathers Measure answers until `count` have come or the latest carries a non-zero code, so an
    // error ends the wait early.
    auto collect = [&](const Arguments& chart, std::size_t count) {
        ResponseCollector collector(kDevice, "Measure", chart, table);
        EXPECT_TRUE(runUntil(kWait, [&] {
            return collector.answers.size() >= count ||
                   (!collector.answers.empty() && collector.answers.back().code != 0);
        }));
        return collector.answers;
    };
    // A chart with an empty row measures every row, so four answers are expected, one per row 0 to
    // 3.
    const std::vector<Answer> whole = collect(Chart(""), 4);
    ASSERT_EQ(whole.size(), 4u);
    for (std::size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(whole[r].code, 0);
        // Each answer holds six samples, all labelled with its row and with columns 0 to 5 in
        // chart order.
        EXPECT_EQ(Labels(whole[r], "Row"), std::vector<std::string>(6, std::to_string(r)));
        EXPECT_EQ(Labels(whole[r], "Column"), columns);
    }
    // Row by row the head runs forwards, backwards, forwards, backwards: the columns stay.
    for (int r = 0; r < 4; ++r) {
        // One row per Measure; the alternating head direction must not reorder the column labels.
        const std::vector<Answer> row = collect(Chart(std::to_string(r)), 1);
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0].code, 0) << row[0].message;
        EXPECT_EQ(Labels(row[0], "Row"), std::vector<std::string>(6, std::to_string(r)));
        EXPECT_EQ(Labels(row[0], "Column"), columns);
    }
}

TEST_F(z6ProService, LampRestoreSpotsCancelRefusalAndDetachMidChart)
{
    // Created before the devices attach, so they listen for the whole test.
    StatusRecorder status(kDevice);
    ResponseRecorder responses(kDevice);
    const std::string table = attach("z6iO", "E2E-T", "dock");
    attach("z6Pro", "E2E-I", "dock");
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kWait));
    auto ask = [&](const std::string& name, const Arguments& arguments = {}) {
        return Ask(kDevice, name, arguments, table, kWait);
    };
    ASSERT_EQ(ask("Calibrate").code, 0) << qnddLog();

    // The instrument restores its lamp: every client is told.
    ASSERT_EQ(usbsim({"scenario", "E2E-T", "event=lamp"}).first, 0);
    ASSERT_TRUE(runUntil(kWait, [&] { return responses.countOf("LampRestore") == 1; }));
    EXPECT_EQ(responses.entries.back().code, 0);
    EXPECT_EQ(responses.entries.back().message,
              "Restoring standard lamp conditions. This is infrequently necessary. Please leave the "
              "instrument on the Calibration Plate during the process.");

    ASSERT_EQ(ask("SetMode", {{"Mode", "ScanningReflectance"}}).code, 0);
    ASSERT_EQ(ask("SetAttribute", {{"key", "PatchesPerLine"}, {"value", "6"}}).code, 0);
    // Strips that find too few patches fall back to spots on the patch centres.
    ASSERT_EQ(usbsim({"scenario", "E2E-T", "scan.counts=5,5"}).first, 0);
    {
        ResponseCollector row(kDevice, "Measure", Chart("2"), table);
        ASSERT_TRUE(runUntil(kWait, [&] { return !row.answers.empty(); }));
        ASSERT_EQ(row.answers[0].code, 0) << row.answers[0].message;
        EXPECT_EQ(Labels(row.answers[0], "Column"), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
        // Sample x positions 50 to 100 in steps of 10 are the row's patch centres, one spot per
        // column.
        EXPECT_EQ(SampleXs(row.answers[0]), (std::vector<float>{50, 60, 70, 80, 90, 100}));
    }

    // Cancelled mid-chart (the chart's second row waits until let go); a second Measure
    // meanwhile is refused.
    ASSERT_EQ(usbsim({"scenario", "E2E-T", "hold=1"}).first, 0);
    {
        ResponseCollector chart(kDevice, "Measure", Chart(""), table);
        ASSERT_TRUE(runUntil(kWait, [&] { return !chart.answers.empty(); }));
        EXPECT_EQ(ask("Measure", Chart("")).code, 23);
        EXPECT_EQ(ask("CancelMeasure").code, 0);
        ASSERT_EQ(usbsim({"scenario", "E2E-T", "hold=-1"}).first, 0);
        // Once the hold is released the cancel takes effect; the last answer is -1023, and fewer
        // than five answers shows the chart stopped early.
        ASSERT_TRUE(runUntil(kWait, [&] { return chart.answers.back().code == -1023; }));
        EXPECT_EQ(chart.answers.back().message, "Measure Cancelled");
        EXPECT_LT(chart.answers.size(), 5u);
    }
    // After the cancel the head is back at the origin.
    EXPECT_EQ(ask("GetDevicePosition").message, "0.000000,0.000000");

    // The table goes mid-chart (held at its second row): the plug-in ends cleanly.
    ASSERT_TRUE(runUntil(kWait, [&] { return !status.attribute("DeviceProcessPID").empty(); }));
    ASSERT_EQ(usbsim({"scenario", "E2E-T", "hold=1"}).first, 0);
    const pid_t pid = std::stoi(status.attribute("DeviceProcessPID"));
    ResponseCollector chart(kDevice, "Measure", Chart(""), table);
    ASSERT_TRUE(runUntil(kWait, [&] { return !chart.answers.empty(); }));
    // Detaching the table while its second row is held must end the plug-in process, and its log
    // must show exit code 0.
    ASSERT_EQ(usbsim({"detach", table}).first, 0);
    EXPECT_TRUE(runUntil(kWait, [&] { return processGone(pid); }));
    EXPECT_TRUE(Contains(pluginLog(), "[DevicePlugin::exitDeviceService] - error code: 0"));
}

} // namespace
} // namespace ScanningTest
