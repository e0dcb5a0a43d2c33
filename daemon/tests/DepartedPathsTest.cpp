#include "DepartedPaths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string PathNumber(std::size_t n)
{
    return "/sys/devices/usb1/1-" + std::to_string(n);
}

} // namespace

// An instrument that left is known as departed until it comes back; a path that leaves again
// takes no second place (which would push older ones out early), and an empty one none.
TEST(DepartedPaths, ADepartureLastsUntilTheArrival)
{
    DepartedPaths departed;
    departed.noteDeparture("");
    EXPECT_FALSE(departed.departed(""));
    departed.noteDeparture(PathNumber(1));
    for (std::size_t n = 0; n < DepartedPaths::kMaxDepartedPaths; ++n)
        departed.noteDeparture(PathNumber(2));
    EXPECT_TRUE(departed.departed(PathNumber(1)));
    EXPECT_TRUE(departed.departed(PathNumber(2)));
    departed.noteArrival(PathNumber(1));
    EXPECT_FALSE(departed.departed(PathNumber(1)));
    EXPECT_TRUE(departed.departed(PathNumber(2)));
    departed.noteArrival(PathNumber(3)); // never left: nothing to forget
    EXPECT_TRUE(departed.departed(PathNumber(2)));
}

// Past the limit the oldest departure is forgotten first, never a later one.
TEST(DepartedPaths, TheOldestDepartureGoesFirstPastTheLimit)
{
    DepartedPaths departed;
    for (std::size_t n = 0; n <= DepartedPaths::kMaxDepartedPaths; ++n)
        departed.noteDeparture(PathNumber(n));
    EXPECT_FALSE(departed.departed(PathNumber(0)));
    for (std::size_t n = 1; n <= DepartedPaths::kMaxDepartedPaths; ++n)
        EXPECT_TRUE(departed.departed(PathNumber(n))) << n;
}
