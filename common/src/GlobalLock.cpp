#include "qnd/common/GlobalLock.h"

#include <QuenraDevice/Hash.h>
#include <QuenraDevice/QNLog.h>
#include <QuenraDevice/Settings.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qn {

namespace {

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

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

// The lock folder exists. As root it must be root's and writable by root only, so no
// other user can plant or remove the lock files the daemon and its plug-ins share. A
// folder that exists in another state is reported and left as it is: changing the owner
// or mode of a folder the settings point at (it could be /tmp) is not ours to do.
void PrepareLockFolder(const std::string& folder)
{
    MakeFolders(folder);
    if (::geteuid() != 0)
        return;
    struct stat info = {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        QNLogError("[GlobalLock] - lock folder '%s' is not a folder\n", folder.c_str());
        return;
    }
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        QNLogError(
            "[GlobalLock] - lock folder '%s' (owner %d, mode %o) is writable by others than root: other "
            "users can interfere with its locks\n",
            folder.c_str(), static_cast<int>(info.st_uid), static_cast<unsigned>(info.st_mode & 07777));
}

// Opens the lock file itself, never what a symlink there points to, and never blocks on
// a FIFO someone put in its place. Only a regular file is a lock file.
QuenraDevice::UniqueFd OpenLockFile(const std::string& path)
{
    QuenraDevice::UniqueFd fd(
        ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
    if (!fd)
        return fd;
    struct stat info = {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        fd.reset();
        errno = EINVAL;
        return fd;
    }
    // Under a tight umask a new file would not be readable by the plug-ins that share it.
    if (info.st_uid == ::geteuid() && (info.st_mode & 07777) != kFileMode)
        ::fchmod(fd.get(), kFileMode);
    return fd;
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

void GlobalLock::init(const std::string& name)
{
    releaseLock();
    EncodeMutexNameForPlatform(name, mPath);
    PrepareLockFolder(QuenraDevice::Settings::Get().lockDir());

    QNLogDebug("Trying to open mutex...\n");
    int failures = 0;
    for (;;) {
        QuenraDevice::UniqueFd fd = OpenLockFile(mPath);
        const int openError = errno;
        if (fd) {
            int result;
            do
                result = ::flock(fd.get(), LOCK_EX);
            while (result != 0 && errno == EINTR);
            if (result != 0) {
                QNLogDebug("Could not obtain the mutex, but failed miserably!\n");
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

void GlobalLock::releaseLock()
{
    if (mFd)
        ::flock(mFd.get(), LOCK_UN);
    mFd.reset();
    mHeld = false;
}

} // namespace qn
