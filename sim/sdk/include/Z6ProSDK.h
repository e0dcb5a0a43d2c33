/* The z6Pro SDK with its z6iO table extension: the stand-in that this
 * project builds (sim/sdk), with the function interface the z6Pro plug-in
 * calls. The instruments are the z6Pro and z6iO devices of the USB bus
 * (usb::Bus::Get(): the simulation bus under QND_USB_SIM, the in-process bus in
 * unit tests); nothing outside /sys/devices/qnd-sim/ is ever listed.
 *
 * Library: libZ6ProSDK.so (CMake target Z6ProSDK), built into build/lib and
 * installed beside the other libraries; link the target and the bundle finds
 * it there. Tests steer it with qnd::sdksim::Z6ProControl() (qnd/sdksim/Control.h)
 * or, across processes, `qnd-usbsim scenario PATH|SERIAL WORD...`
 * (qnd/sdksim/Scenario.h lists the words).
 *
 * What the plug-in may rely on, beyond the call shapes:
 *  - Results: 0 success; Z6_ERROR_* below; a row callback's own result
 *    (2110 cancelled, 2111 failed) ends Z6_ScanChart and is returned. Every
 *    failure sets the global options "LastErrorNumber" and "LastErrorText".
 *  - Z6_GetDevices: an SDK-owned array, valid until the next
 *    Z6_GetDevices or global "Reset". Handles stay valid for the life of the
 *    process (a handle whose instrument has gone answers Z6_ERROR_NO_DEVICE).
 *    With the table extension on, each table is listed (its instrument is the
 *    instrument on the table's hub, if any), then each instrument not on a
 *    table; "Z6T_DevicePath" is then the table's path, null for an
 *    instrument on its own. "Z6T_IsVisorCoordinate" is taken off the table too.
 *  - Z6_OpenDevice takes the bus devices (table and instrument) for this
 *    process alone: Z6_ERROR_BUSY while another process holds one.
 *    Z6_CloseDevice, the global option "Reset" "All" and the end of the
 *    process give them back.
 *  - Z6_GetOptionD: the text stays valid until the handle is closed; null
 *    for an unknown key. Z6_GetGlobalOptionD: valid until the next call of it.
 *  - Z6_GetOption: a null buffer stores the size the text needs, terminator
 *    included, in *size and answers 0; a text that does not fit in *size bytes
 *    writes nothing and answers Z6_ERROR_BUFFER_TOO_SMALL.
 *  - Device option "Reset" "All" forgets the calibration of every mode,
 *    "Reset" "MeasurementMode" that of the current mode.
 *  - Events come on the SDK's own thread, one at a time and in order; no SDK
 *    lock is held while a handler or a row callback runs, so both may call the
 *    SDK. Unregistering (two nulls) stops later events and does not wait for
 *    one being delivered.
 *  - Calls run on the caller's thread and may come from several threads at once.
 */
#ifndef QND_Z6_SDK_H
#define QND_Z6_SDK_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Z6_Device_ Z6_Device_; /* opaque instrument handle */

typedef struct Z6_Point
{
    float x; /* table coordinates in millimetres; home is (0, 0) */
    float y;
} Z6_Point;

typedef void (*Z6_DeviceEventHandler)(Z6_Device_* device, unsigned event, void* context);
/* Answers 0 to go on, 2110 when cancelled, 2111 when the row failed. */
typedef int (*Z6_ScanRowCallback)(Z6_Device_* device, unsigned row, void* context);

enum
{
    eZ6ProButtonPressed = 1,
    eZ6ProScanReadyToMove = 2, /* between the rows of Z6_ScanChart */
    eZ6ProLampRestore = 3,
    eZ6ProArrival = 17,  /* an instrument docked on the table */
    eZ6ProDeparture = 18 /* the instrument left the table */
};

enum
{
    Z6_OK = 0,
    Z6_ERROR_UNKNOWN_OPTION = 10, /* unknown option, bad value or argument */
    Z6_ERROR_BUSY = 11,           /* another process holds the instrument */
    Z6_ERROR_NO_DEVICE = 12,      /* no instrument, not open, or gone */
    Z6_ERROR_NOT_CALIBRATED = 13, /* the current mode is not calibrated */
    Z6_ERROR_BUFFER_TOO_SMALL = 14,
    Z6_SCAN_CANCELLED = 2110,
    Z6_SCAN_FAILED = 2111
};

int Z6_RegisterTableExtensions(void);
int Z6_GetDevices(Z6_Device_*** devices, int* count);
int Z6_OpenDevice(Z6_Device_* device);
int Z6_CloseDevice(Z6_Device_* device);
const char* Z6_GetGlobalOptionD(const char* key);
int Z6_SetGlobalOption(const char* key, const char* value);
const char* Z6_GetOptionD(Z6_Device_* device, const char* key);
int Z6_GetOption(Z6_Device_* device, const char* key, char* buffer, int* size);
int Z6_SetOption(Z6_Device_* device, const char* key, const char* value);
int Z6_RegisterDeviceEventHandler(Z6_DeviceEventHandler handler, void* context);
int Z6_MoveToHomePosition(Z6_Device_* device);
int Z6_SetPosition(Z6_Device_* device, Z6_Point position);
int Z6_GetPosition(Z6_Device_* device, Z6_Point* position);
int Z6_Calibrate(Z6_Device_* device);
int Z6_TriggerMeasurement(Z6_Device_* device);
/* A count of the selected result index ("ResultIndexKey"), not a result. */
int Z6_GetNumberOfAvailableSamples(Z6_Device_* device);
int Z6_GetSpectrum(Z6_Device_* device, float spectrum[36], int sample);
int Z6_GetTriStimulus(Z6_Device_* device, float lab[3], int sample);
/* Samples in chart order: a backward pass (end left of start) comes back
 * reversed, so the plug-in reads every strip unreversed. */
int Z6_Scan(Z6_Device_* device, Z6_Point start, Z6_Point end);
int Z6_ScanChart(Z6_Device_* device, int rows, int columns, Z6_ScanRowCallback begin,
                     Z6_ScanRowCallback end, void* context, Z6_Point topLeft, Z6_Point botLeft,
                     Z6_Point botRight);

#ifdef __cplusplus
}
#endif

#endif
