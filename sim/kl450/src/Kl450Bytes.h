/*
 * Encodes and decodes the device's wire values: numbers and floats go most significant byte first,
 * texts end in one zero byte, and names take two bytes per character with a two-byte zero end. The
 * Get functions read without bounds checks, so callers first make sure of the length, as Need
 * does.
 */
#pragma once

// The simulated colour-matching device's byte order: big-endian numbers in commands and
// answers, zero-ended texts, UTF-16 names; shared by the model's files.

#include "qnd/sim/Kl450Model.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace qnd::sim::kl450bytes {

using Bytes = Kl450Model::Bytes;

// 0x1234 becomes 0x12, 0x34.
inline void Put16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

inline void Put32(Bytes& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The float's bits are copied, not converted, then sent big-endian like any 32-bit number.
inline void PutFloat(Bytes& out, float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    Put32(out, bits);
}

inline void PutText(Bytes& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

// Each char becomes its byte then a zero, so only ASCII comes out as proper UTF-16LE: "Hi" gives
// 48 00 69 00 00 00.
inline void PutUtf16(Bytes& out, const std::string& text)
{
    for (char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
}

inline std::uint16_t Get16(const Bytes& in, std::size_t at)
{
    return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}

inline std::uint32_t Get32(const Bytes& in, std::size_t at)
{
    return (static_cast<std::uint32_t>(in[at]) << 24) | (static_cast<std::uint32_t>(in[at + 1]) << 16) |
           (static_cast<std::uint32_t>(in[at + 2]) << 8) | in[at + 3];
}

inline bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Cuts at the last dot: "deck.v2.bin" gives "deck.v2"; a name without a dot stays whole.
inline std::string Stem(const std::string& name)
{
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// False, with the status for a bad parameter, when the parameters are shorter than `size`.
inline bool Need(const Bytes& parameters, std::size_t size, std::uint16_t& status)
{
    if (parameters.size() < size) {
        status = Kl450Model::kBadParameter;
        return false;
    }
    return true;
}

} // namespace qnd::sim::kl450bytes
