#include "tarnwick/utilities/InterfaceLogger.h"

#include <gtest/gtest.h>

using Orvesta::DeviceDriver::Tarnwick::SDK::InterfaceLogger;
using Orvesta::Utilities::Logging::Loggable;

// A file named like the logging library that cannot be loaded: every entry
// point stays unbound and loggers stay silent.
TEST(LoggingCorrupt, LoggersStaySilent)
{
    {
        InterfaceLogger logger("Tarnwick.SDK.Interface");
        logger.LogText("x");
    }
    EXPECT_FALSE(Loggable::IsLoggingLibraryPresent());
}
