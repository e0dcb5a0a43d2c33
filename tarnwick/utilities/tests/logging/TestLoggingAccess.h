/*
 * Reads the test logging library's state by reopening it with RTLD_NOLOAD. That call returns a
 * handle only if the process already has the library loaded, so these helpers never load it
 * themselves. Each helper looks up one exported function by name, calls it and closes the extra
 * handle.
 */
#pragma once

// Reads what the test logging library beside the test program recorded.

#include "tarnwick/utilities/LibraryLoader.h"

#include <dlfcn.h>
#include <string>

namespace tarnwick_test {

inline void* TestLoggingHandle()
{
    const std::string program = Orvesta::Utilities::Tools::LibraryLoader::GetExecutablePath();
    const std::string path = program.substr(0, program.rfind('/')) + "/logging.framework";
    return ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

inline std::string TestLoggingLines()
{
    void* handle = TestLoggingHandle();
    // Without the library, the lines come back empty and the instance count is -1.
    if (handle == nullptr)
        return "";
    auto copy =
        reinterpret_cast<std::size_t (*)(char*, std::size_t)>(::dlsym(handle, "TestLogging_CopyLines"));
    // A call with a null buffer returns the full length, and one more byte is added for the
    // terminator. Ten recorded bytes give an 11-byte string, which is trimmed back to 10 after the
    // copy.
    std::string lines(copy(nullptr, 0) + 1, '\0');
    copy(lines.data(), lines.size());
    lines.resize(lines.size() - 1);
    ::dlclose(handle);
    return lines;
}

inline int TestLoggingLiveInstances()
{
    void* handle = TestLoggingHandle();
    if (handle == nullptr)
        return -1;
    auto live = reinterpret_cast<int (*)()>(::dlsym(handle, "TestLogging_LiveInstances"));
    const int count = live();
    ::dlclose(handle);
    return count;
}

inline void TestLoggingClear()
{
    if (void* handle = TestLoggingHandle()) {
        reinterpret_cast<void (*)()>(::dlsym(handle, "TestLogging_Clear"))();
        ::dlclose(handle);
    }
}

} // namespace tarnwick_test
