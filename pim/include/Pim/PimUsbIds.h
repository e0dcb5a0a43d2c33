#pragma once

// USB ids of the display colorimeters, in one place until the system-wide ids
// header takes them over. The library itself matches gVendorID and gProductID;
// these are what callers and the simulated colorimeters use.

#include <stdint.h>

#define PIM_USB_VENDOR_ID 0x2A5Cu
#define PIM_USB_PRODUCT_ID_COLORIMETER 0x0101u
#define PIM_USB_PRODUCT_ID_DISPLAY_LITE 0x0102u
