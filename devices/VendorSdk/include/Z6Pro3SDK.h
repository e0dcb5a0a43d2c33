/* The z6Pro3 SDK with its z6iO3 table extension: the function interface the
 * z6Pro3 plug-in calls, which a real SDK must offer. In the stand-in this
 * project builds of it (sim/sdk), the instruments are the z6Pro3 and z6iO3 devices of the USB bus
 * (usb::Bus::Get(): the simulation bus under QND_USB_SIM, the in-process bus in
 * unit tests); nothing outside /sys/devices/qnd-sim/ is ever listed.
 *
 * Library: libZ6Pro3SDK.so (CMake target Z6Pro3SDK), built into build/lib and
 * installed beside the other libraries; link the target and the bundle finds
 * it there. Tests steer it with qnd::sdksim::Z6Pro3Control() (qnd/sdksim/Control.h)
 * or, across processes, `qnd-usbsim scenario PATH|SERIAL WORD...`
 * (qnd/sdksim/Scenario.h lists the words).
 *
 * What the plug-in may rely on, beyond the call shapes:
 *  - Results: 0 success; Z6PRO3_ERROR_* below; a row callback's own result
 *    (2110 cancelled, 2111 failed) ends Z6PRO3_ScanChart and is returned. Every
 *    failure sets the global options "LastErrorNumber" and "LastErrorText".
 *  - Z6PRO3_GetDevices: an SDK-owned array, valid until the next
 *    Z6PRO3_GetDevices or global "Reset". Handles stay valid for the life of the
 *    process (a handle whose instrument has gone answers Z6PRO3_ERROR_NO_DEVICE).
 *    With the table extension on, each table is listed (its instrument is the
 *    instrument on the table's hub, if any), then each instrument not on a
 *    table; "Z6PRO3T_DevicePath" is then the table's path, null for an
 *    instrument on its own.
 *  - Z6PRO3_OpenDevice takes the bus devices (table and instrument) for this
 *    process alone: Z6PRO3_ERROR_BUSY while another process holds one.
 *    Z6PRO3_CloseDevice, the global option "Reset" "All" and the end of the
 *    process give them back.
 *  - Z6PRO3_GetOptionD: the text stays valid until the handle is closed; null
 *    for an unknown key. Z6PRO3_GetGlobalOptionD: valid until the next call of it.
 *  - Z6PRO3_GetOption: a null buffer stores the size the text needs, terminator
 *    included, in *size and answers 0; a text that does not fit in *size bytes
 *    writes nothing and answers Z6PRO3_ERROR_BUFFER_TOO_SMALL.
 *  - Device option "Reset" "All" forgets the calibration of every mode,
 *    "Reset" "MeasurementMode" that of the current mode.
 *  - Events come on the SDK's own thread, one at a time and in order; no SDK
 *    lock is held while a handler or a row callback runs, so both may call the
 *    SDK. Unregistering (two nulls) stops later events and does not wait for
 *    one being delivered.
 *  - Calls run on the caller's thread and may come from several threads at once.
 */
#ifndef QND_Z6PRO3_SDK_H
#define QND_Z6PRO3_SDK_H

#include "Z6TableSDK.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Z6PRO3_Scan: samples in measuring order, from `start`. */
QND_Z6_TABLE_SDK(Z6PRO3)

enum
{
    eZ6Pro3ButtonPressed = 1,
    eZ6Pro3ScanReadyToMove = 2, /* between the rows of Z6PRO3_ScanChart */
    eZ6Pro3HeadChanged = 3,
    eZ6Pro3Arrival = 17,  /* an instrument docked on the table */
    eZ6Pro3Departure = 18 /* the instrument left the table */
};

#ifdef __cplusplus
}
#endif

#endif
