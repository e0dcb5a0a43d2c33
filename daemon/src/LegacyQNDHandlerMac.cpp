/*
 * Runs the process watcher on its own thread. Each pass, every mInterval or sooner when stopped,
 * first reports each watched process that no longer runs, then adds by name the listed processes
 * it does not know yet. Reports reach the owner only for names outside the ignore list, which is
 * read from a plist array of strings and cut to 15 characters. HandleLaunches starts the thread;
 * the destructor stops and joins it. mMutex guards the flag and the process map.
 */
#include "LegacyQNDHandlerMac.h"

#include "ProcfsProcessSource.h"

#include "QuenraDevice/QNLog.h"

#include <plist/plist.h>

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// Process names as the kernel keeps them are at most 15 characters.
constexpr std::size_t kIgnoreNameLength = 15;
// Ignore names longer than this are dropped, not cut; it is the most AProcess stores.
constexpr std::size_t kMaxNameBytes = 1023;
constexpr const char* kIgnoreListPath = "/usr/share/qnd/pignores.plist";

} // namespace

AProcess::AProcess(int pid, const char* name) : mPid(pid)
{
    // A null name is stored empty and a longer one is cut to 1023 bytes; the last byte is always
    // the terminator.
    std::strncpy(mName, name ? name : "", kNameSize - 1);
    mName[kNameSize - 1] = '\0';
}

AProcess::~AProcess()
{
    std::memset(mName, 0, sizeof mName);
    mPid = -1;
}

bool AProcess::isRunning() const
{
    return kill(mPid, 0) == 0 || errno != ESRCH;
}

std::unique_ptr<LegacyQNDHandler> LegacyQNDHandler::CreateInstance(ILegacyQNDHandler* owner)
{
    return std::make_unique<LegacyQNDHandlerMac>(owner, std::make_unique<ProcfsProcessSource>(),
                                                 LegacyQNDHandlerMac::LoadIgnoreList(kIgnoreListPath));
}

LegacyQNDHandlerMac::LegacyQNDHandlerMac(ILegacyQNDHandler* owner, std::unique_ptr<ProcessSource> source,
                                         const std::vector<std::string>& ignoreNames,
                                         std::chrono::milliseconds interval)
    : LegacyQNDHandler(owner), mSource(std::move(source)), mInterval(interval)
{
    QNLogInfo("[LegacyQNDHandlerMac] - loading non polling apps\n");
    for (const std::string& name : ignoreNames) {
        // Each kept name is cut to 15 characters, so averylongprocessname is stored as
        // averylongproces.
        if (!name.empty() && name.size() <= kMaxNameBytes)
            mIgnores.insert(name.substr(0, kIgnoreNameLength));
    }
    QNLogInfo("[LegacyQNDHandlerMac] - found %d processes to not poll\n", static_cast<int>(mIgnores.size()));
}

LegacyQNDHandlerMac::~LegacyQNDHandlerMac()
{
    setIsWatching(false);
    if (mThread.joinable())
        mThread.join();
}

std::vector<std::string> LegacyQNDHandlerMac::LoadIgnoreList(const std::string& path)
{
    std::vector<std::string> names;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return names;
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // An empty file or one over 16 MiB gives no names. A root that is not an array gives none
    // either, and items that are not strings are skipped.
    if (text.empty() || text.size() > 0x1000000)
        return names;
    plist_t root = nullptr;
    plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &root);
    if (!root)
        return names;
    if (plist_get_node_type(root) == PLIST_ARRAY) {
        const uint32_t count = plist_array_get_size(root);
        for (uint32_t i = 0; i < count; ++i) {
            plist_t item = plist_array_get_item(root, i);
            if (plist_get_node_type(item) != PLIST_STRING)
                continue;
            char* value = nullptr;
            plist_get_string_val(item, &value);
            if (value)
                names.emplace_back(value);
            free(value);
        }
    }
    plist_free(root);
    return names;
}

void LegacyQNDHandlerMac::HandleLaunches()
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    // A second call returns while watching, and also after a stop, because the thread stays
    // joinable until the destructor joins it.
    if (mIsWatching || mThread.joinable())
        return;
    mIsWatching = true;
    mThread = std::thread(&LegacyQNDHandlerMac::_processWatchThread, this);
}

bool LegacyQNDHandlerMac::getIsWatching() const
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mIsWatching;
}

void LegacyQNDHandlerMac::setIsWatching(bool watching)
{
    {
        std::lock_guard<std::recursive_mutex> guard(mMutex);
        mIsWatching = watching;
    }
    // The notify cuts the thread's wait short, so a stop is seen without waiting out the interval.
    mWake.notify_all();
}

std::size_t LegacyQNDHandlerMac::watchedCount() const
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mProcesses.size();
}

void LegacyQNDHandlerMac::_processWatchThread(void* context)
{
    static_cast<LegacyQNDHandlerMac*>(context)->processWatchThread();
}

void LegacyQNDHandlerMac::processWatchThread()
{
    std::unique_lock<std::recursive_mutex> lock(mMutex);
    while (mIsWatching) {
        lock.unlock();
        clearDeadProcesses();
        updateProcessList();
        lock.lock();
        // The predicate sends a spurious wakeup back to waiting and ends the loop on a stop.
        mWake.wait_for(lock, mInterval, [this] { return !mIsWatching; });
    }
}

void LegacyQNDHandlerMac::updateProcessList()
{
    for (int pid : mSource->listProcessIds()) {
        // Pid 0 is skipped. A known pid is not named again, and one whose name reads empty is not
        // watched.
        if (pid == 0)
            continue;
        {
            std::lock_guard<std::recursive_mutex> guard(mMutex);
            if (mProcesses.find(pid) == mProcesses.end()) {
                const std::string name = mSource->processName(pid);
                if (!name.empty())
                    mProcesses.emplace(pid, std::make_unique<AProcess>(pid, name.c_str()));
            }
        }
        // Keeps one pass from holding the processor or the lock for long stretches.
        usleep(1);
    }
}

void LegacyQNDHandlerMac::clearDeadProcesses()
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    // Dead pids are collected first and erased afterwards. Each process is moved out so it lives
    // through its report.
    std::vector<int> dead;
    for (const auto& [pid, process] : mProcesses) {
        if (!mSource->isRunning(pid))
            dead.push_back(pid);
    }
    for (int pid : dead) {
        auto it = mProcesses.find(pid);
        std::unique_ptr<AProcess> process = std::move(it->second);
        mProcesses.erase(it);
        didFindDeadProcess(process.get());
    }
}

void LegacyQNDHandlerMac::didFindDeadProcess(AProcess* process)
{
    // Ignored names end quietly, and a report carries only the handler, not which process ended.
    if (mIgnores.count(process->name()) != 0)
        return;
    if (mOwner)
        mOwner->legacyHandlerProcessDidDie(this);
}
