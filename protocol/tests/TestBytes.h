#pragma once

// Test doubles for the reader's buffer and the writers' socket.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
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

// A buffer that hands out its front bytes shared, as the framework's does.
struct SharingTestBuffer : TestBuffer
{
    std::shared_ptr<const std::uint8_t> takeFirstBytes(std::size_t count)
    {
        std::shared_ptr<std::uint8_t> copy(new std::uint8_t[count > 0 ? count : 1],
                                           std::default_delete<std::uint8_t[]>());
        std::copy(bytes.begin(), bytes.begin() + long(count), copy.get());
        removeFirstBytes(count);
        return copy;
    }
    std::size_t expected = 0;
    void expect(std::size_t count) { expected = count; }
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

// A sink that also takes shared bytes, keeping each it was given.
struct SharingTestSink : TestSink
{
    std::vector<std::shared_ptr<const std::uint8_t>> shared;
    void writeShared(std::shared_ptr<const std::uint8_t> bytes, std::size_t length)
    {
        write(bytes.get(), length);
        shared.push_back(std::move(bytes));
    }
};
