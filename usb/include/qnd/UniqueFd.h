#pragma once

// The one owner of a file descriptor for every process: it closes the descriptor when it
// goes, so no early return leaks one. Header-only and free of the rest of the system, so
// that the USB layer and the simulation bus, which cannot link the framework, use the same
// owner as the framework and the daemon.

#include <unistd.h>

#include <utility>

namespace qnd {

class UniqueFd
{
public:
    explicit UniqueFd(int fd = -1) : mFd(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : mFd(std::exchange(other.mFd, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.mFd, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return mFd; }
    explicit operator bool() const { return mFd >= 0; }
    // Closes what it holds and takes over `fd`.
    void reset(int fd = -1)
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = fd;
    }
    // Gives the descriptor up to the caller.
    int release() { return std::exchange(mFd, -1); }

private:
    int mFd;
};

} // namespace qnd
