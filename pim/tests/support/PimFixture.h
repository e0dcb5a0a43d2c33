#pragma once

// Fixture of the library's tests: a fresh in-process bus, a fake clock, the
// colorimeter ids set, and a zero-filled context of the test's own.

#include "Pim/Pim.h"
#include "Pim/PimClock.h"
#include "Pim/PimUsbIds.h"
#include "TestBus.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace pimtest {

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
        auto bus = std::make_unique<TestBus>();
        mBus = bus.get();
        qnd::usb::Bus::Install(std::move(bus));
        pim::SetClock(&mClock);
        piSetProductInfo(PIM_USB_VENDOR_ID, PIM_USB_PRODUCT_ID_COLORIMETER);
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
        return mBus->attach(qnd::sim::MakeColorimeterConfig(type));
    }
    qnd::sim::ColorimeterModel& attach(qnd::sim::ColorimeterConfig config)
    {
        return mBus->attach(std::move(config));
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

    TestBus* mBus = nullptr;
    FakeClock mClock;
    std::unique_ptr<DeviceContext> mCtx;
};

using Bytes = std::vector<std::uint8_t>;

} // namespace pimtest
