// What a stand-in SDK call costs: one call and a 24-patch row read (every
// result index, spectrum and Lab) over the in-process bus and over qnd-usbsim,
// beside a bare control round trip on each. Every SDK call reads the scenario
// words over the open device first, so over the socket a call costs about one
// round trip.

#include "../../bus/tests/UsbsimTool.h"
#include "Z6Pro3SDK.h"
#include "qnd/sdksim/Control.h"
#include "qnd/sim/InProcessBus.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

using namespace qnd;

namespace {

enum class Road
{
    InProcess,
    Usbsim
};

// The bus of a road, with a docked z6Pro3 and a loose one for raw requests.
struct Bench
{
    std::unique_ptr<sim::usbsimtest::RunningUsbsim> server;
    Z6PRO3_Device_* device = nullptr;
    std::unique_ptr<usb::Device> raw;
    bool ready = false;
};

Bench& Prepare(Road road)
{
    static Road current = Road::InProcess;
    static Bench bench;
    if (bench.ready && current == road)
        return bench;
    sdksim::Z6Pro3Control().reset();
    bench.raw.reset();
    bench = Bench{};
    current = road;
    std::string rawPath;
    if (road == Road::Usbsim) {
        bench.server = std::make_unique<sim::usbsimtest::RunningUsbsim>(
            QND_USBSIM_PATH, std::vector<std::string>{"--attach", "z6iO3:T-1:dock", "--attach",
                                                      "z6Pro3:P3-1:dock", "--attach", "z6Pro3:RAW"});
        if (!bench.server->running())
            return bench;
        usb::Bus::Install(usb::CreateSimulationBus(bench.server->socket()));
    } else {
        auto bus = std::make_unique<sim::InProcessBus>();
        bus->attach(sim::CreateModel("z6iO3", "T-1"), "dock");
        bus->attach(sim::CreateModel("z6Pro3", "P3-1"), "dock");
        bus->attach(sim::CreateModel("z6Pro3", "RAW"));
        usb::Bus::Install(std::move(bus));
    }
    for (const auto& info : usb::Bus::Get().enumerate()) {
        if (info.serial == "RAW")
            usb::Bus::Get().open(info.hardwarePath, bench.raw);
    }
    // Tables come first in the list; the loose instrument follows.
    Z6PRO3_Device_** list = nullptr;
    int count = 0;
    if (Z6PRO3_RegisterTableExtensions() != 0 || Z6PRO3_GetDevices(&list, &count) != 0 || count < 1 ||
        Z6PRO3_OpenDevice(list[0]) != 0) {
        std::fprintf(stderr, "sdksim_bench: cannot open the table: %d devices, %s\n", count,
                     Z6PRO3_GetGlobalOptionD("LastErrorText"));
        return bench;
    }
    bench.device = list[0];
    Z6PRO3_SetOption(bench.device, "MeasurementMode", "ReflectanceScan");
    Z6PRO3_SetOption(bench.device, "PatchesPerLine", "24");
    Z6PRO3_Calibrate(bench.device);
    // 24 patches 10 mm apart: the strip runs a pitch inside the outer ones, as the plug-in's.
    Z6PRO3_Scan(bench.device, Z6PRO3_Point{20, 10}, Z6PRO3_Point{230, 10});
    bench.ready = bench.raw != nullptr;

    return bench;
}

void OneCall(benchmark::State& state, Road road)
{
    Bench& bench = Prepare(road);
    if (!bench.ready) {
        state.SkipWithError("no simulated instrument");
        return;
    }
    for (auto _ : state)
        benchmark::DoNotOptimize(Z6PRO3_GetNumberOfAvailableSamples(bench.device));
}

void RowRead(benchmark::State& state, Road road)
{
    Bench& bench = Prepare(road);
    if (!bench.ready) {
        state.SkipWithError("no simulated instrument");
        return;
    }
    float spectrum[36];
    float lab[3];
    for (auto _ : state) {
        for (const char* index : {"M0", "M1", "M2"}) {
            Z6PRO3_SetOption(bench.device, "ResultIndexKey", index);
            const int count = Z6PRO3_GetNumberOfAvailableSamples(bench.device);
            for (int i = 0; i < count; ++i) {
                Z6PRO3_GetSpectrum(bench.device, spectrum, i);
                Z6PRO3_GetTriStimulus(bench.device, lab, i);
            }
        }
        benchmark::DoNotOptimize(lab[0]);
    }
    state.SetItemsProcessed(state.iterations() * 24);
}

void ControlRoundTrip(benchmark::State& state, Road road)
{
    Bench& bench = Prepare(road);
    if (!bench.ready) {
        state.SkipWithError("no simulated instrument");
        return;
    }
    std::uint8_t status[2];
    for (auto _ : state)
        benchmark::DoNotOptimize(bench.raw->controlTransfer(0x80, 0x00, 0, 0, status, sizeof status, 1000));
}

BENCHMARK_CAPTURE(OneCall, in_process, Road::InProcess);
BENCHMARK_CAPTURE(RowRead, in_process, Road::InProcess);
BENCHMARK_CAPTURE(ControlRoundTrip, in_process, Road::InProcess);
BENCHMARK_CAPTURE(OneCall, usbsim, Road::Usbsim);
BENCHMARK_CAPTURE(RowRead, usbsim, Road::Usbsim);
BENCHMARK_CAPTURE(ControlRoundTrip, usbsim, Road::Usbsim);

} // namespace

BENCHMARK_MAIN();
