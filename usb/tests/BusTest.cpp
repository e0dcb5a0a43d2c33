/*
 * Tests the process bus and its back ends: a simulated in-process bus handed to usb::Bus::Install
 * is the one usb::Bus::Get enumerates, the libusb back end comes up and answers on a machine with
 * no instrument, and the in-process bus finds devices by path and filters them by vendor and
 * product id in attach order.
 */
#include "qnd/sim/InProcessBus.h"
#include "qnd/sim/LoopbackModel.h"
#include "qnd/usb/Usb.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace qnd;

TEST(Bus, InstalledBusIsTheProcessBus)
{
    // The device is attached before the bus is handed over, because Install takes the unique_ptr
    // by move and the path that attach returns is what the enumeration must report.
    auto bus = std::make_unique<sim::InProcessBus>();
    const std::string path =
        bus->attach(std::make_unique<sim::LoopbackModel>(sim::LoopbackModel::DefaultInfo("A")));
    usb::Bus::Install(std::move(bus));
    const auto devices = usb::Bus::Get().enumerate();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].hardwarePath, path);
    usb::Bus::Install(nullptr);
}

TEST(LibusbBus, RunsCleanWithoutDevices)
{
    // The build machines have no instrument (often no USB at all): the back end
    // must come up, answer, and go down without failing anything.
    auto bus = usb::CreateLibusbBus();
    // On a machine with no USB the loop does nothing; any device that is listed must carry a sysfs
    // path and the parent path derived from it.
    for (const auto& device : bus->enumerate()) {
        EXPECT_EQ(device.hardwarePath.rfind("/sys/", 0), 0u) << device.hardwarePath;
        EXPECT_EQ(device.parentPath, usb::ParentPath(device.hardwarePath));
    }
    const int token = bus->subscribe([](bool, const usb::DeviceInfo&) {});
    EXPECT_GT(token, 0);
    std::unique_ptr<usb::Device> device;
    EXPECT_EQ(bus->open("/sys/devices/qnd-sim/usb1/1-1", device), usb::kErrorNoDevice);
    EXPECT_EQ(device, nullptr);
    bus->unsubscribe(token);
    bus.reset();
}

TEST(Bus, FindsADeviceByPathAndDevicesByIds)
{
    sim::InProcessBus bus;
    usb::DeviceInfo other = sim::LoopbackModel::DefaultInfo("B");
    // Raising the product id by one makes B the only device that enumerateMatching must leave out.
    other.productId = static_cast<std::uint16_t>(other.productId + 1);
    const std::string first =
        bus.attach(std::make_unique<sim::LoopbackModel>(sim::LoopbackModel::DefaultInfo("A")));
    const std::string second = bus.attach(std::make_unique<sim::LoopbackModel>(other));
    const std::string third =
        bus.attach(std::make_unique<sim::LoopbackModel>(sim::LoopbackModel::DefaultInfo("C")));

    const std::optional<usb::DeviceInfo> found = bus.find(second);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->serial, "B");
    // A known path with one extra character appended is not found.
    EXPECT_FALSE(bus.find(second + "0"));
    EXPECT_FALSE(bus.find(""));

    // In the bus's order, the other product left out.
    const usb::DeviceInfo ids = sim::LoopbackModel::DefaultInfo("A");
    const std::vector<usb::DeviceInfo> matching = bus.enumerateMatching(ids.vendorId, ids.productId);
    ASSERT_EQ(matching.size(), 2u);
    EXPECT_EQ(matching[0].hardwarePath, first);
    EXPECT_EQ(matching[1].hardwarePath, third);
    EXPECT_TRUE(bus.enumerateMatching(ids.vendorId, static_cast<std::uint16_t>(ids.productId + 2)).empty());

    ASSERT_TRUE(bus.detach(second));
    EXPECT_FALSE(bus.find(second));
}
