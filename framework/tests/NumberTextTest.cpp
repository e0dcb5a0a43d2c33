/*
 * Tests how numbers become framework strings and back, and how text becomes numbers. Formatting
 * picks the shortest text that reads back bit-for-bit, and the lenient readers take a leading
 * number while the strict whole-text readers refuse anything extra. Both the number text and the
 * strict reals keep '.' as the decimal point under a decimal-comma locale, and list text is split
 * on a separator. Each fixture derives from LiveObjectCheck, so every helper must release what it
 * creates for teardown to see the same live-object count.
 */
#include "DecimalCommaLocale.h"
#include "LiveObjectCheck.h"

#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/QuenraDevice.h"
#include "QuenraDevice/TextList.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Tests compare bit patterns because == treats -0 and 0 as equal, which would hide a lost sign or
// a near miss.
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
    // Without this release the LiveObjectCheck teardown would report a leak for every call.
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
    // Each text is the shortest that reads back as the same double. For example, 1.0/3 needs all
    // 16 digits, while 0.1 needs only one.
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
    // NaN cannot be checked by bits or ==, so only its kind is checked.
    EXPECT_TRUE(std::isnan(ThroughString(std::nan(""))));
}

TEST_F(NumberText, EveryDoubleRoundTripsBitExactly)
{
    // The fixed seed makes the 20000 bit patterns the same on every run, so a failure can be
    // repeated.
    std::mt19937_64 random(20261212);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = random();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        // NaN patterns are skipped here and covered only by the isnan check above.
        if (std::isnan(value))
            continue;
        ASSERT_EQ(Bits(ThroughString(value)), bits) << QuenraDevice::FormatDouble(value);
    }
}

TEST_F(NumberText, ReadingTextAsANumber)
{
    // The lenient reader skips leading whitespace and takes the longest leading number, ignoring
    // the rest. "1,5" stops at the comma and reads 1. Text that does not start a number reads 0,
    // "0x10" stops after the 0, and out-of-range values become ±infinity or 0.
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

    // The value starts at 1 so the check below shows that ParseDouble writes 0 on failure, not
    // that it leaves the output alone.
    double value = 1;
    EXPECT_FALSE(QuenraDevice::ParseDouble("junk", value));
    EXPECT_EQ(value, 0);
}

TEST_F(NumberText, ReadingTextAsAnInteger)
{
    // Integer reading stops at the point, so "3.9" gives 3. Out-of-range values clamp to the
    // 32-bit limits rather than wrapping.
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
    // ParseInteger also clamps. "9223372036854775808" is one above INT64_MAX, yet it succeeds and
    // yields the maximum.
    std::int64_t value = 0;
    ASSERT_TRUE(QuenraDevice::ParseInteger("-9223372036854775808", value));
    EXPECT_EQ(value, std::numeric_limits<std::int64_t>::min());
    ASSERT_TRUE(QuenraDevice::ParseInteger("9223372036854775808", value));
    EXPECT_EQ(value, std::numeric_limits<std::int64_t>::max());

    // The int64 minimum has no positive counterpart, so it tests formatting that cannot simply
    // negate the value.
    QNStringRef integer = QNStringCreateWithInteger(std::numeric_limits<int64_t>::min());
    EXPECT_STREQ(QNStringGetCString(integer), "-9223372036854775808");
    QNRelease(integer);
}

TEST_F(NumberText, NumberObjectsConvertBetweenKinds)
{
    // Real-to-integer conversion truncates toward zero: 2.9 gives 2 and -2.9 gives -2. NaN gives
    // 0, and ±1e300 saturate at the int64 limits.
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
    // A null number reads as false instead of failing.
    EXPECT_FALSE(QNNumberGetBool(nullptr));
    QNStringRef yes = QNStringCreateWithCString("1");
    EXPECT_FALSE(QNNumberGetBool(yes)); // a string is neither kind
    QNRelease(yes);
}

using NumberTextUnderDecimalComma = DecimalCommaLocale;

// Under the decimal-comma locale, formatting still writes '.', and parsing stops at ',', so "2,75"
// reads 2.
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

TEST_F(NumberText, WholeTextNumbersAreTheWholeTextOrNothing)
{
    // The strict readers accept only the whole text: no '+', no surrounding spaces, no trailing
    // characters, no hex and no overflow.
    const struct
    {
        const char* text;
        bool ok;
        std::int64_t value;
    } integers[] = {
        {"0", true, 0},      {"-12", true, -12}, {"9223372036854775807", true, INT64_MAX},
        {"+12", false, 0},   {" 12", false, 0},  {"12 ", false, 0},
        {"12abc", false, 0}, {"1.0", false, 0},  {"", false, 0},
        {"-", false, 0},     {"0x10", false, 0}, {"9223372036854775808", false, 0},
    };
    for (const auto& c : integers) {
        // The -7 sentinel shows that a failed parse leaves the output untouched.
        std::int64_t value = -7;
        EXPECT_EQ(QuenraDevice::ParseWholeInteger(c.text, value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.ok ? c.value : -7) << '"' << c.text << '"';
    }
    std::int32_t narrow = -7;
    EXPECT_TRUE(QuenraDevice::ParseWholeInt32("-2147483648", narrow));
    EXPECT_EQ(narrow, INT32_MIN);
    EXPECT_FALSE(QuenraDevice::ParseWholeInt32("2147483648", narrow));
    // The failed call kept the INT32_MIN from the previous success.
    EXPECT_EQ(narrow, INT32_MIN);

    const struct
    {
        const char* text;
        bool ok;
        double value;
    } reals[] = {
        {"0.5", true, 0.5},     {".5", true, 0.5},   {"5e-1", true, 0.5}, {"-2", true, -2.0},
        {"1e300", true, 1e300}, {"0,5", false, 0},   {"0.5 ", false, 0},  {"inf", false, 0},
        {"nan", false, 0},      {"1e400", false, 0}, {"", false, 0},      {"+1", false, 0},
    };
    for (const auto& c : reals) {
        double value = -7;
        EXPECT_EQ(QuenraDevice::ParseWholeFiniteDouble(c.text, value), c.ok) << '"' << c.text << '"';
        EXPECT_EQ(value, c.ok ? c.value : -7.0) << '"' << c.text << '"';
    }
    // A float holds less than a double: 1e300 is refused, not made infinite.
    float single = -7;
    EXPECT_TRUE(QuenraDevice::ParseWholeFiniteFloat("120.5", single));
    EXPECT_EQ(single, 120.5f);
    EXPECT_FALSE(QuenraDevice::ParseWholeFiniteFloat("1e300", single));
    EXPECT_EQ(single, 120.5f);
}

TEST_F(NumberTextUnderDecimalComma, WholeTextRealsReadThePointWhateverTheLocale)
{
    double value = 0;
    EXPECT_TRUE(QuenraDevice::ParseWholeFiniteDouble("0.25", value));
    EXPECT_EQ(value, 0.25);
    EXPECT_FALSE(QuenraDevice::ParseWholeFiniteDouble("0,25", value));
}

// Each separator ends the item before it, so a trailing separator adds no empty item. A separator
// after an empty item does keep that item: ";" gives one empty item, and "a;;" gives "a" then "".
TEST(TextList, ASeparatorEndsAnItem)
{
    using Items = std::vector<std::string>;
    const struct
    {
        const char* text;
        Items items;
    } cases[] = {
        {"", {}},          {"a", {"a"}}, {"a;b", {"a", "b"}}, {"a;b;", {"a", "b"}}, {"a;;b", {"a", "", "b"}},
        {";a", {"", "a"}}, {";", {""}},  {"a;;", {"a", ""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QuenraDevice::SplitList(c.text, ';'), c.items) << '"' << c.text << '"';
}
