#pragma once

// A plain test device: what the host writes to an OUT endpoint comes back on
// the IN endpoint of the same number, control requests are recorded and IN
// requests answered with a settable reply. Registered as "loopback" for
// qnd-usbsim; tests of the bus and of the back ends use it in-process.

#include "qnd/sim/DeviceModel.h"

#include <deque>
#include <map>
#include <mutex>

namespace qnd::sim {

class LoopbackModel final : public DeviceModel
{
public:
    explicit LoopbackModel(usb::DeviceInfo info);
    // Ids of a loopback device with this serial (vendor 0xF5A0, product 0x0001).
    static usb::DeviceInfo DefaultInfo(const std::string& serial);

    usb::DeviceInfo describe() const override;
    int control(const ControlSetup& setup, std::vector<std::uint8_t>& data) override;
    int writePipe(std::uint8_t endpoint, const std::vector<std::uint8_t>& data) override;
    int readPipe(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& data) override;
    unsigned reenumerateDelayMs() const override;
    void opened() override;
    void closed() override;

    // From any thread.
    void push(std::uint8_t inEndpoint, std::vector<std::uint8_t> data);
    void setControlReply(std::vector<std::uint8_t> reply);
    // Leaves the bus and comes back after `delayMs` described as `info`.
    void reboot(usb::DeviceInfo info, unsigned delayMs);
    void unplug() { disconnect(); }
    std::vector<ControlSetup> controlLog() const;
    int openCount() const;

private:
    mutable std::mutex mMutex;
    usb::DeviceInfo mInfo;
    std::map<std::uint8_t, std::deque<std::vector<std::uint8_t>>> mPending;
    std::vector<std::uint8_t> mControlReply;
    std::vector<ControlSetup> mControlLog;
    unsigned mRebootDelayMs = 0;
    int mOpenCount = 0;
};

} // namespace qnd::sim
