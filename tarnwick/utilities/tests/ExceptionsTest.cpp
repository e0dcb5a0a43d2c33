/*
 * Checks the exception family end to end. It covers a directly built TarnwickException, entry
 * formatting, and the standard texts of message-less kinds. It also checks how TW_BOUNDARY blocks
 * translate what Inner throws and add entries as an exception passes Inner and Outer.
 */
#include "tarnwick/utilities/ExceptionTranslator.h"
#include "tarnwick/utilities/LibraryLoaderImpl.h"
#include "tarnwick/utilities/TarnwickException.h"

#include <gtest/gtest.h>

#include <sstream>
#include <typeinfo>

using namespace Orvesta::Utilities::Exceptions;
using Orvesta::DeviceDriver::Tarnwick::TarnwickException;

namespace {

// Derived from std::runtime_error, so the exact-type translator matches none of its cases and the
// generic fallback handles it.
struct DerivedRuntime : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

// Each kind exercises one translation path, and any other kind returns normally. Kind 4 throws an
// int, which is not a std::exception.
void Inner(int kind)
{
    TW_BOUNDARY_BEGIN
    switch (kind) {
    case 0:
        throw std::out_of_range("index 7");
    case 1:
        throw std::invalid_argument("empty library name!");
    case 2:
        TW_THROW(0x1002, "Device not open");
    case 3:
        throw DerivedRuntime("derived");
    case 4:
        throw 42;
    case 5:
        throw std::bad_cast();
    default:
        break;
    }
    TW_BOUNDARY_END
}

// Adds a second boundary, so an exception from Inner gains one more entry here.
void Outer(int kind)
{
    TW_BOUNDARY_BEGIN
    Inner(kind);
    TW_BOUNDARY_END
}

} // namespace

TEST(Exceptions, TarnwickExceptionCarriesNumberMessageAndEntry)
{
    const TarnwickException e(0x1002, "Device not open", "A(): /src/A.cpp:1");
    EXPECT_STREQ(e.what(), "Device not open");
    EXPECT_STREQ(e.TraceableWhat(), "Device not open");
    EXPECT_EQ(e.GetErrorNumber(), 0x1002);
    ASSERT_EQ(e.GetStackTrace().size(), 1u);
    EXPECT_EQ(e.FullExceptionText(), std::string("Device not open\n\tA(): /src/A.cpp:1"));

    // Caught by standard handlers too.
    try {
        throw e;
    } catch (const std::runtime_error& caught) {
        EXPECT_STREQ(caught.what(), "Device not open");
    }
}

TEST(Exceptions, FullTextPrintsEveryNonEmptyEntry)
{
    RuntimeException twoEntries("message", "A");
    twoEntries.AddStackTraceEntry("B");
    // Each non-empty entry follows its own newline and tab; an empty entry adds nothing, not even
    // the separator.
    EXPECT_STREQ(twoEntries.FullExceptionText(), "message\n\tA\n\tB");
    RuntimeException emptyEntry("message", "");
    EXPECT_STREQ(emptyEntry.FullExceptionText(), "message");
}

TEST(Exceptions, MakeStackTraceEntryTable)
{
    struct Case
    {
        const char* function;
        const char* file;
        unsigned line;
        const char* expected;
    };
    // The cases cover a full signature with namespaces and parameters, and a name with no '(' in a
    // file with no "/src/". They also cover a file with two "/src/" parts, where the last wins,
    // and "/src" itself, which is kept because it lacks the trailing slash.
    const Case cases[] = {
        {"virtual void Orvesta::DeviceDriver::Tarnwick::LowLevel::USBDevice_MacOSX::Open(short)",
         "/home/build/Orvesta/src/LowLevel/USBDevice.cpp", 12,
         "Orvesta::DeviceDriver::Tarnwick::LowLevel::USBDevice_MacOSX::Open(): "
         "/src/LowLevel/USBDevice.cpp:12"},
        {"main", "main.cpp", 0, "main(): main.cpp:0"},
        {"int f(int)", "/a/b/src/x/src/y.cpp", 3, "f(): /src/y.cpp:3"},
        {"g()", "/src", 5, "g(): /src:5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeStackTraceEntry(c.function, c.file, c.line), c.expected) << c.function;
}

TEST(Exceptions, MessageLessKindsAnswerTheStandardText)
{
    EXPECT_STREQ(BadCastException("e").what(), std::bad_cast().what());
    EXPECT_STREQ(BadAllocException("e").what(), std::bad_alloc().what());
    using Impl = Orvesta::Platform::Posix::LibraryLoaderImpl;
    // The message names the pointer's static type through typeid.
    Impl* none = nullptr;
    EXPECT_EQ(std::string(NullPointerException(none, "e").what()),
              std::string("accessed null pointer (") + typeid(Impl).name() + ")");
}

TEST(Exceptions, BoundaryTranslationTable)
{
    try {
        Inner(0);
        FAIL();
    } catch (const OutOfRangeException& e) {
        EXPECT_STREQ(e.what(), "index 7");
        // A translated exception carries only the entry of the boundary that translated it, with
        // none from the throw site.
        ASSERT_EQ(e.GetStackTrace().size(), 1u);
        EXPECT_NE(e.GetStackTrace().front().find("Inner(): "), std::string::npos);
    }
    try {
        Inner(1);
        FAIL();
    } catch (const InvalidArgumentException& e) {
        EXPECT_STREQ(e.what(), "empty library name!");
    }
    try {
        Inner(3);
        FAIL();
    } catch (const RuntimeException& e) {
        EXPECT_EQ(std::string(e.what()), std::string(typeid(DerivedRuntime).name()) + " derived");
    }
    try {
        Inner(4);
        FAIL();
    } catch (const RuntimeException& e) {
        // A non-standard exception becomes a RuntimeException with this fixed text.
        EXPECT_STREQ(e.what(), "unkown exception caught");
    }
    try {
        Inner(5);
        FAIL();
    } catch (const BadCastException& e) {
        EXPECT_STREQ(e.what(), std::bad_cast().what());
    }
}

TEST(Exceptions, NestedBoundariesAddTheirEntriesInnerFirst)
{
    try {
        Outer(2);
        FAIL();
    } catch (const TarnwickException& e) {
        EXPECT_EQ(e.GetErrorNumber(), 0x1002);
        EXPECT_STREQ(e.what(), "Device not open");
        // Three entries: the raising site in Inner, Inner's boundary, then Outer's boundary.
        ASSERT_EQ(e.GetStackTrace().size(), 3u);
        auto it = e.GetStackTrace().begin();
        EXPECT_NE(it->find("Inner(): "), std::string::npos) << *it; // the raising site
        ++it;
        EXPECT_NE(it->find("Inner(): "), std::string::npos) << *it;
        ++it;
        EXPECT_NE(it->find("Outer(): "), std::string::npos) << *it;
    }
}
