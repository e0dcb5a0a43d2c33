// Options and device information: TW_SetOption, TW_GetOption, TW_GetInfo and
// their sized forms.

#include "InterfaceCall.h"
#include "TarnwickInternal.h"

#include "tarnwick/core/TarnwickDeviceManager.h"
#include "tarnwick/core/TarnwickProtocol.h"
#include "tarnwick/utilities/Properties.h"

#include <chrono>
#include <cstring>
#include <vector>

using namespace Orvesta::DeviceDriver::Tarnwick;
using namespace Orvesta::DeviceDriver::Tarnwick::SDK;
using Orvesta::DeviceDriver::Tarnwick::Utilities::Configuration::Properties;

namespace {

// How long "Reset" "All" waits for the device's detachment to reach the
// message handlers before the device manager goes.
constexpr std::chrono::seconds kDetachDeliveryLimit(2);

// The text that TW_GetOption answered last.
std::string sOptionValue;

// A global option is read and set without opening a device: the device of the selected
// type may be another process's instrument, and the selection itself (the device type) is
// made before the device it names is opened.
bool IsGlobalKey(const std::string& key)
{
    return Properties::GlobalProperties()->FindProperty(key) != nullptr;
}

bool IsLastErrorKey(const std::string& key)
{
    return key == "LastError" || key == "LastErrorText" || key == "LastErrorNumber";
}

TW_ResultType ResetAll()
{
    auto manager = TarnwickDeviceManager::Instance();
    // Destroying the manager joins the message thread: a handler cannot.
    if (manager->IsMessageThread())
        return 13;
    // Only a device this process has open is told; none is opened to be reset.
    auto device = manager->OpenedActiveDevice();
    if (!device) {
        manager.reset();
        InterfaceLock::Released([] { return TarnwickDeviceManager::Destroy(); });
        TW_THROW(0x3081, "No device connected");
    }
    if (!device->IsDetached()) {
        (void)device->SimulateEvent(0);
        // The handlers are told of the detachment before they are dropped.
        InterfaceLock::Released(
            [&] { return manager->WaitForDetachDelivered(*device, kDetachDeliveryLimit); });
    }
    device.reset();
    manager.reset();
    return InterfaceLock::Released([] { return TarnwickDeviceManager::Destroy(); });
}

} // namespace

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

std::shared_ptr<TarnwickDevice> ActiveDevice()
{
    return TarnwickDeviceManager::Instance()->ActiveDevice();
}

void RequireNotNull(const void* pointer, const char* name)
{
    if (pointer == nullptr)
        TW_THROW(0x3005, std::string(name) + " must not be null");
}

void RequireKey(const char* xKey)
{
    RequireNotNull(xKey, "xKey");
    if (*xKey == '\0')
        TW_THROW(0x3005, "xKey must not be empty");
}

void RequireBuffer(const void* buffer, std::size_t size)
{
    RequireNotNull(buffer, "buffer");
    if (size == 0)
        TW_THROW(0x3005, "size must not be 0");
}

TW_ResultType GetOptionInto(const char* function, const char* xKey, char* buffer, std::size_t size)
{
    InterfaceCall call(function);
    call.Declare("xKey", &xKey);
    FrameVariant variant;
    variant.keepLastError = true;
    return call.Run(
        HandleCheck::kNone, 0,
        [&] {
            const auto errors = ErrorHandler::Instance();
            RequireKey(xKey);
            RequireBuffer(buffer, size);
            const std::string key(xKey);
            // Reading the last error must not clear it.
            if (!IsLastErrorKey(key))
                errors->ClearLastError();
            auto manager = TarnwickDeviceManager::Instance();
            std::string value;
            if (!IsGlobalKey(key))
                value = manager->ActiveDevice()->GetOption(xKey);
            else if (auto device = manager->OpenedActiveDevice())
                value = device->GetOption(xKey);
            else
                value = Properties::GlobalProperties()->GetValue(key);
            sOptionValue = value;
            CopyAnswer(sOptionValue, buffer, size);
            return 0;
        },
        variant);
}

TW_ResultType GetInfoInto(const char* function, TW_deviceHandleType handle, const char* xKey,
                          unsigned char* buffer, std::size_t size)
{
    InterfaceCall call(function);
    call.Declare("xKey", &xKey);
    FrameVariant variant;
    variant.failureIs16 = true;
    return call.Run(
        HandleCheck::kSelect, handle,
        [&] {
            RequireKey(xKey);
            RequireBuffer(buffer, size);
            auto device = TarnwickDeviceManager::Instance()->ActiveDevice();
            // The whole answer first (up to the device's 32 KiB), then a
            // bounded copy into the caller's buffer.
            std::vector<char> text(LowLevel::TarnwickProtocol::kInfoAnswer + 1, '\0');
            const std::uint16_t status = device->GetInfo(xKey, text.data(), text.size());
            eResult = status;
            if (status == LowLevel::TarnwickProtocol::kStatusSuccess)
                CopyAnswer(std::string(text.data()), reinterpret_cast<char*>(buffer), size);
            return getResult(status);
        },
        variant);
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK

extern "C" TW_ResultType TW_SetOption(const char* xKey, const char* xValue)
{
    InterfaceCall call("TW_SetOption");
    call.Declare("xKey", &xKey);
    call.Declare("xValue", &xValue);
    return call.Run(HandleCheck::kNone, 0, [&]() -> TW_ResultType {
        RequireKey(xKey);
        RequireNotNull(xValue, "xValue");
        const std::string key(xKey);
        if (key == "Reset" && std::strcmp(xValue, "All") == 0)
            return ResetAll();
        auto manager = TarnwickDeviceManager::Instance();
        if (!IsGlobalKey(key))
            return manager->ActiveDevice()->SetOption(xKey, xValue);
        if (auto device = manager->OpenedActiveDevice())
            return device->SetOption(xKey, xValue);
        Properties::GlobalProperties()->SetValue(key, xValue);
        return ErrorHandler::Instance()->GetLastError();
    });
}

extern "C" TW_ResultType TW_GetOption(const char* xKey, char* buffer)
{
    return GetOptionInto("TW_GetOption", xKey, buffer, TW_DefaultAnswerSize);
}

extern "C" TW_ResultType TW_GetOptionEx(const char* xKey, char* buffer, std::size_t size)
{
    return GetOptionInto("TW_GetOptionEx", xKey, buffer, size);
}

extern "C" TW_ResultType TW_GetInfo(TW_deviceHandleType handle, const char* xKey, unsigned char* buffer)
{
    return GetInfoInto("TW_GetInfo", handle, xKey, buffer, TW_DefaultAnswerSize);
}

extern "C" TW_ResultType TW_GetInfoEx(TW_deviceHandleType handle, const char* xKey, unsigned char* buffer,
                                      std::size_t size)
{
    return GetInfoInto("TW_GetInfoEx", handle, xKey, buffer, size);
}
