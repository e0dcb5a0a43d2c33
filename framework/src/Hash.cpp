/*
 * Provides two byte hashes. One is an unkeyed 32-bit hash with fixed constants, which gives the
 * same value in every run. The other is a 64-bit keyed hash whose key is drawn once per process.
 */
#include "QuenraDevice/Hash.h"

#include "RandomBytes.h"
#include "SipHash.h"

#include <chrono>
#include <cstring>
#include <unistd.h>

namespace QuenraDevice {

namespace {

SipKey DrawKey()
{
    unsigned char bytes[16];
    SipKey key;
    if (ReadRandomBytes(bytes, sizeof bytes)) {
        std::memcpy(&key.k0, bytes, 8);
        std::memcpy(&key.k1, bytes + 8, 8);
        return key;
    }
    // No random source at all: still different from run to run, if guessable.
    key.k0 = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key.k1 = static_cast<std::uint64_t>(::getpid()) ^ reinterpret_cast<std::uintptr_t>(&key);
    return key;
}

const SipKey& ProcessKey()
{
    // The key is drawn on first use and then reused, so every KeyedHash call in a process shares
    // one key. The static is initialised once even when threads race to first use.
    static const SipKey key = DrawKey();
    return key;
}

} // namespace

std::uint32_t HashBytes(const void* data, std::size_t size)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 16777619u;
    }
    return hash;
}

std::uint64_t KeyedHash(const void* data, std::size_t size)
{
    return SipHash<1, 3>(ProcessKey(), data, size);
}

} // namespace QuenraDevice
