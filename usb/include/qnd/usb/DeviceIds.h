#pragma once

// The USB ids of every instrument the service knows, in one place: the plug-ins'
// bundle information, the udev rule, the simulation models and the tests all
// take them from here.
//
// These are our own placeholder values, chosen from a range that no vendor
// holds, so that nothing real is ever matched by mistake. A real instrument is
// recognised only once its real ids are set here (and the bundles and the udev
// rule are rebuilt from them).

#include <cstdint>

namespace qnd::usb::ids {

// Spectrophotometers, their scanning tables and the display colorimeters.
// A scanning table and the instrument docked on it share the instrument's
// vendor id; the table's plug-in recognises a docked instrument by that pair.
constexpr std::uint16_t kQuenraVendorId = 0xF5A1;

constexpr std::uint16_t kZ6Pro3ProductId = 0x0301;
constexpr std::uint16_t kZ6iO3ProductId = 0x0302; // the z6Pro3's scanning table
constexpr std::uint16_t kZ6ProProductId = 0x0201;
constexpr std::uint16_t kZ6iOProductId = 0x0202; // the z6Pro's scanning table
constexpr std::uint16_t kZ6StudioProductId = 0x0401;
constexpr std::uint16_t kColorTintoProductId = 0x0501;

// Display colorimeters: the colorimeter library opens by this pair and tells the
// models of a family apart by their firmware version and EEPROM, not by id.
constexpr std::uint16_t kZ6d2ProductId = 0x0601; // every model of the z6d2 family
constexpr std::uint16_t kColorTintoDisplayLiteProductId = 0x0602;

// The hand-held colour-matching device. In its boot loader (device mode 8) it
// keeps both ids: the SDK finds it again by index among the devices with these
// ids after it re-enumerates. Only the release number (bcdDevice) differs.
constexpr std::uint16_t kKL450VendorId = 0xF5A2;
constexpr std::uint16_t kKL450ProductId = 0x0450;
constexpr std::uint16_t kKL450BootLoaderProductId = kKL450ProductId;
constexpr std::uint16_t kKL450ReleaseFirmware = 0x0100;
constexpr std::uint16_t kKL450ReleaseBootLoader = 0x0008;

// The KL450's endpoints in the order its interface lists them (the SDK's pipes
// 1, 2 and 3): answers, commands, event words.
constexpr std::uint8_t kKL450EndpointAnswersIn = 0x81;   // bulk IN, pipe 1
constexpr std::uint8_t kKL450EndpointCommandsOut = 0x02; // bulk OUT, pipe 2
constexpr std::uint8_t kKL450EndpointEventsIn = 0x83;    // interrupt IN, pipe 3

// Test equipment only: the loopback device of the simulation bus and the example
// plug-in that drives it. No instrument of ours carries this vendor id.
constexpr std::uint16_t kTestVendorId = 0xF5A0;
constexpr std::uint16_t kLoopbackProductId = 0x0001;

} // namespace qnd::usb::ids
