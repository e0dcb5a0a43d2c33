#pragma once

// Hands a verified package to the system's installer: the installer's words (a program
// by absolute path and its options) with the package's absolute path as the last
// argument, started as a child (qndd/ChildLaunch.h), never through a shell. It runs with the
// updater's own rights.

#include <string>
#include <vector>

namespace QuenraUpdate {

class ReleaseInstaller
{
public:
    // The installer's words, split at spaces and tabs (no quoting).
    static std::vector<std::string> SplitWords(const std::string& installer);

    // Runs the installer on `packagePath` and waits for it. Answers its exit status, or
    // -1 with `problem` set when it could not run or did not exit.
    static int Install(const std::string& installer, const std::string& packagePath, std::string& problem);
};

} // namespace QuenraUpdate
