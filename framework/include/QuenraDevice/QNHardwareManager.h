#pragma once

// The hardware manager: which USB instruments are plugged in, and when they come
// and go.
//
// A manager is given matching dictionaries, then opened. Once open it reports, on
// the process's main run loop and in the order they happened, an arrival for every
// matching device present at the time and for every one plugged in later, and a
// removal for every reported device that leaves. Close silences it: no callback
// starts after QNHardwareManagerClose has returned on the main loop's thread.
// Opening again (after a wake, say) reports the present devices again.
//
// A hardware device is an immutable record of what the device was when it was
// seen: its hardware path, name, class and ids stay readable after it has been
// unplugged, so a removal answers what its arrival did. Two records are equal
// (QNEqual) when they describe the same device: same path, same ids.
//
// The hardware path is the device's sysfs path (see qnd/usb/Usb.h), the same text
// in every process, in the USB access layer and on the simulation bus.
//
// Threads: every call may be made from any thread, but callbacks run on the main
// loop only, and the devices a manager lends (QNHardwareManagerGetDeviceWithPath)
// stay valid only until the main loop handles the next change; so use a manager
// on the main loop's thread, and release its last reference there.

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNBase.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"

QN_EXTERN_C_BEGIN

typedef struct __QNHardwareManager* QNHardwareManagerRef; // type name "QNHardwareManagerRef"
typedef struct __QNHardwareDevice* QNHardwareDeviceRef;   // type name "QNHardwareDeviceRef"

// Arrival and removal callbacks. The device is lent for the call (retain it to keep it).
typedef void (*QNHardwareManagerCallback)(QNHardwareManagerRef manager, QNHardwareDeviceRef device,
                                          const void* context);

// Keys of a matching dictionary. A device matches a dictionary when its class
// equals the dictionary's kQNHardwareDeviceClass (a string) and its ids equal
// whichever of kQNHardwareVendorID and kQNHardwareProductID (numbers) are present.
// A dictionary without a class matches by the ids it has; one with neither class
// nor ids, or with a value of the wrong kind, matches nothing.
#define kQNHardwareDeviceClass (QNConstStringCreateWithCString("QNHardwareDeviceClass"))
#define kQNHardwareVendorID (QNConstStringCreateWithCString("QNHardwareVendorID"))
#define kQNHardwareProductID (QNConstStringCreateWithCString("QNHardwareProductID"))

// Device classes: every device on the USB bus is of the USB class; a bundle's
// device-class keys name one of these. Displays are never reported by this manager.
#define kQNHardwareDeviceClassUSB (QNConstStringCreateWithCString("QNUSBDevice"))
#define kQNHardwareDeviceClassDisplay (QNConstStringCreateWithCString("QNDisplayDevice"))

// A closed manager without criteria or callbacks; the caller releases it (closing it
// when it is still open).
QNHardwareManagerRef QNHardwareManagerCreate(void);

// The callbacks (null: none) and the context they get. Replacing them while open
// takes effect for the next change.
void QNHardwareManagerSetMatchCallback(QNHardwareManagerRef manager, QNHardwareManagerCallback callback,
                                       const void* context);
void QNHardwareManagerSetRemovalCallback(QNHardwareManagerRef manager, QNHardwareManagerCallback callback,
                                         const void* context);

// Replaces the matching criteria with one dictionary, or with an array of them
// (a device matches when it matches any; elements that are not dictionaries are
// skipped). The dictionaries are copied. Without criteria nothing matches.
// Changed criteria apply to devices that arrive later and at the next open.
void QNHardwareManagerSetDeviceMatchingCriteria(QNHardwareManagerRef manager, QNDictionaryRef criteria);
void QNHardwareManagerSetDeviceMultipleMatchingCriteria(QNHardwareManagerRef manager, QNArrayRef criteria);

// Starts watching: the present matching devices arrive (on the main loop), then
// every later one. Opening an open manager changes nothing.
void QNHardwareManagerOpen(QNHardwareManagerRef manager);
// Stops watching and forgets the devices; closing a closed manager changes nothing.
void QNHardwareManagerClose(QNHardwareManagerRef manager);
bool QNHardwareManagerIsOpen(QNHardwareManagerRef manager);

// The reported devices that are still present (those whose arrival has been
// delivered and whose removal has not), in order of arrival; the caller releases it.
QNArrayRef QNHardwareManagerCopyDevices(QNHardwareManagerRef manager);
// The reported device at `path`, lent; null when there is none or the manager is closed.
QNHardwareDeviceRef QNHardwareManagerGetDeviceWithPath(QNHardwareManagerRef manager, QNStringRef path);

// The device present on the bus at `path`, whatever any manager matches; null when
// none is. The caller releases it.
QNHardwareDeviceRef QNHardwareDeviceCreateWithPath(QNStringRef path);

// Copies the caller releases; null for a null device (and for a path or name it lacks).
QNStringRef QNHardwareDeviceCopyPath(QNHardwareDeviceRef device);
// The product name the device reports; a name made of its ids when it reports none.
QNStringRef QNHardwareDeviceCopyName(QNHardwareDeviceRef device);
QNStringRef QNHardwareDeviceCopyDeviceClass(QNHardwareDeviceRef device);
QNStringRef QNHardwareDeviceCopySerialNumber(QNHardwareDeviceRef device);
// The hub the device hangs on (its parent's hardware path).
QNStringRef QNHardwareDeviceCopyParentPath(QNHardwareDeviceRef device);
QNNumberRef QNHardwareDeviceCopyVendorID(QNHardwareDeviceRef device);
QNNumberRef QNHardwareDeviceCopyProductID(QNHardwareDeviceRef device);

// Another device present on the same hub as `device` with these ids (a scanning
// table and the instrument docked on it), or null; the caller releases it. Devices
// on the computer's own ports (a root hub) are side by side, never siblings.
QNHardwareDeviceRef QNHardwareDeviceCopyFirstSiblingWithInfo(QNHardwareDeviceRef device, int vendorID,
                                                             int productID);

QN_EXTERN_C_END
