#pragma once

// A model that wraps another and makes chosen transfers fail: the device
// stalls, does not answer, answers short, or is unplugged in mid-transfer.
// qnd-usbsim wraps every model it hosts in one, so faults can be injected
// from its command line; tests wrap the models they need.

#include "qnd/sim/DeviceModel.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qnd::sim {

enum class FaultKind
{
    Stall,      // the transfer ends with kErrorPipe
    Timeout,    // no answer: kErrorTimeout (an IN transfer sees nothing pending and runs into the host's
                // time-out)
    ShortReply, // an IN reply cut to `shortLength` bytes
    Disconnect, // the device leaves the bus during the transfer: kErrorNoDevice
    Status,     // the transfer ends with `status`
};

enum class FaultTarget
{
    Any,
    Control, // requests on the default pipe
    Write,   // OUT transfers on other endpoints
    Read,    // IN transfers on other endpoints
};

struct Fault
{
    FaultKind kind = FaultKind::Stall;
    FaultTarget target = FaultTarget::Any;
    int endpoint = -1;           // -1 any; control requests are endpoint 0
    int request = -1;            // a control request's bRequest; -1 any (set: only control requests match)
    unsigned skip = 0;           // matching transfers let through before the first fault
    unsigned count = 1;          // transfers that fail; 0 until cleared. An IN transfer may
                                 // ask the model more than once while it waits (each ask counts)
    int status = usb::kErrorIo;  // for FaultKind::Status
    std::size_t shortLength = 0; // for FaultKind::ShortReply
};

class FaultModel final : public DeviceModel
{
public:
    explicit FaultModel(std::unique_ptr<DeviceModel> inner);

    void inject(const Fault& fault);
    void clear();
    // Faults still armed.
    std::size_t armed() const;
    DeviceModel& inner() { return *mInner; }

    usb::DeviceInfo describe() const override { return mInner->describe(); }
    int control(const ControlSetup& setup, std::vector<std::uint8_t>& data) override;
    int writePipe(std::uint8_t endpoint, const std::vector<std::uint8_t>& data) override;
    int readPipe(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& data) override;
    unsigned reenumerateDelayMs() const override { return mInner->reenumerateDelayMs(); }
    int scenario(const std::vector<std::string>& words, std::string& error) override
    {
        return mInner->scenario(words, error);
    }
    int act(const std::string& verb, const std::vector<std::string>& words, const std::vector<std::uint8_t>& data,
            std::vector<std::uint8_t>& out, std::string& text) override
    {
        return mInner->act(verb, words, data, out, text);
    }
    void opened() override { mInner->opened(); }
    void closed() override { mInner->closed(); }
    int reset() override { return mInner->reset(); }

private:
    // The fault that hits a transfer, consuming one count of it; false when none.
    bool take(FaultTarget target, int endpoint, int request, Fault& hit);

    std::unique_ptr<DeviceModel> mInner;
    mutable std::mutex mMutex;
    std::vector<Fault> mFaults;
};

// The command-line form of a fault, as `qnd-usbsim fault DEVICE KIND [key=value...]`
// takes it: KIND is stall, timeout, short, disconnect or status; keys are
// on=any|control|write|read, endpoint=N, request=N, skip=N, count=N,
// length=N (short) and status=NAME|N (status; names as in StatusName).
// Numbers may be decimal or 0x-hex. False with `error` set on bad input.
bool ParseFault(const std::vector<std::string>& words, Fault& fault, std::string& error);

// "io", "pipe", "timeout", ...: the names ParseFault takes for a usb::Status.
const char* StatusName(int status);

} // namespace qnd::sim
