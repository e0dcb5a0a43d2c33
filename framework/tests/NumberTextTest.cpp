#include "DecimalCommaLocale.h"
#include "LiveObjectCheck.h"

#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/QuenraDevice.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

std::uint64_t Bits(double value)
{
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Through a framework string and back, as measurement values travel.
double ThroughString(double value, std::string* text = nullptr)
{
    QNStringRef string = QNStringCreateWithDouble(value);
    if (text)
        *text = QNStringGetCString(string);
    const double back = QNStringGetDoubleValue(string);
    QNRelease(string);
    return back;
}

double Parse(const char* text)
{
    QNStringRef string = QNStringCreateWithCString(text);
    const double value = QNStringGetDoubleValue(string);
    QNRelease(string);
    return value;
}

using NumberText = LiveObjectCheck;

} // namespace

TEST_F(NumberText, ShortestTextThatReadsBackTheSame)
{
    const struct
    {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {100, "100"},
        {1e20, "1e+20"},
        {-0.0, "-0"},
        {1.0 / 3, "0.3333333333333333"},
        {-2.5e-8, "-2.5e-08"},
        {DBL_MAX, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {INFINITY, "inf"},
        {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) {
        std::string text;
        const double back = ThroughString(c.value, &text);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(Bits(back), Bits(c.value)) << c.text;
    }
    EXPECT_TRUE(std::isnan(ThroughString(std::nan(""))));
}

TEST_F(NumberText, EveryDoubleRoundTripsBitExactly)
{
    std::mt19937_64 random(20261212);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = random();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        if (std::isnan(value))
            continue;
        ASSERT_EQ(Bits(ThroughString(value)), bits) << QuenraDevice::FormatDouble(value);
    }
}

TEST_F(NumberText, ReadingTextAsANumber)
{
    const struct
    {
        const char* text;
        double value;
    } cases[] = {
        {"1.5", 1.5},        {"  -2.25 volts", -2.25}, {"+3", 3},     {"1.2.3 beta", 1.2}, {".5", 0.5},
        {"1,5", 1},          {"Version 2.0", 0},       {"", 0},       {"+-1", 0},          {"-", 0},
        {"1e400", INFINITY}, {"-1e400", -INFINITY},    {"1e-400", 0}, {"0x10", 0},         {"\t\n7e1", 70},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Parse(c.text), c.value) << '"' << c.text << '"';
    EXPECT_TRUE(std::isnan(Parse("nan")));

    double value = 1;
    EXPECT_FALSE(QuenraDevice::ParseDouble("junk", value));
    EXPECT_EQ(value, 0);
}

TEST_F(NumberText, ReadingTextAsAnInteger)
{
    const struct
    {
        const char* text;
        int value;
    } cases[] = {
        {"42", 42},
        {" -7 items", -7},
        {"+12", 12},
        {"3.9", 3},
        {"x1", 0},
        {"", 0},
        {"2147483647", INT32_MAX},
        {"99999999999999999999999", INT32_MAX},
        {"-99999999999", INT32_MIN},
    };
    for (const auto& c : cases) {
        QNStringRef string = QNStringCreateWithCString(c.text);
        EXPECT_EQ(QNStringGetIntValue(string), c.value) << '"' << c.text << '"';
        QNRelease(string);
    }
    std::int64_t value = 0;
    ASSERT_TRUE(QuenraDevice::ParseInteger("-9223372036854775808", value));
    EXPECT_EQ(value, std::numeric_limits<std::int64_t>::min());
    ASSERT_TRUE(QuenraDevice::ParseInteger("9223372036854775808", value));
    EXPECT_EQ(value, std::numeric_limits<std::int64_t>::max());

    QNStringRef integer = QNStringCreateWithInteger(std::numeric_limits<int64_t>::min());
    EXPECT_STREQ(QNStringGetCString(integer), "-9223372036854775808");
    QNRelease(integer);
}

TEST_F(NumberText, NumberObjectsConvertBetweenKinds)
{
    const struct
    {
        double value;
        int64_t integer;
    } cases[] = {
        {2.9, 2}, {-2.9, -2}, {0.0, 0}, {std::nan(""), 0}, {1e300, INT64_MAX}, {-1e300, INT64_MIN},
    };
    for (const auto& c : cases) {
        QNNumberRef number = QNNumberCreateWithDouble(c.value);
        EXPECT_TRUE(QNNumberIsFloatType(number));
        EXPECT_EQ(QNNumberGetInteger(number), c.integer) << c.value;
        EXPECT_EQ(QNNumberGetBool(number), c.value != 0) << c.value; // NaN is not zero
        QNRelease(number);
    }
    QNNumberRef integer = QNNumberCreateWithInteger(-1021);
    EXPECT_FALSE(QNNumberIsFloatType(integer));
    EXPECT_EQ(QNNumberGetDouble(integer), -1021.0);
    QNStringRef text = QNCopyDescription(integer);
    EXPECT_STREQ(QNStringGetCString(text), "-1021");
    QNRelease(text);
    QNRelease(integer);

    EXPECT_TRUE(QNNumberGetBool(kQNBooleanTrue));
    EXPECT_FALSE(QNNumberGetBool(kQNBooleanFalse));
    EXPECT_FALSE(QNNumberGetBool(nullptr));
    QNStringRef yes = QNStringCreateWithCString("1");
    EXPECT_FALSE(QNNumberGetBool(yes)); // a string is neither kind
    QNRelease(yes);
}

using NumberTextUnderDecimalComma = DecimalCommaLocale;

TEST_F(NumberTextUnderDecimalComma, TextKeepsThePoint)
{
    std::string text;
    EXPECT_EQ(ThroughString(1.5, &text), 1.5);
    EXPECT_EQ(text, "1.5");
    EXPECT_EQ(Parse("2.75"), 2.75);
    EXPECT_EQ(Parse("2,75"), 2);
    for (double value : {0.1, -123.456e-7, 1.0 / 7})
        EXPECT_EQ(Bits(ThroughString(value)), Bits(value));
}
