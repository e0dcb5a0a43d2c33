/* The ColorTinto SDK: the function interface the ColorTinto plug-in calls,
 * which a real SDK must offer. This project builds a stand-in of it (sim/sdk)
 * that serves one instrument per process, without handles: the first ColorTinto
 * device of the USB bus (usb::Bus::Get(); only devices under
 * /sys/devices/qnd-sim/) that no other process holds. The first call that needs
 * the instrument takes it for this process alone; option "Reset" "All" and the
 * end of the process give it back.
 *
 * Library: libColorTintoSDK.so (CMake target ColorTintoSDK), built into build/lib
 * and installed beside the other libraries. Tests steer it with
 * qnd::sdksim::ColorTintoControl() (qnd/sdksim/Control.h) or, across processes,
 * `qnd-usbsim scenario PATH|SERIAL WORD...` (qnd/sdksim/Scenario.h).
 *
 * What the plug-in may rely on, beyond the call shapes:
 *  - Results: 0 success, TINTO_ERROR_* below. Every failure sets the option
 *    "LastErrorText" (and "LastErrorNumber").
 *  - TINTO_GetOption: the text is the SDK's and valid until the next call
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
#ifndef QND_TINTO_SDK_H
#define QND_TINTO_SDK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int TINTO_DeviceMessage;
enum
{
    TINTO_MessageButtonPressed = 0,
    TINTO_MessageSensorMoved = 2
};
typedef void (*TINTO_DeviceMessageHandler)(TINTO_DeviceMessage message, const char* text, void* context);

enum
{
    TINTO_OK = 0,
    TINTO_ERROR_CALIBRATION_LOST = 6, /* the current mode is not calibrated */
    TINTO_ERROR_UNKNOWN_OPTION = 10,  /* unknown option, bad value or argument */
    TINTO_ERROR_BUSY = 11,            /* another process holds the instrument */
    TINTO_ERROR_NO_DEVICE = 12        /* no instrument, or gone */
};

int TINTO_IsConnected(void);
const char* TINTO_GetOption(const char* key);
int TINTO_SetOption(const char* key, const char* value);
int TINTO_AddDeviceMessageHandler(TINTO_DeviceMessageHandler handler, void* context);
int TINTO_RemoveDeviceMessageHandler(TINTO_DeviceMessageHandler handler);
int TINTO_Calibrate(void);
int TINTO_TriggerMeasurement(void);
/* This SDK counts samples with 64 bits. */
int64_t TINTO_GetNumberOfAvailableSamples(void);
int TINTO_GetSpectrum(float spectrum[36], int64_t sample);
int TINTO_GetTriStimulus(float lab[3], int64_t sample);
/* 2000 Substrate, 2001 WhiteTile (the button calibrates there), 2002 Projector, 2003 Ambient. */
int TINTO_GetSensorPosition(void);

#ifdef __cplusplus
}
#endif

#endif
