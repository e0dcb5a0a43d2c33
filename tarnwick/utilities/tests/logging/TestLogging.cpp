// A logging library for tests, loaded by the SDK by name like the real one.
// It keeps every line in memory ("<logger>\t<level>\t<text>") and counts live
// instances; the name "Test.Throwing" is refused with an exception.

#include "tarnwick/utilities/LoggableImpl.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

struct TestLogger
{
    Loggable_Impl base;
    std::string name;
};

// Never destroyed: loggers may still write while the process ends.
struct State
{
    std::mutex mutex;
    std::string lines;
    int live = 0;
};
State& TheState()
{
    static State* state = new State;
    return *state;
}

void Log(Loggable_Impl* self, int level, const char* text)
{
    auto* logger = reinterpret_cast<TestLogger*>(self);
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.lines += logger->name + "\t" + std::to_string(level) + "\t" + (text ? text : "") + "\n";
}

} // namespace

#define TEST_LOGGING_EXPORT extern "C" __attribute__((visibility("default")))

TEST_LOGGING_EXPORT Loggable_Impl* Loggable_ImplNewInstance(const char* loggerName)
{
    if (loggerName != nullptr && std::strcmp(loggerName, "Test.Throwing") == 0)
        throw std::runtime_error("refused");
    auto* logger = new TestLogger{{&Log}, loggerName ? loggerName : ""};
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.live;
    return &logger->base;
}

TEST_LOGGING_EXPORT void Loggable_ImplReleaseInstance(Loggable_Impl* instance)
{
    if (instance == nullptr)
        return;
    delete reinterpret_cast<TestLogger*>(instance);
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    --state.live;
}

TEST_LOGGING_EXPORT void Loggable_ImplSetLogLevel(int level, const char* loggerName)
{
    (void)level;
    (void)loggerName;
}

TEST_LOGGING_EXPORT void Loggable_ImplSetCallbackFunction(Loggable_ImplCallback callback)
{
    (void)callback;
}

TEST_LOGGING_EXPORT int TestLogging_LiveInstances()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.live;
}

// Copies the lines (cut to size - 1) and returns their full length.
TEST_LOGGING_EXPORT std::size_t TestLogging_CopyLines(char* buffer, std::size_t size)
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (buffer != nullptr && size > 0) {
        const std::size_t length = std::min(size - 1, state.lines.size());
        std::memcpy(buffer, state.lines.data(), length);
        buffer[length] = '\0';
    }
    return state.lines.size();
}

TEST_LOGGING_EXPORT void TestLogging_Clear()
{
    State& state = TheState();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.lines.clear();
}
