#include "PresenceModel.h"

#include "qnd/usb/DeviceIds.h"

#include <algorithm>

namespace qnd::sim {

namespace {

constexpr std::uint8_t kRequestTypeStandardMask = 0x60;
constexpr std::uint8_t kClearFeature = 0x01;
constexpr std::uint8_t kGetStatus = 0x00;

struct Presence
{
    const char* name; // as `qnd-usbsim attach NAME` takes it, and the product string
    std::uint16_t productId;
    const char* defaultSerial;
};

// A table and the instrument docked on it are attached with one parent name
// (`--parent`), which puts both on one hub, as the table's own hub does.
constexpr Presence kPresences[] = {
    {"z6Pro3", usb::ids::kZ6Pro3ProductId, "Z6P3-000001"},
    {"z6iO3", usb::ids::kZ6iO3ProductId, "Z6IO3-000001"},
    {"z6Pro", usb::ids::kZ6ProProductId, "Z6P-000001"},
    {"z6iO", usb::ids::kZ6iOProductId, "Z6IO-000001"},
    {"z6Studio", usb::ids::kZ6StudioProductId, "Z6S-000001"},
    {"ColorTinto", usb::ids::kColorTintoProductId, "CT-000001"},
};

const bool kRegistered = [] {
    for (const auto& presence : kPresences) {
        RegisterModel(presence.name, [presence](const std::string& serial) {
            usb::DeviceInfo info;
            info.vendorId = usb::ids::kQuenraVendorId;
            info.productId = presence.productId;
            info.release = 0x0100;
            info.deviceClass = 0xFF; // vendor specific
            info.serial = serial.empty() ? presence.defaultSerial : serial;
            info.product = presence.name;
            info.manufacturer = "Quenra";
            return std::make_unique<PresenceModel>(std::move(info));
        });
    }
    return true;
}();

} // namespace

int PresenceModel::control(const ControlSetup& setup, std::vector<std::uint8_t>& data)
{
    if ((setup.requestType & kRequestTypeStandardMask) == 0) {
        if (setup.request == kClearFeature)
            return usb::kSuccess;
        if (setup.request == kGetStatus && (setup.requestType & 0x80) != 0) {
            data.assign(std::min<std::size_t>(2, setup.length), 0);
            return usb::kSuccess;
        }
    }
    return usb::kErrorPipe; // no vendor protocol to speak
}

} // namespace qnd::sim
