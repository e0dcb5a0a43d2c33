// The tests' log lines go to their own stderr (ctest shows it when a test fails), never
// into the machine's log folder.

#include "QuenraDevice/QNLog.h"

namespace {

struct TestLogSetup
{
    TestLogSetup() { QNLogSetOutputFile("/dev/stderr"); }
} gTestLogSetup;

} // namespace
