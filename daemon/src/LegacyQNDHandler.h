#pragma once

// The legacy process watcher: watches every process of the machine once a second
// and tells its owner (the hub server) about each one that ended.

#include <memory>
#include <string>
#include <vector>

class LegacyQNDHandler;

class ILegacyQNDHandler
{
public:
    virtual ~ILegacyQNDHandler() = default;
    // Comes on the watcher's own thread.
    virtual void legacyHandlerProcessDidDie(LegacyQNDHandler* handler) = 0;
};

// What the watcher asks of the system about processes; procfs on Linux, a fake in tests.
class ProcessSource
{
public:
    virtual ~ProcessSource() = default;
    virtual std::vector<int> listProcessIds() = 0;
    // The process's name, empty when it is gone or unreadable.
    virtual std::string processName(int pid) = 0;
    virtual bool isRunning(int pid) = 0;
};

class LegacyQNDHandler
{
public:
    explicit LegacyQNDHandler(ILegacyQNDHandler* owner) : mOwner(owner) {}
    virtual ~LegacyQNDHandler() = default;

    virtual void HandleLaunches() = 0;

    // The platform's watcher, reading processes from procfs and the ignore list from
    // the framework's resource folder.
    static std::unique_ptr<LegacyQNDHandler> CreateInstance(ILegacyQNDHandler* owner);

protected:
    ILegacyQNDHandler* mOwner; // not owned
};

// One watched process.
class AProcess
{
public:
    static constexpr std::size_t kNameSize = 1024;

    AProcess(int pid, const char* name);
    ~AProcess();
    AProcess(const AProcess&) = delete;
    AProcess& operator=(const AProcess&) = delete;

    // Signal 0 reaches it, or fails for any reason but "no such process"
    // (a process of another user counts as running).
    bool isRunning() const;
    int pid() const { return mPid; }
    const char* name() const { return mName; }

private:
    int mPid;
    char mName[kNameSize];
};
