/*
 * Checks that every presence name builds a model that describes itself with the vendor id, its
 * product id, the given serial and its name, and that a default serial fills in an empty one. It
 * also checks that two instruments attached under one parent share a parent path while a third
 * does not. Finally, the docked instrument must refuse a vendor request and accept a halt clear.
 */
#include "qnd/sim/InProcessBus.h"
#include "qnd/usb/DeviceIds.h"

#include <gtest/gtest.h>

using namespace qnd;
namespace ids = qnd::usb::ids;

TEST(PresenceModels, DescribeEveryInstrumentWithItsIds)
{
    const struct
    {
        const char* name;
        std::uint16_t productId;
    } expected[] = {
        {"z6Pro3", ids::kZ6Pro3ProductId},     {"z6iO3", ids::kZ6iO3ProductId},
        {"z6Pro", ids::kZ6ProProductId},       {"z6iO", ids::kZ6iOProductId},
        {"z6Studio", ids::kZ6StudioProductId}, {"ColorTinto", ids::kColorTintoProductId},
    };
    for (const auto& entry : expected) {
        SCOPED_TRACE(entry.name);
        auto model = sim::CreateModel(entry.name, "S-1");
        ASSERT_NE(model, nullptr);
        const auto info = model->describe();
        EXPECT_EQ(info.vendorId, ids::kQuenraVendorId);
        EXPECT_EQ(info.productId, entry.productId);
        EXPECT_EQ(info.serial, "S-1");
        EXPECT_EQ(info.product, entry.name);
        // An empty serial must still produce a device with a nonempty default serial.
        EXPECT_FALSE(sim::CreateModel(entry.name, "")->describe().serial.empty());
    }
}

TEST(PresenceModels, DockedInstrumentSharesItsTablesParentAndSpeaksNoProtocol)
{
    sim::InProcessBus bus;
    const std::string table = bus.attach(sim::CreateModel("z6iO3", "T-1"), "dock");
    const std::string instrument = bus.attach(sim::CreateModel("z6Pro3", "I-1"), "dock");
    const std::string alone = bus.attach(sim::CreateModel("z6Pro3", "I-2"));
    const auto devices = bus.enumerate();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(usb::ParentPath(table), usb::ParentPath(instrument));
    EXPECT_NE(usb::ParentPath(alone), usb::ParentPath(instrument));

    std::unique_ptr<usb::Device> device;
    ASSERT_EQ(bus.open(instrument, device), usb::kSuccess);
    std::uint8_t reply[8];
    // 0xC2 is a vendor device-to-host request, which the model refuses with kErrorPipe since it
    // answers only standard requests.
    EXPECT_EQ(device->controlTransfer(0xC2, 1, 0, 1, reply, 8, 100), usb::kErrorPipe);
    EXPECT_EQ(device->clearHalt(0x81), usb::kSuccess);
}
