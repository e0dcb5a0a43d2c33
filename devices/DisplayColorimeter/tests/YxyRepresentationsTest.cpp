// The colorimeters' Yxy in representations, and the whole-text numbers of SetAttribute.

#include "DecimalCommaLocale.h"
#include "DisplayColorimeter.h"

#include "QuenraDevice/ColorRepresentation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace DisplayColorimeter;

struct Representation
{
    std::string space;
    std::vector<double> values;
};

std::vector<Representation> RepresentationsOf(const QuenraDevice::Measurement& measurement)
{
    std::vector<Representation> out;
    for (unsigned i = 0;; ++i) {
        QuenraDevice::ColorRepresentation color;
        measurement.colorRepresentationAtIndex(i, color);
        if (!color.colorSpace())
            break;
        Representation r{color.colorSpace(), {}};
        color.values(r.values);
        out.push_back(r);
    }
    return out;
}

TEST(YxyRepresentations, D65WhiteGivesItsTristimulusValuesInTheUsualAssociation)
{
    const dYxy white = {100.0, 0.3127, 0.3290, 0.0};
    double X = 0, Y = 0, Z = 0;
    TristimulusFromYxy(white, X, Y, Z);
    EXPECT_NEAR(X, 95.0456, 1e-4);
    EXPECT_EQ(Y, 100.0);
    EXPECT_NEAR(Z, 108.9057, 1e-4);
    // Bit for bit the association clients compute from the same Yxy.
    EXPECT_EQ(X, (0.3127 * 100.0) / 0.3290);
    EXPECT_EQ(Z, (100.0 / 0.3290) * ((1.0 - 0.3127) - 0.3290));

    QuenraDevice::Measurement measurement;
    AddYxyRepresentations(measurement, white, YxyCompanion::Tristimulus, "XYZ");
    const auto reps = RepresentationsOf(measurement);
    ASSERT_EQ(reps.size(), 2u);
    EXPECT_EQ(reps[0].space, "yxY");
    EXPECT_EQ(reps[0].values, (std::vector<double>{0.3290, 0.3127, 100.0}));
    EXPECT_EQ(reps[1].space, "XYZ");
    EXPECT_EQ(reps[1].values, (std::vector<double>{X, Y, Z}));
}

TEST(YxyRepresentations, AmbientCarriesTheLuminanceAloneAndAnUnknownModeNothing)
{
    const dYxy light = {312.5, 0.45, 0.41, 0.14};
    QuenraDevice::Measurement ambient;
    AddYxyRepresentations(ambient, light, YxyCompanion::Luminance, "LUX");
    const auto reps = RepresentationsOf(ambient);
    ASSERT_EQ(reps.size(), 2u);
    EXPECT_EQ(reps[0].space, "yxY");
    EXPECT_EQ(reps[1].space, "LUX");
    EXPECT_EQ(reps[1].values, std::vector<double>{312.5});

    QuenraDevice::Measurement unknown;
    AddYxyRepresentations(unknown, light, YxyCompanion::None, "");
    EXPECT_TRUE(RepresentationsOf(unknown).empty());
}

TEST(YxyRepresentations, ReadingsThatWouldDivideByZeroOrCarryNoNumberAreRefused)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case
    {
        dYxy value;
        bool usable;
    };
    for (const Case& c :
         {Case{{10, 0.3, 0.3, 0.4}, true}, Case{{0, 0.3, 0.3, 0.4}, true}, Case{{10, 0.3, 0.0, 0.7}, false},
          Case{{10, 0.3, -0.0, 0.7}, false}, Case{{nan, 0.3, 0.3, 0.4}, false},
          Case{{10, inf, 0.3, 0.4}, false}, Case{{10, 0.3, nan, 0.4}, false}}) {
        SCOPED_TRACE(testing::Message() << c.value.Y << " " << c.value.x << " " << c.value.y);
        EXPECT_EQ(IsUsableYxy(c.value), c.usable);
        QuenraDevice::MutableMeasurementSet set;
        EXPECT_EQ(AddYxyMeasurement(set, c.value, QuenraDevice::MeasurementModeEmissive,
                                    YxyCompanion::Tristimulus, "XYZ"),
                  c.usable ? 0 : -501);
        EXPECT_EQ(set.count(), c.usable ? 1 : 0);
    }
}

TEST(SetAttributeText, IsANumberOnlyWhenTheWholeTextIsOne)
{
    struct IntCase
    {
        const char* text;
        bool ok;
        int value;
    };
    for (const IntCase& c :
         {IntCase{"1", true, 1}, IntCase{"0", true, 0}, IntCase{"100", true, 100}, IntCase{"-1", true, -1},
          IntCase{"2147483647", true, 2147483647}, IntCase{"2147483648", false, 0}, IntCase{"LCD", false, 0},
          IntCase{"lcd", false, 0}, IntCase{"", false, 0}, IntCase{" 1", false, 0}, IntCase{"1 ", false, 0},
          IntCase{"1.0", false, 0}, IntCase{"1x", false, 0}, IntCase{"0x1", false, 0}}) {
        int value = -7;
        EXPECT_EQ(ParseWholeInt32(c.text, value), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        } else {
            EXPECT_EQ(value, -7) << c.text;
        }
    }
    struct DoubleCase
    {
        const char* text;
        bool ok;
        double value;
    };
    for (const DoubleCase& c :
         {DoubleCase{"0.5", true, 0.5}, DoubleCase{"5e-1", true, 0.5}, DoubleCase{"2", true, 2.0},
          DoubleCase{".25", true, 0.25}, DoubleCase{"-0.5", true, -0.5}, DoubleCase{"0,5", false, 0},
          DoubleCase{"0.5s", false, 0}, DoubleCase{"", false, 0}, DoubleCase{"inf", false, 0},
          DoubleCase{"nan", false, 0}, DoubleCase{"1e400", false, 0}, DoubleCase{"fast", false, 0}}) {
        double value = -7;
        EXPECT_EQ(ParseWholeFiniteDouble(c.text, value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.ok ? c.value : -7.0) << c.text;
    }
}

using SetAttributeTextUnderDecimalComma = DecimalCommaLocale;

TEST_F(SetAttributeTextUnderDecimalComma, ReadsThePointWhateverTheUsersLocale)
{
    double value = 0;
    EXPECT_TRUE(ParseWholeFiniteDouble("0.5", value));
    EXPECT_EQ(value, 0.5);
    EXPECT_FALSE(ParseWholeFiniteDouble("0,5", value));
}

} // namespace
