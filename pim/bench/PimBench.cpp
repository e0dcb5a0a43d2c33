// Cost of one automatic measurement on the simulated colorimeter: USB control
// requests against the fewest the method's frames need, and time. Sleeps go
// through a clock that does not wait, so the time is the library's and the
// transport's own; the device time the method needs is reported beside it.

#include "Pim/Pim.h"
#include "Pim/PimClock.h"
#include "qnd/sim/Colorimeter.h"
#include "qnd/sim/InProcessBus.h"
#include "qnd/usb/DeviceIds.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

namespace {

class InstantClock : public pim::Clock
{
public:
    std::int64_t nowSeconds() override { return mMillis / 1000; }
    void sleepMilliseconds(unsigned ms) override
    {
        mMillis += ms;
        slept += ms;
    }
    std::int64_t mMillis = 0;
    std::uint64_t slept = 0;
};

struct Rig
{
    explicit Rig(std::uint32_t type, const qnd::sim::ColorimeterLight& light)
    {
        auto bus = std::make_unique<qnd::sim::InProcessBus>();
        auto modelOwner = std::make_unique<qnd::sim::ColorimeterModel>(qnd::sim::MakeColorimeterConfig(type));
        model = modelOwner.get();
        model->setLight(light);
        bus->attach(std::move(modelOwner));
        qnd::usb::Bus::Install(std::move(bus));
        pim::SetClock(&clock);
        pimSetVendorProduct(qnd::usb::ids::kQuenraVendorId, qnd::usb::ids::kZ6d2ProductId);
        std::memset(&ctx, 0, sizeof ctx);
        char version[256] = {};
        ok = pimOpenUSBChroma_M(&ctx, version, 1) == 0;
    }
    ~Rig()
    {
        pimCloseCalibrator_M(&ctx);
        pim::SetClock(nullptr);
        qnd::usb::Bus::Install(nullptr);
    }
    // Control requests one frame of `length` bytes costs when nothing goes wrong.
    std::size_t frameCost(std::initializer_list<std::uint8_t> frame)
    {
        const std::size_t before = model->requests().size();
        std::uint8_t reply[8] = {};
        std::uint16_t count = 0;
        ChromaSendGetData_M(&ctx, 0, frame.begin(), std::int32_t(frame.size()), reply, &count);
        return model->requests().size() - before;
    }

    InstantClock clock;
    qnd::sim::ColorimeterModel* model = nullptr;
    DeviceContext ctx;
    bool ok = false;
};

qnd::sim::ColorimeterLight Light(double r, double g, double b)
{
    qnd::sim::ColorimeterLight light;
    light.channelHz[0] = r;
    light.channelHz[1] = g;
    light.channelHz[2] = b;
    light.refreshHz = 60.0;
    return light;
}

void AutoMeasure(benchmark::State& state, std::uint32_t type, qnd::sim::ColorimeterLight light)
{
    Rig rig(type, light);
    if (!rig.ok) {
        state.SkipWithError("open failed");
        return;
    }
    dYxy result = {};
    pimAutoMeasureYxy_M(&rig.ctx, 1, &result); // locks the integration time to the refresh
    // The method needs three counts; a dim channel adds the simultaneous period
    // frame and its two reads, twice when the count had to be adapted.
    const std::size_t countFrame = rig.frameCost({1, 2});
    const std::size_t periodFrame = rig.frameCost({4, 13, 1, 1, 1});
    rig.model->clearLog();
    pimAutoMeasureYxy_M(&rig.ctx, 1, &result);
    const bool dim = rig.model->frames().size() > 3;
    const double minFrames = dim ? 9.0 : 3.0;
    const double minRequests =
        double(3 * countFrame) + (dim ? 2.0 * double(periodFrame + 2 * countFrame) : 0.0);
    double deviceSeconds = double(rig.ctx.integrationTicks) * rig.ctx.clockPeriod;
    if (dim)
        for (int c = 0; c < 3; ++c)
            deviceSeconds += double(rig.ctx.edgeCounts[c]) * rig.ctx.tickLength;

    std::size_t requests = 0;
    std::size_t frames = 0;
    const std::uint64_t sleptBefore = rig.clock.slept;
    for (auto _ : state) {
        rig.model->clearLog();
        const PimResult r = pimAutoMeasureYxy_M(&rig.ctx, 1, &result);
        benchmark::DoNotOptimize(result);
        if (r != 0) {
            state.SkipWithError("measurement failed");
            break;
        }
        requests += rig.model->requests().size();
        frames += rig.model->frames().size();
    }
    const double n = double(state.iterations() ? state.iterations() : 1);
    state.counters["requests"] = double(requests) / n;
    state.counters["min_requests"] = minRequests;
    state.counters["frames"] = double(frames) / n;
    state.counters["min_frames"] = minFrames;
    state.counters["slept_ms"] = double(rig.clock.slept - sleptBefore) / n;
    state.counters["device_s"] = deviceSeconds;
}

void BM_AutoMeasureBright(benchmark::State& state)
{
    AutoMeasure(state, 19, Light(10000, 8000, 6000));
}
void BM_AutoMeasureDimBlue(benchmark::State& state)
{
    AutoMeasure(state, 19, Light(10000, 8000, 10));
}
void BM_AutoMeasureType4Bright(benchmark::State& state)
{
    AutoMeasure(state, 4, Light(10000, 8000, 6000));
}

BENCHMARK(BM_AutoMeasureBright);
BENCHMARK(BM_AutoMeasureDimBlue);
BENCHMARK(BM_AutoMeasureType4Bright);

} // namespace

BENCHMARK_MAIN();
