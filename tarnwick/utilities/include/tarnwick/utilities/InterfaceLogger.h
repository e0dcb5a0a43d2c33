#pragma once

// The call record of the exported interface, in its minimal form: a Loggable
// under its logger name that records nothing. The interface extends it with
// its parameters and result.

#include "tarnwick/utilities/Loggable.h"

#include <string>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

class InterfaceLogger : public Orvesta::Utilities::Logging::Loggable
{
public:
    explicit InterfaceLogger(const std::string& loggerName) : Loggable(loggerName) {}
    InterfaceLogger(const std::string& loggerName, const std::string& functionName)
        : Loggable(loggerName), mFunctionName(functionName)
    {
    }
    ~InterfaceLogger() override = default;

    // Dropped: call records write nothing, library present or not.
    void LogText(const std::string& text) const { (void)text; }
    const std::string& GetFunctionName() const { return mFunctionName; }

private:
    std::string mFunctionName;
};

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
