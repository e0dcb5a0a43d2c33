// What the z6d2 plug-in costs over the colorimeter library, in one run:
//   - one Measure through the device class in this process against a direct
//     pimAutoMeasureYxy on the same colorimeter model: USB control requests per measure
//     (the counter "control_requests"; equal when the plug-in adds none) and time;
//   - a Measure round trip through qndd and its plug-in process against a "GetCommands"
//     round trip to the same plug-in: what the measurement adds to the service's own cost.
// Both groups meet at one qndd hub; the in-process colorimeter sits on this process's
// in-process bus, the other on the simulation bus that qndd's plug-in reaches.

#include "ColorimeterTestSupport.h"
#include "z6d2.h"

#include "Pim/Pim.h"
#include "Pim/PimClock.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Testing/Pacer.h"
#include "QuenraDevice/Testing/PluginTesting.h"
#include "QuenraDevice/Testing/QnddProcess.h"
#include "QuenraDevice/Testing/UsbSimProcess.h"
#include "QuenraDevice/UsbBus.h"
#include "qnd/sim/InProcessBus.h"
#include "qnd/sim/LoopbackModel.h"

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

namespace {

using namespace ColorimeterTest;
using QuenraDevice::Testing::Pacer;
using QuenraDevice::Testing::PluginUnderTest;
using QuenraDevice::Testing::RunUntil;
using QuenraDevice::Testing::StatusRecorder;
using QuenraDevice::Testing::TestFolder;
using QuenraDevice::Testing::UsbSimProcess;

// The library's opens wait on this clock; measurements do not.
class NoWaitClock : public pim::Clock
{
public:
    std::int64_t nowSeconds() override { return mSeconds++; }
    void sleepMilliseconds(unsigned) override {}

private:
    std::int64_t mSeconds = 0;
};

struct Service
{
    TestFolder folder{"qnd-colorimeter-bench"};
    std::string socket;
    std::unique_ptr<UsbSimProcess> usbsim;
    std::unique_ptr<QnddProcess> qndd;
    std::string servicePath; // the colorimeter qndd's plug-in serves
    qnd::sim::InProcessBus* bus = nullptr;
    qnd::sim::ColorimeterModel* model = nullptr;
    std::string localPath; // the colorimeter of the plug-in in this process
    NoWaitClock clock;
    std::optional<PluginUnderTest<z6d2>> plugin;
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
        auto [code, path] = usbsim->attach("colorimeter-t19");
        if (code != 0 || path.empty())
            return fail("qnd-usbsim did not attach the colorimeter");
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

        // This process: a client of qndd's hub with a colorimeter of its own.
        ::setenv("QND_HUB_PORT", std::to_string(port).c_str(), 1);
        ::setenv("QND_CENTER_RECONNECT", "0.05", 1);
        ::setenv("QND_LOCK_DIR", (folder / "locks").c_str(), 1);
        ::setenv("QND_LOG_DIR", (folder / "log").c_str(), 1);
        ::setenv("QND_CONFIG", "/dev/null", 1);
        ::unsetenv("QND_USB_SIM");
        QuenraDevice::Settings::Reload();
        QNLogReloadSettings();
        auto inProcess = std::make_unique<qnd::sim::InProcessBus>();
        bus = inProcess.get();
        QuenraDevice::UseUsbBus(std::move(inProcess));
        // A device ahead of it, so that its path is not the one qndd's plug-in serves.
        bus->attach(std::make_unique<qnd::sim::LoopbackModel>(qnd::sim::LoopbackModel::DefaultInfo("AHEAD")));
        auto colorimeter = std::make_unique<qnd::sim::ColorimeterModel>(qnd::sim::MakeColorimeterConfig(19));
        model = colorimeter.get();
        localPath = bus->attach(std::move(colorimeter));
        pim::SetClock(&clock);
        if (!QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), 15))
            return fail("no hub");
        plugin.emplace(localPath, QND_Z6D2_BUNDLE);
        // Its own posts only: qndd posts for the other colorimeter under the same name
        // whenever it answers a poll, which may come after the plug-in's.
        StatusRecorder status("z6d2", localPath);
        if (!(*plugin)->startWithoutRunLoop() || !RunUntil([&] { return status.available; }, 15))
            return fail("the plug-in in this process did not connect");
        // The first command starts qndd's plug-in process.
        if (Ask("z6d2", "GetCommands", {}, servicePath, 30).code != 0)
            return fail("qndd's plug-in did not answer");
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
        pimCloseCalibrator();
        pim::SetClock(nullptr);
        qndd.reset();
        usbsim.reset();
    }
};

Service* gService = nullptr;

void CountRequests(benchmark::State& state, std::size_t before)
{
    state.counters["control_requests"] = benchmark::Counter(
        double(gService->model->requests().size() - before), benchmark::Counter::kAvgIterations);
}

void BM_MeasureDirectPim(benchmark::State& state)
{
    const std::size_t before = gService->model->requests().size();
    for (auto _ : state) {
        dYxy result = {};
        if (pimAutoMeasureYxy(1, &result) != 0)
            state.SkipWithError("the library did not measure");
        benchmark::DoNotOptimize(result);
    }
    CountRequests(state, before);
}

void BM_MeasureThroughPluginInProcess(benchmark::State& state)
{
    const std::size_t before = gService->model->requests().size();
    Pacer pacer;
    for (auto _ : state) {
        Answer answer;
        pacer.run(state, [&] { answer = Ask("z6d2", "Measure", {}, gService->localPath); });
        if (answer.code != 0 || answer.measurements.size() != 1) {
            const std::string error = "the plug-in did not measure: " +
                                      (answer.received ? "code " + std::to_string(answer.code) : "no answer");
            state.SkipWithError(error.c_str());
            break;
        }
    }
    CountRequests(state, before);
}

void RoundTripThroughQndd(benchmark::State& state, const char* command)
{
    Pacer pacer;
    for (auto _ : state) {
        Answer answer;
        pacer.run(state, [&] { answer = Ask("z6d2", command, {}, gService->servicePath); });
        if (!answer.received || answer.code != 0) {
            const std::string error = "qndd's plug-in did not answer: " +
                                      (answer.received ? "code " + std::to_string(answer.code) : "no answer");
            state.SkipWithError(error.c_str());
            break;
        }
    }
}

void BM_MeasureRoundTripThroughQndd(benchmark::State& state)
{
    RoundTripThroughQndd(state, "Measure");
}

void BM_GetCommandsRoundTripThroughQndd(benchmark::State& state)
{
    RoundTripThroughQndd(state, "GetCommands");
}

BENCHMARK(BM_MeasureDirectPim)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeasureThroughPluginInProcess)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MeasureRoundTripThroughQndd)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetCommandsRoundTripThroughQndd)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    QNLogSetLevel(kQNLogLevelError);
    benchmark::Initialize(&argc, argv);
    Service service;
    if (!service.start()) {
        std::fprintf(stderr, "display colorimeter benchmark: %s\n%s\n", service.error.c_str(),
                     service.qndd ? service.qndd->log().c_str() : "");
        return 1;
    }
    gService = &service;
    benchmark::RunSpecifiedBenchmarks();
    gService = nullptr;
    return 0;
}
