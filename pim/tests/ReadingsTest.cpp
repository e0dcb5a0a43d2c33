/*
 * Checks how counts from a simulated colorimeter become readings: scaled channels for each
 * calibrator type, the active matrix to XYZ and Yxy and back, raw and period reads, averages, LCD
 * edge and accumulating luminance, dark currents stored as floats in EEPROM, saturation flags, and
 * edge-count commands. Expected values come from the light model in Count and the context's
 * reference data. Each assertion therefore ties a library result to the simulator's arithmetic.
 * openInitialised registers the product info that type 27 needs before attaching, then clears the
 * log so frame checks see only the call under test.
 */
#include "PimFixture.h"

#include <cmath>
#include <string>

using namespace pimtest;
using Cal = qnd::sim::ColorimeterCalibration;

namespace {

class ReadingsTest : public PimFixture
{
protected:
    qnd::sim::ColorimeterModel& openInitialised(std::uint32_t type)
    {
        piSetProductInfo(kVendor, type == 27 ? kDisplayLite : kColorimeter);
        auto& model = attach(type);
        char version[8] = {};
        EXPECT_EQ(0, ChromaOpenUSBAdapter_M(ctx(), version));
        EXPECT_EQ(0, ChromaInitialize_M(ctx()));
        model.clearLog();
        return model;
    }

    static void setLight(qnd::sim::ColorimeterModel& model, double r, double g, double b)
    {
        qnd::sim::ColorimeterLight light;
        light.channelHz[0] = r;
        light.channelHz[1] = g;
        light.channelHz[2] = b;
        model.setLight(light);
    }

    // The count the sensor accumulates over the integration time (the light model).
    static double Count(const qnd::sim::ColorimeterModel& model, int channel)
    {
        // A single-sensor model reads every channel from sensor 0. For example, a factor of 1 at
        // 1000 Hz over 1,000,000 ticks of 1e-6 gives a count of 1000.
        const auto& c = model.config();
        const int sensor = c.singleSensor ? 0 : channel;
        return std::round(c.countFactor * model.light().channelHz[sensor] * model.integrationTicks() *
                          c.clockPeriod);
    }
};

class ScaledEachType : public ReadingsTest, public testing::WithParamInterface<std::uint32_t>
{
};

// Scaled channel values follow from the light: v = F / h * referenceCount / T,
// which for the factory calibration is the channel frequency times its reference period.
TEST_P(ScaledEachType, ScaledChannelsAreWhatTheLightModelPredicts)
{
    const std::uint32_t type = GetParam();
    auto& model = openInitialised(type);
    setLight(model, 1234.5, 5678.25, 9012.75);
    double rgb[3];
    ASSERT_EQ(0, ChromaMeasureRGBScaled_M(ctx(), rgb));
    const double ticks = model.integrationTicks();
    const int h = model.config().countFactor;
    for (int c = 0; c < 3; ++c) {
        const double count = Count(model, c);
        EXPECT_EQ(std::uint64_t(count), ctx()->rawCounts[c]);
        double expected;
        // Types 10 to 12 report the raw count. Type 7 divides by the integration time at 5e-6 per
        // tick. The others scale by referenceCount over ticks and divide by countFactor.
        if (type >= 10 && type <= 12)
            expected = count;
        else if (type == 7)
            expected = count / (ticks * 5e-6);
        else
            expected = count / h * double(ctx()->referenceCounts[c]) / ticks;
        EXPECT_DOUBLE_EQ(expected, rgb[c]) << "channel " << c;
        // For the types scaled by reference count, the value is the frequency times the reference
        // period, within one count's worth of the integration.
        if (type != 7 && type != 16 && !(type >= 10 && type <= 12)) {
            // Within one count of the integration.
            EXPECT_NEAR(model.light().channelHz[c] * ctx()->referencePeriods[c], rgb[c],
                        double(ctx()->referenceCounts[c]) / ticks);
        }
    }
    // One frame per channel, with commands 1, 2 and 3 in that order.
    EXPECT_EQ((std::vector<Bytes>{{1, 1}, {1, 2}, {1, 3}}), Frames(model));

    // Types 7 and 16 stop here, so the matrix checks run only for the other types.
    if (type == 7 || type == 16)
        return;
    double xyz[3];
    ASSERT_EQ(0, ChromaMeasureXYZ_M(ctx(), xyz));
    for (int r = 0; r < 3; ++r) {
        double sum = 0;
        for (int c = 0; c < 3; ++c)
            sum += ctx()->activeMatrix[3 * r + c] * rgb[c];
        EXPECT_DOUBLE_EQ(sum, xyz[r]);
    }
    double back[3];
    // Going back from XYZ through the matrix inverse must recover the scaled RGB within a relative
    // 1e-9.
    ASSERT_EQ(0, ChromaDetermineEquivalentRGBValuesEx_M(ctx(), xyz, back));
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(rgb[c], back[c], 1e-9 * rgb[c]);
    double Yxyz[4];
    ASSERT_EQ(0, ChromaConvertRGBToYxyThroughMatrix_M(ctx(), rgb, Yxyz));
    // The chromaticities are x = X / s and y = Y / s, with z = 1 - x - y.
    const double s = xyz[0] + xyz[1] + xyz[2];
    EXPECT_DOUBLE_EQ(xyz[1], Yxyz[0]);
    EXPECT_DOUBLE_EQ(xyz[0] / s, Yxyz[1]);
    EXPECT_DOUBLE_EQ(xyz[1] / s, Yxyz[2]);
    EXPECT_NEAR(1.0 - Yxyz[1] - Yxyz[2], Yxyz[3], 1e-15);
}

INSTANTIATE_TEST_SUITE_P(Types, ScaledEachType,
                         testing::Values(2, 4, 7, 9, 11, 16, 19, 20, 22, 23, 24, 25, 26, 27),
                         [](const testing::TestParamInfo<std::uint32_t>& info) {
                             // Names each instance after its type, for example Type27.
                             return "Type" + std::to_string(info.param);
                         });

TEST_F(ReadingsTest, RawDataReadsTheChannelsEachModelHas)
{
    struct Case
    {
        std::uint32_t type;
        std::vector<Bytes> frames;
    } cases[] = {
        {4, {{1, 1}, {1, 2}, {1, 3}}}, {6, {{1, 2}}}, {21, {{1, 1}, {1, 2}}}, {9, {}}, {11, {}},
    };
    for (const auto& c : cases) {
        auto& model = attach(c.type);
        DeviceContext context{};
        char version[8] = {};
        // Each row opens its own local context by the last attached index, so it can be closed on
        // its own.
        ASSERT_EQ(0, ChromaOpenUSBCalibratorEx_M(&context, lastIndex(), version));
        model.clearLog();
        std::uint64_t raw[3] = {};
        EXPECT_EQ(0, ChromaMeasureRawData_M(&context, raw)) << c.type;
        EXPECT_EQ(c.frames, Frames(model)) << c.type;
        ChromaClose_M(&context);
    }
}

TEST_F(ReadingsTest, CompactThreeChannelRawDataRetriesUntilTheChannelEchoes)
{
    auto& model = openInitialised(16);
    // Channel 2 is answered with a wrong echo twice, so its request is sent three times before
    // blue's.
    model.overrideEcho(2, 9, 2);
    std::uint64_t raw[3] = {};
    ASSERT_EQ(0, ChromaMeasureRawData_M(ctx(), raw));
    EXPECT_EQ((std::vector<Bytes>{{1, 1}, {1, 2}, {1, 2}, {1, 2}, {1, 3}}), Frames(model));
    EXPECT_EQ(std::uint64_t(Count(model, 1)), raw[1]);
}

TEST_F(ReadingsTest, PeriodScaledChannelsAreReferencePeriodsOverMeasuredPeriods)
{
    auto& model = openInitialised(4);
    setLight(model, 1234.5, 5678.25, 9012.75);
    double rgb[3];
    ASSERT_EQ(0, ChromaMeasureRGBbyPeriodScaled_M(ctx(), rgb, 10, 20, 30));
    // Each channel's edge count travels as the argument of commands 10, 11 and 12.
    EXPECT_EQ((std::vector<Bytes>{{2, 10, 10}, {2, 11, 20}, {2, 12, 30}}), Frames(model));
    const double n[3] = {10, 20, 30};
    const double tick = double(Cal::kTick);
    for (int c = 0; c < 3; ++c) {
        // The model rounds the measured period to whole ticks. For red, n = 10 at 1234.5 Hz gives
        // round(10 / (1234.5 * tick)) ticks, and the scaled value is the reference period over the
        // mean period.
        const double period = std::round(n[c] / (model.light().channelHz[c] * tick));
        EXPECT_DOUBLE_EQ(ctx()->referencePeriods[c] / (period / n[c] * tick), rgb[c]);
        EXPECT_NEAR(model.light().channelHz[c] * ctx()->referencePeriods[c], rgb[c], 1e-3 * rgb[c]);
    }
    // A zero edge count is refused.
    EXPECT_EQ(kPimErrBadArgument, ChromaMeasureRGBbyPeriodScaled_M(ctx(), rgb, 10, 0, 30));
    setLight(model, 0, 100, 100);
    // With red dark, the period read times out.
    EXPECT_EQ(kPimErrDeviceTimeout, ChromaMeasureRGBbyPeriodScaled_M(ctx(), rgb, 1, 1, 1)) << "no red pulse";
}

TEST_F(ReadingsTest, AveragesNeedAtLeastOneReading)
{
    auto& model = openInitialised(4);
    setLight(model, 1000, 2000, 3000);
    double xyz[3], rgb[3], one[3];
    ASSERT_EQ(0, ChromaMeasureRGBScaled_M(ctx(), one));
    ASSERT_EQ(0, ChromaMeasureXYZAvg_M(ctx(), xyz, rgb, 3));
    // Averaging three readings of a steady light gives the single scaled reading.
    for (int c = 0; c < 3; ++c)
        EXPECT_DOUBLE_EQ(one[c], rgb[c]);
    EXPECT_EQ(kPimErrBadArgument, ChromaMeasureXYZAvg_M(ctx(), xyz, rgb, 0));
    ctx()->numMeasToAvg = 2;
    ASSERT_EQ(0, ChromaMeasureRGBAvg_M(ctx(), rgb));
    // With two readings averaged, the result for blue equals the light model's blue count.
    EXPECT_DOUBLE_EQ(Count(model, 2), rgb[2]);
    ctx()->numMeasToAvg = 0;
    model.clearLog();
    EXPECT_EQ(kPimErrBadArgument, ChromaMeasureRGBAvg_M(ctx(), rgb));
    // An average over zero readings is refused before any frame is sent.
    EXPECT_TRUE(Frames(model).empty());
}

TEST_F(ReadingsTest, LcdLuminanceAdaptsTheEdgeCountToTheTarget)
{
    auto& model = openInitialised(9);
    const double target = 1048576.0; // 1 / tick
    struct Case
    {
        double hz;
        std::uint8_t edges;
    } cases[] = {{9000.0, 255}, {25.0, 50}};
    for (const auto& c : cases) {
        setLight(model, c.hz, 1, 1);
        model.clearLog();
        double luminance = 0;
        ASSERT_EQ(0, ChromaMeasureLCDLumEdge_M(ctx(), &luminance));
        const auto frames = Frames(model);
        ASSERT_EQ(2u, frames.size());
        EXPECT_EQ((Bytes{4, 13, 1, 1, 1}), frames[0]);
        EXPECT_EQ((Bytes{4, 13, c.edges, c.edges, c.edges}), frames[1]);
        // The first pass uses one edge per channel to find the period, and the second uses
        // min(255, round(target / first)) edges. At 25 Hz, first = round(1048576 / 50) = 20972 and
        // 1048576 / 20972 rounds to 50. At 9000 Hz, first = 58, which gives about 18079, capped at
        // 255.
        const double first = std::round(1.0 / (2 * c.hz / target));
        EXPECT_EQ(c.edges, std::min(255, int(target / first + 0.5)));
        EXPECT_NEAR(c.hz, luminance, 1e-3 * c.hz);
        // The reading is also kept in lcdValues[0].
        EXPECT_EQ(luminance, ctx()->lcdValues[0]);
    }

    // No light: the second reading with 255 edges finds nothing either.
    setLight(model, 0, 0, 0);
    model.clearLog();
    double luminance = -1;
    EXPECT_EQ(kPimErrDeviceTimeout, ChromaMeasureLCDLumEdge_M(ctx(), &luminance));
    EXPECT_EQ((std::vector<Bytes>{{4, 13, 1, 1, 1}, {4, 13, 255, 255, 255}}), Frames(model));
    // On time-out the caller's value is left as it was.
    EXPECT_EQ(-1, luminance);
}

TEST_F(ReadingsTest, AccumulatingEdgeReadingSumsUntilNinetyPercentOfTheTarget)
{
    auto& model = openInitialised(9);
    setLight(model, 9000.0, 1, 1);
    double luminance = 0;
    ASSERT_EQ(0, ChromaMeasureLCDLumEdgeEx_M(ctx(), &luminance));
    // Each pass at 255 edges and 9000 Hz counts about round(255 * 1048576 / 18000) = 14855.
    // Reaching 90 percent of 1048576 then takes ceil(943718.4 / 14855) = 64 passes, plus one more
    // frame.
    const double perPass = std::round(255 / (2 * 9000.0 * double(Cal::kTick)));
    const int passes = int(std::ceil(0.9 * 1048576.0 / perPass));
    EXPECT_EQ(passes, ctx()->edgeSumCount);
    EXPECT_EQ(std::size_t(passes + 1), Frames(model).size());
    EXPECT_NEAR(9000.0, luminance, 1e-3 * 9000.0);

    setLight(model, 0, 0, 0);
    EXPECT_EQ(kPimErrDeviceTimeout, ChromaMeasureLCDLumEdgeEx_M(ctx(), &luminance)) << "ends without light";
}

TEST_F(ReadingsTest, SingleChannelModelsCountWholePeriodsOnUsb)
{
    for (std::uint32_t type : {6u, 13u}) {
        auto& model = attach(type);
        DeviceContext context{};
        char version[8] = {};
        ASSERT_EQ(0, ChromaOpenUSBCalibratorEx_M(&context, lastIndex(), version));
        ASSERT_EQ(0, ChromaInitialize_M(&context));
        setLight(model, 4321.0, 0, 0);
        double edge = 0, period = 0;
        ASSERT_EQ(0, ChromaMeasureLCDLumEdge_M(&context, &edge));
        model.clearLog();
        ASSERT_EQ(0, ChromaMeasureLCDLumPeriod_M(&context, &period));
        // The period read uses command 10 on type 13 and command 11 on type 6.
        EXPECT_EQ(type == 13 ? 10 : 11, Frames(model).at(0).at(1)) << "red for 13, green otherwise";
        EXPECT_NEAR(4321.0, edge, 1e-3 * 4321.0) << type;
        EXPECT_NEAR(4321.0, period, 1e-3 * 4321.0) << type;
        ChromaClose_M(&context);
    }
}

TEST_F(ReadingsTest, LcdChannelsSubtractTheirDarkCurrent)
{
    auto& model = openInitialised(9);
    setLight(model, 500.0, 600.0, 700.0);
    // Green's dark current of 100 brings its 600 Hz reading down to 500, while red and blue are
    // untouched.
    ctx()->darkCurrent[1] = 100.0;
    double red = 0, green = 0, blue = 0;
    ASSERT_EQ(0, ChromaMeasureLCDRed_M(ctx(), &red));
    ASSERT_EQ(0, ChromaMeasureLCDGreen_M(ctx(), &green));
    ASSERT_EQ(0, ChromaMeasureLCDBlue_M(ctx(), &blue));
    EXPECT_NEAR(500.0, red, 0.05);
    EXPECT_NEAR(500.0, green, 0.05);
    EXPECT_NEAR(700.0, blue, 0.05);
    // A dark current far above the signal clamps red to zero.
    ctx()->darkCurrent[0] = 1e6;
    ASSERT_EQ(0, ChromaMeasureLCDRed_M(ctx(), &red));
    EXPECT_EQ(0.0, red) << "never below zero";
}

TEST_F(ReadingsTest, DarkCurrentIsStoredAsBigEndianFloats)
{
    auto& model = openInitialised(6);
    const double half[3] = {0.5, 0, 0};
    ASSERT_EQ(0, ChromaStoreDarkCurrent_M(ctx(), half));
    auto image = model.eeprom();
    // 0.5 is stored as 0x3F000000, most significant byte first, at bytes 103 to 106.
    EXPECT_EQ((Bytes{0x3F, 0x00, 0x00, 0x00}), Bytes(image.begin() + 103, image.begin() + 107));
    EXPECT_EQ(0.5, ctx()->darkCurrent[0]);
    const double bad[3] = {NAN, 0, 0};
    // A NaN dark current is refused.
    EXPECT_EQ(kPimErrBadArgument, ChromaStoreDarkCurrent_M(ctx(), bad));
    ASSERT_EQ(0, ChromaResetDarkCurrent_M(ctx()));
    image = model.eeprom();
    // The reset zeroes the stored bytes.
    EXPECT_EQ((Bytes{0, 0, 0, 0}), Bytes(image.begin() + 103, image.begin() + 107));
}

TEST_F(ReadingsTest, ThreeDarkCurrentsFillBytes103To114)
{
    auto& model = openInitialised(4);
    const double dark[3] = {1.0, -2.0, 0.25};
    ASSERT_EQ(0, ChromaStoreDarkCurrent_M(ctx(), dark));
    const auto image = model.eeprom();
    // The three floats 1.0, -2.0 and 0.25 are written as 0x3F800000, 0xC0000000 and 0x3E800000 at
    // 103, 107 and 111.
    EXPECT_EQ((Bytes{0x3F, 0x80, 0, 0, 0xC0, 0x00, 0, 0, 0x3E, 0x80, 0, 0}),
              Bytes(image.begin() + 103, image.begin() + 115));
    ChromaClose_M(ctx());
    ctx()->calibratorType = 2;
    ctx()->isOpen = 1;
    // Type 2, even when marked open, cannot store dark currents. isOpen is then reset because the
    // device is already closed.
    EXPECT_EQ(kPimErrNotAvailable, ChromaStoreDarkCurrent_M(ctx(), dark));
    ctx()->isOpen = 0;
}

TEST_F(ReadingsTest, CompactDarkResetTouchesOnlyItsOwnBytes)
{
    auto config = qnd::sim::MakeColorimeterConfig(14);
    // Type 14 keeps its dark current at byte 44. Byte 103 is seeded as well so the test can show
    // the reset leaves it alone.
    qnd::sim::PutFloat(config.eeprom, 44, 3.0f);
    qnd::sim::PutFloat(config.eeprom, 103, 3.0f);
    auto& model = attach(config);
    char version[8] = {};
    ASSERT_EQ(0, ChromaOpenUSBAdapter_M(ctx(), version));
    ASSERT_EQ(0, ChromaInitialize_M(ctx()));
    EXPECT_EQ(3.0, ctx()->darkCurrent[0]);
    ASSERT_EQ(0, ChromaResetDarkCurrent_M(ctx()));
    const auto image = model.eeprom();
    EXPECT_EQ((Bytes{0, 0, 0, 0}), Bytes(image.begin() + 44, image.begin() + 48));
    // Byte 103 still holds 3.0f, stored as 0x40400000.
    EXPECT_EQ((Bytes{0x40, 0x40, 0, 0}), Bytes(image.begin() + 103, image.begin() + 107));
    EXPECT_EQ(0.0, ctx()->darkCurrent[0]);
}

TEST_F(ReadingsTest, PllModelsFlagSaturatedChannelsUntilReset)
{
    auto& model = openInitialised(11);
    setLight(model, 6e6, 1000, 1000); // 6,000,000 counts in one second; the limit is 5,000,000
    double rgb[3];
    ASSERT_EQ(0, ChromaMeasureRGBScaled_M(ctx(), rgb));
    // Red's saturation sets bit 0 of saturationFlags.
    EXPECT_EQ(1, ctx()->saturationFlags);
    setLight(model, 1000, 1000, 1000);
    ASSERT_EQ(0, ChromaMeasureRGBScaled_M(ctx(), rgb));
    EXPECT_EQ(1, ctx()->saturationFlags) << "set until the reset";
    ChromaResetCalHeaderMeasData_M(ctx());
    EXPECT_EQ(0, ctx()->saturationFlags);
    // The reset also restores timeoutSeconds to 255 and zeroes the raw counts.
    EXPECT_EQ(255, ctx()->timeoutSeconds);
    EXPECT_EQ(0u, ctx()->rawCounts[0]);
}

TEST_F(ReadingsTest, PllDarkResetClearsTheDeviceRegisters)
{
    auto& model = openInitialised(11);
    ASSERT_EQ(0, SigmaSetDarkCurrent_M(ctx(), 0x01020304, 5, 6));
    EXPECT_EQ(0x01020304u, model.darkRegister(0));
    model.clearLog();
    ASSERT_EQ(0, ChromaResetDarkCurrent_M(ctx()));
    const auto frames = Frames(model);
    ASSERT_GE(frames.size(), 3u);
    // The dark reset ends with commands 21, 22 and 23, each writing four zero bytes.
    EXPECT_EQ((Bytes{5, 21, 0, 0, 0, 0}), frames[frames.size() - 3]);
    EXPECT_EQ((Bytes{5, 22, 0, 0, 0, 0}), frames[frames.size() - 2]);
    EXPECT_EQ((Bytes{5, 23, 0, 0, 0, 0}), frames[frames.size() - 1]);
    EXPECT_EQ(0u, model.darkRegister(0));
}

TEST_F(ReadingsTest, EdgeFamilyCommandsCarryTheirEdgeCounts)
{
    auto& model = openInitialised(19);
    setLight(model, 1000, 2000, 4000);
    ASSERT_EQ(0, ChromaSetNumEdgesForMeasW_M(ctx(), 1, 300));
    std::uint16_t edges = 0;
    ASSERT_EQ(0, ChromaGetNumEdgesForMeasW_M(ctx(), 1, &edges));
    EXPECT_EQ(300, edges);
    std::uint64_t count = 0;
    std::uint8_t status = 0xFF;
    ASSERT_EQ(0, ChromaMeasureRGBEdgeWC5_M(ctx(), &count, &status));
    // The edge-count read uses 2048 edges on red, whatever the W setting. Green is then read with
    // the 300 edges set above.
    EXPECT_EQ(std::uint64_t(std::round(2048 / (2 * 1000.0 * double(Cal::kTick)))), count);
    EXPECT_EQ(0, status);
    std::uint64_t green = 0;
    ASSERT_EQ(0, ChromaMeasureGreenChannel_M(ctx(), &green));
    EXPECT_EQ(std::uint64_t(std::round(300 / (2 * 2000.0 * double(Cal::kTick)))), green) << "latched green";
    ASSERT_EQ(0, ChromaMeasureRedPeriodW_M(ctx(), &count, 1000));
    // The red period read over 1000 periods counts round(1000 / (1000 Hz * tick)) ticks.
    EXPECT_EQ(std::uint64_t(std::round(1000 / (1000.0 * double(Cal::kTick)))), count);
    double rgb[3];
    ASSERT_EQ(0, ChromaMeasureRGBScaledW_M(ctx(), rgb));
    EXPECT_NEAR(1000.0 * ctx()->referencePeriods[0], rgb[0], 1e-3 * rgb[0]);
    EXPECT_EQ((Bytes{2, 19, 1}), Frames(model).at(Frames(model).size() - 3));
}

TEST_F(ReadingsTest, AKnownColourIsMeasuredBackThroughTheActiveMatrix)
{
    // D65 white at Y = 100000 (counts of about 1e5 in the one-second integration,
    // so one count is 1e-5 of the value) on a three-channel and a 16-bit edge-family model.
    const double target[3] = {95047.0, 100000.0, 108883.0};
    for (std::uint32_t type : {4u, 19u}) {
        auto& model = attach(type);
        DeviceContext context{};
        char version[8] = {};
        ASSERT_EQ(0, ChromaOpenUSBCalibratorEx_M(&context, lastIndex(), version));
        ASSERT_EQ(0, ChromaInitialize_M(&context));
        // LightForXYZ picks channel frequencies that the model maps back to the target XYZ.
        model.setLight(qnd::sim::LightForXYZ(target[0], target[1], target[2]));
        double xyz[3];
        ASSERT_EQ(0, ChromaMeasureXYZ_M(&context, xyz));
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR(target[i], xyz[i], 1e-4 * target[i]) << type;
        double Yxyz[4];
        ASSERT_EQ(0, ChromaConvertRGBToYxyThroughMatrix_M(&context, context.scaledRGB, Yxyz));
        // 0.312727 and 0.329023 are the chromaticities of the D65 white used as the target.
        EXPECT_NEAR(0.312727, Yxyz[1], 2e-5);
        EXPECT_NEAR(0.329023, Yxyz[2], 2e-5);
        ChromaClose_M(&context);
    }
}

TEST_F(ReadingsTest, TimedEdgeReadingsReportTheEdgesTheTimeOutCut)
{
    auto config = qnd::sim::MakeColorimeterConfig(4);
    config.version = "4.45";
    auto& model = attach(config);
    char version[8] = {};
    ASSERT_EQ(0, ChromaOpenUSBAdapter_M(ctx(), version));
    ASSERT_EQ(0, ChromaInitialize_M(ctx()));
    setLight(model, 1000.0, 10.0, 0.0);
    std::uint64_t red = 0, green = 0, blue = 0;
    std::uint8_t missedRed = 0xFF, missedGreen = 0, missedBlue = 0;
    // 100 edges each within 2 seconds: red has 4000 to spare, green only 40, blue none.
    ASSERT_EQ(0, ChromaMeasureRGBEdgeTO_M(ctx(), &red, &missedRed, 100, 100, 100, 2));
    ASSERT_EQ(0, ChromaGetGreenDataTO_M(ctx(), &green, &missedGreen));
    ASSERT_EQ(0, ChromaGetBlueDataTO_M(ctx(), &blue, &missedBlue));
    const double tick = double(Cal::kTick);
    // Red reaches its 100 edges, so it has a count and misses none.
    EXPECT_EQ(std::uint64_t(std::round(100 / (2 * 1000.0 * tick))), red);
    EXPECT_EQ(0, missedRed);
    EXPECT_EQ(std::uint64_t(std::round(40 / (2 * 10.0 * tick))), green);
    // Green manages 40 edges in the two seconds and misses 60, and blue, with no light, misses all
    // 100.
    EXPECT_EQ(60, missedGreen);
    EXPECT_EQ(0u, blue);
    EXPECT_EQ(100, missedBlue);
    const auto frames = Frames(model);
    ASSERT_GE(frames.size(), 3u);
    // The timed read sends command 16 with the three edge counts and the two-second limit.
    // Commands 17 and 18 then fetch green and blue.
    EXPECT_EQ((std::vector<Bytes>{{5, 16, 100, 100, 100, 2}, {1, 17}, {1, 18}}),
              std::vector<Bytes>(frames.end() - 3, frames.end()));
}

} // namespace
