// TW_AddErrorHandler and TW_RemoveErrorHandler.

#include "InterfaceCall.h"

using namespace Orvesta::DeviceDriver::Tarnwick;
using namespace Orvesta::DeviceDriver::Tarnwick::SDK;

// Runs in the frame with no handle check; a null callback is refused by TW_THROW with 0x3005
// before the registry is reached, and otherwise the registry's own result is returned.
extern "C" TW_ResultType TW_AddErrorHandler(TW_ErrorCallback xCallback, void* user)
{
    InterfaceCall call("TW_AddErrorHandler");
    call.Declare("xCallback", &xCallback);
    return call.Run(HandleCheck::kNone, 0, [&] {
        // The registry calls every entry it holds: a null one is never stored.
        if (xCallback == nullptr)
            TW_THROW(0x3005, "xCallback must not be null");
        return ErrorHandler::Instance()->AddErrorHandler(xCallback, user);
    });
}

extern "C" TW_ResultType TW_RemoveErrorHandler(TW_ErrorCallback xCallback)
{
    InterfaceCall call("TW_RemoveErrorHandler");
    call.Declare("xCallback", &xCallback);
    // Unlike adding, removal passes a null callback to the registry unchecked.
    return call.Run(HandleCheck::kNone, 0,
                    [&] { return ErrorHandler::Instance()->RemoveErrorHandler(xCallback); });
}
