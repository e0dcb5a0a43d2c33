// Device settings and state: mode, clock, languages, colour-difference
// settings, display, storage and battery.

#include "DeviceDataDecoders.h"
#include "InterfaceCall.h"
#include "TarnwickInternal.h"

#include "tarnwick/core/TarnwickDeviceManager.h"
#include "tarnwick/core/TarnwickProtocol.h"

#include <stdexcept>

using namespace Orvesta::DeviceDriver::Tarnwick;
using namespace Orvesta::DeviceDriver::Tarnwick::SDK;
using LowLevel::ByteVector;
using LowLevel::TarnwickProtocol;

namespace {

// Zero-filled reply space for the date and time; DecodeClock reads only LastPayloadLength() bytes
// of it.
constexpr std::size_t kClockBuffer = 32768;
constexpr std::size_t kLanguageBuffer = 32768;
constexpr std::size_t kDeltaEBuffer = 64;
// Shared by the storage and battery queries.
constexpr std::size_t kStateBuffer = 4096;
// Exactly this many bytes are copied from image, so the caller's buffer must hold at least 77,440
// bytes.
constexpr std::size_t kDisplayImageSize = 77440;
// Passed to EnableTestFunction together with Status.
constexpr std::uint32_t kRefreshTestFunction = 0x1000;

} // namespace

extern "C" TW_ResultType TW_GetDeviceMode(TW_deviceHandleType deviceHandle, TW_DeviceMode* mode)
{
    InterfaceCall call("TW_GetDeviceMode");
    call.Declare("deviceHandle", &deviceHandle);
    return call.Run(HandleCheck::kRange, deviceHandle, [&]() -> TW_ResultType {
        // A null mode throws before the device is asked anything.
        RequireNotNull(mode, "mode");
        *mode = eDeviceModeUndefined;
        // Reopens a device that left and came back; 2 or 40 when it cannot.
        const TW_ResultType connected = TarnwickDeviceManager::Instance()->IsActiveDeviceConnected(false);
        if (connected != 0)
            return connected;
        ByteVector byte(1, 0);
        // mode is taken from byte[0] whatever got is. The return value tells whether that byte
        // came from the device or is the initial 0.
        const TW_ResultType got = ActiveDevice()->GetDeviceMode(byte);
        *mode = static_cast<TW_DeviceMode>(byte[0]);
        return got;
    });
}

extern "C" TW_ResultType TW_SetDeviceMode(TW_deviceHandleType deviceHandle, TW_DeviceMode mode)
{
    InterfaceCall call("TW_SetDeviceMode");
    call.Declare("deviceHandle", &deviceHandle);
    return call.Run(HandleCheck::kRange, deviceHandle,
                    [&] { return ActiveDevice()->SetDeviceMode(static_cast<std::uint16_t>(mode)); });
}

extern "C" TW_ResultType TW_GetClock(TW_deviceHandleType handle, sClockData* clock)
{
    InterfaceCall call("TW_GetClock");
    return call.Run(HandleCheck::kSelect, handle, [&] {
        RequireNotNull(clock, "clock");
        ByteVector buffer(kClockBuffer, 0);
        const TW_ResultType got = ActiveDevice()->GetDateTime(buffer);
        // The caller's clock is left unchanged when the read fails.
        if (got == 0)
            DecodeClock(buffer.data(), TarnwickProtocol::LastPayloadLength(), *clock);
        return got;
    });
}

extern "C" TW_ResultType TW_SetClock(TW_deviceHandleType handle, sClockData clock)
{
    InterfaceCall call("TW_SetClock");
    return call.Run(HandleCheck::kSelect, handle, [&] {
        // Nine bytes: the year high byte first, then month, day, hour, minute and second, then two
        // zero bytes. A year of 0x1234 is sent as 0x12, 0x34.
        const ByteVector bytes{static_cast<std::uint8_t>(clock.year >> 8),
                               static_cast<std::uint8_t>(clock.year & 0xFF),
                               clock.month,
                               clock.day,
                               clock.hour,
                               clock.minute,
                               clock.second,
                               0,
                               0};
        return ActiveDevice()->SetDateTime(bytes);
    });
}

extern "C" TW_ResultType TW_GetLanguages(TW_deviceHandleType handle, unsigned short* count,
                                         sLanguageData* entries)
{
    InterfaceCall call("TW_GetLanguages");
    return call.Run(HandleCheck::kSelect, handle, [&]() -> TW_ResultType {
        RequireNotNull(count, "count");
        ByteVector buffer(kLanguageBuffer, 0);
        const TW_ResultType got = ActiveDevice()->GetLanguages(buffer);
        if (got != 0)
            return got;
        // With an array, the count passed in is its capacity.
        const unsigned capacity = entries != nullptr ? *count : 0;
        unsigned written = 0;
        try {
            // n is the number the decoder reports. With no array, count receives n, so a first
            // call can size the array. With an array, count receives how many entries were
            // written.
            const unsigned n = DecodeLanguageList(buffer.data(), TarnwickProtocol::LastPayloadLength(),
                                                  entries, capacity, written);
            *count = static_cast<unsigned short>(entries != nullptr ? written : n);
        } catch (...) {
            *count = static_cast<unsigned short>(written);
            throw;
        }
        return 0;
    });
}

extern "C" TW_ResultType TW_SetLanguage(TW_deviceHandleType handle, unsigned short index)
{
    InterfaceCall call("TW_SetLanguage");
    call.Declare("index", &index);
    return call.Run(HandleCheck::kSelect, handle, [&] { return ActiveDevice()->SetLanguage(index); });
}

extern "C" TW_ResultType TW_GetDeltaE(TW_deviceHandleType deviceHandle, sDeltaEData* settings)
{
    InterfaceCall call("TW_GetDeltaE");
    call.Declare("deviceHandle", &deviceHandle);
    return call.Run(HandleCheck::kRange, deviceHandle, [&] {
        RequireNotNull(settings, "settings");
        ByteVector buffer(kDeltaEBuffer, 0);
        const TW_ResultType got = ActiveDevice()->GetDeltaE(buffer);
        // Zeros after a failure: nothing was received.
        DecodeDeltaE(buffer.data(), got == 0 ? TarnwickProtocol::LastPayloadLength() : 0, *settings);
        return got;
    });
}

extern "C" TW_ResultType TW_SetDeltaE(TW_deviceHandleType deviceHandle, sDeltaEData settings)
{
    InterfaceCall call("TW_SetDeltaE");
    call.Declare("deviceHandle", &deviceHandle);
    return call.Run(HandleCheck::kRange, deviceHandle, [&] { return ActiveDevice()->SetDeltaE(settings); });
}

extern "C" TW_ResultType TW_DisplayImage(TW_deviceHandleType deviceHandle, unsigned char* image)
{
    InterfaceCall call("TW_DisplayImage");
    call.Declare("deviceHandle", &deviceHandle);
    return call.Run(HandleCheck::kRange, deviceHandle, [&] {
        RequireNotNull(image, "image");
        // The first kDisplayImageSize bytes of image are copied and sent as one buffer.
        return ActiveDevice()->DisplayImage(ByteVector(image, image + kDisplayImageSize));
    });
}

extern "C" TW_ResultType TW_EnableRefresh(TW_deviceHandleType handle, bool Status)
{
    InterfaceCall call("TW_EnableRefresh");
    call.Declare("Status", &Status);
    return call.Run(HandleCheck::kSelect, handle,
                    [&] { return ActiveDevice()->EnableTestFunction(kRefreshTestFunction, Status); });
}

extern "C" TW_ResultType TW_GetDiskSpace(TW_deviceHandleType deviceHandle, sDiskSpaceData* space)
{
    InterfaceCall call("TW_GetDiskSpace");
    call.Declare("deviceHandle", &deviceHandle);
    return call.Run(HandleCheck::kRange, deviceHandle, [&] {
        RequireNotNull(space, "space");
        // Zeros unless the device described its storage: no figures are made up.
        *space = sDiskSpaceData{};
        ByteVector buffer(kStateBuffer, 0);
        const TW_ResultType got = ActiveDevice()->GetDiskSpace(buffer);
        if (got != 0)
            return got;
        // A storage reply that does not decode is thrown out of the lambda as an exception, not
        // returned as a code.
        if (!DecodeDiskSpace(buffer.data(), TarnwickProtocol::LastPayloadLength(), *space))
            throw std::runtime_error("Storage description is not six texts ending in three figures");
        return 0;
    });
}

extern "C" TW_ResultType TW_GetBatteryState(TW_deviceHandleType deviceHandle, sBatteryData* battery)
{
    InterfaceCall call("TW_GetBatteryState");
    call.Declare("deviceHandle", &deviceHandle);
    return call.Run(HandleCheck::kRange, deviceHandle, [&] {
        RequireNotNull(battery, "battery");
        ByteVector buffer(kStateBuffer, 0);
        const TW_ResultType got = ActiveDevice()->GetBatteryState(buffer);
        // As with TW_GetDeltaE, a failed read decodes zero bytes.
        DecodeBattery(buffer.data(), got == 0 ? TarnwickProtocol::LastPayloadLength() : 0, *battery);
        return got;
    });
}
