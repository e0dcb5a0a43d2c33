#pragma once

// The SDK's own error: a family RuntimeException with an error number by layer
// (0x1001-0x100A USB, 0x3005 device options, 0x3081-0x3083 device manager,
// 0x10001-0x10006 configuration properties).

#include "tarnwick/utilities/Exceptions.h"
#include "tarnwick/utilities/Loggable.h"

#include <cstdint>
#include <string>

namespace Orvesta::DeviceDriver::Tarnwick {

class TarnwickException : public Orvesta::Utilities::Exceptions::RuntimeException,
                          public Orvesta::Utilities::Logging::Loggable
{
public:
    TarnwickException(std::int64_t errorNumber, const std::string& message, const std::string& entry)
        : RuntimeException(message, entry), Loggable("Tarnwick.TarnwickException"), mErrorNumber(errorNumber)
    {
    }
    TarnwickException(const TarnwickException&) = default;
    ~TarnwickException() override = default;

    std::int64_t GetErrorNumber() const { return mErrorNumber; }

private:
    std::int64_t mErrorNumber;
};

} // namespace Orvesta::DeviceDriver::Tarnwick

// Raises a TarnwickException with the raising site's entry.
#define TW_THROW(number, message)                                                                            \
    throw ::Orvesta::DeviceDriver::Tarnwick::TarnwickException((number), (message), TW_STACK_TRACE_ENTRY())
