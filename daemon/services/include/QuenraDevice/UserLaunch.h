#pragma once

// Starting a program for the console user (the notifier, plug-in processes) from a
// daemon that runs as root: the program gets the user's identity, groups and session
// environment and nothing of the daemon's (no descriptors, no signal mask, no
// environment, not its raised descriptor limit: qndd/ChildLaunch.h). Programs are started
// with an argument vector, never through a shell.

#include "QuenraDevice/ConsoleUser.h"

#include <sys/types.h>

#include <string>
#include <vector>

namespace QuenraDevice {

// Starts `executable` with `arguments` (argv[0] first) as `user`, with exactly
// `user.environment`, working in the user's home folder (or "/"). Answers the
// child's process id once the program runs, or -1 with `problem` (when given) set
// when it could not be started; the caller reaps the child.
//
// A process that does not run as root cannot change user: it starts the program as
// itself (development runs), still with the user's environment.
pid_t LaunchAsUser(const ConsoleUser& user, const std::string& executable,
                   const std::vector<std::string>& arguments, std::string* problem = nullptr);

} // namespace QuenraDevice
