// The z6Pro3 SDK's functions as the shared device class calls them.

#include "ScanningSdkTable.h"
#include "z6Pro3.h"

QND_SCANNING_SDK_TABLE(Z6PRO3, Z6PRO3_Device_, Z6PRO3_Point, "Z6PRO3T_",
                       z6Pro3::__FPtr_Z6PRO3_DeviceEventHandler)

const ScanningSdk& z6Pro3::Sdk()
{
    return kSdk;
}
