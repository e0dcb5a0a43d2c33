/*
 * Tests CreateUniqueIdentifier's format, its uniqueness and how it fills buffers of every size. It
 * also checks GetSeconds against time(), GetProcessID against getpid(), and that QN_ASSERT ends
 * the process in every build.
 */
#include "QuenraDevice/Utilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <regex>
#include <set>
#include <string>
#include <unistd.h>

using namespace QuenraDevice;

TEST(Utilities, UniqueIdentifiersAreUuidsAndNeverOverflow)
{
    std::set<std::string> seen;
    // The pattern for a version-4 UUID: lowercase hex, 4 as the version digit, and 8, 9, a or b as
    // the variant digit.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    for (int i = 0; i < 1000; ++i) {
        char buffer[64];
        ASSERT_TRUE(CreateUniqueIdentifier(buffer, sizeof buffer));
        ASSERT_TRUE(std::regex_match(buffer, uuid)) << buffer;
        seen.insert(buffer);
    }
    // 1000 calls must give 1000 distinct identifiers.
    EXPECT_EQ(seen.size(), 1000u);

    struct Case
    {
        std::size_t size;
        bool whole;
        std::size_t length;
    };
    // Each case gives the buffer size, whether the whole 36-character identifier fits, and the
    // length written. 37 is the least size that holds 36 characters plus the terminator. Smaller
    // sizes write size-1 characters and return false; size 36, for example, gives 35.
    for (const Case& test : {Case{1, false, 0}, Case{2, false, 1}, Case{36, false, 35}, Case{37, true, 36},
                             Case{255, true, 36}}) {
        char buffer[300];
        // Prefilling with '#' shows where writing stopped: buffer[size] must still be '#'.
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_EQ(CreateUniqueIdentifier(buffer, test.size), test.whole) << test.size;
        EXPECT_EQ(std::strlen(buffer), test.length) << test.size;
        EXPECT_EQ(buffer[test.size], '#') << "wrote past the buffer of " << test.size;
    }
    // A null buffer or a size of 0 returns false. With size 0, the single byte must be left
    // untouched.
    EXPECT_FALSE(CreateUniqueIdentifier(nullptr, 10));
    char untouched = '#';
    EXPECT_FALSE(CreateUniqueIdentifier(&untouched, 0));
    EXPECT_EQ(untouched, '#');
}

TEST(Utilities, SecondsAreWallClockAndProcessIdIsOurs)
{
    const double before = static_cast<double>(std::time(nullptr));
    const double now = GetSeconds();
    EXPECT_GE(now, before);
    // GetSeconds must be wall-clock time: at least the earlier time() value and within 2 s of it.
    EXPECT_LT(now, before + 2);
    EXPECT_EQ(GetProcessID(), ::getpid());
}

TEST(UtilitiesDeathTest, AssertionIsFatalInEveryBuild)
{
    const int value = 0;
    // The parentheses are escaped for the regex. The death message must contain the failed
    // expression.
    EXPECT_DEATH(QN_ASSERT(value > 0), "Assertion failed: \\(value > 0\\)");
}
