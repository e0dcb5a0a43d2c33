#pragma once

#include <QuenraDevice/UniqueFd.h>

#include <string>

namespace qn {

// A named lock shared between processes: a lock file in the lock folder (setting
// QND_LOCK_DIR) named after the decimal, signed hash of the name, held with flock.
// The constructor waits until the lock is held (or taking it failed: see isHeld());
// the destructor releases it.
//
// Lock files stay in place: removing one at release would let a newcomer lock a fresh
// file while a waiter still locks the old one, and would take away the file the daemon
// creates for a plug-in that may not create files in the folder. When a process runs as
// root the folder is made root-owned with mode 0755; files are made with mode 0644 and
// never opened through a symlink.
class GlobalLock
{
public:
    explicit GlobalLock(const std::string& name);
    ~GlobalLock();
    GlobalLock(const GlobalLock&) = delete;
    GlobalLock& operator=(const GlobalLock&) = delete;

    // Takes the lock named `name` (releasing one this object already holds).
    void init(const std::string& name);
    // The lock file's path for `name`.
    static void EncodeMutexNameForPlatform(const std::string& name, std::string& path);

    bool isHeld() const { return mHeld; }
    const std::string& path() const { return mPath; }

    // The wait between two failed opens (1 second); tests replace it.
    using Sleeper = void (*)(unsigned seconds);
    static void SetSleeperForTesting(Sleeper sleeper);
    // Failed opens in a row before the lock is looked at as stale.
    static constexpr int kTriesBeforeBreakingLock = 30;

private:
    void releaseLock();
    void breakLock(int openError) const;

    QuenraDevice::UniqueFd mFd;
    bool mHeld = false;
    std::string mPath;
};

} // namespace qn
