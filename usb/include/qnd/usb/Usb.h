#pragma once

// USB access shared by the framework's hardware manager, Pim and tarnwick.
// Two back ends behind one interface, chosen once per process: the simulation
// bus when the setting QND_USB_SIM names its socket, libusb-1.0 otherwise.
// This library depends on nothing else of the system (the framework links it).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qnd::usb {

// Results: 0 on success, else one of these (libusb's numbering, whichever back end runs).
enum Status : int
{
    kSuccess = 0,
    kErrorIo = -1,
    kErrorInvalidParam = -2,
    kErrorAccess = -3,
    kErrorNoDevice = -4,
    kErrorNotFound = -5,
    kErrorBusy = -6,
    kErrorTimeout = -7,
    kErrorOverflow = -8,
    kErrorPipe = -9,         // stall
    kErrorInterrupted = -10, // cancelled
    kErrorNoMem = -11,
    kErrorNotSupported = -12,
    kErrorOther = -99,
};

// The platform status number that callers print and return for a Status
// (the IOKit-style values, e.g. kErrorTimeout -> 0xE0004051, the transaction
// time-out that a USB transfer reports; kErrorPipe -> 0xE000404F).
// Every failure maps to a number whose low 16 bits are not 0, so callers that
// cut it to 16 bits still see a failure.
std::int32_t ToPlatformStatus(int status);
// A short description of a Status, the text the platform gives its status
// (e.g. "transaction timed out").
const char* StatusText(int status);
// The text of a platform status number (ToPlatformStatus's numbers, "general error"
// included); null for a number this table does not know.
const char* PlatformStatusText(std::uint32_t platformStatus);

struct DeviceInfo
{
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t release = 0; // bcdDevice
    std::uint8_t deviceClass = 0;
    std::string serial;
    std::string product;
    std::string manufacturer;
    // The sysfs device path, e.g. /sys/devices/pci0000:00/0000:00:14.0/usb1/1-2:
    // the same text in every process for the same device (see HardwarePath()).
    std::string hardwarePath;
    // The hardware path of the hub the device hangs on; a docked instrument
    // and its scanning table share it.
    std::string parentPath;
};

// An opened device. Open is exclusive: a second opener, in this process or
// another, gets kErrorBusy. Destruction closes it and ends pending transfers.
class Device
{
public:
    virtual ~Device() = default;
    virtual const DeviceInfo& info() const = 0;

    // requestType is bmRequestType (direction bit 0x80 = device to host).
    // `transferred` (optional) receives the byte count moved.
    virtual int controlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                                std::uint16_t index, std::uint8_t* data, std::uint16_t length,
                                unsigned timeoutMs, int* transferred = nullptr) = 0;
    // Bulk and interrupt transfers on an endpoint address (0x81 = IN endpoint 1).
    // timeoutMs 0 waits without limit; cancelTransfers() still ends the wait.
    virtual int bulkTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred,
                             unsigned timeoutMs) = 0;
    virtual int interruptTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred,
                                  unsigned timeoutMs) = 0;
    // From any thread: every pending and later transfer on `endpoint` (all
    // endpoints when 0xFF) ends with kErrorInterrupted until resumeTransfers().
    virtual void cancelTransfers(std::uint8_t endpoint = 0xFF) = 0;
    virtual void resumeTransfers(std::uint8_t endpoint = 0xFF) = 0;
    virtual int clearHalt(std::uint8_t endpoint) = 0;
    virtual int reset() = 0;
};

// Hot-plug notice; comes on the bus's own thread, never on the caller's.
using HotplugCallback = std::function<void(bool arrived, const DeviceInfo& device)>;

class Bus
{
public:
    virtual ~Bus() = default;

    // The process's bus, chosen once from the settings: the simulation bus when
    // QND_USB_SIM names its socket (the environment, else the config file), else
    // libusb. Never fails: a back end that cannot start answers no devices. The setting is
    // read by the layer above (Choose, ChooseWith: the framework's settings table, in every
    // process that links it); this layer reads it itself only in a process without one (a
    // program of its own on Pim or tarnwick).
    static Bus& Get();
    // Hands the layer the reader of the setting above it, asked once, on first use, unless a
    // bus or a socket was chosen before: whichever library asks for the bus first, the
    // choice is the settings'.
    static void ChooseWith(std::function<std::string()> readSimulationSocket);
    // Chooses the process's bus from a settings value read above this layer: the
    // simulation bus at `simulationSocket`, or libusb when it is empty. The bus is still
    // made on first use (its threads start then, with that thread's signal mask); one in
    // place already stays.
    static void Choose(const std::string& simulationSocket);
    // Replaces the process's bus, e.g. with an in-process simulation in tests.
    // Call before any other thread uses Get().
    static void Install(std::unique_ptr<Bus> bus);

    // Present devices in a stable order (bus number, then port chain).
    virtual std::vector<DeviceInfo> enumerate() = 0;
    // The present device at `hardwarePath` (exact text), or nothing. A back end that can
    // describe one device without the others does so; by default the bus is enumerated.
    virtual std::optional<DeviceInfo> find(const std::string& hardwarePath);
    // The present devices with these ids, in enumerate()'s order.
    std::vector<DeviceInfo> enumerateMatching(std::uint16_t vendorId, std::uint16_t productId);
    virtual int open(const std::string& hardwarePath, std::unique_ptr<Device>& device) = 0;
    // Returns a token for unsubscribe (> 0, or a negative Status); no callback
    // runs after unsubscribe returns (called from inside a callback, the running
    // callback finishes and no other follows). Devices present when subscribing
    // are not announced: subscribe first, then enumerate, and tolerate a device
    // reported by both.
    virtual int subscribe(HotplugCallback callback) = 0;
    virtual void unsubscribe(int token) = 0;
};

// The hardware path of the device at bus `busNumber` and port chain `ports`
// (e.g. {2} or {1, 4}): the real sysfs folder behind /sys/bus/usb/devices/<bus>-<ports>,
// or a stable sysfs-shaped path under /sys/devices/qnd-sim/ for simulated devices.
std::string HardwarePath(int busNumber, const std::vector<int>& ports, bool simulated);

// The hub's hardware path of a hardware path: its parent folder.
std::string ParentPath(const std::string& hardwarePath);

// Whether `other` (a path an SDK or library reports) names the device at
// `hardwarePath`: the two are equal ignoring case, or one continues the other
// right after a "/" (an interface folder below the device, or the device below
// an identifier that stops at it). Whole path components only: ".../1-1" never
// matches ".../1-10" or ".../1-1.4", which are other ports. A trailing "/" is
// ignored; an empty path matches nothing.
bool MatchesHardwarePath(const std::string& hardwarePath, const std::string& other);

// The back ends, for a process that chooses its bus itself (e.g. the framework
// from its settings file) and installs it with Bus::Install.
std::unique_ptr<Bus> CreateLibusbBus();
std::unique_ptr<Bus> CreateSimulationBus(const std::string& socketPath);

// A line of the config text that holds something: its number (from 1), its text, and the
// name it sets (empty when it is no "QND_NAME=value" line).
struct SettingsLine
{
    int number = 0;
    std::string text;
    std::string name;
};
// The settings' "NAME=value" lines (QND_* names only; blank lines and lines that
// start with '#' skipped), as the config file holds them; `lines`, when given, gets every
// other line, each with the name it sets, so that a reader can say which it did not take.
std::map<std::string, std::string> ParseSettingsText(const std::string& text,
                                                     std::vector<SettingsLine>* lines = nullptr);
// The simulation bus socket the settings name: the environment's value when set and not
// empty (`environmentSocket`, null when unset), else the config text's; none: real USB.
std::string SimulationSocket(const std::string& configText, const char* environmentSocket);
// The config file of every layer: the one QND_CONFIG names (when not empty), else the install's
// (qnd/qnd.conf in its configuration folder; /etc/qnd/qnd.conf for a /usr install).
std::string ConfigFilePath();
// SimulationSocket of this process: QND_USB_SIM, else the config file's.
std::string ConfiguredSimulationSocket();

// Optional log sink (the framework points it at its QNLog functions).
// level: 0 trace, 1 debug, 2 info, 3 warning, 4 error.
void SetLogger(std::function<void(int level, const std::string& message)> logger);
// Writes one line through the sink that SetLogger installed; nothing without one.
void Log(int level, const std::string& message);

} // namespace qnd::usb
