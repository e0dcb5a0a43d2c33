/*
 * Runs with the test logging library beside the program and inspects it through
 * TestLoggingAccess.h. Each Loggable-derived object is expected to get its own library instance
 * when built and to release it when destroyed. Recorded lines take the form logger name, tab,
 * level, tab, text.
 */
#include "logging/TestLoggingAccess.h"
#include "tarnwick/utilities/InterfaceLogger.h"
#include "tarnwick/utilities/TarnwickException.h"

#include <gtest/gtest.h>

using Orvesta::DeviceDriver::Tarnwick::TarnwickException;
using Orvesta::DeviceDriver::Tarnwick::SDK::InterfaceLogger;
using Orvesta::Utilities::Logging::Loggable;
using namespace tarnwick_test;

namespace {

// Writer exposes the protected log call at trace level, which the library records as level 1.
class Writer : public Loggable
{
public:
    explicit Writer(const std::string& name) : Loggable(name) {}
    void Write(const std::string& text) { log(kLogLevelTrace, text); }
};

} // namespace

TEST(LoggingPresent, InstancesAreMadeAndReleasedPerObject)
{
    ASSERT_TRUE(Loggable::IsLoggingLibraryPresent());
    const int before = TestLoggingLiveInstances();
    {
        Writer writer("Tarnwick.LowLevel.USBDevice");
        EXPECT_EQ(TestLoggingLiveInstances(), before + 1);
        writer.Write("Write 2 bytes...");
        const TarnwickException e(0x1002, "Device not open", "entry");
        const TarnwickException copy(e); // each copy holds its own instance
        // The writer, the exception and its copy hold one instance each, hence three.
        EXPECT_EQ(TestLoggingLiveInstances(), before + 3);
        // Text from this InterfaceLogger is expected to be absent from the recorded lines.
        InterfaceLogger logger("Tarnwick.SDK.Interface");
        logger.LogText("never written");
    }
    EXPECT_EQ(TestLoggingLiveInstances(), before);
    const std::string lines = TestLoggingLines();
    EXPECT_NE(lines.find("Tarnwick.LowLevel.USBDevice\t1\tWrite 2 bytes...\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("never written"), std::string::npos);
}

TEST(LoggingPresent, AFactoryThatThrowsLeavesOnlyThatObjectSilent)
{
    ASSERT_TRUE(Loggable::IsLoggingLibraryPresent());
    const int before = TestLoggingLiveInstances();
    // The library's factory throws for "Test.Throwing". The count therefore rises by one only, and
    // that writer's text is lost while the other writer still logs.
    Writer refused("Test.Throwing");
    Writer other("Test.Other");
    EXPECT_EQ(TestLoggingLiveInstances(), before + 1);
    refused.Write("lost");
    other.Write("kept");
    const std::string lines = TestLoggingLines();
    EXPECT_EQ(lines.find("lost"), std::string::npos);
    EXPECT_NE(lines.find("Test.Other\t1\tkept"), std::string::npos);
}
