#pragma once

// Fixture of the library's tests: the in-process simulation bus with the
// colorimeter models on it (each wrapped in a fault model for transfer faults),
// a fake clock, the colorimeter ids set, and a zero-filled context of the test's own.

#include "Pim/Pim.h"
#include "Pim/PimClock.h"
#include "qnd/sim/Colorimeter.h"
#include "qnd/sim/FaultModel.h"
#include "qnd/sim/InProcessBus.h"
#include "qnd/usb/DeviceIds.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace pimtest {

constexpr std::uint32_t kVendor = qnd::usb::ids::kQuenraVendorId;
constexpr std::uint32_t kColorimeter = qnd::usb::ids::kZ6d2ProductId;
constexpr std::uint32_t kDisplayLite = qnd::usb::ids::kColorTintoDisplayLiteProductId;

// Time passes only when the library looks at it or sleeps.
class FakeClock : public pim::Clock
{
public:
    std::int64_t nowSeconds() override
    {
        mMicros += mStepMicros;
        return mMicros / 1000000;
    }
    void sleepMilliseconds(unsigned milliseconds) override
    {
        sleeps.push_back(milliseconds);
        mMicros += std::int64_t(milliseconds) * 1000;
    }
    std::vector<unsigned> sleeps;
    std::int64_t mMicros = 0;
    std::int64_t mStepMicros = 250000; // each look at the clock takes a quarter second
};

class PimFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        auto bus = std::make_unique<qnd::sim::InProcessBus>();
        mBus = bus.get();
        qnd::usb::Bus::Install(std::move(bus));
        pim::SetClock(&mClock);
        piSetProductInfo(kVendor, kColorimeter);
        std::memset(&allocatedBlock, 0, sizeof allocatedBlock);
        mCtx = std::make_unique<DeviceContext>();
        std::memset(mCtx.get(), 0, sizeof(DeviceContext));
    }

    void TearDown() override
    {
        ChromaClose_M(mCtx.get());
        ChromaClose_M(&allocatedBlock);
        pim::SetClock(nullptr);
        qnd::usb::Bus::Install(nullptr);
    }

    qnd::sim::ColorimeterModel& attach(std::uint32_t type)
    {
        return attach(qnd::sim::MakeColorimeterConfig(type));
    }
    qnd::sim::ColorimeterModel& attach(qnd::sim::ColorimeterConfig config)
    {
        auto model = std::make_unique<qnd::sim::ColorimeterModel>(std::move(config));
        auto* raw = model.get();
        auto fault = std::make_unique<qnd::sim::FaultModel>(std::move(model));
        mFaults.push_back(fault.get());
        mPaths.push_back(mBus->attach(std::move(fault)));
        return *raw;
    }
    // The fault injector of the device attached last.
    qnd::sim::FaultModel& faults() { return *mFaults.back(); }
    // The `nth` next control request to the device attached last fails with `status`.
    void failRequest(unsigned nth, int status)
    {
        qnd::sim::Fault fault;
        fault.kind = qnd::sim::FaultKind::Status;
        fault.target = qnd::sim::FaultTarget::Control;
        fault.skip = nth - 1;
        fault.count = 1;
        fault.status = status;
        faults().inject(fault);
    }

    // Frames the model received, bytes only.
    static std::vector<std::vector<std::uint8_t>> Frames(const qnd::sim::ColorimeterModel& model)
    {
        std::vector<std::vector<std::uint8_t>> out;
        for (const auto& f : model.frames())
            out.push_back(f.bytes);
        return out;
    }

    DeviceContext* ctx() { return mCtx.get(); }
    std::uint16_t lastIndex() const { return std::uint16_t(mPaths.size() - 1); }

    qnd::sim::InProcessBus* mBus = nullptr;
    std::vector<qnd::sim::FaultModel*> mFaults;
    std::vector<std::string> mPaths;
    FakeClock mClock;
    std::unique_ptr<DeviceContext> mCtx;
};

using Bytes = std::vector<std::uint8_t>;

} // namespace pimtest
