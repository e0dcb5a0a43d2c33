#pragma once

// The lock files of a plug-in about to start: only the daemon may open them, so that no
// other local user can hold a lock a launch waits for; the plug-in gets them as inherited
// descriptors.

#include "PluginProcess.h"

#include <string>
#include <vector>

namespace qndd {

// Opens the lock file of each of `names` (made when missing) into `request.handedOn`, and
// tells the plug-in where they are through the environment. A lock file that cannot be
// opened is logged and left out: the plug-in then tries to open it itself.
void HandLocksToPlugin(const std::vector<std::string>& names, PluginLaunchRequest& request);

} // namespace qndd
