/*
 * Tracks which client holds the lock on each instrument by watching Lock and Unlock commands go to
 * the plug-ins and their answers come back. commandDelivered records each Lock, and each Unlock
 * from the current holder, under its receipt key in mAwaited, and renews the holder's time.
 * responseSeen then turns a 0 answer into a granted or ended lock in mLocks. mAwaitedPerUser
 * counts awaited entries per user key, and eraseAwaited keeps it in step on single removals. A
 * run-out lock is erased when commandDelivered or lockOn next finds it.
 */
#include "DeviceLocks.h"

#include "QuenraDevice/QNLog.h"

#include <algorithm>
#include <iterator>

// A lock counts as run out already at exactly kLongestLockSeconds after its last renewal.
bool DeviceLocks::runOut(const Lock& lock, Clock::time_point now) const
{
    return now - lock.renewed >= std::chrono::duration<double>(kLongestLockSeconds);
}

template <class Which> void DeviceLocks::dropAwaited(Which which)
{
    for (auto it = mAwaited.begin(); it != mAwaited.end();) {
        // The next iterator is taken before the erase, because erasing invalidates `it`.
        auto next = std::next(it);
        if (which(it->second))
            eraseAwaited(it);
        it = next;
    }
}

void DeviceLocks::eraseAwaited(std::map<std::string, Awaited>::iterator it)
{
    auto count = mAwaitedPerUser.find(it->second.user);
    // A user's count entry is removed once it reaches 0, so the map holds only users with
    // something awaited.
    if (count != mAwaitedPerUser.end() && --count->second == 0)
        mAwaitedPerUser.erase(count);
    mAwaited.erase(it);
}

std::string DeviceLocks::userKey(const std::string& sender) const
{
    // The two prefixes keep a process identifier from colliding with a user number. A negative
    // user, or no user, falls back to the process.
    if (mSenders)
        if (const std::optional<SenderDirectory::User> user = mSenders->userOf(sender); user && *user >= 0)
            return "user " + std::to_string(*user);
    return "process " + sender;
}

void DeviceLocks::commandDelivered(const std::string& path, const qndd::ReceivedCommand& command,
                                   Clock::time_point now)
{
    if (command.sender.empty())
        return;
    auto held = mLocks.find(path);
    // A run-out lock is dropped before the renewal below, so a late command from its old holder
    // does not revive it.
    if (held != mLocks.end() && runOut(held->second, now)) {
        mLocks.erase(held);
        held = mLocks.end();
    }
    // The plug-in starts the lock's time again at each command of its holder.
    if (held != mLocks.end() && held->second.holder == command.sender)
        held->second.renewed = now;
    // An Unlock from anyone but the holder changes nothing in the plug-in.
    const bool lock = command.name == "Lock";
    const bool unlock =
        command.name == "Unlock" && held != mLocks.end() && held->second.holder == command.sender;
    if (!lock && !unlock)
        return;
    // Bounded per user: another user's burst of Locks never pushes a holder's out.
    std::string user = userKey(command.sender);
    // A repeated receipt key replaces its earlier entry. That entry is taken off its user's count
    // first, so the count is not raised twice.
    auto old = mAwaited.find(command.key);
    if (old != mAwaited.end())
        eraseAwaited(old);
    // A linear scan finds this user's entry with the earliest delivery. With the cap at 256, a
    // 257th awaited command from one user forgets that user's oldest, and the count stays at 256.
    if (mAwaitedPerUser[user] >= kMostAwaitedPerUser) {
        auto oldest = mAwaited.end();
        for (auto it = mAwaited.begin(); it != mAwaited.end(); ++it)
            if (it->second.user == user &&
                (oldest == mAwaited.end() || it->second.delivered < oldest->second.delivered))
                oldest = it;
        if (oldest != mAwaited.end())
            eraseAwaited(oldest);
    }
    ++mAwaitedPerUser[user];
    mAwaited[command.key] = Awaited{path, lock, command.sender, command.source, now, std::move(user)};
}

void DeviceLocks::responseSeen(const std::string& key, int code)
{
    auto awaited = mAwaited.find(key);
    if (awaited == mAwaited.end())
        return;
    // The entry is copied because eraseAwaited destroys it.
    const Awaited done = awaited->second;
    eraseAwaited(awaited);
    // Refused (locked by another, -1022), or answered by the daemon for a plug-in that did not
    // take it: nothing changed.
    if (code != 0)
        return;
    if (done.lock) {
        QNLogDebug("[DeviceLocks] - %s locked by %s\n", done.path.c_str(), done.sender.c_str());
        // A granted Lock replaces any lock recorded on the path. Its time starts from when the
        // Lock was handed to the plug-in, not from when the answer came.
        mLocks[done.path] = Lock{done.sender, done.senderName, done.delivered};
        return;
    }
    auto held = mLocks.find(done.path);
    // The Unlock ends the lock only if its sender still holds it. A lock taken by someone else in
    // the meantime stays.
    if (held != mLocks.end() && held->second.holder == done.sender) {
        QNLogDebug("[DeviceLocks] - %s unlocked by %s\n", done.path.c_str(), done.sender.c_str());
        mLocks.erase(held);
    }
}

void DeviceLocks::holderLeft(const std::string& processIdentifier)
{
    dropAwaited([&](const Awaited& awaited) { return awaited.sender == processIdentifier; });
    for (auto it = mLocks.begin(); it != mLocks.end();) {
        if (it->second.holder == processIdentifier) {
            QNLogDebug("[DeviceLocks] - %s: its lock holder %s has left\n", it->first.c_str(),
                       processIdentifier.c_str());
            it = mLocks.erase(it);
        } else {
            ++it;
        }
    }
}

void DeviceLocks::forget(const std::string& path)
{
    dropAwaited([&](const Awaited& awaited) { return awaited.path == path; });
    mLocks.erase(path);
}

void DeviceLocks::forgetAll()
{
    mLocks.clear();
    mAwaited.clear();
    mAwaitedPerUser.clear();
}

std::optional<QuenraDevice::HandedLock> DeviceLocks::lockOn(const std::string& path, Clock::time_point now)
{
    auto held = mLocks.find(path);
    if (held == mLocks.end())
        return std::nullopt;
    if (runOut(held->second, now)) {
        mLocks.erase(held);
        return std::nullopt;
    }
    const Lock& lock = held->second;
    // The age handed over is the time since the last renewal, in seconds. For example, a holder
    // last seen 12.5 s ago gives 12.5.
    return QuenraDevice::HandedLock{lock.holder, lock.holderName,
                                    std::chrono::duration<double>(now - lock.renewed).count()};
}
