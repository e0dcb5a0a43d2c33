#include "DepartedPaths.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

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

// A unit that is on the bus again is never called departed, even before its arrival is noted
// (the bus tells its watchers on their own time); one still away stays departed; the bus is
// asked only about paths that left.
TEST(DepartedPaths, AUnitBackOnTheBusIsNotDepartedBeforeItsArrivalIsNoted)
{
    std::set<std::string> onTheBus;
    std::vector<std::string> asked;
    DepartedPaths departed([&](const std::string& path) {
        asked.push_back(path);
        return onTheBus.count(path) != 0;
    });
    departed.noteDeparture(PathNumber(1));
    departed.noteDeparture(PathNumber(2));
    onTheBus.insert(PathNumber(1));
    struct Row
    {
        std::string path;
        bool departed;
    };
    for (const Row& row : {Row{PathNumber(1), false}, Row{PathNumber(2), true}, Row{PathNumber(3), false}})
        EXPECT_EQ(departed.departed(row.path), row.departed) << row.path;
    EXPECT_EQ(asked, (std::vector<std::string>{PathNumber(1), PathNumber(2)}));
    // Found back, it is forgotten: if it leaves again, that is a new departure.
    onTheBus.clear();
    EXPECT_FALSE(departed.remembers(PathNumber(1)));
    EXPECT_FALSE(departed.departed(PathNumber(1)));
    departed.noteDeparture(PathNumber(1));
    EXPECT_TRUE(departed.departed(PathNumber(1)));
}
