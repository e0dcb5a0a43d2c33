// Known colours through the remaining methods: sequential, progressive,
// time-out, caller-counted, four-pass and 16-bit, ambient and luminance, and
// the dark offsets they store.

#include "PimFixture.h"

#include <cmath>
#include <functional>

namespace pimtest {
namespace {

using qnd::sim::ColorimeterCalibration;
using qnd::sim::ColorimeterLight;

// Builds a light from three channel frequencies in the order red, green, blue, so index 0 is the
// red channel that later cases dim or darken.
ColorimeterLight Light(double r, double g, double b)
{
    ColorimeterLight light;
    light.channelHz[0] = r;
    light.channelHz[1] = g;
    light.channelHz[2] = b;
    return light;
}

// Asks the simulator what reading a matrix and unit scale should give for this light, and repacks
// its Y, x, y and z into a dYxy so results compare field by field.
dYxy Through(const double* m, const ColorimeterLight& light, double unit = 1.0)
{
    const auto r = qnd::sim::ExpectedReading(light, m, unit);
    return dYxy{r.Y, r.x, r.y, r.z};
}

// The reference reading for the LCD methods, with a null matrix; what a null matrix selects is
// decided inside ExpectedReading.
dYxy Expected(const ColorimeterLight& light)
{
    return Through(nullptr, light);
}

class MethodsTest : public PimFixture
{
protected:
    // The light is set before the open so the library sees it from its first transfer. A null
    // target opens the fixture context. The open result is checked with EXPECT, not ASSERT, so a
    // failed open still returns the model and the case goes on.
    qnd::sim::ColorimeterModel& open(qnd::sim::ColorimeterConfig config, const ColorimeterLight& light,
                                     DeviceContext* target = nullptr)
    {
        auto& model = attach(std::move(config));
        model.setLight(light);
        char version[256] = {};
        EXPECT_EQ(pimOpenUSBCalibrator_M(target ? target : ctx(), version, 1), 0);
        return model;
    }
    // Undoes the latest open: it closes the fixture context, detaches the newest bus path and
    // drops its path and fault entries. It always takes the back of each list, so it must pair
    // with the most recent open.
    void detachLast()
    {
        ChromaClose_M(ctx());
        mBus->detach(mPaths.back());
        mPaths.pop_back();
        mFaults.pop_back();
    }
};

TEST_F(MethodsTest, EveryLcdMethodReportsTheKnownColour)
{
    using Method = std::function<PimResult(DeviceContext*, dYxy*)>;
    // One row per measurement method: the calibrator type the simulated device reports, an
    // optional firmware version in place of the type's own, and the call under test.
    struct Case
    {
        const char* name;
        std::uint32_t type;
        const char* version; // null: the type's own
        Method measure;
    };
    const Case cases[] = {
        {"Seq", 4, nullptr, [](DeviceContext* c, dYxy* r) { return pimMeasureLCDYxySeq_M(c, 0, r); }},
        {"Seq doubled", 19, nullptr,
         [](DeviceContext* c, dYxy* r) { return pimMeasureLCDYxySeq_M(c, 0, r); }},
        {"G5 method 2", 20, nullptr, [](DeviceContext* c, dYxy* r) { return pimG5Measure_M(c, 0, 2, r); }},
        {"Progressive", 9, nullptr,
         [](DeviceContext* c, dYxy* r) { return pimMeasureYxyProgressive_M(c, 0, r); }},
        {"SimTO", 4, "4.41", [](DeviceContext* c, dYxy* r) { return pimMeasureLCDYxySim_M(c, 0, r); }},
        {"Dark counts 300", 9, nullptr,
         [](DeviceContext* c, dYxy* r) { return pimDarkMeasureYxy_M(c, 0, 300, 300, 300, 1, r); }},
        {"Dark sequential", 4, nullptr,
         [](DeviceContext* c, dYxy* r) { return pimDarkMeasureYxy_M(c, 0, 40, 40, 40, 0, r); }},
        {"SimW4", 23, nullptr, [](DeviceContext* c, dYxy* r) { return pimG5Measure_M(c, 0, 1, r); }},
        {"SimW4 on 20", 20, nullptr,
         [](DeviceContext* c, dYxy* r) { return pimMeasureLCDYxySimW4_M(c, 0, r); }},
        {"SeqW", 20, nullptr, [](DeviceContext* c, dYxy* r) { return pimMeasureLCDYxySeqW_M(c, 0, r); }},
        {"FixedSimW", 22, nullptr,
         [](DeviceContext* c, dYxy* r) { return pimMeasureLCDYxyFixedSimW_M(c, 0, 2000, 200, 20, r); }},
        {"16-bit LCD", 27, nullptr, [](DeviceContext* c, dYxy* r) { return pimAutoMeasureYxy_M(c, 0, r); }},
        {"16-bit LCD (Yxy)", 27, nullptr, [](DeviceContext* c, dYxy* r) { return pimMeasureYxy_M(c, 0, r); }},
    };
    // A single light serves every row, with each channel ten times the next (4000, 400 and 40 Hz),
    // so a swapped channel shows up as a wrong chromaticity.
    const ColorimeterLight light = Light(4000, 400, 40);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = qnd::sim::MakeColorimeterConfig(c.type);
        // Vendor and product are registered before the open so the new context picks up this
        // type's product identifier.
        pimSetVendorProduct(kVendor, config.productId);
        if (c.version)
            config.version = c.version;
        open(config, light);
        // Confirms the library identified the intended type, so a mismatch fails here rather than
        // as a wrong colour further on.
        ASSERT_EQ(ctx()->calibratorType, c.type);
        dYxy got = {};
        ASSERT_EQ(c.measure(ctx(), &got), 0);
        const dYxy want = Expected(light);
        // Y gets a relative tolerance of 0.2 percent of the expected value, while x and y are
        // chromaticities and get an absolute 1e-3.
        EXPECT_NEAR(got.Y, want.Y, want.Y * 2e-3);
        EXPECT_NEAR(got.x, want.x, 1e-3);
        EXPECT_NEAR(got.y, want.y, 1e-3);
        // Closing and detaching after each row keeps exactly one open device in the fixture for
        // the next row.
        detachLast();
    }
}

TEST_F(MethodsTest, SixteenBitMethodMeasuresTheContextItIsGiven)
{
    // The default context stays closed: the twin must not reach for it.
    pimSetVendorProduct(kVendor, kDisplayLite);
    open(qnd::sim::MakeColorimeterConfig(27), Light(4000, 400, 40));
    dYxy got = {};
    ASSERT_EQ(pimAutoMeasureYxy_M(ctx(), 0, &got), 0);
    // The shared allocatedBlock is still closed after the measurement on ctx(), so the 16-bit call
    // worked only through the context it was handed.
    EXPECT_EQ(allocatedBlock.isOpen, 0u);
    // Against the closed default context, method 2 gives kPimErrGeneral while method 1 gives
    // kPimErrNotOpen, so the two methods fail in different ways.
    EXPECT_EQ(pimCtdlMeasure16bit(0, 2, &got), kPimErrGeneral);
    EXPECT_EQ(pimCtdlMeasure16bit(0, 1, &got), kPimErrNotOpen);
}

TEST_F(MethodsTest, MissedEdgesAndUnknownMethodsAreReported)
{
    auto config = qnd::sim::MakeColorimeterConfig(4);
    config.version = "4.41";
    auto& model = open(config, Light(4000, 400, 0.2)); // blue too dim for the device's time-out
    dYxy got = {};
    ASSERT_EQ(pimMeasureLCDYxySim_M(ctx(), 0, &got), 0);
    // Looks for a six-byte frame with command 16, the same shape as the timed edge frame
    // ChromaMeasureRGBEdgeTO_M sends in ReadingsTest.
    bool timed = false;
    for (const auto& f : model.frames())
        timed = timed || (f.bytes.size() == 6 && f.bytes[1] == 16);
    EXPECT_TRUE(timed);
    // Blue's time-out flag is set, yet the call above still returned 0, because the time-out
    // warning is off until it is enabled.
    EXPECT_NE(ctx()->timeoutFlags[2], 0);
    ASSERT_EQ(pimEnableTimeoutWarning_M(ctx(), 1), 0);
    // With the warning on, the same dim blue turns the time-out into kPimErrDeviceTimeout.
    EXPECT_EQ(pimMeasureLCDYxySim_M(ctx(), 0, &got), kPimErrDeviceTimeout);
    detachLast();

    open(qnd::sim::MakeColorimeterConfig(20), Light(4000, 400, 40));
    // Methods 0, 7 and -1 are all refused on type 20. Methods 1 and 2, which the table above uses,
    // are accepted.
    for (int method : {0, 7, -1})
        EXPECT_EQ(pimG5Measure_M(ctx(), 0, method, &got), kPimErrBadArgument) << method;
    // The output is pre-filled with ones so the test can see that a zero-tristimulus failure
    // writes zero into Y and x.
    got = dYxy{1, 1, 1, 1};
    EXPECT_EQ(pimG4CLMeasure_M(ctx(), 0, 6, &got), kPimErrZeroTristimulus);
    EXPECT_EQ(got.Y, 0.0);
    EXPECT_EQ(got.x, 0.0);
}

TEST_F(MethodsTest, ChannelOneMeasuresByFrequencyOrPeriodAndScalesByItsCoefficient)
{
    // Each row gives the channel-one frequency, the method, the calibration to make active, a dark
    // offset for channel 0, and whether a four-byte frame with command 17 should appear.
    struct Case
    {
        double hz;
        int method;
        std::uint32_t active;
        double dark;
        bool timed; // by the W period command
    };
    // At 10 Hz, method 5 switches to the period command while at 5000 Hz it does not. Methods 1
    // and 2 use the period command. Method 3 with a dark offset of 100 checks the subtraction.
    const Case cases[] = {
        {5000, 5, 1, 0, false}, {10, 5, 1, 0, true},   {5000, 3, 0, 100, false},
        {10, 1, 0, 0, true},    {5000, 2, 1, 0, true},
    };
    auto& model = open(qnd::sim::MakeColorimeterConfig(21), Light(5000, 0, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, method " << c.method);
        model.setLight(Light(c.hz, 0, 0));
        model.clearLog();
        // activeCalibration picks the coefficient: a nonzero value uses kM1[7], zero uses kM1[3].
        ctx()->activeCalibration = c.active;
        ctx()->darkCurrent[0] = c.dark;
        double lum = 0;
        ASSERT_EQ(pimChannel1Measure_M(ctx(), 1, c.method, 3, &lum), 0);
        const double coefficient = ColorimeterCalibration::kM1[c.active ? 7 : 3];
        // For example, 5000 Hz with a dark offset of 100 and calibration 0 gives want = 4900 *
        // kM1[3] * 3.425014379251237.
        const double want = (c.hz - c.dark) * coefficient * 3.425014379251237;
        EXPECT_NEAR(lum, want, want * 1e-3);
        bool timed = false;
        for (const auto& f : model.frames())
            timed = timed || (f.bytes.size() == 4 && f.bytes[1] == 17);
        EXPECT_EQ(timed, c.timed);
    }
    double lum = 0;
    // Method 4 is not available on type 21. Changing the fourth argument from 3 to 4 makes the
    // same call a bad argument.
    EXPECT_EQ(pimChannel1Measure_M(ctx(), 0, 4, 3, &lum), kPimErrNotAvailable);
    EXPECT_EQ(pimChannel1Measure_M(ctx(), 0, 5, 4, &lum), kPimErrBadArgument);
}

TEST_F(MethodsTest, AmbientUsesItsOwnMatrixAndLux)
{
    const ColorimeterLight light = Light(300, 200, 100);
    open(qnd::sim::MakeColorimeterConfig(20), light);
    dYxy got = {};
    ASSERT_EQ(pimMeasureAmbient_M(ctx(), 1, &got), 0);
    // The expected ambient value goes through the context's own ambientMatrix and a unit scale of
    // 10.76, not through the null matrix of the LCD cases.
    const dYxy want = Through(ctx()->ambientMatrix, light, 10.76);
    EXPECT_NEAR(got.Y, want.Y, want.Y * 1e-3);
    EXPECT_NEAR(got.x, want.x, 1e-3);
    // The W edge count the ambient reading used stays within the simulation mode's edge count.
    EXPECT_LE(ctx()->edgeCountsW[0], ctx()->simModeNumEdges);
    detachLast();

    auto& model = open(qnd::sim::MakeColorimeterConfig(25), light);
    double lux = 0;
    ASSERT_EQ(pimMeasureAmbientLuminance_M(ctx(), 1, &lux), 0);
    // F repeats the simulator's count for red: twice 300 Hz times the integration ticks times
    // 1e-6, rounded. With 1,000,000 ticks it would be 600.
    const double F = std::round(2.0 * 300.0 * model.integrationTicks() * 1e-6);
    // Lux is exactly F times ambientFactors[1] times 10.76, so an exact double comparison is used
    // instead of a tolerance.
    EXPECT_DOUBLE_EQ(lux, F * ctx()->ambientFactors[1] * 10.76);
    double lum = 0;
    // On type 25 the plain luminance method is not available, but the auto variant succeeds.
    EXPECT_EQ(pimMeasureLuminance_M(ctx(), 0, &lum), kPimErrNotAvailable);
    EXPECT_EQ(pimAutoMeasureLuminance_M(ctx(), 0, &lum), 0);
}

TEST_F(MethodsTest, SingleChannelLuminanceIsFlooredAtTheDarkOffset)
{
    open(qnd::sim::MakeColorimeterConfig(6), Light(500, 0, 0));
    double lum = 0;
    ASSERT_EQ(pimMeasureLCDLuminanceEdge_M(ctx(), 0, &lum), 0);
    // On the single-channel type 6, the edge luminance is the 500 Hz red frequency times
    // luminanceFactor, within 0.1 percent.
    EXPECT_NEAR(lum, 500 * ctx()->luminanceFactor, 500 * ctx()->luminanceFactor * 1e-3);
    double cd = 0;
    ASSERT_EQ(pimMeasureLCDLuminance_M(ctx(), 1, &cd), 0);
    // The result of method 1 is the edge luminance times the same constant as in the channel-one
    // test, allowed 1 percent.
    EXPECT_NEAR(cd, lum * 3.425014379251237, lum * 1e-2);
    // A dark offset of 1000 is larger than the 500 Hz signal, so the corrected value would be
    // negative.
    ctx()->darkCurrent[0] = 1000;
    ASSERT_EQ(pimMeasureLCDLuminanceEdge_M(ctx(), 0, &lum), 0);
    // Luminance is floored at zero rather than going negative.
    EXPECT_EQ(lum, 0.0);
    double raw = 0;
    ASSERT_EQ(pimMeasureLCDRawDataScaled_M(ctx(), &raw), 0);
    // The raw scaled value is not floored and stays below zero.
    EXPECT_LT(raw, 0.0);
}

TEST_F(MethodsTest, DarkOffsetsAreStoredAsFloatsAndAZeroReadingWritesNothing)
{
    auto& model = open(qnd::sim::MakeColorimeterConfig(4), Light(2.5, 0.25, 0.1));
    ASSERT_EQ(pimSetLCDDarkCurrentSim_M(ctx()), kPimErrDarkOutOfRange); // red above 2.0, still stored
    const auto e = model.eeprom();
    float red;
    // Bytes 103 to 106 hold red's dark offset as a big-endian float. They are joined most
    // significant byte first into 32 bits and then copied into a float.
    const std::uint32_t bits = (std::uint32_t(e[103]) << 24) | (e[104] << 16) | (e[105] << 8) | e[106];
    std::memcpy(&red, &bits, sizeof red);
    EXPECT_NEAR(red, 2.5f, 1e-4);
    EXPECT_NEAR(ctx()->darkCurrent[1], 0.5, 1e-4);

    model.setLight(Light(0, 0.25, 0.1)); // red sees nothing at all
    const auto before = model.eeprom();
    EXPECT_EQ(pimSetLCDDarkCurrentSim_M(ctx()), kPimErrDeviceTimeout);
    EXPECT_EQ(pimSetLCDDarkCurrentSeq_M(ctx()), kPimErrDeviceTimeout);
    // With red timing out, neither the sim nor the seq variant changes any EEPROM byte.
    EXPECT_EQ(model.eeprom(), before);
    double d[3];
    ASSERT_EQ(pimGetDarkCurrentEx_M(ctx(), d), 0);
    // After the two failed calls, reading back still gives the 2.5 stored for red.
    EXPECT_NEAR(d[0], 2.5, 1e-4);
}

} // namespace
} // namespace pimtest
