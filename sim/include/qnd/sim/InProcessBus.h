#pragma once

// A USB bus inside the process that hosts DeviceModels: the bus of unit tests
// (usb::Bus::Install(std::make_unique<InProcessBus>())) and the core of the
// simulation bus server qnd-usbsim, which serves one to other processes.
//
// Devices get sysfs-shaped hardware paths under /sys/devices/qnd-sim/. Devices
// attached with the same parent name hang on one simulated hub and so share
// their parentPath (a scanning table and its docked instrument). Hot-plug
// notices come in order on the bus's own thread. Opening is exclusive. Calls
// into one model are serialised, so a model needs no lock of its own for
// them; an IN transfer that finds nothing pending waits outside the model
// until the model calls wake(), the host's time-out runs out, the transfer
// is cancelled or the device leaves.

#include "qnd/sim/DeviceModel.h"
#include "qnd/usb/Usb.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qnd::sim {

struct AttachedDevice
{
    usb::DeviceInfo info;
    std::string parent; // the parent name given to attach, empty for a root port
    bool open = false;
};

class InProcessBus final : public usb::Bus
{
public:
    explicit InProcessBus(int busNumber = 1);
    ~InProcessBus() override;
    InProcessBus(const InProcessBus&) = delete;
    InProcessBus& operator=(const InProcessBus&) = delete;

    // Plugs `model` in, on a port of the hub named `parent` (created on first
    // use; empty: a port of the root hub). The lowest free port is taken, so
    // the same sequence of attaches gives the same paths. Returns the hardware
    // path; empty when no port is free.
    std::string attach(std::unique_ptr<DeviceModel> model, const std::string& parent = std::string());
    // Unplugs the device whose hardware path or serial is `pathOrSerial`.
    // Pending transfers end with kErrorNoDevice. False when there is none.
    bool detach(const std::string& pathOrSerial);
    // Every hosted device, also one that is re-enumerating (then not in enumerate()).
    std::vector<AttachedDevice> list() const;
    // Runs `work` on the model of the device at `pathOrSerial` while no transfer
    // runs on it (to inject faults, press buttons, ...). False when there is none.
    bool withModel(const std::string& pathOrSerial, const std::function<void(DeviceModel&)>& work);
    // Returns once every hot-plug notice due by now has been delivered.
    void flush();

    std::vector<usb::DeviceInfo> enumerate() override;
    int open(const std::string& hardwarePath, std::unique_ptr<usb::Device>& device) override;
    int subscribe(usb::HotplugCallback callback) override;
    void unsubscribe(int token) override;

    class Impl;

private:
    std::shared_ptr<Impl> mImpl;
};

} // namespace qnd::sim
