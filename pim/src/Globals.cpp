// The library's process-wide state: the default context, the inventory and the
// USB ids every open matches.

#include "Internal.h"

extern "C" {

DeviceContext allocatedBlock = {};
DeviceContext* calData = &allocatedBlock;
PimCalibratorEntry CalsFound[128] = {};
uint32_t NumCalsFound = 0;
uint32_t gVendorID = 0;
uint32_t gProductID = 0;
const char toolkit_rev[] = "Quenra, Inc. PimCal Library Ver. 7.3.7";

const char* ChromaGetToolkitRev(void)
{
    return toolkit_rev;
}

} // extern "C"
