/*
 * Runs with no logging library found. Loggers, exceptions and their copies still work while text
 * is dropped, and IsLoggingLibraryPresent reports false afterwards.
 */
#include "tarnwick/utilities/InterfaceLogger.h"
#include "tarnwick/utilities/TarnwickException.h"

#include <gtest/gtest.h>

using Orvesta::DeviceDriver::Tarnwick::TarnwickException;
using Orvesta::DeviceDriver::Tarnwick::SDK::InterfaceLogger;
using Orvesta::Utilities::Logging::Loggable;

TEST(LoggingAbsent, EverythingWorksSilently)
{
    {
        InterfaceLogger logger("Tarnwick.SDK.Interface", "TW_GetLab");
        logger.LogText("dropped");
        EXPECT_EQ(logger.GetFunctionName(), "TW_GetLab");
        const TarnwickException e(1, "x", "e");
        const TarnwickException copy(e);
        EXPECT_STREQ(copy.what(), "x");
    }
    EXPECT_FALSE(Loggable::IsLoggingLibraryPresent());
}
