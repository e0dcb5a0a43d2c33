/*
 * Provides an in-process USB bus for tests, backed by simulated device models. Each attached model
 * gets a shared slot that holds its info, its open and detached flags, its cancelled endpoints and
 * a wake counter, all guarded by the slot's mutex. The bus keeps these slots in a map keyed by
 * port, under its own mutex. open hands out a device object that routes control transfers and pipe
 * reads and writes to the model, blocking a read until the model wakes it, the slot is detached,
 * the endpoint is cancelled or the timeout passes. Hot-plug callbacks run on attach and detach,
 * and a model may ask to re-enumerate, which detaches it and attaches it again on a separate
 * thread.
 */
#include "TestBus.h"

#include <set>
#include <thread>

namespace tarnwick_test {

using namespace qnd;

struct TestBus::Slot
{
    std::shared_ptr<sim::DeviceModel> model;
    usb::DeviceInfo info;
    std::mutex mutex;
    std::condition_variable changed;
    // Set once by detach; after that, transfers and clearHalt on this slot return kErrorNoDevice.
    bool detached = false;
    bool open = false;
    // Endpoints whose transfers fail with kErrorInterrupted; 0xFF in the set cancels every
    // endpoint.
    std::set<std::uint8_t> cancelled;
    // Bumped by the model's wake hook. A waiting read compares it with the value it saw before its
    // last read, to tell a new wake from an old one.
    unsigned wakes = 0;
};

namespace {

class TestDevice : public usb::Device
{
public:
    explicit TestDevice(std::shared_ptr<TestBus::Slot> slot) : mSlot(std::move(slot)) {}
    // Tells the model it was closed, then clears open, so the slot can be opened again only after
    // this device is gone.
    ~TestDevice() override
    {
        mSlot->model->closed();
        std::lock_guard<std::mutex> lock(mSlot->mutex);
        mSlot->open = false;
    }

    const usb::DeviceInfo& info() const override { return mSlot->info; }

    // Bit 0x80 of requestType marks device-to-host. In that case the model fills buffer and at
    // most length bytes are copied back; otherwise the caller's bytes go in and, on success, all
    // length bytes count as moved. timeoutMs is ignored.
    int controlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, std::uint8_t* data, std::uint16_t length, unsigned timeoutMs,
                        int* transferred) override
    {
        (void)timeoutMs;
        if (gone())
            return usb::kErrorNoDevice;
        sim::ControlSetup setup{requestType, request, value, index, length};
        std::vector<std::uint8_t> buffer;
        if (!(requestType & 0x80) && data && length)
            buffer.assign(data, data + length);
        const int status = mSlot->model->control(setup, buffer);
        int moved = 0;
        if (status == usb::kSuccess) {
            if (requestType & 0x80) {
                moved = static_cast<int>(std::min<std::size_t>(buffer.size(), length));
                std::copy_n(buffer.begin(), moved, data);
            } else
                moved = length;
        }
        if (transferred)
            *transferred = moved;
        return status;
    }

    int bulkTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred,
                     unsigned timeoutMs) override
    {
        return transfer(endpoint, data, length, transferred, timeoutMs);
    }
    int interruptTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred,
                          unsigned timeoutMs) override
    {
        return transfer(endpoint, data, length, transferred, timeoutMs);
    }

    void cancelTransfers(std::uint8_t endpoint) override
    {
        std::lock_guard<std::mutex> lock(mSlot->mutex);
        mSlot->cancelled.insert(endpoint);
        // Wakes any read blocked on this slot so it sees the cancel and returns kErrorInterrupted.
        mSlot->changed.notify_all();
    }
    void resumeTransfers(std::uint8_t endpoint) override
    {
        std::lock_guard<std::mutex> lock(mSlot->mutex);
        // 0xFF clears every cancel, including single-endpoint ones, while resuming one endpoint
        // cannot lift a 0xFF cancel.
        if (endpoint == 0xFF)
            mSlot->cancelled.clear();
        else
            mSlot->cancelled.erase(endpoint);
    }
    int clearHalt(std::uint8_t endpoint) override
    {
        if (gone())
            return usb::kErrorNoDevice;
        std::vector<std::uint8_t> none;
        // Passed to the model as the standard clear-feature control request addressed to the
        // endpoint.
        return mSlot->model->control(sim::ControlSetup{0x02, 0x01, 0, endpoint, 0}, none);
    }
    int reset() override { return mSlot->model->reset(); }

private:
    bool gone()
    {
        std::lock_guard<std::mutex> lock(mSlot->mutex);
        return mSlot->detached;
    }
    bool cancelled(std::uint8_t endpoint) const
    {
        // Reads the set without locking; both callers already hold mSlot->mutex.
        return mSlot->cancelled.count(endpoint) != 0 || mSlot->cancelled.count(0xFF) != 0;
    }

    // Bit 0x80 of endpoint marks a read. Writes go straight to the model after the detach and
    // cancel checks. Reads loop: check under the lock and note wakes, ask the model, and when it
    // has nothing (kErrorTimeout), wait for a wake, a detach or a cancel, then try again.
    int transfer(std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred, unsigned timeoutMs)
    {
        if (transferred)
            *transferred = 0;
        if (length < 0)
            return usb::kErrorInvalidParam;
        if (!(endpoint & 0x80)) {
            {
                std::lock_guard<std::mutex> lock(mSlot->mutex);
                if (mSlot->detached)
                    return usb::kErrorNoDevice;
                if (cancelled(endpoint))
                    return usb::kErrorInterrupted;
            }
            const int status =
                mSlot->model->writePipe(endpoint, std::vector<std::uint8_t>(data, data + length));
            if (status == usb::kSuccess && transferred)
                *transferred = length;
            return status;
        }
        // Set once before the loop, so retries after a wake share the whole timeout instead of
        // restarting it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            unsigned wakes = 0;
            {
                std::lock_guard<std::mutex> lock(mSlot->mutex);
                if (mSlot->detached)
                    return usb::kErrorNoDevice;
                if (cancelled(endpoint))
                    return usb::kErrorInterrupted;
                // Taken before readPipe, so a wake that lands between the read and the wait still
                // differs from this value and is not missed.
                wakes = mSlot->wakes;
            }
            std::vector<std::uint8_t> answer;
            const int status = mSlot->model->readPipe(endpoint, static_cast<std::size_t>(length), answer);
            if (status != usb::kErrorTimeout) {
                if (status == usb::kSuccess) {
                    // Answers longer than length are cut to length.
                    const int moved = static_cast<int>(std::min<std::size_t>(answer.size(), length));
                    std::copy_n(answer.begin(), moved, data);
                    if (transferred)
                        *transferred = moved;
                }
                return status;
            }
            std::unique_lock<std::mutex> lock(mSlot->mutex);
            auto woken = [&] { return mSlot->wakes != wakes || mSlot->detached || cancelled(endpoint); };
            // A timeout of 0 waits with no deadline.
            if (timeoutMs == 0)
                mSlot->changed.wait(lock, woken);
            else if (!mSlot->changed.wait_until(lock, deadline, woken))
                return usb::kErrorTimeout;
        }
    }

    std::shared_ptr<TestBus::Slot> mSlot;
};

} // namespace

std::string TestBus::attach(std::shared_ptr<sim::DeviceModel> model)
{
    // The hooks capture a weak pointer, so the model that stores them does not keep its own slot
    // alive; the second hook also captures this and relies on the bus still existing.
    auto slot = std::make_shared<Slot>();
    slot->model = std::move(model);
    std::weak_ptr<Slot> weak = slot;
    slot->model->setHooks(
        [weak] {
            if (auto s = weak.lock()) {
                std::lock_guard<std::mutex> lock(s->mutex);
                ++s->wakes;
                s->changed.notify_all();
            }
        },
        [this, weak] {
            if (auto s = weak.lock())
                reenumerate(s);
        });
    usb::DeviceInfo info = slot->model->describe();
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Ports are never reused. Each attach, a re-attach included, takes the next number and so
        // a new path: the third attach gets the path ending in 1-3.
        const int port = mNextPort++;
        info.hardwarePath = "/sys/devices/qnd-sim/usb1/1-" + std::to_string(port);
        info.parentPath = "/sys/devices/qnd-sim/usb1";
        slot->info = info;
        mSlots[port] = slot;
    }
    // Called after mMutex is released, so a callback may call enumerate or open.
    notify(true, info);
    return info.hardwarePath;
}

void TestBus::detach(const std::string& hardwarePath)
{
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mSlots.begin(); it != mSlots.end(); ++it)
            if (it->second->info.hardwarePath == hardwarePath) {
                slot = it->second;
                mSlots.erase(it);
                break;
            }
    }
    if (!slot)
        return;
    {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->detached = true;
        slot->changed.notify_all();
    }
    notify(false, slot->info);
}

void TestBus::detachAll()
{
    // Paths are copied out first because detach takes mMutex itself and erases from the map.
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& [port, slot] : mSlots)
            paths.push_back(slot->info.hardwarePath);
    }
    for (const auto& path : paths)
        detach(path);
}

std::size_t TestBus::attachedCount()
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mSlots.size();
}

void TestBus::reenumerate(std::shared_ptr<Slot> slot)
{
    // Leaves the bus and comes back as a new device, off the caller's thread.
    const auto delay = mReenumerateDelay;
    // The thread holds a copy of slot, keeping it and its model alive until attach. attach builds
    // a fresh slot, so the old one stays detached and devices opened on it keep failing.
    std::thread([this, slot, delay] {
        detach(slot->info.hardwarePath);
        std::this_thread::sleep_for(delay);
        attach(slot->model);
    }).detach();
}

std::vector<usb::DeviceInfo> TestBus::enumerate()
{
    std::lock_guard<std::mutex> lock(mMutex);
    std::vector<usb::DeviceInfo> devices;
    for (const auto& [port, slot] : mSlots)
        devices.push_back(slot->info);
    return devices;
}

int TestBus::open(const std::string& hardwarePath, std::unique_ptr<usb::Device>& device)
{
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Looks up the slot under the bus lock and takes a local copy, so a detach running
        // afterwards cannot free it during the open.
        for (const auto& [port, candidate] : mSlots)
            if (candidate->info.hardwarePath == hardwarePath)
                slot = candidate;
    }
    if (!slot)
        return usb::kErrorNoDevice;
    {
        std::lock_guard<std::mutex> lock(slot->mutex);
        if (slot->open)
            return usb::kErrorBusy;
        slot->open = true;
        slot->cancelled.clear();
    }
    slot->model->opened();
    device = std::make_unique<TestDevice>(slot);
    return usb::kSuccess;
}

int TestBus::subscribe(usb::HotplugCallback callback)
{
    // Tokens start at 1 and only increase, so an unsubscribed token is never handed out again.
    std::lock_guard<std::recursive_mutex> lock(mCallbackMutex);
    const int token = mNextToken++;
    mCallbacks[token] = std::move(callback);
    return token;
}

void TestBus::unsubscribe(int token)
{
    std::lock_guard<std::recursive_mutex> lock(mCallbackMutex);
    mCallbacks.erase(token);
}

void TestBus::notify(bool arrived, const usb::DeviceInfo& info)
{
    // The callback lock is held through every call, so subscribe and unsubscribe from other
    // threads wait until all callbacks have returned.
    std::lock_guard<std::recursive_mutex> lock(mCallbackMutex);
    for (const auto& [token, callback] : mCallbacks)
        callback(arrived, info);
}

} // namespace tarnwick_test
