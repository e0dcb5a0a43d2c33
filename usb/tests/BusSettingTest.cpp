// Which bus the settings choose: the environment's socket, else the config file's.

#include "qnd/usb/Usb.h"

#include <gtest/gtest.h>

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
