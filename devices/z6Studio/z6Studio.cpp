/*
 * Builds the z6Studio's hand-held device class by filling a HandheldSdk table with the SDK's
 * Z6STUDIO_ functions, plus small wrappers where the table's signatures differ, and handing it to
 * HandheldInstrument. The SDK's message callback passes each message and its context to
 * HandOverDeviceMessage, typed with the button-press and position-change performers.
 */
#include "z6Studio.h"

#include "qnd/usb/DeviceIds.h"

namespace {

// Registers the static message callback with the context the shared class passes in; RemoveHandler
// unregisters the same function pointer.
int AddHandler(void* context)
{
    return Z6STUDIO_AddDeviceMessageHandler(&z6Studio::__FPtr_Z6STUDIO_DeviceMessageHandler, context);
}

int RemoveHandler()
{
    return Z6STUDIO_RemoveDeviceMessageHandler(&z6Studio::__FPtr_Z6STUDIO_DeviceMessageHandler);
}

std::int64_t SampleCount()
{
    return Z6STUDIO_GetNumberOfAvailableSamples();
}

// The table's 64-bit sample index is narrowed to the int the SDK takes.
int Spectrum(float spectrum[36], std::int64_t sample)
{
    return Z6STUDIO_GetSpectrum(spectrum, static_cast<int>(sample));
}

int TriStimulus(float lab[3], std::int64_t sample)
{
    return Z6STUDIO_GetTriStimulus(lab, static_cast<int>(sample));
}

const HandheldSdk kSdk{"z6Studio",
                       "Z6STUDIO_",
                       "z6studio",
                       true,
                       qnd::usb::ids::kZ6StudioProductId,
                       &Z6STUDIO_IsConnected,
                       &Z6STUDIO_GetOption,
                       &Z6STUDIO_SetOption,
                       &AddHandler,
                       &RemoveHandler,
                       &Z6STUDIO_Calibrate,
                       &Z6STUDIO_TriggerMeasurement,
                       &SampleCount,
                       &Spectrum,
                       &TriStimulus,
                       &Z6STUDIO_GetSensorPosition};

} // namespace

z6Studio::z6Studio(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID)
    : HandheldInstrument(kSdk, devicePath, pluginPath, instanceID)
{
}

const HandheldSdk& z6Studio::Sdk()
{
    return kSdk;
}

void z6Studio::__FPtr_Z6STUDIO_DeviceMessageHandler(Z6STUDIO_DeviceMessage message, const char*,
                                                    void* context)
{
    HandOverDeviceMessage<z6StudioButtonPressPerformer, z6StudioPositionChangePerformer, z6Studio>(message,
                                                                                                   context);
}
