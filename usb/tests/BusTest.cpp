#include "qnd/sim/InProcessBus.h"
#include "qnd/sim/LoopbackModel.h"
#include "qnd/usb/Usb.h"

#include <gtest/gtest.h>

using namespace qnd;

TEST(Bus, InstalledBusIsTheProcessBus)
{
    auto bus = std::make_unique<sim::InProcessBus>();
    const std::string path =
        bus->attach(std::make_unique<sim::LoopbackModel>(sim::LoopbackModel::DefaultInfo("A")));
    usb::Bus::Install(std::move(bus));
    const auto devices = usb::Bus::Get().enumerate();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].hardwarePath, path);
    usb::Bus::Install(nullptr);
}
