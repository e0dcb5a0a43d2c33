/*
 * Chooses the USBDevice implementation and counts the attached devices. Instance always builds a
 * USBDevice_Linux. GetNumberOfDevices asks that class for the bus's matching devices and logs how
 * many there are.
 */
#include "tarnwick/usb/USBDevice.h"

#include "tarnwick/usb/USBDevice_Linux.h"
#include "tarnwick/utilities/InterfaceLogger.h"

#include <boost/format.hpp>

namespace Orvesta::DeviceDriver::Tarnwick::LowLevel {

std::shared_ptr<USBDevice> USBDevice::Instance(long vendorId, long productId)
{
    // Each call returns a new, unopened device; callers must Open or OpenPath it before any
    // transfer.
    return std::make_shared<USBDevice_Linux>(vendorId, productId);
}

unsigned short USBDevice::GetNumberOfDevices(long vendorId, long productId)
{
    const auto count =
        static_cast<unsigned short>(USBDevice_Linux::GetMatchingDevices(vendorId, productId).size());
    SDK::InterfaceLogger logger("Kesh.LowLevel.USBDevice");
    logger.LogText(boost::str(boost::format("Found %d device%s with VendorID 0x%04X and ProductID 0x%04X") %
                              count % (count > 1 ? "s" : "") % vendorId % productId));
    return count;
}

} // namespace Orvesta::DeviceDriver::Tarnwick::LowLevel
