/*
 * Ties the ColorTinto device class to the generic hand-held instrument by giving its base a
 * constant table of TINTO_ SDK entry points. The table's handler slots hold two wrappers, so the
 * SDK registers and removes the class's one static message callback. That callback passes each
 * message and its context on to HandOverDeviceMessage, together with the button-press and
 * position-change performers.
 */
#include "ColorTinto.h"

#include "qnd/usb/DeviceIds.h"

namespace {

// Registers the static callback, and the SDK hands `context` back with each message; the SDK's
// result is returned unchanged.
int AddHandler(void* context)
{
    return TINTO_AddDeviceMessageHandler(&ColorTinto::__FPtr_TINTO_DeviceMessageHandler, context);
}

// Removes by the same function pointer that AddHandler registered.
int RemoveHandler()
{
    return TINTO_RemoveDeviceMessageHandler(&ColorTinto::__FPtr_TINTO_DeviceMessageHandler);
}

// The fields are positional, so this order must match HandheldSdk's declaration.
const HandheldSdk kSdk{"ColorTinto",
                       "TINTO_",
                       "tinto",
                       false,
                       qnd::usb::ids::kColorTintoProductId,
                       &TINTO_IsConnected,
                       &TINTO_GetOption,
                       &TINTO_SetOption,
                       &AddHandler,
                       &RemoveHandler,
                       &TINTO_Calibrate,
                       &TINTO_TriggerMeasurement,
                       &TINTO_GetNumberOfAvailableSamples,
                       &TINTO_GetSpectrum,
                       &TINTO_GetTriStimulus,
                       &TINTO_GetSensorPosition};

} // namespace

ColorTinto::ColorTinto(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID)
    : HandheldInstrument(kSdk, devicePath, pluginPath, instanceID)
{
}

const HandheldSdk& ColorTinto::Sdk()
{
    return kSdk;
}

void ColorTinto::__FPtr_TINTO_DeviceMessageHandler(TINTO_DeviceMessage message, const char*, void* context)
{
    // The message text is dropped; only the message and the context reach HandOverDeviceMessage.
    HandOverDeviceMessage<ColorTintoButtonPressPerformer, ColorTintoPositionChangePerformer, ColorTinto>(
        message, context);
}
