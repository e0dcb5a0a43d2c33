#pragma once

// The device's data replies decoded into the interface's records. Functions
// over bytes (the received payload), so that tests and fuzzing need no device.
// Each raises what the interface answers as a failure: utf8cpp's "Invalid
// UTF-16", or a list entry that runs past the data.

#include "tarnwick/sdk/Tarnwick.h"

#include <cstddef>
#include <cstdint>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

// The Julian date of a calendar date and time (truncating integer divisions).
double calcJulianDate(sDateTime date);

// Count n from payload bytes 2-3; at most `capacity` entries into `entries`
// (none when null). Returns n; `written` says how many were written.
unsigned DecodeMultiColorList(const std::uint8_t* data, std::size_t size, sMultiColorData* entries,
                              unsigned capacity, unsigned& written);
// A language list: count from bytes 0-1, then number and UTF-16 name per entry.
unsigned DecodeLanguageList(const std::uint8_t* data, std::size_t size, sLanguageData* entries,
                            unsigned capacity, unsigned& written);
// A stored record; a short payload decodes as zeros and empty texts.
void DecodeRecord(const std::uint8_t* data, std::size_t size, sRecordData& record);
// The storage description: true (and the three figures) only for six texts
// whose last three each hold a word and a decimal number.
bool DecodeDiskSpace(const std::uint8_t* data, std::size_t size, sDiskSpaceData& space);
void DecodeClock(const std::uint8_t* data, std::size_t size, sClockData& clock);
void DecodeDeltaE(const std::uint8_t* data, std::size_t size, sDeltaEData& settings);
void DecodeBattery(const std::uint8_t* data, std::size_t size, sBatteryData& battery);

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
