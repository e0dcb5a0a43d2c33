/*
 * Runs the process-wide manager: a singleton made under smInstanceMutex, whose creation also
 * registers the global properties. IsActiveDeviceConnected maps "DeviceType" to a device index and
 * lazily opens that device, replacing a detached one, binding the index to the unit's hardware
 * path and finally installing the gated event callback. Reset and ReleaseDeparted remove devices
 * and bindings. Locks are taken as mConnectMutex, then mDeviceMutex, and every dropped device or
 * property set is released only after mDeviceMutex is unlocked, since closing a device joins its
 * event thread.
 */
#include "tarnwick/core/TarnwickDeviceManager.h"

#include "tarnwick/core/TarnwickProtocol.h"
#include "tarnwick/usb/UsbBus.h"
#include "tarnwick/utilities/InterfaceLogger.h"
#include "tarnwick/utilities/TarnwickException.h"

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include <cstdlib>
#include <vector>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

using Utilities::Configuration::Properties;

std::mutex TarnwickDeviceManager::smInstanceMutex;
std::shared_ptr<TarnwickDeviceManager> TarnwickDeviceManager::mDeviceManager;

namespace {

// Accepts only plain decimal text above zero: "10000" is true; "0", "" and values too large for
// unsigned long are false. The digit check rejects any sign character, however the cast treats it.
bool IsPositiveNumber(const std::string& text)
{
    try {
        return boost::lexical_cast<unsigned long>(text) > 0 &&
               text.find_first_not_of("0123456789") == std::string::npos;
    } catch (const boost::bad_lexical_cast&) {
        return false;
    }
}

// Module terminator: the manager goes before the rest of the library.
struct LibraryTermFunc
{
    // Exceptions are swallowed because this runs during static destruction, where a throw from a
    // destructor would end the process.
    ~LibraryTermFunc()
    {
        try {
            TarnwickDeviceManager::Reset();
        } catch (...) {
        }
    }
} gLibraryTermFunc;

} // namespace

// After Destroy a later call builds a new manager and registers the global properties again.
std::shared_ptr<TarnwickDeviceManager> TarnwickDeviceManager::Instance()
{
    std::lock_guard<std::mutex> lock(smInstanceMutex);
    if (!mDeviceManager) {
        mDeviceManager.reset(new TarnwickDeviceManager());
        InitGlobalProperties();
    }
    return mDeviceManager;
}

// Swaps the singleton out under the lock, so concurrent callers of Instance get either the old
// manager or a fresh one. Always returns 0.
int TarnwickDeviceManager::Destroy()
{
    std::shared_ptr<TarnwickDeviceManager> dropped;
    {
        std::lock_guard<std::mutex> lock(smInstanceMutex);
        dropped.swap(mDeviceManager);
    }
    // An event in flight may be waiting for the message thread; a handler on
    // that thread must not wait for it in turn.
    if (dropped)
        dropped->mCallbackGate->CloseAndWait(dropped->IsMessageThread() ? std::chrono::milliseconds(0)
                                                                        : kCallbackWaitLimit);
    // Destroyed (when this was the last reference) outside the lock: its
    // threads may still call Instance() until they are joined.
    dropped.reset();
    return 0;
}

// Refuses entry once closed; otherwise counts the caller as inside.
bool TarnwickDeviceManager::CallbackGate::Enter()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (mClosed)
        return false;
    ++mInside;
    return true;
}

// The last caller to leave wakes CloseAndWait.
void TarnwickDeviceManager::CallbackGate::Leave()
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (--mInside == 0)
        mIdle.notify_all();
}

// Closing is permanent. With limit 0 it only closes; after the limit it returns even if events are
// still inside.
void TarnwickDeviceManager::CallbackGate::CloseAndWait(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(mMutex);
    mClosed = true;
    mIdle.wait_for(lock, limit, [this] { return mInside == 0; });
}

// The lambda owns the gate, so the gate outlives the manager, and holds the manager only weakly,
// so a device's event thread never keeps it alive.
TarnwickDeviceManager::Callback TarnwickDeviceManager::GatedEventCallback()
{
    std::weak_ptr<TarnwickDeviceManager> weak = weak_from_this();
    return
        [weak, gate = mCallbackGate](const std::string& serial, unsigned long parameter, unsigned long code) {
            if (!gate->Enter())
                return;
            // Declared before the locked manager pointer, so it is destroyed after it: the manager
            // reference is gone by the time Leave runs.
            struct Leaving
            {
                CallbackGate& gate;
                ~Leaving() { gate.Leave(); }
            } leaving{*gate};
            // Released before the gate is left: see CallbackGate.
            if (auto manager = weak.lock())
                manager->EventCallback(serial, parameter, code);
        };
}

void TarnwickDeviceManager::Reset()
{
    Destroy();
}

// Adds the version values, the computed "UsbConnections" and "PropertiesDump", the checked
// "DeviceType" and the two time-outs.
void TarnwickDeviceManager::InitGlobalProperties()
{
    const auto global = Properties::GlobalProperties();
    global->AddProperty("SDKVersion", "0.1.1  Build 94504  ", true);
    global->AddProperty("SDKVersionMajor", "0", true);
    global->AddProperty("SDKVersionMinor", "1", true);
    global->AddProperty("SDKVersionRevision", "1", true);
    global->AddProperty("SDKVersionBuild", "94504", true);
    global->AddProperty("SDKVersionSuffix", "", true);
    // Computed by a getter on each read, from the number of devices the protocol reports.
    global->AddProperty("UsbConnections", &TarnwickDeviceManager::USBConnections, Properties::Setter(),
                        false);
    global->AddProperty("PropertiesDump", &TarnwickDeviceManager::PropertiesDump, Properties::Setter(),
                        false);
    // Default "Tarnwick" maps to index 0; every write goes through ValidateContextValue.
    global->AddPropertyWithCheck("DeviceType", "Tarnwick", &TarnwickDeviceManager::ValidateContextValue);
    // Finite command time-outs (ms): a silent device must not hold a device's
    // command lock for ever. Long ones serve flashing, file writes and deletions.
    global->AddPropertyWithCheck("CommandTimeout",
                                 std::to_string(LowLevel::TarnwickProtocol::kDefaultCommandTimeout),
                                 IsPositiveNumber);
    global->AddPropertyWithCheck("LongCommandTimeout",
                                 std::to_string(LowLevel::TarnwickProtocol::kDefaultLongCommandTimeout),
                                 IsPositiveNumber);
    InterfaceLogger logger("Tarnwick.SDK.TarnwickDeviceManager");
    logger.LogText(boost::str(boost::format("%s: %s") % "SDKVersion" % global->GetValue("SDKVersion")));
}

std::string TarnwickDeviceManager::USBConnections()
{
    return std::to_string(LowLevel::TarnwickProtocol::GetNumberOfDevices());
}

std::string TarnwickDeviceManager::PropertiesDump()
{
    return Properties::Dump();
}

int TarnwickDeviceManager::GetContext()
{
    return Translate(Properties::GlobalProperties()->GetValue("DeviceType"));
}

// "Tarnwick" gives 0 and "Tarnwick3" gives 3. "Tarnwickx" makes lexical_cast throw its own
// exception; any other text throws 0x3083.
int TarnwickDeviceManager::Translate(const std::string& deviceType)
{
    static const std::string prefix = "Tarnwick";
    if (deviceType == prefix)
        return 0;
    if (deviceType.size() > prefix.size() && deviceType.compare(0, prefix.size(), prefix) == 0)
        return boost::lexical_cast<int>(deviceType.substr(prefix.size()));
    TW_THROW(0x3083, "Unsupported device type: " + deviceType);
}

// Also rejects out-of-range indexes: "Tarnwick-1" and "Tarnwick128" both throw 0x3083.
bool TarnwickDeviceManager::ValidateContextValue(const std::string& deviceType)
{
    const int context = Translate(deviceType);
    if (context < 0 || context > 127)
        TW_THROW(0x3083, boost::str(boost::format("Unsupported device context: %1%") % deviceType));
    return true;
}

TarnwickDeviceManager::TarnwickDeviceManager()
    : mMessageSide(std::make_shared<MessageSide>()), mCallbackGate(std::make_shared<CallbackGate>()),
      mNotification(LowLevel::USBNotification::Instance())
{
}

// The order matters: stop the message thread before the devices go, whose event threads feed it.
TarnwickDeviceManager::~TarnwickDeviceManager()
{
    mMessageSide->stop = true;
    // A handler may hold the last reference (an interface call on the message
    // thread while "Reset" "All" drops the manager): that thread holds the
    // handlers' read lock and walks them, so they are left to it; it ends on
    // the stop flag and frees them with its side.
    if (!IsMessageThread()) {
        Orvesta::Utilities::BoostHelpers::WriteLock lock(mMessageSide->lock);
        mMessageSide->handlers.clear();
    }
    StopMessageThread();
    mNotification.reset();
    std::map<int, std::shared_ptr<TarnwickDevice>> devices;
    {
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        devices.swap(mDevices);
    }
    // Devices are destroyed outside mDeviceMutex, so joining their event threads never happens
    // under it.
    devices.clear(); // each device's event read is released, then its thread joined
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    mPropertySet.reset();
}

// Returns the device whether or not it is detached; null when the index has none.
std::shared_ptr<TarnwickDevice> TarnwickDeviceManager::DeviceFor(int index)
{
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    const auto found = mDevices.find(index);
    return found == mDevices.end() ? nullptr : found->second;
}

// Returns 0 when an attached device is already open, 0 after a fresh open that read ChipId, 40
// when the open succeeded without ChipId (the device stays registered), and 2 when the open threw
// TarnwickException and rethrow is false.
TW_ResultType TarnwickDeviceManager::IsActiveDeviceConnected(bool rethrow)
{
    // Serialises opens, so two callers cannot open the same index twice.
    std::lock_guard<std::mutex> connecting(mConnectMutex);
    const int index = GetContext();
    std::shared_ptr<TarnwickDevice> previous;
    {
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        const auto found = mDevices.find(index);
        if (found != mDevices.end()) {
            if (!found->second->IsDetached())
                return 0;
            previous = found->second;
            mDevices.erase(found);
        }
    }
    previous.reset(); // a detached device is closed here, outside the map's lock

    auto removeEntry = [this, index] {
        std::shared_ptr<TarnwickDevice> dropped;
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        if (auto found = mDevices.find(index); found != mDevices.end()) {
            dropped = found->second;
            mDevices.erase(found);
        }
        return dropped;
    };

    // An empty path means the index has no binding yet and the device is opened by its index;
    // otherwise it is opened only at that path.
    const std::string bound = BoundPath(index);
    try {
        auto lowLevelInterface = std::make_shared<LowLevel::LowLevelInterface>(index, bound);
        auto device = std::make_shared<TarnwickDevice>(lowLevelInterface);
        // The manager keeps one such set, for the latest opened device. The "Reset" writer holds
        // the manager weakly, because the manager owns this set.
        auto propertySet = std::make_shared<Properties>(lowLevelInterface.get(), "TarnwickDeviceManager");
        std::weak_ptr<TarnwickDeviceManager> weak = weak_from_this();
        propertySet->AddProperty(
            "Reset", Properties::Getter(),
            [weak](const std::string& deviceType) {
                if (auto manager = weak.lock())
                    manager->Reset(deviceType);
            },
            true);
        std::shared_ptr<Properties> previousSet;
        {
            std::lock_guard<std::mutex> lock(mDeviceMutex);
            mDevices[index] = device;
            previousSet = mPropertySet;
            mPropertySet = propertySet;
        }
        previousSet.reset();
        // Only a first open binds the path; it stays until Reset or ReleaseDeparted erases it, and
        // requires a success status and non-empty text.
        if (bound.empty()) {
            char path[4096] = {0};
            if (device->GetInfo("VantorDeviceIdentifier", path, sizeof(path)) ==
                    LowLevel::TarnwickProtocol::kStatusSuccess &&
                path[0] != '\0') {
                std::lock_guard<std::mutex> lock(mDeviceMutex);
                mBoundPaths[index] = path;
            }
        }

        TW_ResultType result = 40;
        char chipId[4096] = {0};
        if (device->GetInfo("ChipId", chipId, sizeof(chipId)) == LowLevel::TarnwickProtocol::kStatusSuccess) {
            propertySet->SetValue("SerialNumber", chipId);
            result = 0;
        }
        // Installed after the serial number is stored; the interface reads its "SerialNumber"
        // value once, when this first call starts its event thread.
        lowLevelInterface->SetEventCallback(GatedEventCallback());
        return result;
    } catch (const TarnwickException&) {
        // The entry is removed under the lock and released after it, since removeEntry returns it.
        auto dropped = removeEntry();
        dropped.reset();
        if (rethrow)
            throw;
        return 2;
    }
}

// Throws 0x3081 on any non-zero connect result, including 40. The second check covers a device
// removed between the two calls, for example by Reset on another thread.
std::shared_ptr<TarnwickDevice> TarnwickDeviceManager::ActiveDevice()
{
    if (IsActiveDeviceConnected(false) != 0)
        TW_THROW(0x3081, "No device connected");
    auto device = DeviceFor(GetContext());
    if (!device)
        TW_THROW(0x3081, "No device connected");
    return device;
}

std::shared_ptr<TarnwickDevice> TarnwickDeviceManager::OpenedActiveDevice()
{
    return DeviceFor(GetContext());
}

// Any failure to translate, including a non-numeric suffix, becomes 0x3082. The binding is erased
// too, so the next open goes by index.
void TarnwickDeviceManager::Reset(const std::string& deviceType)
{
    int index = 0;
    try {
        index = Translate(deviceType);
    } catch (...) {
        TW_THROW(0x3082, "Unsupported type for option TW_RESET");
    }
    std::shared_ptr<TarnwickDevice> dropped;
    {
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        mBoundPaths.erase(index);
        if (auto found = mDevices.find(index); found != mDevices.end()) {
            dropped = found->second;
            mDevices.erase(found);
        }
    }
    dropped.reset();
}

// Holds mConnectMutex so that it cannot interleave with an open. An attached device keeps both its
// entry and its binding; otherwise the binding is forgotten even when no device is registered, and
// a detached device is dropped.
void TarnwickDeviceManager::ReleaseDeparted(int index)
{
    std::lock_guard<std::mutex> connecting(mConnectMutex);
    std::shared_ptr<TarnwickDevice> dropped;
    {
        std::lock_guard<std::mutex> lock(mDeviceMutex);
        const auto found = mDevices.find(index);
        if (found != mDevices.end() && !found->second->IsDetached())
            return;
        mBoundPaths.erase(index);
        if (found != mDevices.end()) {
            dropped = found->second;
            mDevices.erase(found);
        }
    }
    dropped.reset(); // closed outside the map's lock
}

// Copies the path under the lock; empty when the index was never bound or its binding was erased.
std::string TarnwickDeviceManager::BoundPath(int index)
{
    std::lock_guard<std::mutex> lock(mDeviceMutex);
    const auto found = mBoundPaths.find(index);
    return found == mBoundPaths.end() ? std::string() : found->second;
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
