#pragma once

// Reading what the test plug-in wrote about how it was started.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

struct TestPluginReport
{
    std::map<std::string, std::string> values; // the last of each key
    std::vector<std::string> environment;

    std::string operator[](const std::string& key) const
    {
        auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    }
};

// A private folder any user may write to: plug-ins may run as another user.
inline std::string MakeReportFolder()
{
    char folder[] = "/tmp/qnd-plugin-report-XXXXXX";
    if (!mkdtemp(folder))
        return std::string();
    ::chmod(folder, 01777);
    return folder;
}

inline void RemoveFolder(const std::string& folder)
{
    if (!folder.empty())
        std::system(("rm -rf '" + folder + "'").c_str());
}

// The reports in `folder`, in no particular order.
inline std::vector<TestPluginReport> ReadTestPluginReports(const std::string& folder)
{
    std::vector<TestPluginReport> reports;
    DIR* dir = opendir(folder.c_str());
    if (!dir)
        return reports;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind("report-", 0) != 0)
            continue;
        std::ifstream in(folder + "/" + name);
        TestPluginReport report;
        std::string line;
        while (std::getline(in, line)) {
            const auto equals = line.find('=');
            if (equals == std::string::npos)
                continue;
            const std::string key = line.substr(0, equals);
            const std::string value = line.substr(equals + 1);
            if (key == "env")
                report.environment.push_back(value);
            else
                report.values[key] = value;
        }
        reports.push_back(report);
    }
    closedir(dir);
    return reports;
}
