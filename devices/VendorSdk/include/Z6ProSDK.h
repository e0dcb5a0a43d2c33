/* The z6Pro SDK with its z6iO table extension: the function interface the
 * z6Pro plug-in calls, which a real SDK must offer. In the stand-in this
 * project builds of it (sim/sdk), the instruments are the z6Pro and z6iO devices of the USB bus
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

#include "Z6TableSDK.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Z6_Scan: samples in chart order: a backward pass (end left of start) comes back
 * reversed, so the plug-in reads every strip unreversed. */
QND_Z6_TABLE_SDK(Z6)

enum
{
    eZ6ProButtonPressed = 1,
    eZ6ProScanReadyToMove = 2, /* between the rows of Z6_ScanChart */
    eZ6ProLampRestore = 3,
    eZ6ProArrival = 17,  /* an instrument docked on the table */
    eZ6ProDeparture = 18 /* the instrument left the table */
};

#ifdef __cplusplus
}
#endif

#endif
