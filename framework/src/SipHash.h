#pragma once

// SipHash (Aumasson and Bernstein): a keyed 64-bit hash. Without the key nobody can make
// many texts fall on one hash, so tables keyed by text from outside keep their speed.
// `Compression` and `Finalization` are the rounds per message word and at the end: 2 and 4
// is the original's strength, 1 and 3 the lighter form hash tables use.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace QuenraDevice {

struct SipKey
{
    std::uint64_t k0 = 0, k1 = 0;
};

namespace SipHashDetail {

inline std::uint64_t Rotate(std::uint64_t x, int b)
{
    return (x << b) | (x >> (64 - b));
}

struct State
{
    std::uint64_t v0, v1, v2, v3;

    void round()
    {
        v0 += v1;
        v1 = Rotate(v1, 13);
        v1 ^= v0;
        v0 = Rotate(v0, 32);
        v2 += v3;
        v3 = Rotate(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotate(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotate(v1, 17);
        v1 ^= v2;
        v2 = Rotate(v2, 32);
    }
};

// Little-endian, as the algorithm reads its message (the machines this runs on are).
inline std::uint64_t Word(const unsigned char* bytes)
{
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, 8);
    return word;
}

} // namespace SipHashDetail

template <int Compression, int Finalization>
std::uint64_t SipHash(const SipKey& key, const void* data, std::size_t size)
{
    using namespace SipHashDetail;
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "message words are read little-endian");
    State s{key.k0 ^ 0x736f6d6570736575ull, key.k1 ^ 0x646f72616e646f6dull, key.k0 ^ 0x6c7967656e657261ull,
            key.k1 ^ 0x7465646279746573ull};
    const auto* bytes = static_cast<const unsigned char*>(data);
    const std::size_t whole = size & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        const std::uint64_t m = Word(bytes + i);
        s.v3 ^= m;
        for (int r = 0; r < Compression; ++r)
            s.round();
        s.v0 ^= m;
    }
    // The last word: the bytes left over, and the length's low byte at the top.
    std::uint64_t last = static_cast<std::uint64_t>(size) << 56;
    for (std::size_t i = whole; i < size; ++i)
        last |= static_cast<std::uint64_t>(bytes[i]) << (8 * (i - whole));
    s.v3 ^= last;
    for (int r = 0; r < Compression; ++r)
        s.round();
    s.v0 ^= last;
    s.v2 ^= 0xFF;
    for (int r = 0; r < Finalization; ++r)
        s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

} // namespace QuenraDevice
