#pragma once

#include "qnd/usb/Usb.h"

namespace qnd::usb {

// The bus of a process whose back end could not start: no devices, no notices.
class EmptyBus final : public Bus
{
public:
    std::vector<DeviceInfo> enumerate() override { return {}; }
    int open(const std::string& hardwarePath, std::unique_ptr<Device>& device) override
    {
        (void)hardwarePath;
        device.reset();
        return kErrorNoDevice;
    }
    int subscribe(HotplugCallback callback) override
    {
        (void)callback;
        return ++mNextToken;
    }
    void unsubscribe(int token) override { (void)token; }

private:
    int mNextToken = 0;
};

} // namespace qnd::usb
