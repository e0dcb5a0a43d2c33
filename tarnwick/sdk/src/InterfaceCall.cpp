/*
 * Out-of-line members of the call frame: the constructor opens a call record under the function's
 * name, Report passes each result through it, and SelectDeviceType selects a device type by
 * option.
 */
#include "InterfaceCall.h"

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

InterfaceCall::InterfaceCall(const char* function) : mFunction(function)
{
    try {
        mRecord = std::make_unique<InterfaceLogger>("Tarnwick.SDK.Interface", function);
    } catch (...) {
        // Without a record the call runs all the same.
    }
}

TW_ResultType InterfaceCall::Report(TW_ResultType value) noexcept
{
    try {
        // With no record, or when recording raises, the value comes back unchanged.
        if (mRecord)
            return ReturnValueHelper<TW_ResultType>(*mRecord, value);
    } catch (...) {
    }
    return value;
}

TW_ResultType InterfaceCall::SelectDeviceType(const std::string& name)
{
    return TW_SetOption("DeviceType", name.c_str());
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
