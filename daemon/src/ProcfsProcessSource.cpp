/*
 * Lists processes under a procfs-style root: numeric entries as pids, each comm file's first line
 * as the name, and signal 0 for liveness.
 */
#include "ProcfsProcessSource.h"

#include <dirent.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <memory>

std::vector<int> ProcfsProcessSource::listProcessIds()
{
    std::vector<int> pids;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(mRoot.c_str()), &closedir);
    if (!dir)
        return pids;
    while (const dirent* entry = readdir(dir.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Skips non-numeric entries such as "self", names with trailing characters, zero, and
        // values past the int range.
        if (end != entry->d_name && *end == '\0' && pid > 0 && pid <= 0x7FFFFFFF)
            pids.push_back(static_cast<int>(pid));
    }
    return pids;
}

std::string ProcfsProcessSource::processName(int pid)
{
    std::ifstream comm(mRoot + "/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

bool ProcfsProcessSource::isRunning(int pid)
{
    // A refusal such as EPERM still means the pid exists; only ESRCH means it is gone.
    return kill(pid, 0) == 0 || errno != ESRCH;
}
