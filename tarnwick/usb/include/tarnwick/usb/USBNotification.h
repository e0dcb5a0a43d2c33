#pragma once

// Watches USB for newly attached colour-matching devices and reports each with
// the attach code 0x2008 (empty serial). Devices present when watching starts
// are not reported.

#include "tarnwick/utilities/Loggable.h"

#include <boost/function.hpp>

#include <memory>
#include <string>

namespace Orvesta::DeviceDriver::Tarnwick::LowLevel {

class USBNotification : public Orvesta::Utilities::Logging::Loggable
{
public:
    using EventCallback =
        boost::function<void(const std::string& serial, unsigned long parameter, unsigned long code)>;

    USBNotification() : Loggable("Tarnwick.LowLevel.USBNotification") {}
    USBNotification(const USBNotification&) = delete;
    USBNotification& operator=(const USBNotification&) = delete;
    ~USBNotification() override = default;

    // An empty callback stops watching (the stored callback stays).
    virtual void SetEventCallback(const EventCallback& callback) = 0;

    static std::shared_ptr<USBNotification> Instance();
};

} // namespace Orvesta::DeviceDriver::Tarnwick::LowLevel
