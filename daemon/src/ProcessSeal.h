#pragma once

// Whether a process is out of reach of the other processes of its user: none of them may trace
// it, read its memory or take its descriptors. The kernel grants a process of the same user all
// of that while the process is dumpable; it grants none of it, to anyone without
// CAP_SYS_PTRACE, once the process is non-dumpable, and it then makes the process's files in
// /proc root's. A tracer that attached before stays attached, so each thread's tracer is
// looked at too.

#include <sys/types.h>

#include <string>

namespace qndd {

// Why process `pid` is within reach of its user's other processes ("it is dumpable: ...",
// "thread T is traced by process P"), or empty when it is not. A process running as root is
// judged by its tracers alone: only root may reach it. The caller makes sure `pid` is still the
// process it means (its own child, not yet reaped) after the call.
std::string WhyProcessIsWithinReach(pid_t pid);

} // namespace qndd
