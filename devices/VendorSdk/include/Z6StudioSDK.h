/* The z6Studio SDK: the function interface the z6Studio plug-in calls, which a
 * real SDK must offer. This project builds a stand-in of it (sim/sdk) that
 * serves one instrument per process, without handles: the first z6Studio device
 * of the USB bus (usb::Bus::Get(); only devices under /sys/devices/qnd-sim/)
 * that no other process holds. The first call that needs the instrument takes
 * it for this process alone; option "Reset" "All" and the end of the process
 * give it back.
 *
 * Library: libZ6StudioSDK.so (CMake target Z6StudioSDK), built into build/lib
 * and installed beside the other libraries. Tests steer it with
 * qnd::sdksim::Z6StudioControl() (qnd/sdksim/Control.h) or, across processes,
 * `qnd-usbsim scenario PATH|SERIAL WORD...` (qnd/sdksim/Scenario.h).
 *
 * What the plug-in may rely on, beyond the call shapes:
 *  - Results: 0 success, Z6STUDIO_ERROR_* below. Every failure sets the option
 *    "LastErrorText" (and "LastErrorNumber").
 *  - Z6STUDIO_GetOption: the text is the SDK's and valid until the next call
 *    into the SDK, which frees it; null for an unknown key and for
 *    "VantorDeviceIdentifier" while no instrument is present.
 *  - "SensorPosition" decides "AvailableMeasurementModes": Substrate offers
 *    "SingleReflectance;ScanningReflectance;SingleEmission", Projector
 *    "SingleEmission", Ambient "SingleAmbientLight", and the white tile, where
 *    the instrument calibrates, all four. Calibration is kept per mode.
 *  - "Reset" "Tinto" forgets calibrations and options; "Reset" "All" also gives
 *    the instrument back. Message handlers stay registered.
 *  - Messages come on the SDK's own thread, one at a time and in order, with no
 *    SDK lock held (a handler may call the SDK); removing a handler stops later
 *    messages and does not wait for one being delivered.
 */
#ifndef QND_Z6STUDIO_SDK_H
#define QND_Z6STUDIO_SDK_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int Z6STUDIO_DeviceMessage;
enum
{
    Z6STUDIO_MessageButtonPressed = 0,
    Z6STUDIO_MessageSensorMoved = 2
};
typedef void (*Z6STUDIO_DeviceMessageHandler)(Z6STUDIO_DeviceMessage message, const char* text, void* context);

enum
{
    Z6STUDIO_OK = 0,
    Z6STUDIO_ERROR_CALIBRATION_LOST = 6, /* the current mode is not calibrated */
    Z6STUDIO_ERROR_UNKNOWN_OPTION = 10,  /* unknown option, bad value or argument */
    Z6STUDIO_ERROR_BUSY = 11,            /* another process holds the instrument */
    Z6STUDIO_ERROR_NO_DEVICE = 12        /* no instrument, or gone */
};

int Z6STUDIO_IsConnected(void);
const char* Z6STUDIO_GetOption(const char* key);
int Z6STUDIO_SetOption(const char* key, const char* value);
int Z6STUDIO_AddDeviceMessageHandler(Z6STUDIO_DeviceMessageHandler handler, void* context);
int Z6STUDIO_RemoveDeviceMessageHandler(Z6STUDIO_DeviceMessageHandler handler);
int Z6STUDIO_Calibrate(void);
int Z6STUDIO_TriggerMeasurement(void);
int Z6STUDIO_GetNumberOfAvailableSamples(void);
int Z6STUDIO_GetSpectrum(float spectrum[36], int sample);
int Z6STUDIO_GetTriStimulus(float lab[3], int sample);
/* 2000 Substrate, 2001 WhiteTile (the button calibrates there), 2002 Projector, 2003 Ambient. */
int Z6STUDIO_GetSensorPosition(void);

#ifdef __cplusplus
}
#endif

#endif
