/*
 * Small process helpers. ReadRandomBytes fills buffers from the kernel's random source, and
 * CreateUniqueIdentifier turns sixteen of those bytes into a random identifier string. The
 * remaining helpers read the wall clock in seconds, return the process id, and report a failed
 * assertion to both the process log and stderr before aborting.
 */
#include "QuenraDevice/Utilities.h"

#include "QuenraDevice/QNLog.h"
#include "RandomBytes.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

namespace QuenraDevice {

// The call may return fewer bytes than asked, so the loop keeps going until all are read. An
// interrupted call is retried. Any other failure or empty read falls through to the device file,
// which continues from done, so bytes already read are kept.
bool ReadRandomBytes(unsigned char* bytes, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::getrandom(bytes + done, size - done, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    if (done == size)
        return true;
    // Kernels without getrandom: the same source through the device file.
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    // Returns false when the device cannot be opened, and also when it reads short, through the
    // final comparison.
    if (fd < 0)
        return false;
    while (done < size) {
        const ssize_t got = ::read(fd, bytes + done, size - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return done == size;
}

// This is the real-time clock, so the result follows wall-clock changes. For example, tv_sec 10
// and tv_nsec 500000000 give 10.5.
double GetSeconds()
{
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

pid_t GetProcessID()
{
    return ::getpid();
}

// The buffer starts as an empty string, so it is still a valid string when the random read fails.
bool CreateUniqueIdentifier(char* buffer, std::size_t size)
{
    if (!buffer || size == 0)
        return false;
    buffer[0] = '\0';
    unsigned char bytes[16];
    if (!ReadRandomBytes(bytes, sizeof bytes))
        return false;
    // Only the top bits of bytes 6 and 8 are forced; every other bit stays random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80); // RFC 4122 variant
    // 36 characters in groups of 8-4-4-4-12 lowercase hex digits, plus the terminating NUL.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                  bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    const std::size_t length = std::strlen(text);
    // Copies as much as fits and always terminates the buffer. A size of 37 holds the whole text
    // and returns true; a size of 10 gets 9 characters and returns false.
    const std::size_t count = length < size - 1 ? length : size - 1;
    std::memcpy(buffer, text, count);
    buffer[count] = '\0';
    return count == length;
}

void FatalAssertion(const char* condition, const char* file, int line, const char* function)
{
    QNLogError("Assertion failed: (%s), function %s, file %s, line %d.\n", condition, function, file, line);
    std::fprintf(stderr, "Assertion failed: (%s), function %s, file %s, line %d.\n", condition, function,
                 file, line);
    // abort does not flush output streams, so the message is flushed first.
    std::fflush(stderr);
    std::abort();
}

} // namespace QuenraDevice
