#pragma once

// The colorimeters' command codes (the second byte of every command frame, echoed as the
// first byte of its reply), in one place for the library that sends them and the
// simulated colorimeter that answers them. A code's meaning depends on the family: the
// 16-bit edge-counting family and the PLL family reuse codes from 16 on.

#include <cstdint>

namespace pim::opcode {

// Every colorimeter.
constexpr std::uint8_t kGetVersion = 0;
constexpr std::uint8_t kRedCount = 1;
constexpr std::uint8_t kGreenCount = 2;
constexpr std::uint8_t kBlueCount = 3;
constexpr std::uint8_t kPeriodCount = 4;
constexpr std::uint8_t kSetIntegrationTime = 5;
constexpr std::uint8_t kGetIntegrationTime = 6;
constexpr std::uint8_t kWriteEEPROMByte = 7;
constexpr std::uint8_t kReadEEPROMByte = 8;
constexpr std::uint8_t kPeriodCountFine = 9;
constexpr std::uint8_t kRedPeriods = 10;
constexpr std::uint8_t kGreenPeriods = 11;
constexpr std::uint8_t kBluePeriods = 12;
constexpr std::uint8_t kRGBPeriods = 13;

// The edge-counting families (16-bit, time-out firmware).
constexpr std::uint8_t kRedEdges = 16;    // [3, 16, n]; [5, 16, r, g, b, flag] starts a timed RGB edge count
constexpr std::uint8_t kGreenEdges = 17;  // [3, 17, n]; [1, 17] the timed count's green value
constexpr std::uint8_t kBlueEdges = 18;   // [3, 18, n]; [1, 18] the timed count's blue value
constexpr std::uint8_t kRedChannelW = 19; // [2, 19, mode]
constexpr std::uint8_t kSetNumEdges = 20; // [4, 20, edges, channel]
constexpr std::uint8_t kGetNumEdges = 21; // [2, 21, channel]
constexpr std::uint8_t kRGBEdges = 22;    // [1, 22]
constexpr std::uint8_t kSingleChannelFreq = 23;
constexpr std::uint8_t kLEDControl = 24;       // [3, 24, a, b]
constexpr std::uint8_t kWriteEEPROMByteX = 24; // [4, 24, address, value]
constexpr std::uint8_t kReadEEPROMByteX = 25;
constexpr std::uint8_t kWriteExtendedEEPROMByte = 19; // [4, 19, address, value] (types 10..12)
constexpr std::uint8_t kReadExtendedEEPROMByte = 20;  // [3, 20, address] (types 10..12)

// The PLL family.
constexpr std::uint8_t kSetPLLPeriod = 17;
constexpr std::uint8_t kGetPLLPeriod = 18;
constexpr std::uint8_t kSetDarkCurrentRed = 21;
constexpr std::uint8_t kSetDarkCurrentGreen = 22;
constexpr std::uint8_t kSetDarkCurrentBlue = 23;
constexpr std::uint8_t kSetMeasDataFormat = 26;
constexpr std::uint8_t kGetMeasDataFormat = 27;
constexpr std::uint8_t kSetTriggerMode = 28;
constexpr std::uint8_t kGetTriggerMode = 29;
constexpr std::uint8_t kSetPLLRegisterC = 30;
constexpr std::uint8_t kGetPLLRegisterC = 31;
constexpr std::uint8_t kSetPLLRegisterN = 32;
constexpr std::uint8_t kGetPLLRegisterN = 33;
constexpr std::uint8_t kSetPLLRegisterR = 34;
constexpr std::uint8_t kGetPLLRegisterR = 35;
constexpr std::uint8_t kReadLockDetect = 36;

} // namespace pim::opcode
