/*
 * Checks the status helpers against fixed values: each library status maps to a platform number
 * and a text, every negative status keeps a usable low 16 bits, hardware paths are built for
 * simulated and real devices the way sysfs nests them, and log lines reach only the sink installed
 * at the time.
 */
#include "qnd/usb/Usb.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <sstream>

using namespace qnd::usb;

TEST(Status, MapsToThePlatformNumbersAndTexts)
{
    struct Case
    {
        int status;
        std::uint32_t platform;
        const char* text;
    };
    // A status missing from the table, as -1234 is, falls back to the general error's number and
    // text, the same as kErrorOther.
    const Case cases[] = {
        {kSuccess, 0, "no error"},
        {kErrorTimeout, 0xE0004051u, "transaction timed out"},
        {kErrorPipe, 0xE000404Fu, "Pipe has stalled, error needs to be cleared"},
        {kErrorOverflow, 0xE00002E8u, "data overrun"},
        {kErrorIo, 0xE00002EDu, "device not responding"},
        {kErrorInvalidParam, 0xE00002C2u, "invalid argument"},
        {kErrorBusy, 0xE00002C5u, "device already open by other process"},
        {kErrorInterrupted, 0xE00002EBu, "transaction aborted"},
        {kErrorNoDevice, 0xE00002C0u, "no such device"},
        {kErrorOther, 0xE00002BCu, "general error"},
        {-1234, 0xE00002BCu, "general error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<std::uint32_t>(ToPlatformStatus(c.status)), c.platform) << c.status;
        EXPECT_STREQ(StatusText(c.status), c.text) << c.status;
    }
    // Callers that cut the status to 16 bits must still see every failure.
    for (int status = -99; status < 0; ++status) {
        // Masking keeps the low half and the cast to int16 reads it as signed, so 0xFFFF would
        // come out as -1; neither 0 nor -1 may appear for any status from -99 to -1, those in the
        // table and those that get the general error alike.
        const auto low = static_cast<std::int16_t>(ToPlatformStatus(status) & 0xFFFF);
        EXPECT_NE(low, 0) << status;
        EXPECT_NE(low, -1) << status;
    }
    EXPECT_EQ(static_cast<std::int16_t>(ToPlatformStatus(kErrorTimeout) & 0xFFFF), 16465);
    // 0xE00002ED masked to 0x02ED is 749.
    EXPECT_EQ(static_cast<std::int16_t>(ToPlatformStatus(kErrorIo) & 0xFFFF), 749);
}

TEST(HardwarePath, SimulatedPathsNestHubsLikeSysfs)
{
    EXPECT_EQ(HardwarePath(1, {}, true), "/sys/devices/qnd-sim/usb1");
    EXPECT_EQ(HardwarePath(1, {2}, true), "/sys/devices/qnd-sim/usb1/1-2");
    // Each port adds a folder named by the previous one plus '.port', the first port joining the
    // bus number with '-': bus 3 with ports 1, 4, 2 gives 3-1, 3-1.4 and 3-1.4.2 under usb3.
    EXPECT_EQ(HardwarePath(3, {1, 4, 2}, true), "/sys/devices/qnd-sim/usb3/3-1/3-1.4/3-1.4.2");
    EXPECT_EQ(ParentPath(HardwarePath(3, {1, 4, 2}, true)), HardwarePath(3, {1, 4}, true));
    EXPECT_EQ(ParentPath("/"), "");
    EXPECT_EQ(ParentPath("plain"), "");
    // A real device that is not there keeps the kernel's name for it.
    EXPECT_EQ(HardwarePath(250, {9, 9}, false), "/sys/bus/usb/devices/250-9.9");
}

TEST(Logger, ReachesTheInstalledSinkOnly)
{
    std::vector<std::string> lines;
    Log(2, "before\n");
    SetLogger(
        [&](int level, const std::string& message) { lines.push_back(std::to_string(level) + message); });
    // The level arrives ahead of the unchanged message; lines logged before the sink is set and
    // after it is cleared reach nothing.
    Log(3, "[Test] - hello\n");
    SetLogger(nullptr);
    Log(2, "after\n");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "3[Test] - hello\n");
}

TEST(HardwarePath, RealPathsAreTheSysfsFolders)
{
    // Every USB device the kernel lists must come out as its sysfs folder.
    DIR* folder = opendir("/sys/bus/usb/devices");
    if (folder == nullptr)
        GTEST_SKIP() << "this machine has no USB in sysfs";
    int checked = 0;
    while (const dirent* entry = readdir(folder)) {
        const std::string name = entry->d_name;
        const auto dash = name.find('-');
        if (dash == std::string::npos || name.find(':') != std::string::npos)
            continue; // root hubs (usbN) and interfaces (1-2:1.0)
        std::vector<int> ports;
        // A name such as 1-2.3 gives bus 1 and ports 2 and 3.
        std::stringstream chain(name.substr(dash + 1));
        for (std::string port; std::getline(chain, port, '.');)
            ports.push_back(std::stoi(port));
        char resolved[PATH_MAX];
        // The entries of /sys/bus/usb/devices are links; realpath gives the folder under
        // /sys/devices that HardwarePath must produce.
        ASSERT_NE(realpath(("/sys/bus/usb/devices/" + name).c_str(), resolved), nullptr);
        EXPECT_EQ(HardwarePath(std::stoi(name.substr(0, dash)), ports, false), resolved);
        ++checked;
    }
    closedir(folder);
    if (checked == 0)
        GTEST_SKIP() << "no USB device attached";
}
