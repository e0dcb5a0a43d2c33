#pragma once

// The call record of the exported interface: a Loggable under its logger name
// that holds the call's declared parameters and whether its result was
// reported. It writes nothing: interface calls leave no log lines.

#include "tarnwick/utilities/FunctionParameter.h"
#include "tarnwick/utilities/Loggable.h"

#include <map>
#include <memory>
#include <string>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

class InterfaceLogger : public Orvesta::Utilities::Logging::Loggable
{
public:
    // 0: an ordinary argument; 1: an output array; 2: an output value.
    enum Direction : int
    {
        kDirectionIn = 0,
        kDirectionOutArray = 1,
        kDirectionOut = 2,
    };

    explicit InterfaceLogger(const std::string& loggerName) : Loggable(loggerName) {}
    InterfaceLogger(const std::string& loggerName, const std::string& functionName)
        : Loggable(loggerName), mFunctionName(functionName)
    {
    }
    ~InterfaceLogger() override = default;

    // Dropped: call records write nothing, library present or not.
    void LogText(const std::string& text) const { (void)text; }
    const std::string& GetFunctionName() const { return mFunctionName; }

    // Only outputs are kept; a name declared again replaces its entry.
    void AddParameter(const std::string& name, std::shared_ptr<FunctionParameterBase> parameter,
                      Direction direction)
    {
        if (direction == kDirectionOutArray || direction == kDirectionOut)
            mParameters[name] = std::move(parameter);
    }
    void ReturnValue(const std::shared_ptr<FunctionParameterBase>& parameter)
    {
        (void)parameter;
        mReturned = true;
    }
    bool HasReturned() const { return mReturned; }
    std::size_t ParameterCount() const { return mParameters.size(); }

private:
    std::string mFunctionName;
    std::map<std::string, std::shared_ptr<FunctionParameterBase>> mParameters;
    bool mReturned = false;
};

// Reports a call's result to its record and yields it unchanged.
template <typename T> class ReturnValueHelper
{
public:
    ReturnValueHelper(InterfaceLogger& record, T value) : mValue(value)
    {
        record.ReturnValue(std::make_shared<FunctionParameter<T>>(&mValue, 1));
    }
    operator T() const { return mValue; }

private:
    T mValue;
};

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
