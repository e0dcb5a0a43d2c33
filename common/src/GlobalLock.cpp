#include "qnd/common/GlobalLock.h"

#include <QuenraDevice/Hash.h>
#include <QuenraDevice/QNLog.h>
#include <QuenraDevice/Settings.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qn {

namespace {

constexpr mode_t kFolderMode = 0755;
// Only the owner (the daemon's user) opens a lock file: a plug-in of another user is
// handed its descriptors.
constexpr mode_t kFileMode = 0600;

void DefaultSleeper(unsigned seconds)
{
    ::sleep(seconds);
}

std::atomic<GlobalLock::Sleeper> gSleeper{&DefaultSleeper};

// Makes the missing folders of `path`, each mode 0755 whatever the umask; true when the
// last one was made here.
bool MakeFolders(const std::string& path)
{
    bool made = false;
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty()) {
            made = ::mkdir(part.c_str(), kFolderMode) == 0;
            if (made)
                ::chmod(part.c_str(), kFolderMode);
        }
        if (slash == std::string::npos)
            return made;
    }
}

// Why `folder` cannot hold locks this process and its plug-ins may trust, or empty: it must
// be a folder (not a symlink to one) of this process's user or root that no other user may
// write to. In a folder others may write to, they could make, hold or replace the lock
// files a launch waits for; the sticky bit does not stop them making one first.
std::string LockFolderProblemOf(const std::string& folder)
{
    const std::string named = "QND_LOCK_DIR=\"" + folder + "\"";
    struct stat info = {};
    if (::lstat(folder.c_str(), &info) != 0)
        return named + " cannot be made: " + std::strerror(errno);
    if (!S_ISDIR(info.st_mode))
        return named + " is not a folder";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return named + " (mode " + mode + ") may be written by other users than its owner: make it 0755";
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return named + " (mode " + mode + ") belongs to user " + std::to_string(info.st_uid) +
               ", who may change it: make it root's or qndd's user's";
    return {};
}

// The lock folder exists. As root, a folder that exists in a state others can interfere
// with is reported and left as it is: changing the owner or mode of a folder the settings
// point at (it could be /tmp) is not ours to do. The daemon refuses to start with such a
// folder; a plug-in (another user) may not even see its state.
void PrepareLockFolder(const std::string& folder)
{
    MakeFolders(folder);
    if (::geteuid() != 0)
        return;
    if (const std::string problem = LockFolderProblemOf(folder); !problem.empty())
        QNLogError("[GlobalLock] - %s: other users can interfere with its locks\n", problem.c_str());
}

// Opens the lock file itself, never what a symlink there points to, and never blocks on
// a FIFO someone put in its place. Only a regular file is a lock file; its state in `info`.
QuenraDevice::UniqueFd OpenLockFile(const std::string& path, struct stat& info)
{
    QuenraDevice::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
    if (!fd)
        return fd;
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        fd.reset();
        errno = EINVAL;
        return fd;
    }
    // A file an earlier version made readable by everyone becomes the owner's alone. Only a
    // file of one link is a lock file to change: a hard link could be any file.
    if (info.st_uid == ::geteuid() && info.st_nlink == 1 && (info.st_mode & 07777) != kFileMode)
        ::fchmod(fd.get(), kFileMode);
    return fd;
}

// The descriptors listed in QND_LOCK_FDS.
std::vector<int> HandedOnDescriptors()
{
    std::vector<int> descriptors;
    const char* text = std::getenv(GlobalLock::kHandedOnVariable);
    while (text && *text) {
        char* end = nullptr;
        errno = 0;
        const long fd = std::strtol(text, &end, 10);
        if (end == text || errno != 0)
            break;
        if (fd > 2 && fd <= INT_MAX)
            descriptors.push_back(static_cast<int>(fd));
        if (*end != ',')
            break;
        text = end + 1;
    }
    return descriptors;
}

// Locks of one process taken on one inherited descriptor share its open file, which
// excludes nobody inside the process: they wait for each other here instead.
struct HandedOnInUse
{
    std::mutex mutex;
    std::condition_variable freed;
    std::set<int> descriptors;
};

HandedOnInUse& InUse()
{
    static auto* inUse = new HandedOnInUse; // never destroyed: a static lock may outlive it
    return *inUse;
}

// Waits for the exclusive lock of `fd`; false (logged) when taking it failed.
bool LockExclusively(int fd)
{
    int result;
    do
        result = ::flock(fd, LOCK_EX);
    while (result != 0 && errno == EINTR);
    if (result != 0)
        QNLogDebug("Could not obtain the mutex, but failed miserably!\n");
    return result == 0;
}

// True while `fd` is still the file at `path`: a lock on a file that was replaced
// meanwhile excludes nobody.
bool IsStillAtPath(int fd, const std::string& path)
{
    struct stat held = {};
    struct stat current = {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &current) == 0 && held.st_dev == current.st_dev &&
           held.st_ino == current.st_ino;
}

} // namespace

GlobalLock::GlobalLock(const std::string& name)
{
    init(name);
}

GlobalLock::~GlobalLock()
{
    releaseLock();
}

void GlobalLock::SetSleeperForTesting(Sleeper sleeper)
{
    gSleeper = sleeper ? sleeper : &DefaultSleeper;
}

void GlobalLock::EncodeMutexNameForPlatform(const std::string& name, std::string& path)
{
    path = QuenraDevice::Settings::Get().lockDir() + "/" + std::to_string(QuenraDevice::HashText(name));
    QNLogInfo("[GlobalLock] - lock name for '%s' is '%s'\n", name.c_str(), path.c_str());
}

std::string GlobalLock::LockFolderProblem()
{
    const std::string folder = QuenraDevice::Settings::Get().lockDir();
    MakeFolders(folder);
    return LockFolderProblemOf(folder);
}

QuenraDevice::UniqueFd GlobalLock::OpenToHandOn(const std::string& name)
{
    std::string path;
    EncodeMutexNameForPlatform(name, path);
    PrepareLockFolder(QuenraDevice::Settings::Get().lockDir());
    struct stat info = {};
    QuenraDevice::UniqueFd fd = OpenLockFile(path, info);
    if (!fd)
        return fd;
    // A hard link could be any file of the system, which the other process could then read.
    bool ours = info.st_nlink == 1;
    // A file another user made (in a folder others could write to) becomes root's.
    if (ours && info.st_uid != ::geteuid())
        ours = ::geteuid() == 0 && ::fchown(fd.get(), 0, 0) == 0 && ::fchmod(fd.get(), kFileMode) == 0;
    if (!ours) {
        fd.reset();
        errno = EPERM;
    }
    return fd;
}

void GlobalLock::KeepHandedOnLocks()
{
    for (const int fd : HandedOnDescriptors())
        if (::fcntl(fd, F_GETFD) >= 0)
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

void GlobalLock::init(const std::string& name)
{
    releaseLock();
    EncodeMutexNameForPlatform(name, mPath);

    QNLogDebug("Trying to open mutex...\n");
    if (lockHandedOn())
        return;
    PrepareLockFolder(QuenraDevice::Settings::Get().lockDir());
    int failures = 0;
    for (;;) {
        struct stat info = {};
        QuenraDevice::UniqueFd fd = OpenLockFile(mPath, info);
        const int openError = errno;
        if (fd) {
            if (!LockExclusively(fd.get())) {
                mFd = std::move(fd);
                return;
            }
            if (IsStillAtPath(fd.get(), mPath)) {
                mFd = std::move(fd);
                mHeld = true;
                QNLogDebug("Obtained the mutex named %s\n", mPath.c_str());
                return;
            }
            continue; // replaced while we waited: lock the file that is there now
        }
        if (++failures >= kTriesBeforeBreakingLock) {
            QNLogInfo("[GlobalLock] - waited too long, trying to break lock\n");
            breakLock(openError);
            failures = 0;
        }
        gSleeper.load()(1);
    }
}

// Removes only what cannot be a lock someone holds: every holder opened a regular file
// at this path, so a symlink, FIFO or other non-regular entry is nobody's lock. A
// regular file we cannot open may be held by a process that can, and stays.
void GlobalLock::breakLock(int openError) const
{
    struct stat info = {};
    if (::lstat(mPath.c_str(), &info) != 0)
        return;
    if (S_ISREG(info.st_mode)) {
        QNLogWarning(
            "[GlobalLock] - '%s' cannot be opened (%s) and may be held by another process: left in place\n",
            mPath.c_str(), std::strerror(openError));
        return;
    }
    if (::unlink(mPath.c_str()) != 0)
        QNLogError("[GlobalLock] - cannot remove '%s': %s\n", mPath.c_str(), std::strerror(errno));
}

// Takes the lock on an inherited descriptor whose file is the one at the lock's path;
// false when no such descriptor was handed on.
bool GlobalLock::lockHandedOn()
{
    const std::vector<int> handedOn = HandedOnDescriptors();
    struct stat current = {};
    if (handedOn.empty() || ::lstat(mPath.c_str(), &current) != 0 || !S_ISREG(current.st_mode))
        return false;
    std::vector<int> matching;
    for (const int fd : handedOn) {
        struct stat info = {};
        if (::fstat(fd, &info) == 0 && info.st_dev == current.st_dev && info.st_ino == current.st_ino)
            matching.push_back(fd);
    }
    if (matching.empty())
        return false;

    HandedOnInUse& inUse = InUse();
    {
        std::unique_lock<std::mutex> lock(inUse.mutex);
        inUse.freed.wait(lock, [&] {
            for (const int fd : matching)
                if (inUse.descriptors.count(fd) == 0) {
                    mHandedOn = fd;
                    return true;
                }
            return false;
        });
        inUse.descriptors.insert(mHandedOn);
    }
    ::fcntl(mHandedOn, F_SETFD, FD_CLOEXEC);
    if (LockExclusively(mHandedOn)) {
        mHeld = true;
        QNLogDebug("Obtained the mutex named %s\n", mPath.c_str());
    }
    return true;
}

void GlobalLock::releaseLock()
{
    if (mHandedOn >= 0) {
        ::flock(mHandedOn, LOCK_UN);
        HandedOnInUse& inUse = InUse();
        {
            std::lock_guard<std::mutex> lock(inUse.mutex);
            inUse.descriptors.erase(mHandedOn);
        }
        inUse.freed.notify_all();
        mHandedOn = -1;
    }
    if (mFd)
        ::flock(mFd.get(), LOCK_UN);
    mFd.reset();
    mHeld = false;
}

} // namespace qn
