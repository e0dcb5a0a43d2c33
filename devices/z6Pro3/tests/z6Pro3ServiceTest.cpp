// The z6Pro3 through the whole service: qndd with the built bundles, the instrument and
// its table on the simulation bus (qnd-usbsim), this process and the qnd client as clients.

#include "QuenraDevice/Testing/ServiceFixture.h"
#include "ScanningTestSupport.h"
#include "qnd/sdksim/Samples.h"

#include "QuenraDevice/Testing/ResponseRecorder.h"
#include "QuenraDevice/Testing/StatusRecorder.h"

#include <sys/stat.h>

#include <algorithm>

namespace ScanningTest {
namespace {

using QuenraDevice::Testing::ResponseRecorder;
using QuenraDevice::Testing::StatusRecorder;

// Generous: plug-in processes start through the daemon on a machine that may be loaded.
constexpr double kWait = 90.0;
// kDevice is the device class name that the recorders, ask() and the qnd command lines all
// address, so every request and every recorded response or status here belongs to the z6Pro3
// class.
const char* const kDevice = "z6Pro3";

// Returns true when part occurs anywhere in text; an empty part always matches, since find returns
// 0 for it.
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Each test starts its own service in SetUp; mPath must be set by the test, from attach(), before
// ask() is used.
class z6Pro3Service : public ServiceFixture
{
protected:
    // The retry delay and the two 90-second limits keep the daemon waiting for slow plug-in starts
    // about as long as kWait lets the tests wait.
    void SetUp() override
    {
        startService({"QND_PLUGIN_CONNECT_RETRY_DELAY=0.1", "QND_PLUGIN_CONNECT_TIMEOUT=90",
                      "QND_LAUNCH_LOCK_WAIT=90"});
        // The plug-in may run as the console user, who reaches the bus's socket as a udev
        // rule lets them reach real instruments.
        ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
    }
    // The plug-in's log is printed only when the test failed, and before the base TearDown runs.
    void TearDown() override
    {
        if (HasFailure())
            std::cerr << "device_z6Pro3.log:\n" << pluginLog() << "\n";
        ServiceFixture::TearDown();
    }
    // Reads the plug-in's log under the fixture folder; TearDown and failure messages print it.
    std::string pluginLog() const { return FileText(mFolder + "/log/device_z6Pro3.log"); }
    // Sends one request to kDevice at mPath and waits up to seconds for the answer; with mPath
    // still empty the request goes to no attached path.
    Answer ask(const std::string& name, const Arguments& arguments = {}, double seconds = kWait)
    {
        return Ask(kDevice, name, arguments, mPath, seconds);
    }
    // The plug-in's own status (not the daemon's proxy) has come.
    bool served(StatusRecorder& status)
    {
        // Waiting for DeviceProcessPID tells the plug-in's own status apart from an earlier proxy
        // post that is already available; false means kWait passed first.
        return runUntil(kWait,
                        [&] { return status.available && !status.attribute("DeviceProcessPID").empty(); });
    }

    // Bus path of the device the test addresses; empty until a test attaches one.
    std::string mPath;
};

// The order matters: attach, wait for the daemon's notice and a ready center, then Lock before
// anything else, so that the qnd client below is refused.
TEST_F(z6Pro3Service, AnInstrumentOnItsOwnCalibratesSetsModesAndMeasures)
{
    StatusRecorder status(kDevice);
    ResponseRecorder responses(kDevice);
    // attach returns the simulated bus path, or an empty string when attaching failed.
    mPath = attach("z6Pro3", "E2E-P3");
    ASSERT_FALSE(mPath.empty());
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kWait));

    // Lock is the first request; the plug-in's status is only checked after it, through served().
    ASSERT_EQ(ask("Lock").code, 0) << qnddLog();
    ASSERT_TRUE(served(status));
    EXPECT_EQ(status.serialNumber, "E2E-P3");
    EXPECT_EQ(status.attribute("DisplayName"), "z6Pro 3");
    EXPECT_EQ(status.modes,
              (std::vector<std::string>{"SingleReflectance", "ScanningReflectance", "SingleEmission",
                                        "EmissionScan", "SingleAmbientLight"}));
    // Locked by this process: another client is refused.
    auto [locked, refused] = qnd({"send", "-t", "90", "-p", mPath, kDevice, "GetOption", "key=SDKVersion"});
    // The qnd client exits with 1 while this process holds the lock, and prints the lock error
    // with code -1022.
    EXPECT_EQ(locked, 1);
    EXPECT_TRUE(Contains(refused, "code: -1022\nmessage: The device is locked by ")) << refused;

    // A calibration gives a 0 answer, exactly one BeginCalibrate response and then a status with
    // calibrationStatus 1.
    EXPECT_EQ(ask("Calibrate").code, 0);
    EXPECT_TRUE(runUntil(kWait, [&] { return responses.countOf("BeginCalibrate") == 1; }));
    EXPECT_TRUE(runUntil(kWait, [&] { return status.calibrationStatus == 1; }));
    // Every mode the status offers is accepted; the mode is set back to SingleReflectance so that
    // the Measure below is a reflective spot.
    for (const std::string& mode : status.modes)
        EXPECT_EQ(ask("SetMode", {{"Mode", mode}}).code, 0) << mode;
    ASSERT_EQ(ask("SetMode", {{"Mode", "SingleReflectance"}}).code, 0);

    const Answer measured = ask("Measure");
    ASSERT_EQ(measured.code, 0) << measured.message;
    // One measurement of six colours: three pairs, each a Spectral representation followed by its
    // Lab.
    ASSERT_EQ(measured.measurements.size(), 1u);
    const MeasurementContent& m = measured.measurements[0];
    EXPECT_EQ(m.mode, "Reflective");
    ASSERT_EQ(m.colors.size(), 6u);
    // For i = 1 the pair is colors[2] (Spectral, 36 values, Illumination M1) and colors[3] (Lab,
    // IlluminationMode 1); only i = 2 carries IlluminationMode 0.
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string index = "M" + std::to_string(i);
        EXPECT_EQ(m.colors[2 * i].space, "Spectral");
        EXPECT_EQ(m.colors[2 * i].values.size(), 36u);
        EXPECT_EQ(m.colors[2 * i].attribute("Illumination"), index);
        EXPECT_EQ(m.colors[2 * i].attribute("Range"), "380,730");
        EXPECT_EQ(m.colors[2 * i + 1].space, "Lab");
        EXPECT_EQ(m.colors[2 * i + 1].values.size(), 3u);
        EXPECT_EQ(m.colors[2 * i + 1].attribute("IlluminationMode"), i == 2 ? "0" : "1");
        EXPECT_EQ(m.colors[2 * i + 1].attribute("Ill"), "D50");
    }
    // Unlocking lets the qnd client's identical GetOption succeed where it was refused above.
    ASSERT_EQ(ask("Unlock").code, 0);

    auto [sent, data] = qnd({"send", "-t", "90", "-p", mPath, kDevice, "GetOption", "key=SDKVersion"});
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(Contains(data, "code: 0")) << data;
    // The SDK version comes back as 9 bytes of data with code 0.
    EXPECT_TRUE(Contains(data, "data: 9 bytes")) << data;

    // The instrument's button: the hardware Measure, announced first.
    responses.entries.clear();
    // Clearing the entries first makes the counts below cover only the button press.
    auto [pressed, pressOutput] = usbsim({"scenario", "E2E-P3", "event=button"});
    ASSERT_EQ(pressed, 0) << pressOutput;
    // One Measure response, one BeginMeasure, and the last entry is the Measure itself with code 0
    // and one measurement, so BeginMeasure came before it.
    ASSERT_TRUE(runUntil(kWait, [&] { return responses.countOf("Measure") == 1; })) << pluginLog();
    EXPECT_EQ(responses.countOf("BeginMeasure"), 1);
    EXPECT_EQ(responses.entries.back().code, 0);
    EXPECT_EQ(responses.entries.back().measurements, 1);

    // Another head: the calibration is gone.
    ASSERT_EQ(usbsim({"scenario", "E2E-P3", "head=M3"}).first, 0);
    // Changing the head on the simulator drops the calibration status back to 0.
    EXPECT_TRUE(runUntil(kWait, [&] { return status.calibrationStatus == 0; }));

    // The SDK's failure and its text.
    ASSERT_EQ(usbsim({"scenario", "E2E-P3", "fail=Calibrate:13"}).first, 0);
    // The simulator fails Calibrate with 13, yet the answer code is 11: the SDK's number does not
    // pass through unchanged, though its text does reach the message.
    const Answer failed = ask("Calibrate");
    EXPECT_EQ(failed.code, 11);
    EXPECT_FALSE(failed.message.empty());
    EXPECT_FALSE(Contains(failed.message, "No error string"));
}

// A table with an instrument on the same hub: the table's path is served, the head moves, and the
// table's status follows the instrument leaving and coming back.
TEST_F(z6Pro3Service, TheTableServesItsPathMovesTheHeadAndFollowsItsInstrument)
{
    StatusRecorder status(kDevice);
    // Both devices share the hub "dock"; mPath is the table's path, and the instrument's path is
    // kept only to show that nothing serves it.
    mPath = attach("z6iO3", "E2E-T3", "dock");
    const std::string instrument = attach("z6Pro3", "E2E-I3", "dock");
    ASSERT_FALSE(mPath.empty());
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kWait));

    // The table is asked first, and its head starts at the origin.
    Answer where = ask("GetDevicePosition");
    ASSERT_EQ(where.code, 0) << qnddLog();
    EXPECT_EQ(where.message, "0.000000,0.000000");
    ASSERT_TRUE(served(status));
    EXPECT_EQ(status.attribute("DisplayName"), "z6iO 3");
    // The table's status carries the docked instrument's serial number.
    EXPECT_EQ(status.attribute("z6Pro3SerialNumber"), "E2E-I3");
    // Nobody serves the docked instrument's own path: the daemon says so at once.
    {
        // Asked directly at the instrument's path with a shorter wait; the daemon answers code 23
        // with "no such instrument" instead of letting the request time out.
        const auto own = Ask(kDevice, "GetOption", {{"key", "SDKVersion"}}, instrument, 30.0);
        ASSERT_TRUE(own.received);
        EXPECT_EQ(own.code, 23);
        EXPECT_TRUE(Contains(own.message, "no such instrument")) << own.message;
    }

    EXPECT_EQ(ask("SetDevicePosition", {{"x", "100"}, {"y", "50"}}).code, 0);
    EXPECT_EQ(ask("GetDevicePosition").message, "100.000000,50.000000");
    // After Calibrate the head reads 280,150 and no longer the 100,50 set before it.
    EXPECT_EQ(ask("Calibrate").code, 0);
    EXPECT_EQ(ask("GetDevicePosition").message, "280.000000,150.000000");

    ASSERT_EQ(ask("SetDevicePosition", {{"x", "33"}, {"y", "44"}}).code, 0);
    // A table Measure brings two colours; the second, Position, repeats the last set coordinates
    // with six decimals, for instance 33 becomes 33.000000.
    const Answer position = ask("Measure");
    ASSERT_EQ(position.code, 0) << position.message;
    ASSERT_EQ(position.measurements.size(), 1u);
    ASSERT_EQ(position.measurements[0].colors.size(), 2u);
    EXPECT_EQ(position.measurements[0].colors[1].space, "Position");
    EXPECT_EQ(position.measurements[0].colors[1].attribute("x"), "33.000000");
    EXPECT_EQ(position.measurements[0].colors[1].attribute("y"), "44.000000");

    // What a person sees of it with the qnd client: one position, said to be one (the set
    // carries it twice, above).
    auto [sent, printed] = qnd({"send", "-t", "90", "-p", mPath, kDevice, "Calibrate", "+",
                                "SetDevicePosition", "x=120", "y=80", "+", "Measure", "+", "GoHome"});
    // The "+" separated requests go in one qnd call; the printout names one position of the head
    // and never prints the Spectral colour as coordinates.
    EXPECT_EQ(sent, 0) << printed;
    EXPECT_TRUE(
        Contains(printed, "measurement 0: position of the head\n  Position: x=120.000000 y=80.000000\n"))
        << printed;
    EXPECT_FALSE(Contains(printed, "Spectral: x=")) << printed;

    // CancelMeasure and GoHome both bring the head back to 0,0.
    EXPECT_EQ(ask("CancelMeasure").code, 0);
    EXPECT_EQ(ask("GetDevicePosition").message, "0.000000,0.000000");
    ASSERT_EQ(ask("SetDevicePosition", {{"x", "5"}, {"y", "5"}}).code, 0);
    EXPECT_EQ(ask("GoHome").code, 0);
    EXPECT_EQ(ask("GetDevicePosition").message, "0.000000,0.000000");

    // Undocking and docking again reach clients as status posts.
    ASSERT_EQ(usbsim({"detach", instrument}).first, 0);
    // Removing the instrument empties the table's modes; docking it again brings back five.
    EXPECT_TRUE(runUntil(kWait, [&] { return status.modes.empty(); })) << pluginLog();
    ASSERT_FALSE(attach("z6Pro3", "E2E-I3", "dock").empty());
    EXPECT_TRUE(runUntil(kWait, [&] { return status.modes.size() == 5; })) << pluginLog();

    // Detaching the table ends the plug-in with 0.
    const pid_t pid = std::stoi(status.attribute("DeviceProcessPID"));
    // Removing the table ends the plug-in process, and its log records exit code 0.
    ASSERT_EQ(usbsim({"detach", mPath}).first, 0);
    EXPECT_TRUE(runUntil(kWait, [&] { return processGone(pid); }));
    EXPECT_TRUE(Contains(pluginLog(), "[DevicePlugin::exitDeviceService] - error code: 0"));
}

// Scans a 4-row, 6-column chart whole and row by row, falls back to spots, then cancels and
// removes the table during a chart.
TEST_F(z6Pro3Service, TheTableScansAChartWholeAndRowByRow)
{
    StatusRecorder status(kDevice);
    mPath = attach("z6iO3", "E2E-T3", "dock");
    attach("z6Pro3", "E2E-I3", "dock");
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kWait));
    // Calibrate comes before ScanningReflectance, so the chart Measures below run calibrated in
    // the scanning mode.
    ASSERT_EQ(ask("Calibrate").code, 0) << qnddLog();
    ASSERT_EQ(ask("SetMode", {{"Mode", "ScanningReflectance"}}).code, 0);
    const std::vector<std::string> columns = {"0", "1", "2", "3", "4", "5"};
    // Sends a Measure with the chart arguments and collects its responses until count arrive or
    // one fails; what has arrived is returned even when kWait passes.
    auto collect = [&](const Arguments& chart, std::size_t count) {
        ResponseCollector collector(kDevice, "Measure", chart, mPath);
        EXPECT_TRUE(runUntil(kWait, [&] {
            return collector.answers.size() >= count ||
                   (!collector.answers.empty() && collector.answers.back().code != 0);
        }));
        return collector.answers;
    };

    // The whole chart answers once per row: 4 answers, each with six patches of that row, labelled
    // with columns 0 to 5.
    const std::vector<Answer> whole = collect(Chart(""), 4);
    ASSERT_EQ(whole.size(), 4u) << pluginLog();
    for (std::size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(whole[r].code, 0);
        EXPECT_EQ(Labels(whole[r], "Row"), std::vector<std::string>(6, std::to_string(r)));
        EXPECT_EQ(Labels(whole[r], "Column"), columns);
    }
    // Row by row: each row's answer may bring the next row's Measure at once.
    for (int r = 0; r < 4; ++r) {
        // A chart argument naming one row gives exactly one answer for that row.
        const std::vector<Answer> row = collect(Chart(std::to_string(r)), 1);
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0].code, 0) << row[0].message;
        EXPECT_EQ(Labels(row[0], "Row"), std::vector<std::string>(6, std::to_string(r)));
        EXPECT_EQ(Labels(row[0], "Column"), columns);
    }

    // Strips that find too few patches fall back to spots on the patch centres.
    ASSERT_EQ(usbsim({"scenario", "E2E-T3", "scan.counts=5,5"}).first, 0);
    // With the simulator's scan counts set to 5,5 the row still gives all six columns, now
    // measured as spots.
    const std::vector<Answer> spots = collect(Chart("2"), 1);
    ASSERT_EQ(spots.size(), 1u);
    ASSERT_EQ(spots[0].code, 0) << spots[0].message;
    EXPECT_EQ(Labels(spots[0], "Column"), columns);
    // The spectrum of spot c carries the position it was taken at: c = 3 must read x = 80 and y =
    // 60, within 0.01.
    for (std::size_t c = 0; c < spots[0].measurements.size(); ++c) {
        const Representation& spectral = spots[0].measurements[c].colors[0];
        // The values are copied into floats because ReadSpectrum takes a float pointer.
        std::vector<float> bands(spectral.values.begin(), spectral.values.end());
        const qnd::sdksim::SampleTag tag = qnd::sdksim::ReadSpectrum(bands.data());
        EXPECT_NEAR(tag.x, 50 + 10 * static_cast<double>(c), 0.01);
        EXPECT_NEAR(tag.y, 60, 0.01);
    }

    // Cancelled mid-chart (the chart's second row waits until let go); a second Measure
    // meanwhile is refused.
    ASSERT_EQ(usbsim({"scenario", "E2E-T3", "hold=1"}).first, 0);
    {
        // hold=1 stops the chart at its second row, so after the first answer the Measure is still
        // running.
        ResponseCollector chart(kDevice, "Measure", Chart(""), mPath);
        ASSERT_TRUE(runUntil(kWait, [&] { return !chart.answers.empty(); }));
        // A second Measure while the chart runs is refused with 23.
        EXPECT_EQ(ask("Measure", Chart("")).code, 23);
        // After the cancel and the release with hold=-1, the last answer is -1023 "Measure
        // Cancelled", and fewer than five answers came, so not all four rows plus a cancel
        // arrived.
        EXPECT_EQ(ask("CancelMeasure").code, 0);
        ASSERT_EQ(usbsim({"scenario", "E2E-T3", "hold=-1"}).first, 0);
        ASSERT_TRUE(runUntil(kWait, [&] { return chart.answers.back().code == -1023; }));
        EXPECT_EQ(chart.answers.back().message, "Measure Cancelled");
        EXPECT_LT(chart.answers.size(), 5u);
    }
    // A cancelled chart leaves the head at the origin.
    EXPECT_EQ(ask("GetDevicePosition").message, "0.000000,0.000000");

    // The table goes mid-chart (held at its second row): the plug-in ends cleanly.
    ASSERT_TRUE(runUntil(kWait, [&] { return !status.attribute("DeviceProcessPID").empty(); }));
    // The table is held at its second row again; this time it is removed mid-chart, and the
    // plug-in must still exit with code 0.
    ASSERT_EQ(usbsim({"scenario", "E2E-T3", "hold=1"}).first, 0);
    const pid_t pid = std::stoi(status.attribute("DeviceProcessPID"));
    ResponseCollector chart(kDevice, "Measure", Chart(""), mPath);
    ASSERT_TRUE(runUntil(kWait, [&] { return !chart.answers.empty(); }));
    ASSERT_EQ(usbsim({"detach", mPath}).first, 0);
    EXPECT_TRUE(runUntil(kWait, [&] { return processGone(pid); }));
    EXPECT_TRUE(Contains(pluginLog(), "[DevicePlugin::exitDeviceService] - error code: 0"));
}

} // namespace
} // namespace ScanningTest
