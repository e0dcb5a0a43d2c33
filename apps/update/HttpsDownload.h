#pragma once

// Fetches over https only: certificate checks always on, redirects only to https,
// time-outs, and a byte limit that ends the transfer as soon as it is passed.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace QuenraUpdate {

class HttpsDownload
{
public:
    // `caFile`: certificates to trust in place of the system's (empty: the system's).
    explicit HttpsDownload(std::string caFile) : mCaFile(std::move(caFile)) {}

    // True when `text` is a URL (a scheme, a host, no spaces).
    static bool IsUrl(const std::string& text);
    // True when `text` is an https URL.
    static bool IsHttpsUrl(const std::string& text);

    // The body at `url`, at most `maxBytes` long.
    bool fetchToMemory(const std::string& url, uint64_t maxBytes, std::string& body,
                       std::string& problem) const;
    // Writes the body at `url` to `fd`; it must be exactly `length` bytes.
    bool fetchToFile(const std::string& url, uint64_t length, int fd, std::string& problem) const;

    // Set from a signal handler: a transfer under way stops.
    static std::atomic<bool> sInterrupted;

private:
    using Sink = std::function<bool(const char* bytes, size_t size)>;
    bool fetch(const std::string& url, uint64_t maxBytes, const Sink& sink, uint64_t& received,
               std::string& problem) const;

    std::string mCaFile;
};

} // namespace QuenraUpdate
