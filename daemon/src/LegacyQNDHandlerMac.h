#pragma once

#include "LegacyQNDHandler.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

// The watcher proper. Its first pass only fills the map, so reports start one pass later.
class LegacyQNDHandlerMac : public LegacyQNDHandler
{
public:
    // Names in `ignoreNames` are cut to 15 characters, as the kernel cuts process names.
    LegacyQNDHandlerMac(ILegacyQNDHandler* owner, std::unique_ptr<ProcessSource> source,
                        const std::vector<std::string>& ignoreNames,
                        std::chrono::milliseconds interval = std::chrono::seconds(1));
    // Stops and joins the watch thread.
    ~LegacyQNDHandlerMac() override;

    void HandleLaunches() override;

    bool getIsWatching() const;
    void setIsWatching(bool watching);

    // One pass of the watch thread, for the thread and for tests.
    void clearDeadProcesses();
    void updateProcessList();

    std::size_t ignoreCount() const { return mIgnores.size(); }
    std::size_t watchedCount() const;

    // Reads the ignore list: a property-list array of strings; empty when the file is
    // missing or unreadable.
    static std::vector<std::string> LoadIgnoreList(const std::string& path);

private:
    static void _processWatchThread(void* context);
    void processWatchThread();
    void didFindDeadProcess(AProcess* process);

    mutable std::recursive_mutex mMutex; // the watching flag and the process map
    std::condition_variable_any mWake;   // ends the pause between passes at once on stop
    bool mIsWatching = false;
    std::map<int, std::unique_ptr<AProcess>> mProcesses;
    std::unordered_set<std::string> mIgnores;
    std::unique_ptr<ProcessSource> mSource;
    std::chrono::milliseconds mInterval;
    std::thread mThread;
};
