/*
 * Makes the constant key strings and the new owned strings that the device object files share.
 */
#include "DeviceObjects.h"

namespace QuenraDevice {

QNStringRef Key(const char* text)
{
    return QNConstStringCreateWithCString(text);
}

HeldString MakeString(const std::string& text)
{
    return HeldString::Adopt(QNStringCreateWithBytes(text.data(), text.size()));
}

} // namespace QuenraDevice
