// What the z6Pro3 plug-in costs, in one run:
//   - a Measure round trip through qndd and its plug-in process (an instrument on its own,
//     spot mode, three result indexes) against a "GetCommands" round trip to the same
//     plug-in: what measuring and reading add to the service's own cost;
//   - the measurement reader on a 24-sample row with three result indexes in this process,
//     against the bare SDK reads of that row (a selection and a count per index, a
//     spectrum and a Lab read per sample): what the reader adds to the SDK's calls;
//   - one strip row of a 24x24 chart on the z6iO3 table, and the whole chart, scanned
//     through the chart controller (a Measure handed to the plug-in in this process, timed
//     until its last response is posted) against the SDK's own scan of the same row or
//     chart with the bare reads of each row, on the same table and instrument. Each runs
//     with the stand-in's row time off (0) and at 10 ms a row. The controller's lines also
//     carry the SDK's own scan timed after each of their passes (counter sdk_us): the two
//     figures side by side under the same load. The SDK's chart scan homes the head after
//     the chart, as the controller does.
// The instrument of qndd's plug-in sits on the simulation bus; the reader's and the
// table's on this process's in-process bus. The hub is qndd's test build, which relays what
// this process's plug-ins post as it relays a launched plug-in's: each row a scan sends is
// relayed and comes back, so that the center lets it go as it does in the service (qndd
// itself drops them, and every row would stay in the center's queue of unconfirmed posts).

#include "ScanningTestSupport.h"
#include "z6Pro3.h"

#include "QuenraDevice/Command.h"
#include "QuenraDevice/MutableResponse.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Testing/Pacer.h"
#include "QuenraDevice/Testing/PluginTesting.h"
#include "QuenraDevice/Testing/QnddProcess.h"
#include "QuenraDevice/Testing/UsbSimProcess.h"
#include "QuenraDevice/UsbBus.h"
#include "qnd/sdksim/Control.h"
#include "qnd/sim/DeviceModel.h"
#include "qnd/sim/InProcessBus.h"
#include "qnd/sim/LoopbackModel.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace ScanningTest;
using QuenraDevice::Testing::Pacer;
using QuenraDevice::Testing::PluginUnderTest;
using QuenraDevice::Testing::RunUntil;
using QuenraDevice::Testing::TestFolder;
using QuenraDevice::Testing::UsbSimProcess;

constexpr int kRowSamples = 24;

// The chart on the table: 24 rows of 24 patches, 10 mm apart both ways; the row timed
// alone is neither the first nor the last (no homing after it).
constexpr int kChartRows = 24;
constexpr int kChartColumns = kRowSamples;
constexpr int kTimedRow = 5;
constexpr float kChartLeft = 50;
constexpr float kChartTop = 40;
constexpr float kPitch = 10;

// The strip the controller scans for a row in "ReflectanceScan": a pitch inside the
// outer patch centres at each end.
Z6PRO3_Point StripStart(int row)
{
    return Z6PRO3_Point{kChartLeft + kPitch, kChartTop + kPitch * static_cast<float>(row)};
}

Z6PRO3_Point StripEnd(int row)
{
    return Z6PRO3_Point{kChartLeft + kPitch * (kChartColumns - 2),
                        kChartTop + kPitch * static_cast<float>(row)};
}

// As the SDK's call log writes a scan's arguments.
std::string ScanArguments(int row)
{
    const Z6PRO3_Point from = StripStart(row);
    const Z6PRO3_Point to = StripEnd(row);
    return std::to_string(from.x) + "," + std::to_string(from.y) + "->" + std::to_string(to.x) + "," +
           std::to_string(to.y);
}

// The chart's Measure; `row` -1 for the whole chart.
QuenraDevice::Command ChartMeasure(int row)
{
    QuenraDevice::Command command(std::string("Measure"));
    command.setDeviceName("z6Pro3");
    const float right = kChartLeft + kPitch * (kChartColumns - 1);
    const float bottom = kChartTop + kPitch * (kChartRows - 1);
    const std::pair<const char*, std::string> arguments[] = {
        {"Rows", std::to_string(kChartRows)},     {"Columns", std::to_string(kChartColumns)},
        {"TopLeftX", std::to_string(kChartLeft)}, {"TopLeftY", std::to_string(kChartTop)},
        {"BotLeftX", std::to_string(kChartLeft)}, {"BotLeftY", std::to_string(bottom)},
        {"BotRightX", std::to_string(right)},     {"BotRightY", std::to_string(bottom)}};
    for (const auto& [key, value] : arguments)
        command.setArgumentForKey(value, key);
    if (row >= 0)
        command.setArgumentForKey(std::to_string(row), "RowToScan");
    return command;
}

// The SDK calls of one function since the call log was last cleared.
std::size_t CallsOf(const char* function)
{
    std::size_t count = 0;
    for (const qnd::sdksim::Call& call : qnd::sdksim::Z6Pro3Control().calls())
        count += call.function == function ? 1 : 0;
    return count;
}

// The bare reads of the scanned samples: per result index a selection and a count, per
// sample a spectrum and a Lab read. Answers the samples read.
int BareReads(Z6PRO3_Device_* device)
{
    float spectrum[36];
    float lab[3];
    int samples = 0;
    for (const char* index : {"M0", "M1", "M2"}) {
        Z6PRO3_SetOption(device, "ResultIndexKey", index);
        const int count = Z6PRO3_GetNumberOfAvailableSamples(device);
        for (int i = 0; i < count; ++i) {
            Z6PRO3_GetSpectrum(device, spectrum, i);
            Z6PRO3_GetTriStimulus(device, lab, i);
        }
        samples += count;
    }
    benchmark::DoNotOptimize(lab[0]);
    return samples;
}

struct Service
{
    TestFolder folder{"qnd-z6pro3-bench"};
    std::string socket;
    std::unique_ptr<UsbSimProcess> usbsim;
    std::unique_ptr<QnddProcess> qndd;
    std::string servicePath; // the instrument qndd's plug-in serves
    std::string localPath;   // the instrument of the plug-in in this process
    std::string tablePath;   // the z6iO3 table in this process, its instrument docked
    std::optional<PluginUnderTest<z6Pro3>> plugin;
    std::optional<PluginUnderTest<z6Pro3>> table;
    std::string error;

    bool start()
    {
        ::chmod(folder.path().c_str(), 0755);
        // Plug-ins may run as another user and write their logs; the lock folder is the
        // daemon's alone (it refuses one that others may write).
        ::mkdir((folder.path() + "/log").c_str(), 0755);
        ::chmod((folder.path() + "/log").c_str(), 01777);
        ::mkdir((folder.path() + "/locks").c_str(), 0755);
        usbsim = std::make_unique<UsbSimProcess>(QND_USBSIM_PATH, folder.path());
        socket = usbsim->socket();
        ::chmod(socket.c_str(), 0777);
        auto [code, path] = usbsim->attach("z6Pro3", "BENCH");
        if (code != 0 || path.empty())
            return fail("qnd-usbsim did not attach the instrument");
        servicePath = path;

        const int port = FreeLoopbackPort();
        const bool root = geteuid() == 0;
        qndd = std::make_unique<QnddProcess>(
            QNDD_PATH, port,
            std::vector<std::string>{
                "QND_USB_SIM=" + socket, "QND_LOCK_DIR=" + folder / "locks", "QND_LOG_DIR=" + folder / "log",
                "QND_PLUGIN_PATH=" QND_PRODUCT_PLUGIN_DIR, "QND_LAUNCH_SETTLE=0.3", "QND_LAUNCH_VERIFY=0.7",
                std::string("QND_CONSOLE_USER=") + (root ? "nobody" : "")});
        if (!qndd->waitUntilListening(port))
            return fail("qndd did not listen");

        // This process: a client of qndd's hub with an instrument of its own.
        ::setenv("QND_HUB_PORT", std::to_string(port).c_str(), 1);
        ::setenv("QND_CENTER_RECONNECT", "0.05", 1);
        ::setenv("QND_LOCK_DIR", (folder / "locks").c_str(), 1);
        ::setenv("QND_LOG_DIR", (folder / "log").c_str(), 1);
        ::setenv("QND_CONFIG", "/dev/null", 1);
        ::unsetenv("QND_USB_SIM");
        QuenraDevice::Settings::Reload();
        QNLogReloadSettings();
        auto inProcess = std::make_unique<qnd::sim::InProcessBus>();
        qnd::sim::InProcessBus* bus = inProcess.get();
        QuenraDevice::UseUsbBus(std::move(inProcess));
        std::string words;
        if (!qnd::sdksim::Z6Pro3Control().apply({"calibration=optional"}, words))
            return fail(words);
        // A device ahead of it, so that its path is not the one qndd's plug-in serves.
        bus->attach(std::make_unique<qnd::sim::LoopbackModel>(qnd::sim::LoopbackModel::DefaultInfo("AHEAD")));
        localPath = bus->attach(qnd::sim::CreateModel("z6Pro3", "LOCAL"), "");
        tablePath = bus->attach(qnd::sim::CreateModel("z6iO3", "TABLE"), "dock");
        bus->attach(qnd::sim::CreateModel("z6Pro3", "DOCKED"), "dock");
        bus->flush();
        if (!QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), 15))
            return fail("no hub");
        plugin.emplace(localPath, QND_Z6PRO3_BUNDLE);
        // Its own record: qndd's proxy of the other instrument posts under the same name.
        if (!(*plugin)->startWithoutRunLoop() ||
            !RunUntil(
                [&] {
                    return (*plugin)->deviceHandle() != nullptr &&
                           QNDeviceGetAvailable((*plugin)->device().ref());
                },
                15))
            return fail("the plug-in in this process did not connect");
        // A 24-patch row in the scanning mode, measured once; the reads repeat.
        z6Pro3& local = **plugin;
        if (local.setOption("PatchesPerLine", std::to_string(kRowSamples)) != 0 ||
            local.changeMode("ScanningReflectance") != 0 ||
            Z6PRO3_TriggerMeasurement(static_cast<Z6PRO3_Device_*>(local.deviceHandle())) != 0)
            return fail("the row was not measured");
        local.device().setMode("ScanningReflectance");
        if (!startTable())
            return false;

        // The first command starts qndd's plug-in process; the Measure needs a calibration.
        if (Ask("z6Pro3", "Calibrate", {}, servicePath, 60).code != 0)
            return fail("qndd's plug-in did not calibrate");
        return true;
    }

    // The table's plug-in, calibrated and in the strip mode, its commands handed over as
    // its hub connection hands them; its responses go to the hub and come back. One row first, to
    // check that the controller scans it in one pass on the path the SDK's own scans take.
    bool startTable()
    {
        table.emplace(tablePath, QND_Z6PRO3_BUNDLE);
        z6Pro3& device = **table;
        if (!device.startWithoutRunLoop() || !RunUntil(
                                                 [&] {
                                                     return device.deviceHandle() != nullptr &&
                                                            QNDeviceGetAvailable(device.device().ref());
                                                 },
                                                 15))
            return fail("the table's plug-in did not connect");
        QuenraDevice::Command calibrate(std::string("Calibrate"));
        calibrate.setDeviceName("z6Pro3");
        device.didReceiveCommand(calibrate);
        QuenraDevice::Command setMode(std::string("SetMode"));
        setMode.setDeviceName("z6Pro3");
        setMode.setArgumentForKey("ScanningReflectance", "Mode");
        device.didReceiveCommand(setMode);
        auto* handle = static_cast<Z6PRO3_Device_*>(device.deviceHandle());
        const char* mode = Z6PRO3_GetOptionD(handle, "MeasurementMode");
        if (!mode || std::string(mode) != "ReflectanceScan")
            return fail("the table's plug-in did not take the strip mode");
        qnd::sdksim::Z6Pro3Control().clearCalls();
        QuenraDevice::Command row = ChartMeasure(kTimedRow);
        device.didReceiveCommand(row);
        if (!RunUntil([&] { return !device.isMeasuring(); }, 60))
            return fail("the table's plug-in did not end the row");
        std::vector<std::string> scans;
        for (const qnd::sdksim::Call& call : qnd::sdksim::Z6Pro3Control().calls())
            if (call.function == "Scan")
                scans.push_back(call.arguments);
        if (scans != std::vector<std::string>{ScanArguments(kTimedRow)} ||
            CallsOf("GetTriStimulus") != 3 * kChartColumns)
            return fail("the controller did not read the row in one pass from " + ScanArguments(kTimedRow));
        return true;
    }

    bool fail(const std::string& what)
    {
        error = what;
        return false;
    }

    ~Service()
    {
        table.reset();
        plugin.reset();
        qndd.reset();
        usbsim.reset();
    }
};

Service* gService = nullptr;

void RoundTripThroughQndd(benchmark::State& state, const char* command, std::size_t measurements)
{
    Pacer pacer;
    for (auto _ : state) {
        Answer answer;
        pacer.run(state, [&] { answer = Ask("z6Pro3", command, {}, gService->servicePath); });
        if (!answer.received || answer.code != 0 || answer.measurements.size() != measurements) {
            const std::string error = "qndd's plug-in did not answer: " +
                                      (answer.received ? "code " + std::to_string(answer.code) : "no answer");
            state.SkipWithError(error.c_str());
            break;
        }
    }
}

void BM_MeasureRoundTripThroughQndd(benchmark::State& state)
{
    RoundTripThroughQndd(state, "Measure", 1);
}

void BM_GetCommandsRoundTripThroughQndd(benchmark::State& state)
{
    RoundTripThroughQndd(state, "GetCommands", 0);
}

void BM_ReaderOn24SampleRow(benchmark::State& state)
{
    z6Pro3& plugin = **gService->plugin;
    for (auto _ : state) {
        QuenraDevice::MutableMeasurementSet set;
        if (plugin.ReadMeasurementsFromDeviceIntoMeasurementSet(set, false, 0, -1) != 0 ||
            set.count() != kRowSamples)
            state.SkipWithError("the reader did not read the row");
        benchmark::DoNotOptimize(set.count());
    }
}

void BM_SdkReadsOf24SampleRow(benchmark::State& state)
{
    auto* device = static_cast<Z6PRO3_Device_*>((*gService->plugin)->deviceHandle());
    for (auto _ : state)
        benchmark::DoNotOptimize(BareReads(device));
}

// The stand-in's time per scanned row (the benchmark's argument, in milliseconds) for the
// benchmark's length.
class RowTime
{
public:
    explicit RowTime(const benchmark::State& state) { set(state.range(0)); }
    ~RowTime() { set(0); }
    RowTime(const RowTime&) = delete;
    RowTime& operator=(const RowTime&) = delete;

private:
    static void set(std::int64_t milliseconds)
    {
        std::string error;
        qnd::sdksim::Z6Pro3Control().apply({"delay=" + std::to_string(milliseconds)}, error);
    }
};

Z6PRO3_Device_* TableHandle()
{
    return static_cast<Z6PRO3_Device_*>((*gService->table)->deviceHandle());
}

// The SDK's own scan of the timed row with the bare reads of its samples.
bool SdkRowScan()
{
    Z6PRO3_Device_* device = TableHandle();
    // What the stand-in finds on a strip; the controller sets it the same way.
    return Z6PRO3_SetOption(device, "PatchesPerLine", std::to_string(kChartColumns).c_str()) == 0 &&
           Z6PRO3_Scan(device, StripStart(kTimedRow), StripEnd(kTimedRow)) == 0 &&
           Z6PRO3_GetNumberOfAvailableSamples(device) == kChartColumns &&
           BareReads(device) == 3 * kChartColumns;
}

int BareRowBegins(Z6PRO3_Device_*, unsigned, void*)
{
    return 0;
}

int BareRowEnds(Z6PRO3_Device_* device, unsigned, void*)
{
    return BareReads(device) == 3 * kChartColumns ? 0 : 2111;
}

// The SDK's own scan of the whole chart with the bare reads of every row, and the head sent
// home after it with the table's hold released, as the controller ends a chart.
bool SdkChartScan()
{
    Z6PRO3_Device_* device = TableHandle();
    const float right = kChartLeft + kPitch * (kChartColumns - 1);
    const float bottom = kChartTop + kPitch * (kChartRows - 1);
    return Z6PRO3_ScanChart(device, kChartRows, kChartColumns, BareRowBegins, BareRowEnds, nullptr,
                            Z6PRO3_Point{kChartLeft, kChartTop}, Z6PRO3_Point{kChartLeft, bottom},
                            Z6PRO3_Point{right, bottom}) == 0 &&
           Z6PRO3_SetOption(device, "Z6PRO3T_HoldPosition", "0") == 0 &&
           Z6PRO3_MoveToHomePosition(device) == 0 &&
           Z6PRO3_SetOption(device, "Z6PRO3T_HoldPosition", "0") == 0;
}

// A Measure handed to the table's plug-in as its hub connection hands it over, timed until
// the scan has posted its last response (the measuring flag is cleared on the main loop
// just before). Checked after the timed part, from the SDK's call log: one scan of the
// row or chart, and every sample of every row read.
void ScanThroughController(benchmark::State& state, int row, const char* scan, std::size_t rows,
                           bool (*sdkScan)())
{
    const RowTime rowTime(state);
    z6Pro3& table = **gService->table;
    QuenraDevice::Command command = ChartMeasure(row);
    double sdkSeconds = 0;
    for (auto _ : state) {
        qnd::sdksim::Z6Pro3Control().clearCalls();
        const auto start = std::chrono::steady_clock::now();
        table.didReceiveCommand(command);
        const bool ended = RunUntil([&] { return !table.isMeasuring(); }, 120);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        if (!ended || CallsOf(scan) != 1 || CallsOf("GetTriStimulus") != rows * 3 * kChartColumns) {
            state.SkipWithError("the scan did not read every row whole");
            break;
        }
        // Side by side, under the same load: the SDK's own scan of the same row or chart.
        const auto sdkStart = std::chrono::steady_clock::now();
        if (!sdkScan()) {
            state.SkipWithError("the SDK did not scan");
            break;
        }
        sdkSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - sdkStart).count();
    }
    if (state.iterations() > 0)
        state.counters["sdk_us"] = 1e6 * sdkSeconds / static_cast<double>(state.iterations());
}

void BM_RowThroughController(benchmark::State& state)
{
    ScanThroughController(state, kTimedRow, "Scan", 1, SdkRowScan);
}

// The main loop's share of a row: its response (a 24-patch row read once by the reader)
// encoded and queued for the hub, as the scan's last step does. Sending it to the hub
// happens on the loop afterwards, outside the time measured.
void BM_RowResponsePost(benchmark::State& state)
{
    z6Pro3& table = **gService->table;
    QuenraDevice::MutableMeasurementSet set;
    if (table.ReadMeasurementsFromDeviceIntoMeasurementSet(set, false, kTimedRow, 0) != 0 ||
        set.count() != kChartColumns) {
        state.SkipWithError("the reader did not read the row");
        return;
    }
    const QuenraDevice::Command command = ChartMeasure(kTimedRow);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        QuenraDevice::MutableResponse response(command);
        response.setCode(0);
        response.setMessage("");
        response.setMeasurementSet(set);
        response.send();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        QuenraDevice::RunLoop::Main().runFor(0.001);
    }
}

void BM_RowBySdkScanAndReads(benchmark::State& state)
{
    const RowTime rowTime(state);
    for (auto _ : state) {
        if (!SdkRowScan()) {
            state.SkipWithError("the SDK did not scan the row");
            break;
        }
    }
}

void BM_ChartThroughController(benchmark::State& state)
{
    ScanThroughController(state, -1, "ScanChart", kChartRows, SdkChartScan);
}

void BM_ChartBySdkScanAndReads(benchmark::State& state)
{
    const RowTime rowTime(state);
    for (auto _ : state) {
        if (!SdkChartScan()) {
            state.SkipWithError("the SDK did not scan the chart");
            break;
        }
    }
}

BENCHMARK(BM_MeasureRoundTripThroughQndd)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetCommandsRoundTripThroughQndd)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReaderOn24SampleRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SdkReadsOf24SampleRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowThroughController)->Arg(0)->Arg(10)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowResponsePost)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowBySdkScanAndReads)->Arg(0)->Arg(10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ChartThroughController)->Arg(0)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChartBySdkScanAndReads)->Arg(0)->Arg(10)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QNLogSetLevel(kQNLogLevelError);
    benchmark::Initialize(&argc, argv);
    Service service;
    if (!service.start()) {
        std::fprintf(stderr, "z6Pro3 benchmark: %s\n%s\n", service.error.c_str(),
                     service.qndd ? service.qndd->log().c_str() : "");
        return 1;
    }
    gService = &service;
    benchmark::RunSpecifiedBenchmarks();
    gService = nullptr;
    return 0;
}
