#pragma once

// The colour-matching device (KL450) as the SDK, the simulated device and the
// device plug-in all see it: USB ids, endpoints, the length announcement and
// the two guard values the firmware expects before destructive commands.
// The ids are this project's own; a real device needs its real ids here.
// The guards are protocol interlocks, not secrets.

#include <cstdint>

namespace kl450 {

inline constexpr std::uint16_t kVendorId = 0x3A1B;
inline constexpr std::uint16_t kProductId = 0x0450;

// Endpoints in the order the interface lists them (pipes 1, 2, 3).
inline constexpr std::uint8_t kAnswerEndpoint = 0x81;  // bulk IN, answers
inline constexpr std::uint8_t kCommandEndpoint = 0x02; // bulk OUT, commands
inline constexpr std::uint8_t kEventEndpoint = 0x83;   // interrupt IN, event words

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
