// Known colours through every measurement path: the model is given a light,
// the library must report the Yxy that the factory matrix makes of it.

#include "PimFixture.h"

#include <cmath>

namespace pimtest {
namespace {

using qnd::sim::ColorimeterCalibration;
using qnd::sim::ColorimeterLight;

// Channel values v = K f through the factory matrix M1.
dYxy Expected(const ColorimeterLight& light, bool candelas = false)
{
    // With candelas set, the reading uses the same factor that the unit-selector test expects
    // between units 0 and 1, applied to Y.
    const auto r = qnd::sim::ExpectedReading(light, nullptr, candelas ? 3.425014379251237 : 1.0);
    return dYxy{r.Y, r.x, r.y, r.z};
}

void ExpectNear(const dYxy& got, const dYxy& want, double relative)
{
    // Y is compared relatively, and the chromaticities absolutely using the same number.
    EXPECT_NEAR(got.Y, want.Y, std::fabs(want.Y) * relative);
    EXPECT_NEAR(got.x, want.x, relative);
    EXPECT_NEAR(got.y, want.y, relative);
    EXPECT_NEAR(got.z, want.z, relative);
}

int CountFrames(const qnd::sim::ColorimeterModel& model, std::uint8_t code)
{
    // Frames shorter than two bytes are skipped, and code is compared with the second byte.
    int n = 0;
    for (const auto& f : model.frames())
        if (f.bytes.size() >= 2 && f.bytes[1] == code)
            ++n;
    return n;
}

class MeasureTest : public PimFixture
{
protected:
    // The light is set before the device is opened, and the opened context must report the
    // attached type.
    qnd::sim::ColorimeterModel& open(std::uint32_t type, const ColorimeterLight& light)
    {
        auto& model = attach(type);
        model.setLight(light);
        char version[256] = {};
        EXPECT_EQ(pimOpenUSBChroma_M(ctx(), version, 1), 0);
        EXPECT_EQ(ctx()->calibratorType, type);
        return model;
    }
};

ColorimeterLight Light(double r, double g, double b, double refresh)
{
    ColorimeterLight light;
    light.channelHz[0] = r;
    light.channelHz[1] = g;
    light.channelHz[2] = b;
    light.refreshHz = refresh;
    return light;
}

TEST_F(MeasureTest, AutoMeasureReportsKnownColoursOnFrequencyAndPeriodPaths)
{
    struct Case
    {
        std::uint32_t type;
        ColorimeterLight light;
        double tolerance;
    };
    // Bright channels are counted; a dim one (at most 0.75 pulses per refresh
    // period) is timed over about the LCD target instead.
    const Case cases[] = {
        {4, Light(10000, 8000, 6000, 60), 1e-4},  {4, Light(10000, 8000, 10, 60), 1e-4},
        {19, Light(10000, 8000, 6000, 60), 1e-4}, {19, Light(10000, 8000, 10, 60), 1e-4},
        {19, Light(12, 8000, 9, 75), 1e-4},       {2, Light(10000, 8000, 6000, 0), 1e-4},
    };
    // Results are in unit 1, the candela scale. Each device is closed and removed at the end so
    // that the next case starts alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " blue " << c.light.channelHz[2]);
        auto& model = open(c.type, c.light);
        dYxy got = {};
        ASSERT_EQ(pimAutoMeasureYxy_M(ctx(), 1, &got), 0);
        ExpectNear(got, Expected(c.light, true), c.tolerance);
        // Only dim blue on types other than 2 is timed, which shows as frames with code 13 and
        // more than one edge counted for blue.
        const bool dim = c.light.channelHz[2] < 50 && c.type != 2;
        EXPECT_EQ(CountFrames(model, 13) > 0, dim);
        if (dim) {
            EXPECT_GT(ctx()->edgesPerChannel[2], 1);
        }
        ASSERT_EQ(pimCloseCalibrator_M(ctx()), 0);
        mBus->detach(mPaths.back());
        mPaths.pop_back();
        mFaults.pop_back();
    }
}

TEST_F(MeasureTest, RefreshIsMeasuredOnceAndIntegrationTimeFollowsIt)
{
    auto& model = open(19, Light(10000, 8000, 6000, 60));
    dYxy got = {};
    ASSERT_EQ(pimAutoMeasureYxy_M(ctx(), 0, &got), 0);
    // The first measurement measures the refresh in five code-9 frames. The integration time is
    // 100 refresh periods, with the period rounded to whole ticks, counted in microsecond units.
    EXPECT_EQ(CountFrames(model, 9), 5);
    const double tick = double(ColorimeterCalibration::kTick);
    const double p = std::round(1.0 / (60.0 * tick)) * tick;
    EXPECT_EQ(model.integrationTicks(), std::uint32_t(p / 1e-6 * 100 + 0.5));
    EXPECT_EQ(ctx()->measureFlags, 3);

    model.clearLog();
    ASSERT_EQ(pimAutoMeasureYxy_M(ctx(), 0, &got), 0);
    // A second measurement reuses both values, so there are no code-9 or code-5 frames.
    EXPECT_EQ(CountFrames(model, 9), 0);
    EXPECT_EQ(CountFrames(model, 5), 0);

    // A new integration time unlocks; the next measurement recomputes it from
    // the stored frequency, without measuring the refresh again.
    ASSERT_EQ(pimSetIntegrationTime_M(ctx(), 0.5), 0);
    // 0.5 s at the 1e-6 clock period is 500000.
    EXPECT_EQ(model.integrationTicks(), 500000u);
    model.clearLog();
    ASSERT_EQ(pimAutoMeasureYxy_M(ctx(), 0, &got), 0);
    EXPECT_EQ(CountFrames(model, 9), 0);
    // The unlocked time is recomputed from the stored frequency in one code-5 frame.
    EXPECT_EQ(CountFrames(model, 5), 1);
    ExpectNear(got, Expected(model.light()), 1e-4);
}

TEST_F(MeasureTest, NoRefreshFallsBackToSixtyHertzAndTypeTwoToOneSecond)
{
    auto& model = open(19, Light(10000, 8000, 6000, 0));
    dYxy got = {};
    ASSERT_EQ(pimAutoMeasureYxy_M(ctx(), 0, &got), 0);
    // With no refresh the time is 100 periods of 1/60 s, 1666666.7 rounded to 1666667, and
    // measureFlags is 1 instead of 3.
    EXPECT_EQ(model.integrationTicks(), std::uint32_t(100 * (1.0 / 60.0) / 1e-6 + 0.5));
    EXPECT_EQ(ctx()->measureFlags, 1);
    ExpectNear(got, Expected(model.light()), 1e-4);
    double hz = 1;
    // Asking for the frequency directly fails and sets hz to 0.
    EXPECT_EQ(pimMeasureMonitorFrequency_M(ctx(), &hz), kPimErrNoRefresh);
    EXPECT_EQ(hz, 0.0);
}

TEST_F(MeasureTest, UnitSelectorCountsOnlyItsLowSixteenBitsAndConvertsOnlyY)
{
    auto& model = open(4, Light(10000, 8000, 6000, 60));
    dYxy raw = {}, cd = {}, wrapped = {};
    ASSERT_EQ(pimMeasureYxyEx_M(ctx(), 0, &raw), 0);
    ASSERT_EQ(pimMeasureYxyEx_M(ctx(), 1, &cd), 0);
    // 65537 is 0x10001, whose low 16 bits are 1, so it acts as unit 1; only Y is scaled.
    ASSERT_EQ(pimMeasureYxyEx_M(ctx(), 65537, &wrapped), 0);
    EXPECT_DOUBLE_EQ(cd.Y, raw.Y * 3.425014379251237);
    EXPECT_DOUBLE_EQ(wrapped.Y, cd.Y);
    EXPECT_DOUBLE_EQ(cd.x, raw.x);
    (void)model;
}

TEST_F(MeasureTest, ZeroMatrixGivesZeroSumAndMeasureYxyMultipliesOnce)
{
    open(4, Light(10000, 8000, 6000, 60));
    dYxy got = {};
    ASSERT_EQ(pimMeasureYxy_M(ctx(), 0, &got), 0);
    // One multiplication by M1: the expected colour, not M1 applied twice.
    ExpectNear(got, Expected(Light(10000, 8000, 6000, 0)), 1e-3);
    // With the matrix zeroed, X + Y + Z is zero, so the call fails and sets x, y and z to 0.
    std::memset(ctx()->activeMatrix, 0, sizeof ctx()->activeMatrix);
    EXPECT_EQ(pimMeasureYxyEx_M(ctx(), 1, &got), kPimErrZeroTristimulus);
    EXPECT_EQ(got.x, 0.0);
    EXPECT_EQ(got.y, 0.0);
    EXPECT_EQ(got.z, 0.0);
}

TEST_F(MeasureTest, LcdAndEdgeFamilyMethodsReportKnownColours)
{
    const ColorimeterLight light = Light(10000, 800, 30, 0);
    struct Case
    {
        std::uint32_t type;
        int method; // 0: the automatic measurement
    };
    // Method 0 uses the automatic measurement and any other method goes to pimG5Measure_M.
    // Luminance is checked only on types 20 and 9.
    for (const Case c : {Case{9, 0}, Case{20, 1}, Case{23, 4}, Case{24, 0}, Case{22, 5}, Case{20, 6}}) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " method " << c.method);
        open(c.type, light);
        dYxy got = {};
        const PimResult r =
            c.method ? pimG5Measure_M(ctx(), 0, c.method, &got) : pimAutoMeasureYxy_M(ctx(), 0, &got);
        ASSERT_EQ(r, 0);
        ExpectNear(got, Expected(light), 1e-3);
        double lum = 0;
        if (c.type == 20 || c.type == 9) {
            ASSERT_EQ(pimMeasureLuminance_M(ctx(), 0, &lum), 0);
            EXPECT_NEAR(lum, Expected(light).Y, Expected(light).Y * 1e-3);
        }
        ASSERT_EQ(pimCloseCalibrator_M(ctx()), 0);
        mBus->detach(mPaths.back());
        mPaths.pop_back();
        mFaults.pop_back();
    }
}

TEST_F(MeasureTest, ClientInputsAreRangeChecked)
{
    open(19, Light(10000, 8000, 6000, 60));
    // Zero, negative, NaN and overlarge integration times are all refused.
    for (double s : {-1.0, 0.0, std::nan(""), 1e9})
        EXPECT_EQ(pimSetIntegrationTime_M(ctx(), s), kPimErrBadArgument) << s;
    EXPECT_EQ(pimSetNumPeriodsToMeasure_M(ctx(), 0), kPimErrBadArgument);
    EXPECT_EQ(pimSetLCDTargetTime_M(ctx(), -1), kPimErrBadArgument);
    EXPECT_EQ(pimSetMeasurementTimeoutSeconds_M(ctx(), 1e6), kPimErrBadArgument);
    double rgb[3];
    const double zeroY[3] = {10, 0.3, 0.0};
    // An input whose third value is zero is refused.
    EXPECT_EQ(pimGetRGBvaluesFromYxyEx_M(ctx(), 0, zeroY, rgb), kPimErrBadArgument);
    dYxy out = {};
    double ch[3];
    EXPECT_EQ(pimMeasureYxyAvg_M(ctx(), 0, &out, ch, 0), kPimErrNotAvailable); // type 19 has no average
    EXPECT_EQ(pimSetSyncMode_M(ctx(), 2), kPimErrNotAvailable);                // firmware 600
    EXPECT_EQ(pimSupportsFunction_M(ctx(), 5), 0);
    EXPECT_EQ(pimSupportsFunction_M(ctx(), 9), 0);
}

TEST_F(MeasureTest, RGBFromYxyInvertsTheMeasurement)
{
    open(4, Light(10000, 8000, 6000, 60));
    dYxy got = {};
    ASSERT_EQ(pimAutoMeasureYxy_M(ctx(), 1, &got), 0);
    double rgb[3];
    // Converting the measured Yxy back gives that measurement's scaled channel values to within a
    // relative 1e-9.
    ASSERT_EQ(pimGetRGBvaluesFromYxy_M(ctx(), 1, rgb, got), 0);
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(rgb[c], ctx()->scaledRGB[c], ctx()->scaledRGB[c] * 1e-9);
}

TEST_F(MeasureTest, MeasurementTimeoutIsStoredInDeviceUnits)
{
    auto& model = open(19, Light(10000, 8000, 6000, 60));
    // One second is stored in bytes 140 and 141 as 3 and 209. After byte 142 is set to 3 in the
    // model, the reported control is 255.
    ASSERT_EQ(pimSetMeasurementTimeoutSeconds_M(ctx(), 1.0), 0);
    EXPECT_EQ(model.eeprom()[140], 3);
    EXPECT_EQ(model.eeprom()[141], 209);
    model.setEEPROMByte(142, 3);
    std::uint32_t control = 0;
    ASSERT_EQ(pimGetMeasurementTimeoutControl_M(ctx(), &control), 0);
    EXPECT_EQ(control, 255u);
}

} // namespace
} // namespace pimtest
