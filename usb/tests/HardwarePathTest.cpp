// Whether a path an SDK reports names our device: whole path components, either way round.

#include "qnd/usb/Usb.h"

#include <gtest/gtest.h>

namespace {

struct PathCase
{
    const char* ours;
    const char* theirs;
    bool matches;
};

TEST(MatchesHardwarePath, WholeComponentsEitherWayIgnoringCase)
{
    const char* const port = "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    const PathCase cases[] = {
        {port, port, true},
        {port, "/SYS/Devices/PCI0000:00/0000:00:14.0/USB1/1-1", true},  // case
        {port, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/", true}, // trailing separator
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/", port, true},
        {port, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", true}, // SDK path below ours
        {port, "/sys/devices/pci0000:00/0000:00:14.0/usb1", true},             // ours below the SDK's
        {port, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-10", false},       // sibling, longer name
        {port, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-1.4", false},      // device behind a hub port
        {"/sys/devices/pci0000:00/0000:00:14.0/usb1/1-10", port, false},
        {port, "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-2", false},
        {port, "", false},
        {"", port, false},
        {"", "", false},
        {port, "/", false},
    };
    for (const PathCase& c : cases)
        EXPECT_EQ(qnd::usb::MatchesHardwarePath(c.ours, c.theirs), c.matches) << c.ours << " / " << c.theirs;
}

} // namespace
