#pragma once

#include "QuenraDevice/Testing/QnddProcess.h"
#include "qnd/protocol/Protocol.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

// Reads what the hub sends one connection without keeping large posts: it counts those, and keeps the text of
// small ones.
class PostCounter
{
public:
    static constexpr std::size_t kLarge = 1024 * 1024;
    explicit PostCounter(int fd) : mFd(fd) {}

    // Reads until `done()`; false once the hub closed the connection or after `seconds`. With
    // `bytesPerSecond`, reads no faster, as a program on a slow link.
    template <class Done>
    bool readUntil(Done done, double seconds = kEventSeconds, std::size_t bytesPerSecond = 0)
    {
        const auto start = std::chrono::steady_clock::now();
        const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(seconds));
        std::vector<std::uint8_t> chunk(bytesPerSecond != 0 ? std::max<std::size_t>(1, bytesPerSecond / 20)
                                                            : 1 << 20);
        std::size_t taken = 0;
        while (!done()) {
            if (closed || std::chrono::steady_clock::now() >= deadline)
                return false;
            if (bytesPerSecond != 0) {
                // The pace of the link: the next bytes once the time for those taken has passed.
                const auto due =
                    start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double>(double(taken) / double(bytesPerSecond)));
                std::this_thread::sleep_until(std::min(due, deadline));
            }
            pollfd p{mFd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const ssize_t n = ::recv(mFd, chunk.data(), chunk.size(), 0);
            if (n <= 0) {
                closed = true;
                return false;
            }
            take(chunk.data(), static_cast<std::size_t>(n));
            taken += static_cast<std::size_t>(n);
        }
        return true;
    }
    // Whether a small post held `text` anywhere in its payload.
    bool sawWithin(const std::string& text) const
    {
        return std::any_of(texts.begin(), texts.end(), [&](const std::string& payload) {
            return payload.find(text) != std::string::npos;
        });
    }
    bool saw(const std::string& text) const
    {
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    std::size_t largePosts = 0;            // complete
    std::vector<std::size_t> largeLengths; // of each complete one, header included
    std::size_t intoLarge = 0;             // bytes of the large post being read
    std::size_t notices = 0;               // rate-limiting started
    std::size_t responses = 0;             // answers to commands (counted from their headers)
    std::vector<std::string> texts;
    bool closed = false;

private:
    // The header's size once enough of it is here (12 bytes legacy, 24 or 32 with the marker), 0 before.
    std::size_t headerSize() const
    {
        if (mHeader.size() < 4)
            return 0;
        if (word(0) != 0xFFFFFFFFu)
            return 12;
        return mHeader.size() < 12 ? 0 : word(8) == 3 ? 32 : 24;
    }
    std::uint32_t word(std::size_t at) const
    {
        return std::uint32_t(mHeader[at]) << 24 | std::uint32_t(mHeader[at + 1]) << 16 |
               std::uint32_t(mHeader[at + 2]) << 8 | std::uint32_t(mHeader[at + 3]);
    }
    void take(const std::uint8_t* bytes, std::size_t length)
    {
        while (length > 0) {
            if (mLeft == 0) {
                // A header, in whichever form the hub writes to this connection now.
                const std::size_t size = headerSize();
                const std::size_t want = size == 0 ? 1 : size - mHeader.size();
                const std::size_t part = std::min(length, want);
                mHeader.insert(mHeader.end(), bytes, bytes + part);
                bytes += part;
                length -= part;
                if (headerSize() == 0 || mHeader.size() < headerSize())
                    continue;
                const bool legacy = headerSize() == 12;
                const std::uint32_t total = legacy ? word(0) : word(4);
                mLeft = total - headerSize(); // a legacy packet's 4 trailing bytes included
                mTrailer = legacy ? 4 : 0;
                mLargeNow = mLeft >= kLarge;
                mLength = total;
                notices += word(legacy ? 4 : 16) == Protocol::kProtocolTypeRateLimitingStarted ? 1 : 0;
                responses += word(legacy ? 8 : 20) == Protocol::kProtocolNotificationResponse ? 1 : 0;
                mHeader.clear();
                mText.clear();
                if (mLeft == 0)
                    texts.emplace_back();
                continue;
            }
            const std::size_t part = std::min(length, mLeft);
            if (mLargeNow)
                intoLarge += part;
            else
                mText.append(reinterpret_cast<const char*>(bytes), part);
            bytes += part;
            length -= part;
            mLeft -= part;
            if (mLeft == 0) {
                if (mLargeNow) {
                    ++largePosts;
                    largeLengths.push_back(mLength);
                    intoLarge = 0;
                } else {
                    texts.push_back(mText.substr(0, mText.size() - std::min(mText.size(), mTrailer)));
                }
            }
        }
    }

    int mFd;
    std::vector<std::uint8_t> mHeader;
    std::size_t mLeft = 0;
    std::size_t mTrailer = 0;
    bool mLargeNow = false;
    std::size_t mLength = 0;
    std::string mText;
};
