#pragma once

// Test doubles for the reader's buffer and the writers' socket.

#include <cstddef>
#include <cstdint>
#include <vector>

struct TestBuffer
{
    std::vector<std::uint8_t> bytes;

    const std::uint8_t* readOnlyBytes() const { return bytes.data(); }
    std::size_t length() const { return bytes.size(); }
    void removeFirstBytes(std::size_t count) { bytes.erase(bytes.begin(), bytes.begin() + count); }
    void clear() { bytes.clear(); }
    void append(const std::vector<std::uint8_t>& more)
    {
        bytes.insert(bytes.end(), more.begin(), more.end());
    }
};

// Records every write as its own chunk, so tests see how a packet was split.
struct TestSink
{
    std::vector<std::vector<std::uint8_t>> writes;

    void write(const void* data, std::size_t length)
    {
        const auto* begin = static_cast<const std::uint8_t*>(data);
        writes.emplace_back(begin, begin + length);
    }
    std::vector<std::uint8_t> all() const
    {
        std::vector<std::uint8_t> out;
        for (const auto& chunk : writes)
            out.insert(out.end(), chunk.begin(), chunk.end());
        return out;
    }
};
