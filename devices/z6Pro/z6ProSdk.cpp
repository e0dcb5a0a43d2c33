// The z6Pro SDK's functions as the shared device class calls them.

#include "ScanningSdkTable.h"
#include "z6Pro.h"

QND_SCANNING_SDK_TABLE(Z6, Z6_Device_, Z6_Point, "Z6T_", z6Pro::__FPtr_Z6_DeviceEventHandler)

const ScanningSdk& z6Pro::Sdk()
{
    return kSdk;
}
