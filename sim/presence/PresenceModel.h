#pragma once

// Instruments that the service only needs to see on the bus: the
// spectrophotometers and their scanning tables, which their stand-in SDKs
// drive. They describe themselves, answer the standard requests every device
// takes, and keep the scenario words of `qnd-usbsim scenario` for the SDK that
// opens them (qnd/sdksim/Scenario.h): settings, last per key, for the device's
// life (a restarted plug-in sees them again), and one-shot words, handed out once.

#include "qnd/sdksim/Scenario.h"
#include "qnd/sim/DeviceModel.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qnd::sim {

class PresenceModel final : public DeviceModel
{
public:
    explicit PresenceModel(usb::DeviceInfo info) : mInfo(std::move(info)) {}

    usb::DeviceInfo describe() const override { return mInfo; }
    int control(const ControlSetup& setup, std::vector<std::uint8_t>& data) override;
    // The scenario endpoint: the generation, whenever new words came.
    int readPipe(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& data) override;
    int scenario(const std::vector<std::string>& words, std::string& error) override;
    void opened() override { mSignalled = mGeneration; }

private:
    // A word with the place it came in, so that the SDK sees them in that order.
    struct Held
    {
        std::uint64_t order = 0;
        sdksim::ScenarioWord word;
    };
    std::string scenarioText(const std::vector<Held>& settings, const std::vector<Held>& once) const;

    const usb::DeviceInfo mInfo;
    std::vector<Held> mSettings; // last per key
    std::vector<Held> mOnce;     // until read
    std::uint64_t mOrder = 0;
    std::uint32_t mGeneration = 0;
    std::uint32_t mSignalled = 0;
};

} // namespace qnd::sim
