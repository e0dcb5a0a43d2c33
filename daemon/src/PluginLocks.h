#pragma once

// The lock files of a plug-in about to start: only the daemon may open them, so that no
// other local user can hold a lock a launch waits for; the plug-in gets them as inherited
// descriptors. The launch's report pipe goes to it the same way, and the device lock a client
// held on the instrument through its previous plug-in's end.

#include "PluginProcess.h"

#include "QuenraDevice/HandedLock.h"

#include <optional>
#include <string>
#include <vector>

namespace qndd {

// Opens the lock file of each of `names` (made when missing) into `request.handedOn`, and
// tells the plug-in where they are through the environment. A lock file that cannot be
// opened is logged and left out: the plug-in then tries to open it itself. The first name's
// lock (the instrument's) is taken on the handed description, so the plug-in holds it from
// its start.
void HandLocksToPlugin(const std::vector<std::string>& names, PluginLaunchRequest& request);

// The name of the lock a plug-in holds for its whole life (its instrument's hardware path
// and a suffix): the daemon takes it before it starts a plug-in and hands it on taken, so
// that the plug-in holds it until its last descriptor closes, when it ends. A daemon started
// again while an earlier one's plug-in still runs (the daemon was killed) finds it held.
std::string PluginLifeLockName(const std::string& hardwarePath);

// Takes the life lock of the instrument at `hardwarePath` without waiting: its descriptor,
// for HandLifeLockToPlugin. `busy` true (and the descriptor invalid) while another process
// holds it, and while its lock file cannot be opened (another user's, a symlink or FIFO in
// its place): a plug-in never runs without its life lock.
QuenraDevice::UniqueFd TakePluginLifeLock(const std::string& hardwarePath, bool& busy);

// Why the life lock of the instrument at `hardwarePath` is not free, for the commands that
// waited for it: its file cannot be opened; or a plug-in of another daemon that is running
// holds it (one that shares the lock folder: that plug-in does not end on its own); or
// else the instrument's previous plug-in, whose daemon was killed or is this one, has not
// ended yet.
std::string PluginLifeLockRefusal(const std::string& hardwarePath);

// Hands the taken life lock on (after the other locks, listed with them), so the plug-in keeps
// it taken; nothing when `lock` is invalid.
void HandLifeLockToPlugin(QuenraDevice::UniqueFd lock, PluginLaunchRequest& request);

// Makes the pipe a plug-in that cannot serve its instrument writes its one line of why to:
// the write end goes to `request.handedOn` (after the locks) and is named to the plug-in
// through kLaunchReportVariable; the read end (non-blocking) is returned, invalid (errno
// set) when there is no pipe or no room for it. The caller drops its copies of
// `request.handedOn` once the plug-in has forked, so that only the plug-in holds the
// write end.
QuenraDevice::UniqueFd HandLaunchReportToPlugin(PluginLaunchRequest& request);

// Hands the plug-in the device lock its instrument's previous plug-in held (none: nothing
// handed, whatever the daemon's own environment says).
void HandDeviceLockToPlugin(const std::optional<QuenraDevice::HandedLock>& lock,
                            PluginLaunchRequest& request);

// The plug-in's line from `report` without waiting (newline dropped), or empty.
std::string ReadLaunchReport(const QuenraDevice::UniqueFd& report);

} // namespace qndd
