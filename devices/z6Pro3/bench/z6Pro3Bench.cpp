// What the z6Pro3 plug-in costs, in one run:
//   - a Measure round trip through qndd and its plug-in process (an instrument on its own,
//     spot mode, three result indexes) against a "GetCommands" round trip to the same
//     plug-in: what measuring and reading add to the service's own cost;
//   - the measurement reader on a 24-sample row with three result indexes in this process,
//     against the bare SDK reads of that row (a selection and a count per index, a
//     spectrum and a Lab read per sample): what the reader adds to the SDK's calls.
// The instrument of qndd's plug-in sits on the simulation bus; the reader's on this
// process's in-process bus.

#include "QnddProcess.h"
#include "ScanningTestSupport.h"
#include "z6Pro3.h"

#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Testing/PluginTesting.h"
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
#include <cstdio>
#include <memory>
#include <optional>

namespace {

using namespace ScanningTest;
using QuenraDevice::Testing::PluginUnderTest;
using QuenraDevice::Testing::RunUntil;
using QuenraDevice::Testing::TestFolder;

constexpr int kRowSamples = 24;

std::pair<int, std::string> Run(const std::string& program, const std::vector<std::string>& args)
{
    std::string command = program;
    for (const std::string& arg : args)
        command += " '" + arg + "'";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            output += buffer;
        return {::pclose(pipe), output};
    }
    return {-1, output};
}

struct Service
{
    TestFolder folder{"qnd-z6pro3-bench"};
    std::string socket;
    pid_t usbsim = -1;
    std::unique_ptr<QnddProcess> qndd;
    std::string servicePath; // the instrument qndd's plug-in serves
    std::string localPath;   // the instrument of the plug-in in this process
    std::optional<PluginUnderTest<z6Pro3>> plugin;
    std::string error;

    bool start()
    {
        ::chmod(folder.path().c_str(), 0755);
        for (const char* sub : {"/log", "/locks"}) {
            ::mkdir((folder.path() + sub).c_str(), 0755);
            ::chmod((folder.path() + sub).c_str(), 01777);
        }
        socket = folder / "usb.sock";
        usbsim = fork();
        if (usbsim == 0) {
            const int out = ::open((folder / "usbsim.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            execl(QND_USBSIM_PATH, "qnd-usbsim", "--socket", socket.c_str(), "serve",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && ::access(socket.c_str(), F_OK) != 0; ++i)
            ::usleep(10000);
        ::chmod(socket.c_str(), 0777);
        auto [code, path] =
            Run(QND_USBSIM_PATH, {"--socket", socket, "attach", "z6Pro3", "--serial", "BENCH"});
        while (!path.empty() && path.back() == '\n')
            path.pop_back();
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
        ::setenv("QND_CONFIG", (folder / "none").c_str(), 1);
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

        // The first command starts qndd's plug-in process; the Measure needs a calibration.
        if (Ask("z6Pro3", "Calibrate", {}, servicePath, 60).code != 0)
            return fail("qndd's plug-in did not calibrate");
        return true;
    }

    bool fail(const std::string& what)
    {
        error = what;
        return false;
    }

    ~Service()
    {
        plugin.reset();
        qndd.reset();
        if (usbsim > 0) {
            ::kill(usbsim, SIGTERM);
            ::waitpid(usbsim, nullptr, 0);
        }
    }
};

Service* gService = nullptr;

// The hub passes at most 50 commands a second from one client and then silences it for
// half a minute: commands are spaced out, the wait running the main loop and left out of
// the time measured, which is the round trip alone.
class Pacer
{
public:
    template <class Work> void run(benchmark::State& state, Work work)
    {
        RunUntil([&] { return std::chrono::steady_clock::now() >= mNext; }, 1.0);
        const auto start = std::chrono::steady_clock::now();
        work();
        const auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        mNext = start + std::chrono::milliseconds(25);
    }

private:
    std::chrono::steady_clock::time_point mNext{};
};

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
    float spectrum[36];
    float lab[3];
    for (auto _ : state) {
        for (const char* index : {"M0", "M1", "M2"}) {
            Z6PRO3_SetOption(device, "ResultIndexKey", index);
            const int count = Z6PRO3_GetNumberOfAvailableSamples(device);
            for (int i = 0; i < count; ++i) {
                Z6PRO3_GetSpectrum(device, spectrum, i);
                Z6PRO3_GetTriStimulus(device, lab, i);
            }
        }
        benchmark::DoNotOptimize(lab[0]);
    }
}

BENCHMARK(BM_MeasureRoundTripThroughQndd)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetCommandsRoundTripThroughQndd)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReaderOn24SampleRow)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SdkReadsOf24SampleRow)->Unit(benchmark::kMicrosecond);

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
