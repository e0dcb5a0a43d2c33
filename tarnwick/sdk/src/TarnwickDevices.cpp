// Device handles and device messages: TW_GetDeviceCount, TW_OpenDevice,
// TW_CloseDevice, TW_IsConnected, TW_EnableDeviceInterrupt and the
// device-message handler registry.

#include "InterfaceCall.h"
#include "TarnwickInternal.h"

#include "tarnwick/core/TarnwickDeviceManager.h"

#include <cerrno>
#include <cstdlib>

using namespace Orvesta::DeviceDriver::Tarnwick;
using namespace Orvesta::DeviceDriver::Tarnwick::SDK;

namespace {

// A count from decimal text; anything else is no count.
int ParseCount(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || value < 0 || value > 0x7FFFFFFF)
        return 0;
    return static_cast<int>(value);
}

} // namespace

extern "C" int TW_GetDeviceCount(void)
{
    InterfaceCall call("TW_GetDeviceCount");
    // Every handle given out before becomes invalid.
    for (auto& slot : sHandle)
        slot.clear();
    int count = 0;
    call.Run(HandleCheck::kNone, 0, [&] {
        char buffer[kShortAnswerSize] = {0};
        result = GetOptionInto("TW_GetOption", "UsbConnections", buffer, sizeof(buffer));
        // A failed read leaves the buffer empty: no devices.
        count = ParseCount(buffer);
        return 0;
    });
    return count;
}

extern "C" TW_ResultType TW_OpenDevice(unsigned int index, int* handle)
{
    InterfaceCall call("TW_OpenDevice");
    return call.Run(HandleCheck::kNone, 0, [&]() -> TW_ResultType {
        if (handle == nullptr)
            TW_THROW(0x3005, "handle must not be null");
        *handle = 0;
        for (const auto& slot : sHandle)
            if (!slot.empty())
                return result = 4000;
        // Only "Tarnwick" and "Tarnwick1" have slots: a higher index would
        // hand out a handle that names no device.
        if (index > 1)
            return result = 43;
        const char* name = index == 0 ? "Tarnwick" : "Tarnwick1";
        // Opened by place: the unit at that place now, not one that stood there before.
        TarnwickDeviceManager::Instance()->ReleaseDeparted(static_cast<int>(index));
        (void)TW_SetOption("DeviceType", name);
        sHandle[index] = name;
        if (TW_IsConnected() == 0) {
            *handle = static_cast<int>(index) + 1;
            return result = 0;
        }
        sHandle[index].clear();
        return result = 43;
    });
}

extern "C" TW_ResultType TW_CloseDevice(TW_deviceHandleType handle)
{
    // No frame: the last error stays as it was.
    InterfaceLock lock;
    std::string* slot = HandleSlot(handle);
    if (slot == nullptr)
        return 39;
    slot->clear();
    return 0;
}

TW_ResultType TW_IsConnected()
{
    InterfaceCall call("TW_IsConnected");
    return call.Run(HandleCheck::kNone, 0,
                    [] { return TarnwickDeviceManager::Instance()->IsActiveDeviceConnected(true); });
}

extern "C" TW_ResultType TW_EnableDeviceInterrupt(TW_deviceHandleType handle, bool xEnable)
{
    InterfaceCall call("TW_EnableDeviceInterrupt");
    call.Declare("xEnable", &xEnable);
    return call.Run(HandleCheck::kNone, 0, [&] {
        result =
            GetInfoInto("TW_GetInfo", handle, xEnable ? "PIPE_On" : "PIPE_Off", sInfo.data(), sInfo.size());
        return result;
    });
}

extern "C" TW_ResultType TW_AddDeviceMessageHandler(TW_DeviceMessageCallback xCallback, void* user)
{
    InterfaceCall call("TW_AddDeviceMessageHandler");
    call.Declare("xCallback", &xCallback);
    return call.Run(HandleCheck::kNone, 0, [&]() -> TW_ResultType {
        auto manager = TarnwickDeviceManager::Instance();
        if (xCallback == nullptr)
            return manager->AddDeviceMessageHandler(nullptr, user); // 13, nothing recorded
        // Registering waits for a delivery in progress: a handler cannot wait
        // for itself, and the interface is not held while waiting.
        if (manager->IsMessageThread())
            return 13;
        return InterfaceLock::Released([&] { return manager->AddDeviceMessageHandler(xCallback, user); });
    });
}

extern "C" TW_ResultType TW_RemoveDeviceMessageHandler(TW_DeviceMessageCallback xCallback)
{
    InterfaceCall call("TW_RemoveDeviceMessageHandler");
    call.Declare("xCallback", &xCallback);
    return call.Run(HandleCheck::kNone, 0, [&]() -> TW_ResultType {
        auto manager = TarnwickDeviceManager::Instance();
        if (manager->IsMessageThread())
            return 13;
        return InterfaceLock::Released([&] { return manager->RemoveDeviceMessageHandler(xCallback); });
    });
}
