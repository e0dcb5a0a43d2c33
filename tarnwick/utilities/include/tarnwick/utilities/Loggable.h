#pragma once

// Base of every SDK class that writes log lines. The logging library is looked
// for once per process beside the real executable (never the current
// directory); without it every logger is silent and nothing fails.

#include "tarnwick/utilities/LoggableImpl.h"

#include <string>

namespace Orvesta::Utilities::Logging {

class Loggable
{
public:
    enum LogLevel : int
    {
        kLogLevelDetail = 0, // byte dumps, notifier lines
        kLogLevelTrace = 1,
    };

    explicit Loggable(const std::string& loggerName);
    // A copy asks for its own instance, so that each object releases only its own.
    Loggable(const Loggable& other);
    Loggable& operator=(const Loggable& other);
    virtual ~Loggable() = 0;

    // True while the library's instance factory is bound.
    static bool IsLoggingLibraryPresent();

protected:
    void log(LogLevel level, const std::string& text) const;
    bool HasLoggerInstance() const { return mLoggerInstance != nullptr; }

private:
    static void BindLibrary();
    void MakeInstance();
    void ReleaseInstance();

    std::string mLoggerName;
    Loggable_Impl* mLoggerInstance = nullptr;
};

} // namespace Orvesta::Utilities::Logging
