#pragma once

// Instruments that the service only needs to see on the bus: the
// spectrophotometers and their scanning tables, which their stand-in SDKs
// drive. They describe themselves and answer nothing but the standard
// requests every device takes.

#include "qnd/sim/DeviceModel.h"

namespace qnd::sim {

class PresenceModel final : public DeviceModel
{
public:
    explicit PresenceModel(usb::DeviceInfo info) : mInfo(std::move(info)) {}

    usb::DeviceInfo describe() const override { return mInfo; }
    int control(const ControlSetup& setup, std::vector<std::uint8_t>& data) override;

private:
    const usb::DeviceInfo mInfo;
};

} // namespace qnd::sim
