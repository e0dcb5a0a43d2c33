// Which bus the settings choose: the environment's socket, else the config file's.

#include "qnd/usb/Usb.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

TEST(BusSetting, TheEnvironmentThenTheConfigFile)
{
    struct Case
    {
        const char* config;
        const char* environment; // null: unset
        const char* socket;
    };
    const Case cases[] = {
        {"QND_USB_SIM=/run/qnd/usbsim.sock\n", nullptr, "/run/qnd/usbsim.sock"},
        {"# comment\n  QND_USB_SIM = /a.sock  \nQND_HUB_PORT=1\n", nullptr, "/a.sock"},
        {"QND_USB_SIM=/file.sock\n", "/env.sock", "/env.sock"},
        {"QND_USB_SIM=/file.sock\n", "", "/file.sock"}, // empty in the environment: unset
        {"QND_USB_SIM=\n", "", ""},
        {"", nullptr, ""},
        {"USB_SIM=/not-ours.sock\nQND_USB_SIM\n", nullptr, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qnd::usb::SimulationSocket(c.config, c.environment), c.socket) << c.config;
}

} // namespace

namespace {

// Whether the process's bus, once asked for, came up on a simulation socket, and which: the
// layer says so in its log.
std::string SimulationSocketInUse()
{
    static std::string socket;
    qnd::usb::SetLogger([](int, const std::string& message) {
        const std::string said = "using the simulation bus at ";
        if (const auto at = message.find(said); at != std::string::npos)
            socket = message.substr(at + said.size(), message.find('\n') - at - said.size());
    });
    qnd::usb::Bus::Get();
    qnd::usb::Bus::Get();
    return socket;
}

// A process whose settings are read above this layer (the framework's) gets the bus those
// settings name, asked once, even where a library below asks first; only a socket chosen
// before it overrides the reader. Each case runs in a process of its own: the bus is chosen once.
TEST(BusSetting, TheReaderAboveThisLayerChoosesTheBus)
{
    ::setenv("QND_USB_SIM", "/this-layer-would-read.sock", 1);
    EXPECT_EXIT(
        {
            int asked = 0;
            qnd::usb::Bus::ChooseWith([&asked] {
                ++asked;
                return std::string("/the-settings.sock");
            });
            std::exit(SimulationSocketInUse() == "/the-settings.sock" && asked == 1 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            bool asked = false;
            qnd::usb::Bus::ChooseWith([&asked] {
                asked = true;
                return std::string("/the-settings.sock");
            });
            qnd::usb::Bus::Choose("/chosen.sock");
            std::exit(SimulationSocketInUse() == "/chosen.sock" && !asked ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    ::unsetenv("QND_USB_SIM");
}

} // namespace
