// The readiness answer's list of instruments, as the daemon writes it and a client reads it:
// what is written reads back the same, and what cannot be written or read is left out rather
// than misread.

#include "PollAnswer.h"

#include <gtest/gtest.h>

namespace QuenraDevice {

// Found by the comparisons of vectors below (in the type's own namespace), for this test only.
static bool operator==(const ServedInstrument& a, const ServedInstrument& b)
{
    return a.path == b.path && a.names == b.names && a.pluginAnswers == b.pluginAnswers;
}

} // namespace QuenraDevice

namespace {

using QuenraDevice::ParseServedList;
using QuenraDevice::ServedInstrument;
using QuenraDevice::ServedListText;

TEST(PollAnswer, TheListReadsBackAsWrittenAndLeavesOutWhatCannotBeWritten)
{
    const std::vector<ServedInstrument> written = {
        {"/sys/devices/usb1/1-1", {"KL450"}, true},
        {"/sys/devices/usb1/1-2", {"z6Pro3", "z6iO3"}, false},
        {"/sys/devices/usb1/1-3", {"z6d2", "", "z6Display"}, false}, // an empty name is no name
        {"", {"z6d2"}, false},                                       // no path: not listed
        {"/sys/devices/usb1/1\t4", {"z6d2"}, false},                 // a tab in the path
        {"/sys/devices/usb1/1-5", {"a\nb"}, true},                   // no name left: not listed
    };
    const std::vector<ServedInstrument> read = {
        {"/sys/devices/usb1/1-1", {"KL450"}, true},
        {"/sys/devices/usb1/1-2", {"z6Pro3", "z6iO3"}, false},
        {"/sys/devices/usb1/1-3", {"z6d2", "z6Display"}, false},
    };
    EXPECT_EQ(ParseServedList(ServedListText(written)), read);
    EXPECT_TRUE(ParseServedList(ServedListText({})).empty());
}

TEST(PollAnswer, LinesNotOfTheListsFormAreSkipped)
{
    struct Row
    {
        const char* text;
        std::size_t read;
    };
    const Row rows[] = {
        {"/p\tplug-in\tKL450\n", 1},
        {"/p\tplug-in\tKL450", 1},           // no line end after the last line
        {"/p\tplug-in\n", 0},                // no name
        {"/p\tsomeone\tKL450\n", 0},         // who answers is neither
        {"\tservice\tKL450\n", 0},           // no path
        {"garbage\n/p\tservice\tz6d2\n", 1}, // the good line after a bad one
        {"\n\n", 0},
        {"/p\tplug-in\t\t\t\n", 0},        // empty names only
        {"/p\tplug-in\t\t\tKL450\t\n", 1}, // empty names between
    };
    for (const Row& row : rows)
        EXPECT_EQ(ParseServedList(row.text).size(), row.read) << row.text;
}

// A line of nothing but tabs is what anyone could make the list: it names no instrument and
// costs the reader no more than its own bytes (a vector of every empty field once took
// gigabytes for a 64 MiB line).
TEST(PollAnswer, ALineOfTabsNamesNothingAndKeepsNoFieldOfIt)
{
    std::string text = "/p\tplug-in";
    text.append(16u << 20, '\t');
    text += "KL450\n" + std::string(1u << 20, '\n');
    const auto served = ParseServedList(text);
    ASSERT_EQ(served.size(), 1u);
    EXPECT_EQ(served[0].names, std::vector<std::string>{"KL450"});
}

} // namespace
