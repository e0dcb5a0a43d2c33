/*
 * The libusb back end. LibusbCore owns the libusb context, an event thread that completes
 * transfers and either takes hot-plug callbacks or polls once a second, and the dispatcher that
 * passes notices on. The bus and each opened device hold the core through a shared_ptr, so the
 * context outlives every handle. Opening looks the device up by hardware path, marks the path open
 * for this process, opens it and claims its first interface. Bulk and interrupt transfers are
 * submitted asynchronously and finished on the event thread while the caller waits.
 */
#include "qnd/usb/HotplugDispatcher.h"
#include "qnd/usb/Usb.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace qnd::usb {

namespace {

// libusb_get_port_numbers fails on a deeper chain, and PathOf then skips the device.
constexpr std::size_t kMaxPortDepth = 8; // USB allows at most 7 tiers below the root
// Caps every sysfs string read.
constexpr std::size_t kMaxStringLength = 256;

// Our Status values are libusb's own numbers; anything else is "other".
int FromLibusb(int code)
{
    // Non-negative results (byte counts and the like) all count as success.
    if (code >= 0)
        return kSuccess;
    // libusb's errors -1 to -12 match Status one for one and pass through (LIBUSB_ERROR_TIMEOUT -7
    // stays kErrorTimeout); -99 and anything lower become kErrorOther.
    if (code >= LIBUSB_ERROR_NOT_SUPPORTED)
        return code;
    return kErrorOther;
}

int FromTransferStatus(libusb_transfer_status status)
{
    switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
        return kSuccess;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return kErrorTimeout;
    case LIBUSB_TRANSFER_CANCELLED:
        return kErrorInterrupted;
    case LIBUSB_TRANSFER_STALL:
        return kErrorPipe;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return kErrorNoDevice;
    case LIBUSB_TRANSFER_OVERFLOW:
        return kErrorOverflow;
    case LIBUSB_TRANSFER_ERROR:
        break;
    }
    // LIBUSB_TRANSFER_ERROR and any unlisted status end here.
    return kErrorIo;
}

// One line of a sysfs attribute file, bounded.
std::string ReadAttribute(const std::string& folder, const char* name)
{
    std::ifstream in(folder + "/" + name);
    std::string text;
    // A missing attribute (e.g. a device without a serial) yields an empty string; only the first
    // line is read.
    if (!in)
        return text;
    std::getline(in, text);
    if (text.size() > kMaxStringLength)
        text.resize(kMaxStringLength);
    return text;
}

bool PathOf(libusb_device* device, std::string& path, std::vector<int>& ports)
{
    std::uint8_t numbers[kMaxPortDepth] = {};
    const int count = libusb_get_port_numbers(device, numbers, static_cast<int>(kMaxPortDepth));
    // libusb fails only when the chain does not fit in the buffer, and the device is then skipped.
    if (count < 0)
        return false;
    ports.assign(numbers, numbers + count);
    // HardwarePath resolves the /sys/bus/usb/devices link, so the result is the /sys/devices
    // folder.
    path = HardwarePath(libusb_get_bus_number(device), ports, false);
    return true;
}

// Ids from the device descriptor, strings from sysfs: no need to open the
// device (which the console user may not be allowed to, and which would
// disturb a device another process uses).
bool Describe(libusb_device* device, DeviceInfo& info, std::vector<int>& ports)
{
    libusb_device_descriptor descriptor{};
    // Ids come from the cached descriptor; hubs are rejected by class, so hubs never show up in
    // enumerate, find or open.
    if (libusb_get_device_descriptor(device, &descriptor) != LIBUSB_SUCCESS)
        return false;
    if (descriptor.bDeviceClass == LIBUSB_CLASS_HUB)
        return false; // hubs are no instruments
    if (!PathOf(device, info.hardwarePath, ports))
        return false;
    info.vendorId = descriptor.idVendor;
    info.productId = descriptor.idProduct;
    info.release = descriptor.bcdDevice;
    info.deviceClass = descriptor.bDeviceClass;
    // The parent is taken from the path text, so devices on one hub get equal parentPath values.
    info.parentPath = ParentPath(info.hardwarePath);
    info.serial = ReadAttribute(info.hardwarePath, "serial");
    info.product = ReadAttribute(info.hardwarePath, "product");
    info.manufacturer = ReadAttribute(info.hardwarePath, "manufacturer");
    return true;
}

// What the bus and its open devices share; lives until the last of them goes.
class LibusbCore
{
public:
    // When libusb_init fails the context stays null: enumerate answers nothing, find returns null,
    // no event thread starts and the destructor returns early. The hot-plug registration matches
    // every vendor, product and class, and uses flag 0, so devices present at registration are not
    // announced.
    LibusbCore()
    {
        const int result = libusb_init(&mContext);
        if (result != LIBUSB_SUCCESS) {
            mContext = nullptr;
            Log(3, std::string("[LibusbBus] - USB is not available: ") + libusb_error_name(result) + "\n");
            return;
        }
        if (libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG) != 0) {
            const int registered = libusb_hotplug_register_callback(
                mContext,
                static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                                  LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
                static_cast<libusb_hotplug_flag>(0), LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                LIBUSB_HOTPLUG_MATCH_ANY, &LibusbCore::__hotplugCallback, this, &mHotplugHandle);
            // With no hot-plug, runEvents polls instead.
            mHotplug = registered == LIBUSB_SUCCESS;
        }
        if (!mHotplug)
            Log(2, "[LibusbBus] - no hot-plug support, polling for devices\n");
        // Started last, after mHotplug is settled, because runEvents reads it.
        mEventThread = std::thread([this] { runEvents(); });
    }

    ~LibusbCore()
    {
        if (mContext == nullptr)
            return;
        // Setting the flag and then interrupting makes the event loop return before its one-second
        // timeout. The join comes before deregistering and libusb_exit, so no callback runs
        // against a context being torn down.
        mStopping = true;
        libusb_interrupt_event_handler(mContext);
        if (mEventThread.joinable())
            mEventThread.join();
        if (mHotplug)
            libusb_hotplug_deregister_callback(mContext, mHotplugHandle);
        libusb_exit(mContext);
    }

    LibusbCore(const LibusbCore&) = delete;
    LibusbCore& operator=(const LibusbCore&) = delete;

    libusb_context* context() const { return mContext; }
    HotplugDispatcher& dispatcher() { return mDispatcher; }

    // Each described device is remembered in mKnown, so its later departure can still be named.
    // The sort key is the bus number followed by the ports, compared as vectors: bus 1 ports {1,4}
    // ({1,1,4}) sorts before bus 1 ports {4} ({1,4}), and both sort before bus 2 port {1} ({2,1}).
    std::vector<DeviceInfo> enumerate()
    {
        std::vector<std::pair<std::vector<int>, DeviceInfo>> found;
        if (mContext == nullptr)
            return {};
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(mContext, &list);
        if (count < 0) {
            Log(3, std::string("[LibusbBus] - cannot list devices: ") +
                       libusb_error_name(static_cast<int>(count)) + "\n");
            return {};
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (ssize_t i = 0; i < count; ++i) {
                DeviceInfo info;
                std::vector<int> ports;
                if (!Describe(list[i], info, ports))
                    continue;
                mKnown[list[i]] = info;
                ports.insert(ports.begin(), libusb_get_bus_number(list[i]));
                found.emplace_back(std::move(ports), std::move(info));
            }
        }
        // The 1 drops the list's reference on each device.
        libusb_free_device_list(list, 1);
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<DeviceInfo> devices;
        for (auto& entry : found)
            devices.push_back(std::move(entry.second));
        return devices;
    }

    // The device at `path`, referenced (the caller unrefs), or null.
    libusb_device* find(const std::string& path)
    {
        if (mContext == nullptr)
            return nullptr;
        libusb_device** list = nullptr;
        const ssize_t count = libusb_get_device_list(mContext, &list);
        if (count < 0)
            return nullptr;
        libusb_device* match = nullptr;
        for (ssize_t i = 0; i < count && match == nullptr; ++i) {
            std::string candidate;
            std::vector<int> ports;
            if (PathOf(list[i], candidate, ports) && candidate == path)
                match = libusb_ref_device(list[i]);
        }
        libusb_free_device_list(list, 1);
        return match;
    }

    // The device at `path` described alone (no other device's descriptors or sysfs
    // strings read), or nothing.
    std::optional<DeviceInfo> describe(const std::string& path)
    {
        // The unique_ptr unrefs the device on every return.
        std::unique_ptr<libusb_device, decltype(&libusb_unref_device)> device(find(path),
                                                                              &libusb_unref_device);
        DeviceInfo info;
        std::vector<int> ports;
        if (!device || !Describe(device.get(), info, ports))
            return std::nullopt;
        std::lock_guard<std::mutex> lock(mMutex);
        mKnown[device.get()] = info;
        return info;
    }

    // In this process the claim would fail too; the set gives the answer
    // without touching the device.
    bool markOpen(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // insert reports false for a path already open here, which open turns into kErrorBusy;
        // markClosed is called by open's failure paths and by the device's destructor.
        return mOpenPaths.insert(path).second;
    }
    void markClosed(const std::string& path)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpenPaths.erase(path);
    }

private:
    // The user pointer is the core registered in the constructor.
    static int LIBUSB_CALL __hotplugCallback(libusb_context* context, libusb_device* device,
                                             libusb_hotplug_event event, void* user)
    {
        (void)context;
        static_cast<LibusbCore*>(user)->hotplug(device, event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED);
        return 0; // stay registered
    }

    // On the event thread: only descriptor and sysfs reads here, the notice
    // itself goes out on the dispatcher's thread.
    void hotplug(libusb_device* device, bool arrived)
    {
        DeviceInfo info;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (arrived) {
                std::vector<int> ports;
                if (!Describe(device, info, ports))
                    return;
                mKnown[device] = info;
            } else {
                // The sysfs folder is gone by now: the notice names the device
                // as its arrival did.
                const auto known = mKnown.find(device);
                if (known == mKnown.end())
                    return;
                info = known->second;
                mKnown.erase(known);
            }
        }
        // Called outside the lock: the dispatcher only queues the notice.
        mDispatcher.notify(arrived, info);
    }

    void runEvents()
    {
        // Without hot-plug, the first list is a silent baseline, so devices present at start are
        // not announced.
        std::map<std::string, DeviceInfo> present;
        if (!mHotplug) {
            for (auto& info : enumerate())
                present.emplace(info.hardwarePath, std::move(info));
        }
        while (!mStopping) {
            timeval oneSecond{1, 0};
            // Transfer completions run here, within these one-second rounds.
            libusb_handle_events_timeout_completed(mContext, &oneSecond, nullptr);
            // Checked again so a stop during event handling skips one last full enumeration.
            if (!mHotplug && !mStopping)
                poll(present);
        }
    }

    // Without hot-plug support, compare the device list once a second.
    void poll(std::map<std::string, DeviceInfo>& present)
    {
        std::map<std::string, DeviceInfo> now;
        for (auto& info : enumerate())
            now.emplace(info.hardwarePath, std::move(info));
        for (const auto& entry : present) {
            if (now.count(entry.first) == 0)
                mDispatcher.notify(false, entry.second);
        }
        for (const auto& entry : now) {
            if (present.count(entry.first) == 0)
                mDispatcher.notify(true, entry.second);
        }
        present = std::move(now);
    }

    // Null means libusb could not start.
    libusb_context* mContext = nullptr;
    bool mHotplug = false;
    libusb_hotplug_callback_handle mHotplugHandle = 0;
    // Atomic because the destructor sets it while the event thread reads it.
    std::atomic<bool> mStopping{false};
    std::mutex mMutex; // guards mKnown and mOpenPaths
    // Keyed by the libusb device pointer that the departure callback passes.
    std::map<libusb_device*, DeviceInfo> mKnown;
    std::set<std::string> mOpenPaths;
    std::thread mEventThread;
    HotplugDispatcher mDispatcher;
};

// A transfer in flight: the event thread completes it, the caller waits.
struct Completion
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
};

class LibusbDevice final : public Device
{
public:
    // Takes ownership of the opened handle; the core reference keeps the context alive while this
    // device exists.
    LibusbDevice(std::shared_ptr<LibusbCore> core, libusb_device_handle* handle, int claimedInterface,
                 DeviceInfo info)
        : mCore(std::move(core)), mHandle(handle), mInterface(claimedInterface), mInfo(std::move(info))
    {
    }

    ~LibusbDevice() override
    {
        // Waiting transfers are cancelled first; then the interface is released, the handle
        // closed, and the path freed for the next open in this process.
        cancelTransfers(0xFF);
        if (mInterface >= 0)
            libusb_release_interface(mHandle, mInterface);
        libusb_close(mHandle);
        mCore->markClosed(mInfo.hardwarePath);
    }

    const DeviceInfo& info() const override { return mInfo; }

    int controlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, std::uint8_t* data, std::uint16_t length, unsigned timeoutMs,
                        int* transferred) override
    {
        if (transferred != nullptr)
            *transferred = 0;
        if (data == nullptr && length > 0)
            return kErrorInvalidParam;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // The endpoint 0 flag is checked only before starting; the synchronous call is not in
            // mPending, so it runs until done or timed out.
            if (mCancelled[0])
                return kErrorInterrupted;
        }
        // libusb returns the byte count, or a negative error.
        const int result =
            libusb_control_transfer(mHandle, requestType, request, value, index, data, length, timeoutMs);
        if (result < 0)
            return FromLibusb(result);
        if (transferred != nullptr)
            *transferred = result;
        return kSuccess;
    }

    int bulkTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred,
                     unsigned timeoutMs) override
    {
        return pipeTransfer(LIBUSB_TRANSFER_TYPE_BULK, endpoint, data, length, transferred, timeoutMs);
    }

    int interruptTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred,
                          unsigned timeoutMs) override
    {
        return pipeTransfer(LIBUSB_TRANSFER_TYPE_INTERRUPT, endpoint, data, length, transferred, timeoutMs);
    }

    void cancelTransfers(std::uint8_t endpoint) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // 0xFF marks all 256 flags, endpoint 0 (control) included. Flags stay set until
        // resumeTransfers.
        for (unsigned e = 0; e < 256; ++e) {
            if (endpoint == 0xFF || e == endpoint)
                mCancelled[e] = true;
        }
        // Each cancelled transfer completes on the event thread with CANCELLED, which pipeTransfer
        // reports as kErrorInterrupted.
        for (const auto& pending : mPending) {
            if (endpoint == 0xFF || pending.second == endpoint)
                libusb_cancel_transfer(pending.first);
        }
    }

    void resumeTransfers(std::uint8_t endpoint) override
    {
        // Only clears flags; transfers that already ended stay ended.
        std::lock_guard<std::mutex> lock(mMutex);
        for (unsigned e = 0; e < 256; ++e) {
            if (endpoint == 0xFF || e == endpoint)
                mCancelled[e] = false;
        }
    }

    // Clears an endpoint's stall, after a kErrorPipe.
    int clearHalt(std::uint8_t endpoint) override { return FromLibusb(libusb_clear_halt(mHandle, endpoint)); }

    int reset() override { return FromLibusb(libusb_reset_device(mHandle)); }

private:
    static void LIBUSB_CALL __transferDone(libusb_transfer* transfer)
    {
        // Only signals; the waiting caller reads the status and length after it wakes.
        auto* completion = static_cast<Completion*>(transfer->user_data);
        {
            std::lock_guard<std::mutex> lock(completion->mutex);
            completion->finished = true;
        }
        completion->done.notify_all();
    }

    // Each call allocates its own transfer with no isochronous packets; a timeoutMs of 0 is
    // libusb's "no limit".
    int pipeTransfer(unsigned char type, std::uint8_t endpoint, std::uint8_t* data, int length,
                     int* transferred, unsigned timeoutMs)
    {
        if (transferred != nullptr)
            *transferred = 0;
        if (length < 0 || (data == nullptr && length > 0))
            return kErrorInvalidParam;
        std::unique_ptr<libusb_transfer, decltype(&libusb_free_transfer)> transfer(libusb_alloc_transfer(0),
                                                                                   &libusb_free_transfer);
        if (!transfer)
            return kErrorNoMem;
        // The caller does not return before the completion callback has run, so this stack object
        // outlives the transfer's use of it.
        Completion completion;
        if (type == LIBUSB_TRANSFER_TYPE_BULK)
            libusb_fill_bulk_transfer(transfer.get(), mHandle, endpoint, data, length,
                                      &LibusbDevice::__transferDone, &completion, timeoutMs);
        else
            libusb_fill_interrupt_transfer(transfer.get(), mHandle, endpoint, data, length,
                                           &LibusbDevice::__transferDone, &completion, timeoutMs);
        {
            // Submitted under the lock, so that a cancel either finds it in
            // flight or is seen here before it goes out.
            std::lock_guard<std::mutex> lock(mMutex);
            // Indexed by the full endpoint address, so 0x81 and 0x01 have separate flags.
            if (mCancelled[endpoint])
                return kErrorInterrupted;
            const int submitted = libusb_submit_transfer(transfer.get());
            if (submitted != LIBUSB_SUCCESS)
                return FromLibusb(submitted);
            // Recorded so that cancelTransfers can find it; removed once it has completed.
            mPending.emplace(transfer.get(), endpoint);
        }
        {
            std::unique_lock<std::mutex> lock(completion.mutex);
            // No timeout of its own: libusb's timeout or a cancel ends the wait.
            completion.done.wait(lock, [&] { return completion.finished; });
        }
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mPending.erase(transfer.get());
        }
        // Can be partial: a 512-byte read that times out after 64 bytes reports 64 with
        // kErrorTimeout.
        if (transferred != nullptr)
            *transferred = transfer->actual_length;
        return FromTransferStatus(transfer->status);
    }

    std::shared_ptr<LibusbCore> mCore;
    libusb_device_handle* const mHandle;
    const int mInterface;
    const DeviceInfo mInfo;
    std::mutex mMutex; // guards mCancelled and mPending
    bool mCancelled[256] = {};
    std::map<libusb_transfer*, std::uint8_t> mPending;
};

class LibusbBus final : public Bus
{
public:
    // One core per bus, shared with every device it opens.
    LibusbBus() : mCore(std::make_shared<LibusbCore>()) {}

    std::vector<DeviceInfo> enumerate() override { return mCore->enumerate(); }
    std::optional<DeviceInfo> find(const std::string& hardwarePath) override
    {
        // Describes the one device, reading no other device's descriptor or sysfs strings.
        return mCore->describe(hardwarePath);
    }

    int open(const std::string& hardwarePath, std::unique_ptr<Device>& device) override
    {
        // A fresh Describe returns current info and rejects hubs. markOpen comes before
        // libusb_open, so of two racing opens of one path, one gets kErrorBusy; every later
        // failure undoes the mark.
        device.reset();
        std::unique_ptr<libusb_device, decltype(&libusb_unref_device)> found(mCore->find(hardwarePath),
                                                                             &libusb_unref_device);
        if (!found)
            return kErrorNoDevice;
        DeviceInfo info;
        std::vector<int> ports;
        if (!Describe(found.get(), info, ports))
            return kErrorNoDevice;
        if (!mCore->markOpen(hardwarePath))
            return kErrorBusy;
        libusb_device_handle* handle = nullptr;
        int result = libusb_open(found.get(), &handle);
        if (result != LIBUSB_SUCCESS) {
            mCore->markClosed(hardwarePath);
            Log(3, "[LibusbBus] - cannot open " + hardwarePath + ": " + libusb_error_name(result) + "\n");
            return FromLibusb(result);
        }
        // The claim's status comes back through result; a return of -1 with success means a device
        // without interfaces.
        const int claimed = claim(handle, found.get(), result);
        if (result != LIBUSB_SUCCESS) {
            libusb_close(handle);
            mCore->markClosed(hardwarePath);
            // Busy is logged at info level, other failures at warning level.
            Log(result == LIBUSB_ERROR_BUSY ? 2 : 3,
                "[LibusbBus] - cannot claim " + hardwarePath + ": " + libusb_error_name(result) + "\n");
            return FromLibusb(result);
        }
        // The device holds the core, so the context lives on even if the bus goes first.
        device = std::make_unique<LibusbDevice>(mCore, handle, claimed, std::move(info));
        return kSuccess;
    }

    int subscribe(HotplugCallback callback) override
    {
        return mCore->dispatcher().subscribe(std::move(callback));
    }
    void unsubscribe(int token) override { mCore->dispatcher().unsubscribe(token); }

private:
    // Claims the first interface, which makes the open exclusive: another
    // process (or handle) holding it answers LIBUSB_ERROR_BUSY. Selects the
    // first configuration of an unconfigured device first. Returns the
    // interface claimed (-1 for a device without interfaces).
    static int claim(libusb_device_handle* handle, libusb_device* device, int& result)
    {
        // Index 0 is the first configuration descriptor. An active configuration of 0 means
        // unconfigured, and only then is that configuration selected. Auto-detach lets the claim
        // take the interface from a kernel driver.
        result = LIBUSB_SUCCESS;
        libusb_config_descriptor* config = nullptr;
        if (libusb_get_config_descriptor(device, 0, &config) != LIBUSB_SUCCESS || config == nullptr)
            return -1;
        std::unique_ptr<libusb_config_descriptor, decltype(&libusb_free_config_descriptor)> owned(
            config, &libusb_free_config_descriptor);
        if (config->bNumInterfaces == 0 || config->interface[0].num_altsetting == 0)
            return -1;
        int active = 0;
        if (libusb_get_configuration(handle, &active) == LIBUSB_SUCCESS && active == 0)
            libusb_set_configuration(handle, config->bConfigurationValue);
        libusb_set_auto_detach_kernel_driver(handle, 1);
        // The number comes from the first alternate setting of the first interface.
        const int number = config->interface[0].altsetting[0].bInterfaceNumber;
        result = libusb_claim_interface(handle, number);
        return number;
    }

    std::shared_ptr<LibusbCore> mCore;
};

} // namespace

std::unique_ptr<Bus> CreateLibusbBus()
{
    // Each call makes its own core and libusb context.
    return std::make_unique<LibusbBus>();
}

} // namespace qnd::usb
