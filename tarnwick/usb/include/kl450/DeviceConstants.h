#pragma once

// The colour-matching device (KL450) as the SDK, the simulated device and the
// device plug-in all see it: USB ids and endpoints (from the system's table of
// ids), the length announcement, and the two guard values the firmware
// expects before destructive commands. The guards are protocol interlocks,
// not secrets.

#include "qnd/usb/DeviceIds.h"

#include <cstdint>

namespace kl450 {

inline constexpr std::uint16_t kVendorId = qnd::usb::ids::kKL450VendorId;
inline constexpr std::uint16_t kProductId = qnd::usb::ids::kKL450ProductId;
inline constexpr std::uint16_t kReleaseFirmware = qnd::usb::ids::kKL450ReleaseFirmware;
inline constexpr std::uint16_t kReleaseBootLoader = qnd::usb::ids::kKL450ReleaseBootLoader;

// Endpoints in the order the interface lists them (pipes 1, 2, 3).
inline constexpr std::uint8_t kAnswerEndpoint = qnd::usb::ids::kKL450EndpointAnswersIn;
inline constexpr std::uint8_t kCommandEndpoint = qnd::usb::ids::kKL450EndpointCommandsOut;
inline constexpr std::uint8_t kEventEndpoint = qnd::usb::ids::kKL450EndpointEventsIn;

// Vendor OUT request announcing the next command's length
// (wValue = bits 16-31, wIndex = bits 0-15).
inline constexpr std::uint8_t kAnnounceRequestType = 0x40;
inline constexpr std::uint8_t kAnnounceRequest = 0x97;

// Written big-endian at offset 2 of the boot-loader entry command (0x7810)
// and of the delete-all form of the record deletion (0x7833).
inline constexpr std::uint32_t kBootLoaderGuard = 0x424C4452;
inline constexpr std::uint32_t kDeleteAllRecordsGuard = 0x44454C41;

// Device modes the device reports.
inline constexpr std::uint8_t kModeGeneral = 1;
inline constexpr std::uint8_t kModeBootLoader = 8;

} // namespace kl450
