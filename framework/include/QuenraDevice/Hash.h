#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace QuenraDevice {

// A fixed hash (32-bit FNV-1a) so that every process and every build derives the
// same value from the same text: lock-file names and identifiers depend on it.
// std::hash is deliberately not used, its value is not stable across builds.
// Never key a table by it with text from outside: colliding texts are easy to make.
std::uint32_t HashBytes(const void* data, std::size_t size);

inline std::int32_t HashText(std::string_view text)
{
    return static_cast<std::int32_t>(HashBytes(text.data(), text.size()));
}

// The hash for tables whose keys may come from outside (dictionary keys, texts other
// processes sent): keyed with a secret drawn once per process, so that nobody can prepare
// texts that fall on one hash. Its values differ from process to process: never store or
// send them, nor let them decide an order anyone sees.
std::uint64_t KeyedHash(const void* data, std::size_t size);

inline std::uint64_t KeyedHashText(std::string_view text)
{
    return KeyedHash(text.data(), text.size());
}

} // namespace QuenraDevice
