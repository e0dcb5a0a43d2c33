/*
 * Downloads over libcurl with https as the only protocol, both for the first request and for any
 * redirect, and streams the body through a sink callback. fetchToMemory and fetchToFile each wrap
 * the private fetch with a sink that appends to a string or writes to a descriptor. fetch sets up
 * one easy handle, runs it, and turns the Transfer record that __receive fills into a problem
 * text. The process-wide sInterrupted flag, polled by __progress, aborts any transfer under way.
 */
#include "HttpsDownload.h"

#include <curl/curl.h>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace QuenraUpdate {

// Polled during every transfer; once it is true, curl_easy_perform fails with an abort.
std::atomic<bool> HttpsDownload::sInterrupted{false};

namespace {

struct EasyCleanup
{
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlCleanup
{
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than 1 byte/s for a minute has stalled.
constexpr long kLowSpeedSeconds = 60;
constexpr long kTotalTimeoutSeconds = 3600;
constexpr long kMaxRedirects = 5;

// Shared between fetch and __receive through CURLOPT_WRITEDATA. curl reports a short write
// callback only as a write error, so fetch reads these flags to tell an oversized body or a failed
// sink apart from that error.
struct Transfer
{
    uint64_t maxBytes = 0;
    uint64_t received = 0;
    bool tooLarge = false;
    bool sinkFailed = false;
    const std::function<bool(const char*, size_t)>* sink = nullptr;
};

size_t __receive(char* bytes, size_t size, size_t count, void* context)
{
    Transfer& transfer = *static_cast<Transfer*>(context);
    const size_t total = size * count;
    // Checked before the sink sees anything, so at most maxBytes ever reach it. With maxBytes 100
    // and 90 already received, a 20-byte chunk is refused whole.
    if (transfer.received + total > transfer.maxBytes) {
        transfer.tooLarge = true;
        return 0;
    }
    if (!(*transfer.sink)(bytes, total)) {
        transfer.sinkFailed = true;
        return 0;
    }
    transfer.received += total;
    return total;
}

// A non-zero return makes curl abort the transfer; the flag is atomic so a signal handler can set
// it.
int __progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return HttpsDownload::sInterrupted.load() ? 1 : 0;
}

// Answers an empty string unless curl's URL parser accepts the text and finds a host in it, so
// text without a host counts as no URL.
std::string schemeOf(const std::string& text)
{
    std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
    char* scheme = nullptr;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::string();
    char* host = nullptr;
    if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
        return std::string();
    // The host is fetched only to prove that one exists.
    curl_free(host);
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK)
        return std::string();
    std::string result(scheme);
    curl_free(scheme);
    return result;
}

} // namespace

bool HttpsDownload::IsUrl(const std::string& text)
{
    return !schemeOf(text).empty();
}

bool HttpsDownload::IsHttpsUrl(const std::string& text)
{
    return schemeOf(text) == "https";
}

bool HttpsDownload::fetchToMemory(const std::string& url, uint64_t maxBytes, std::string& body,
                                  std::string& problem) const
{
    body.clear();
    uint64_t received = 0;
    return fetch(
        url, maxBytes,
        [&body](const char* bytes, size_t size) {
            body.append(bytes, size);
            return true;
        },
        received, problem);
}

bool HttpsDownload::fetchToFile(const std::string& url, uint64_t length, int fd, std::string& problem) const
{
    uint64_t received = 0;
    const bool fetched = fetch(
        url, length,
        [fd](const char* bytes, size_t size) {
            // write may take fewer bytes than asked, so the loop resumes where it stopped; a zero
            // return, or any failure other than EINTR, ends the transfer.
            while (size > 0) {
                const ssize_t wrote = write(fd, bytes, size);
                if (wrote < 0 && errno == EINTR)
                    continue;
                if (wrote <= 0)
                    return false;
                bytes += wrote;
                size -= static_cast<size_t>(wrote);
            }
            return true;
        },
        received, problem);
    // length is both the cap and the exact size required, so a body that ends early without a curl
    // error still fails here.
    if (fetched && received != length) {
        problem =
            "short download: got " + std::to_string(received) + " of " + std::to_string(length) + " bytes";
        return false;
    }
    return fetched;
}

bool HttpsDownload::fetch(const std::string& url, uint64_t maxBytes, const Sink& sink, uint64_t& received,
                          std::string& problem) const
{
    if (!IsHttpsUrl(url)) {
        problem = "not an https address: " + url;
        return false;
    }
    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy) {
        problem = "cannot start a transfer";
        return false;
    }
    Transfer transfer;
    transfer.maxBytes = maxBytes;
    transfer.sink = &sink;
    char error[CURL_ERROR_SIZE] = {};
    CURL* handle = easy.get();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // With both protocol lists limited to https, a redirect to http or file is refused rather than
    // followed.
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!mCaFile.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, mCaFile.c_str());
    // Stops curl from using signals for its timeouts, leaving signal handling to the program.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    // Turns an HTTP status of 400 or above into a curl error rather than a body for the sink.
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kLowSpeedSeconds);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, kTotalTimeoutSeconds);
    // Lets curl refuse early when the server announces a size; __receive covers bodies whose size
    // is not announced.
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, __receive);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, __progress);
    // curl calls the progress function only with NOPROGRESS off; without this line __progress
    // would never see the interrupt.
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);

    const CURLcode result = curl_easy_perform(handle);
    received = transfer.received;
    // The size and sink checks come before the generic error, because both also make
    // curl_easy_perform fail.
    if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
        problem = url + " is larger than " + std::to_string(maxBytes) + " bytes";
        return false;
    }
    if (transfer.sinkFailed) {
        problem = std::string("cannot write the download: ") + std::strerror(errno);
        return false;
    }
    if (result != CURLE_OK) {
        problem = "cannot fetch " + url + ": " + (error[0] ? error : curl_easy_strerror(result));
        return false;
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // Only 200 is accepted, so any other final status that FAILONERROR lets through is rejected
    // here.
    if (status != 200) {
        problem = "cannot fetch " + url + ": the server answered " + std::to_string(status);
        return false;
    }
    return true;
}

} // namespace QuenraUpdate
