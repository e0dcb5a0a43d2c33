// Measurement and calibration: TW_GetLab, TW_GetMultiColorData,
// TW_TriggerMeasurement, TW_GetPreview, TW_EnablePreview and the aperture and
// calibration functions.

#include "DeviceDataDecoders.h"
#include "InterfaceCall.h"
#include "TarnwickInternal.h"

#include "tarnwick/core/TarnwickProtocol.h"

#include <algorithm>
#include <cstring>

using namespace Orvesta::DeviceDriver::Tarnwick;
using namespace Orvesta::DeviceDriver::Tarnwick::SDK;
using LowLevel::ByteVector;
using LowLevel::TarnwickProtocol;

namespace {

// Size of the buffer GetMultiColor fills; the decoder reads only LastPayloadLength bytes of it.
constexpr std::size_t kListBuffer = 32768;
// TW_GetPreview copies up to this many bytes, so the caller's data must hold at least kPreviewSize
// bytes.
constexpr std::size_t kPreviewSize = 64996;

} // namespace

extern "C" TW_ResultType TW_GetLab(TW_deviceHandleType handle, float* xLabA, float* xLabD65,
                                   TW_ApertureType* aperture)
{
    InterfaceCall call("TW_GetLab");
    // Both arrays are declared as three-float outputs and are filled by GetLab.
    call.Declare("xLabA", xLabA, 3, InterfaceLogger::kDirectionOutArray);
    call.Declare("xLabD65", xLabD65, 3, InterfaceLogger::kDirectionOutArray);
    FrameVariant variant;
    variant.selectionFailureIs4001 = true;
    variant.clearAfterSelection = true;
    return call.Run(
        HandleCheck::kSelect, handle,
        [&] {
            RequireNotNull(xLabA, "xLabA");
            RequireNotNull(xLabD65, "xLabD65");
            RequireNotNull(aperture, "aperture");
            return ActiveDevice()->GetLab(xLabA, xLabD65, *aperture);
        },
        variant);
}

extern "C" TW_ResultType TW_GetMultiColorData(TW_deviceHandleType handle, unsigned int* count,
                                              sMultiColorData* entries)
{
    InterfaceCall call("TW_GetMultiColorData");
    // With entries null the call is a query: count comes back as the size of the list, and count
    // may hold any value on entry.
    return call.Run(HandleCheck::kSelect, handle, [&]() -> TW_ResultType {
        RequireNotNull(count, "count");
        ByteVector buffer(kListBuffer, 0);
        const TW_ResultType got = ActiveDevice()->GetMultiColor(buffer);
        if (got != 0)
            return got;
        // With an array, the count passed in is its capacity.
        const unsigned capacity = entries != nullptr ? *count : 0;
        unsigned written = 0;
        try {
            const unsigned n = DecodeMultiColorList(buffer.data(), TarnwickProtocol::LastPayloadLength(),
                                                    entries, capacity, written);
            *count = entries != nullptr ? written : n;
        } catch (...) {
            *count = written;
            throw;
        }
        return 0;
    });
}

extern "C" TW_ResultType TW_TriggerMeasurement(TW_deviceHandleType handle, TW_ApertureType aperture)
{
    InterfaceCall call("TW_TriggerMeasurement");
    return call.Run(HandleCheck::kSelect, handle,
                    [&] { return ActiveDevice()->TriggerMeasurement(aperture); });
}

extern "C" TW_ResultType TW_GetPreview(TW_deviceHandleType handle, unsigned char* data)
{
    InterfaceCall call("TW_GetPreview");
    return call.Run(HandleCheck::kSelect, handle, [&]() -> TW_ResultType {
        RequireNotNull(data, "data");
        ByteVector buffer(kPreviewSize, 0);
        const TW_ResultType got = ActiveDevice()->GetPreview(buffer);
        // Data is written only on success, and only as many bytes as the last payload held, up to
        // kPreviewSize.
        if (got == 0)
            std::memcpy(data, buffer.data(), std::min(TarnwickProtocol::LastPayloadLength(), kPreviewSize));
        return got;
    });
}

extern "C" TW_ResultType TW_EnablePreview(TW_deviceHandleType handle, bool Status)
{
    InterfaceCall call("TW_EnablePreview");
    call.Declare("Status", &Status);
    return call.Run(HandleCheck::kSelect, handle, [&] { return ActiveDevice()->Preview(Status); });
}

// This frame only range-checks the handle and does not select it, unlike the measurement calls
// above.
extern "C" TW_ResultType TW_GetAperture(TW_deviceHandleType deviceHandle, TW_ApertureType* aperture)
{
    InterfaceCall call("TW_GetAperture");
    call.Declare("deviceHandle", &deviceHandle);
    return call.Run(HandleCheck::kRange, deviceHandle, [&] {
        RequireNotNull(aperture, "aperture");
        // aperture is written even when GetAperture fails. It then holds whatever is in the byte,
        // which is 0 unless the device filled it.
        ByteVector byte(1, 0);
        const TW_ResultType got = ActiveDevice()->GetAperture(byte);
        *aperture = static_cast<TW_ApertureType>(byte[0]);
        return got;
    });
}

extern "C" TW_ResultType TW_SetAperture(TW_deviceHandleType deviceHandle, TW_ApertureType aperture)
{
    InterfaceCall call("TW_SetAperture");
    call.Declare("deviceHandle", &deviceHandle);
    return call.Run(HandleCheck::kRange, deviceHandle,
                    [&] { return ActiveDevice()->SetAperture(static_cast<std::uint16_t>(aperture)); });
}

extern "C" TW_ResultType TW_GetCalibrationStatus(TW_deviceHandleType deviceHandle, bool* calibrated)
{
    InterfaceCall call("TW_GetCalibrationStatus");
    call.Declare("deviceHandle", &deviceHandle);
    return call.Run(HandleCheck::kRange, deviceHandle, [&] {
        RequireNotNull(calibrated, "calibrated");
        // The byte starts at 0, so a status the device did not fill reads as false. calibrated is
        // set even when the call fails.
        ByteVector byte(1, 0);
        const TW_ResultType got = ActiveDevice()->GetCalibrationStatus(byte);
        *calibrated = byte[0] != 0;
        return got;
    });
}

extern "C" TW_ResultType TW_CalibrateDevice(TW_deviceHandleType deviceHandle)
{
    InterfaceCall call("TW_CalibrateDevice");
    call.Declare("deviceHandle", &deviceHandle);
    return call.Run(HandleCheck::kRange, deviceHandle, [] { return ActiveDevice()->CalibrateDevice(); });
}

extern "C" TW_ResultType TW_GetTimeToCalibrate(TW_deviceHandleType deviceHandle, long* time)
{
    InterfaceCall call("TW_GetTimeToCalibrate");
    call.Declare("deviceHandle", &deviceHandle);
    return call.Run(HandleCheck::kRange, deviceHandle, [&] {
        RequireNotNull(time, "time");
        std::int64_t value = 0;
        const TW_ResultType got = ActiveDevice()->GetTimeToCalibrate(value);
        // time is left untouched on failure. On success the 64-bit value is narrowed to long.
        if (got == 0)
            *time = static_cast<long>(value);
        return got;
    });
}
