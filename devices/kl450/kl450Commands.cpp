// The device's own commands: the command table and the dispatch.

#include "kl450.h"

#include "QuenraDevice/QNLog.h"

#include <cstring>

using namespace QuenraDevice;

namespace {

struct CommandRow
{
    const char* name;
    std::vector<const char*> arguments;
};

// In registration order: GetCommands lists them so, after the framework's own.
const CommandRow kCommandTable[] = {
    {"Reboot", {}},
    {"BeginSync", {}},
    {"EndSync", {}},
    {"SetSyncImage", {}},
    {"EnableFandeck", {"DeviceFileID"}},
    {"SetClock", {"Year", "Month", "Day", "Hour", "Minute", "Second"}},
    {"DisableFandeck", {"DeviceFileID"}},
    {"Download", {"filename"}},
    {"Upload", {"SKU", "Description", "VersionString", "Edition", "Supplier", "FileID", "FileType"}},
    {"GetMeasurements", {}},
    {"GetFiles", {}},
    {"DeleteAllMeasurements", {}},
    {"DeleteMeasurementAtIndex", {"index"}},
    {"DeleteFile", {"FileID", "DeviceFileID"}},
    {"GetPreferredFandeck", {}},
    {"SetPreferredFandeck", {"DeviceFileID"}},
    {"SetDeltaE", {}},
    {"SetDeviceSettings",
     {"MatchPerformanceTolerance", "PriorityFandeckOffset", "DEWeightFactorL", "DEWeightFactorC",
      "DEWeightFactorH"}},
    {"GetMeasurementImageAtIndex", {"index"}},
};

} // namespace

void kl450::registerCustomCommands()
{
    for (const CommandRow& row : kCommandTable) {
        // SetDeviceSettings comes in through its arguments alone.
        if (row.arguments.empty())
            registerCommand(row.name);
        for (const char* argument : row.arguments)
            registerCommandArgument(row.name, argument);
    }
}

bool kl450::processCommand(const Command& command, MutableResponse& response)
{
    QNLogInfo("TarnwickDeviceService::processCommand() %s, device Handle: %d\n", command.name(),
              static_cast<int>(mDeviceHandle.load()));
    mOwnMessage.clear();
    mFailureText.clear();
    response.setCode(-1);
    return false;
}
