/*
 * Drives the PLL and related commands of a simulated colorimeter and checks the frames they send.
 * It covers the divider pair chosen for a refresh rate, the refusal on type 10, the limits of the
 * lock wait, argument and type checks made before any transfer, and ranged EEPROM reads that cross
 * from main into extended memory. Every test opens through openInitialised, which clears the
 * model's log, so the frames and requests counted afterwards belong only to the call under test.
 * failRequest injects a transfer error at a given request index.
 */
#include "PimFixture.h"

#include <cmath>

using namespace pimtest;

namespace {

class PllTest : public PimFixture
{
protected:
    // Opens through the adapter call and initialises. Type 10 is expected to answer the
    // initialisation with kPimErrNotAvailable, and every other type with 0.
    qnd::sim::ColorimeterModel& openInitialised(std::uint32_t type = 11)
    {
        auto& model = attach(type);
        char version[8] = {};
        EXPECT_EQ(0, ChromaOpenUSBAdapter_M(ctx(), version));
        EXPECT_EQ(type == 10 ? kPimErrNotAvailable : 0, ChromaInitialize_M(ctx()));
        model.clearLog();
        return model;
    }

    // Relative error of a divider pair: the frequency r * 750000 / n compared with the target. It
    // is zero when the pair hits the target exactly.
    static double Error(double target, double n, double r)
    {
        return std::fabs(1.0 - target / (r * 750000.0 / n));
    }
};

TEST_F(PllTest, RegistersAreTheBestDividerPairForTheRefresh)
{
    auto& model = openInitialised();
    ASSERT_EQ(0, SigmaSetPLLPeriodEx_M(ctx(), 60.0));
    const auto frames = Frames(model);
    // Setting the period sends three frames: command 2 carrying 30 and 240, then commands 32 and
    // 34.
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ((Bytes{2, 30, 240}), frames[0]);
    EXPECT_EQ(32, frames[1][1]);
    EXPECT_EQ(34, frames[2][1]);
    const auto regs = model.pllRegisters();
    // The frequency expected for a 60 Hz refresh, which is 2560 times the refresh rate.
    const double target = 153600.0;
    // No divider of the range does better, and none before it does as well.
    double best = 100;
    int bestN = 0;
    for (int d = 350; d <= 400; ++d) {
        // m is the r nearest to the target for this n. For n = 375, 375 * 153600 / 750000 = 76.8,
        // so m = 77, and 77 and 78 are both tried.
        const double m = std::floor(d * target / 750000.0 + 0.5);
        for (double r : {m, m + 1}) {
            // A strict less-than keeps the first n to reach the smallest error, so a later n that
            // only ties it does not replace it.
            if (Error(target, d, r) < best) {
                best = Error(target, d, r);
                bestN = d;
            }
        }
    }
    EXPECT_EQ(bestN, regs.n);
    EXPECT_DOUBLE_EQ(best, Error(target, regs.n, regs.r));

    ASSERT_EQ(0, SigmaSetPLLPeriodEx_M(ctx(), 72.0));
    const auto at72 = model.pllRegisters();
    ASSERT_EQ(0, SigmaSetPLLPeriodEx_M(ctx(), 144.0));
    // Above 120 Hz the registers for half the rate are used, so 144 Hz must match 72 Hz in both n
    // and r.
    EXPECT_EQ(at72.n, model.pllRegisters().n) << "above 120 Hz the half frequency is used";
    EXPECT_EQ(at72.r, model.pllRegisters().r);
    std::uint16_t n = 0;
    ASSERT_EQ(0, SigmaGetPLLRegisterN_M(ctx(), &n));
    EXPECT_EQ(at72.n, n);
    // A NaN refresh rate is rejected.
    EXPECT_EQ(kPimErrBadArgument, SigmaSetPLLPeriodEx_M(ctx(), NAN));
}

TEST_F(PllTest, FirstGenerationRefusesTheRegisters)
{
    auto& model = openInitialised(10);
    EXPECT_EQ(kPimErrNotAvailable, SigmaSetPLLPeriodEx_M(ctx(), 60.0));
    // On type 10 the refusal comes before any frame is sent.
    EXPECT_TRUE(Frames(model).empty());
    ASSERT_EQ(0, SigmaSetPLLPeriod_M(ctx(), 0x00ABCDEF));
    std::uint64_t period = 0;
    ASSERT_EQ(0, SigmaGetPLLPeriod_M(ctx(), &period));
    EXPECT_EQ(0x00ABCDEFu, period);
    // The raw period still works on type 10 and goes out as four bytes, most significant first,
    // under command 17.
    EXPECT_EQ((Bytes{5, 17, 0x00, 0xAB, 0xCD, 0xEF}), Frames(model).at(0));
}

TEST_F(PllTest, LockWaitEndsAtTheFourthSightingOrAfterSevenSeconds)
{
    auto& model = openInitialised();
    // Replies of 201 count as sightings. With 201 and 0 alternating, the fourth 201 is the seventh
    // reply, so the wait stops after seven frames.
    model.setLockScript({201, 0, 201, 0, 201, 0, 201, 0});
    ASSERT_EQ(0, SigmaWaitForPLLToSettle_M(ctx()));
    EXPECT_EQ(7u, Frames(model).size());
    EXPECT_EQ(0, ctx()->pllSettleStatus);

    // A script of only 200 never locks. The wait gives up at seven seconds and records both the
    // error and the seconds spent in the context.
    model.setLockScript({200});
    EXPECT_EQ(kPimErrPLLNotLocked, SigmaWaitForPLLToSettle_M(ctx()));
    EXPECT_EQ(kPimErrPLLNotLocked, ctx()->pllSettleStatus);
    EXPECT_EQ(7, ctx()->pllSettleSeconds);

    // A transfer error on request 1 makes the wait report kPimErrNotAvailable. Standard output is
    // captured so the printed message stays out of the test log.
    failRequest(1, qnd::usb::kErrorIo);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kPimErrNotAvailable, SigmaWaitForPLLToSettle_M(ctx()));
    testing::internal::GetCapturedStdout();
}

TEST_F(PllTest, RegisterArgumentsAndTypesAreCheckedBeforeAnyTransfer)
{
    auto& model = openInitialised();
    // A register value of 39 is refused.
    EXPECT_EQ(kPimErrBadArgument, SigmaSetPLLRegisterN_M(ctx(), 39));
    ctx()->calibratorType = 12;
    EXPECT_EQ(kPimErrNotAvailable, SigmaSetTriggerMode_M(ctx(), 1));
    // Type 12 refuses the trigger mode, and neither refusal sent a request.
    EXPECT_TRUE(model.requests().empty());
    ctx()->calibratorType = 11;
    ASSERT_EQ(0, SigmaSetTriggerMode_M(ctx(), 3));
    std::uint8_t mode = 0;
    ASSERT_EQ(0, SigmaGetTriggerMode_M(ctx(), &mode));
    EXPECT_EQ(3, mode);
    ASSERT_EQ(0, SigmaSetMeasDataFormat_M(ctx(), 2));
    ASSERT_EQ(0, SigmaGetMeasDataFormat_M(ctx(), &mode));
    EXPECT_EQ(2, mode);
}

TEST_F(PllTest, RangedReadsUseTheMainAndExtendedEEPROM)
{
    auto& model = openInitialised();
    std::uint8_t buffer[16] = {};
    ASSERT_EQ(0, SigmaReadEEPROM_M(ctx(), 120, 16, buffer));
    const auto frames = Frames(model);
    ASSERT_EQ(16u, frames.size());
    // Addresses 120 to 127 are read with command 8 and 128 to 135 with command 20, so buffer[11]
    // comes from extended address 131.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(i < 8 ? 8 : 20, frames[i][1]) << i;
    EXPECT_EQ(model.eeprom()[121], buffer[1]);
    EXPECT_EQ(model.extendedEEPROM()[131], buffer[11]);
    // A length of 8193 is refused with -1.
    EXPECT_EQ(-1, SigmaReadEEPROM_M(ctx(), 0, 8193, buffer));
    model.clearLog();
    EXPECT_EQ(0, SigmaReadEEPROM_M(ctx(), 0, 0, buffer));
    EXPECT_EQ(0, ChromaReadEEPROM_M(ctx(), 10, 10, buffer));
    // Zero-length reads, in both the Sigma and Chroma variants, send no requests.
    EXPECT_TRUE(model.requests().empty());

    std::uint64_t r = 0, g = 0, b = 0;
    ASSERT_EQ(0, SigmaGetDarkCurrent_M(ctx(), &r, &g, &b));
    EXPECT_EQ(10u, r);
    EXPECT_EQ(20u, g);
    EXPECT_EQ(30u, b);
    EXPECT_EQ(qnd::sim::ColorimeterCalibration::kSaturationLimit, ctx()->eeprom.saturationLimits[2]);

    ASSERT_EQ(0, SigmaWriteExtendedEEPROMByte_M(ctx(), 200, 0x5A));
    EXPECT_EQ(0x5A, model.extendedEEPROM()[200]);
}

} // namespace
