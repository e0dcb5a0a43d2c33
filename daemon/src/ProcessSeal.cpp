#include "ProcessSeal.h"

#include "QuenraDevice/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <vector>

namespace qndd {

namespace {

// The text of a small /proc file under `folder` (and its owner in `info`); empty when it
// cannot be read.
std::string ReadAt(int folder, const std::string& name, struct stat* info = nullptr)
{
    QuenraDevice::UniqueFd fd(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0 || (info && ::fstat(fd.get(), info) != 0))
        return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The numbers of the line "`key`:" of a status file ("Uid:" has four: real, effective, saved,
// file system).
std::vector<long> StatusNumbers(const std::string& status, const std::string& key)
{
    std::istringstream lines(status);
    std::vector<long> numbers;
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, key.size() + 1, key + ":") != 0)
            continue;
        std::istringstream values(line.substr(key.size() + 1));
        for (long value; values >> value;)
            numbers.push_back(value);
        break;
    }
    return numbers;
}

} // namespace

std::string WhyProcessIsWithinReach(pid_t pid)
{
    const std::string path = "/proc/" + std::to_string(pid);
    QuenraDevice::UniqueFd process(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (process.get() < 0)
        return "its entry in /proc cannot be read (" + std::string(std::strerror(errno)) + ")";
    struct stat info
    {
    };
    const std::vector<long> uids = StatusNumbers(ReadAt(process.get(), "status", &info), "Uid");
    if (uids.size() < 2)
        return "its status cannot be read";
    if (uids[1] != 0 && info.st_uid != 0)
        return "it is dumpable: processes of uid " + std::to_string(uids[1]) +
               " may trace it, read its memory and take its descriptors";

    // Tracing is per thread: a tracer may hold any of them.
    QuenraDevice::UniqueFd tasks(::openat(process.get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* threads = tasks.get() >= 0 ? ::fdopendir(tasks.get()) : nullptr;
    if (!threads)
        return "its threads cannot be listed";
    tasks.release(); // closed with the listing
    std::string why;
    while (const dirent* entry = ::readdir(threads)) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string thread = entry->d_name;
        const std::vector<long> tracer =
            StatusNumbers(ReadAt(::dirfd(threads), thread + "/status"), "TracerPid");
        if (!tracer.empty() && tracer[0] != 0) {
            why = "thread " + thread + " is traced by process " + std::to_string(tracer[0]);
            break;
        }
    }
    ::closedir(threads);
    return why;
}

} // namespace qndd
