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
// root the folder is made root-owned with mode 0755; files are made with mode 0600 and
// never opened through a symlink.
//
// Only the lock files' owner (the daemon's user) may open them, so no other local user can
// hold a lock that a launch waits for. A plug-in that runs as another user is handed its
// lock files by the daemon, as descriptors it inherits (listed in QND_LOCK_FDS); a lock of
// such a file is taken on the descriptor whose file is the one at the lock's path.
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

    // The variable that lists the inherited lock descriptors ("4,5").
    static constexpr const char* kHandedOnVariable = "QND_LOCK_FDS";
    // Opens the lock file of `name` for another process, which may not open it itself: made
    // when missing, a plain file of one link, the caller's own with mode 0600. Invalid (errno
    // set) otherwise.
    static QuenraDevice::UniqueFd OpenToHandOn(const std::string& name);
    // Why the lock folder (QND_LOCK_DIR, made when missing) cannot hold locks that no other
    // user may interfere with, naming the setting and the folder's mode; empty when it can. The
    // daemon refuses to start on it.
    static std::string LockFolderProblem();
    // Marks the inherited lock descriptors close-on-exec: no program this process starts
    // gets them. Called first thing by a plug-in host.
    static void KeepHandedOnLocks();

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
    bool lockHandedOn();

    QuenraDevice::UniqueFd mFd;
    bool mHeld = false;
    std::string mPath;
    int mHandedOn = -1; // the inherited descriptor this lock is taken on, or -1
};

} // namespace qn
