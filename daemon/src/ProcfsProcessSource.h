#pragma once

#include "LegacyQNDHandler.h"

#include <string>

// Processes as procfs shows them: the numeric entries of the root, names from "comm".
class ProcfsProcessSource : public ProcessSource
{
public:
    explicit ProcfsProcessSource(std::string root = "/proc") : mRoot(std::move(root)) {}

    std::vector<int> listProcessIds() override;
    std::string processName(int pid) override;
    bool isRunning(int pid) override;

private:
    std::string mRoot;
};
