/*
 * Simulates a USB bus inside the process. Attached DeviceModel objects get hardware paths built
 * from port numbers, can be listed and opened as usb::Device handles, and send hotplug notices
 * through a HotplugDispatcher. Impl is held by shared_ptr so that hooks installed in the models
 * can hold weak pointers to it. Each slot's SlotState has its own mutex, condition variable and
 * generation counter, and the counter rises every time the device leaves or returns. Where both
 * are held, mMutex is always taken before a state mutex. Model hooks that re-enumerate or
 * disconnect change state at once and leave the remaining work to the dispatcher's thread.
 */
#include "qnd/sim/InProcessBus.h"

#include "SimSlot.h"
#include "qnd/usb/HotplugDispatcher.h"

#include <algorithm>
#include <set>

namespace qnd::sim {

namespace {

// Ports per hub: a USB hub has at most 127 devices behind one host controller anyway.
constexpr int kMaxPort = 127;

// Returns the smallest port from 1 to 127 that is not in used, or 0 when all are taken: used
// {1,2,4} gives 3.
int LowestFree(const std::set<int>& used)
{
    for (int port = 1; port <= kMaxPort; ++port) {
        if (used.count(port) == 0)
            return port;
    }
    return 0;
}

} // namespace

class InProcessBus::Impl : public std::enable_shared_from_this<InProcessBus::Impl>
{
public:
    explicit Impl(int busNumber) : mBusNumber(busNumber) {}

    // A null model, or a full root or hub, returns an empty path and the model is dropped with its
    // slot. The generation starts at 1, and the attach notice is queued before the lock is
    // released.
    std::string attach(std::unique_ptr<DeviceModel> model, const std::string& parent)
    {
        if (!model)
            return std::string();
        auto slot = std::make_shared<Slot>();
        slot->model = std::move(model);
        slot->parent = parent;
        usb::DeviceInfo info = slot->model->describe();
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!allocatePorts(*slot))
                return std::string();
            slot->path = usb::HardwarePath(mBusNumber, slot->ports, true);
            slot->parentPath = usb::ParentPath(slot->path);
            info.hardwarePath = slot->path;
            info.parentPath = slot->parentPath;
            {
                std::lock_guard<std::mutex> stateLock(slot->state->mutex);
                slot->state->attached = true;
                slot->state->generation = 1;
                slot->state->info = info;
            }
            installHooks(*slot);
            mSlots.push_back(slot);
            // Queued under the lock, so that notices keep the order of the calls.
            mDispatcher.notify(true, info);
        }
        // Logged after the lock is released; info is a local copy.
        usb::Log(1, "[InProcessBus] - attached " + info.product + " (" + info.serial + ") at " +
                        info.hardwarePath + "\n");
        return info.hardwarePath;
    }

    // The slot leaves the list at once. leaveLocked marks its state removed, so open handles and
    // waiting transfers see the change.
    bool detach(const std::string& pathOrSerial)
    {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            const auto found = findLocked(pathOrSerial);
            if (found == mSlots.end())
                return false;
            slot = *found;
            mSlots.erase(found);
            leaveLocked(*slot->state);
        }
        usb::Log(1, "[InProcessBus] - detached " + slot->path + "\n");
        return true;
    }

    // Unlike enumerate, this also includes devices that are away while re-enumerating, with their
    // last info; results are ordered by port path.
    std::vector<AttachedDevice> list() const
    {
        std::vector<AttachedDevice> devices;
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& slot : sortedLocked()) {
            std::lock_guard<std::mutex> stateLock(slot->state->mutex);
            devices.push_back(AttachedDevice{slot->state->info, slot->parent, slot->state->open});
        }
        return devices;
    }

    // The list lock is released before the model lock is taken, so work may trigger hooks such as
    // reenumerate, which lock mMutex themselves.
    bool withModel(const std::string& pathOrSerial, const std::function<void(DeviceModel&)>& work)
    {
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            const auto found = findLocked(pathOrSerial);
            if (found == mSlots.end())
                return false;
            slot = *found;
        }
        std::lock_guard<std::mutex> modelLock(slot->modelMutex);
        work(*slot->model);
        return true;
    }

    std::vector<usb::DeviceInfo> enumerate() const
    {
        std::vector<usb::DeviceInfo> devices;
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& slot : sortedLocked()) {
            std::lock_guard<std::mutex> stateLock(slot->state->mutex);
            if (slot->state->attached)
                devices.push_back(slot->state->info);
        }
        return devices;
    }

    // Looks up by hardware path only, never by serial. A device that is away gives NoDevice, and a
    // second open gives Busy, because only one handle is allowed at a time. The handle records the
    // current generation, so a later leave or return makes it stale. Cancel flags are reset for
    // the new handle, and opened() runs under the model lock.
    int open(const std::string& hardwarePath, std::unique_ptr<usb::Device>& device)
    {
        device.reset();
        std::shared_ptr<Slot> slot;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (const auto& candidate : mSlots) {
                if (candidate->path == hardwarePath)
                    slot = candidate;
            }
        }
        if (!slot)
            return usb::kErrorNoDevice;
        std::lock_guard<std::mutex> modelLock(slot->modelMutex);
        std::uint64_t generation = 0;
        usb::DeviceInfo info;
        {
            auto& state = *slot->state;
            std::lock_guard<std::mutex> stateLock(state.mutex);
            if (!state.attached)
                return usb::kErrorNoDevice;
            if (state.open)
                return usb::kErrorBusy;
            state.open = true;
            state.cancelled.fill(false);
            generation = state.generation;
            info = state.info;
        }
        slot->model->opened();
        device = MakeSimDevice(slot, generation, std::move(info));
        return usb::kSuccess;
    }

    // Marks every slot removed and wakes its waiters, without sending removal notices or emptying
    // the list.
    void shutdown()
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& slot : mSlots) {
            std::lock_guard<std::mutex> stateLock(slot->state->mutex);
            slot->state->removed = true;
            slot->state->attached = false;
            ++slot->state->generation;
            slot->state->changed.notify_all();
        }
    }

    usb::HotplugDispatcher& dispatcher() { return mDispatcher; }

private:
    using SlotList = std::vector<std::shared_ptr<Slot>>;

    // Root ports in use are those held by named hubs and by devices with no parent. A named parent
    // gets a root port the first time it is used, and its device gets the lowest free port behind
    // it. Example: with one device at [1], hub "D" takes root port 2 and its first device gets
    // [2,1].
    bool allocatePorts(Slot& slot)
    {
        std::set<int> rootUsed;
        for (const auto& hub : mHubs)
            rootUsed.insert(hub.second);
        for (const auto& other : mSlots) {
            if (other->ports.size() == 1)
                rootUsed.insert(other->ports[0]);
        }
        if (slot.parent.empty()) {
            const int port = LowestFree(rootUsed);
            if (port == 0)
                return false;
            slot.ports = {port};
            return true;
        }
        // A named hub keeps its port for the bus's life, so a device plugged
        // back into the same dock gets the same path again.
        auto hub = mHubs.find(slot.parent);
        if (hub == mHubs.end()) {
            const int port = LowestFree(rootUsed);
            if (port == 0)
                return false;
            hub = mHubs.emplace(slot.parent, port).first;
        }
        std::set<int> hubUsed;
        for (const auto& other : mSlots) {
            if (other->ports.size() == 2 && other->ports[0] == hub->second)
                hubUsed.insert(other->ports[1]);
        }
        const int port = LowestFree(hubUsed);
        if (port == 0)
            return false;
        slot.ports = {hub->second, port};
        return true;
    }

    // Path matches are tried first. For an empty argument the path result is returned as it is, so
    // an empty serial never matches. The serial search locks each slot's state while reading it.
    SlotList::iterator findLocked(const std::string& pathOrSerial)
    {
        const auto byPath = std::find_if(mSlots.begin(), mSlots.end(),
                                         [&](const auto& slot) { return slot->path == pathOrSerial; });
        if (byPath != mSlots.end() || pathOrSerial.empty())
            return byPath;
        return std::find_if(mSlots.begin(), mSlots.end(), [&](const auto& slot) {
            std::lock_guard<std::mutex> stateLock(slot->state->mutex);
            return slot->state->info.serial == pathOrSerial;
        });
    }

    // Vectors compare lexicographically, so [1] < [2,1] < [2,3] < [3]: a hub's devices sort
    // directly after its root port.
    SlotList sortedLocked() const
    {
        SlotList sorted = mSlots;
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a->ports < b->ports; });
        return sorted;
    }

    // The device leaves for good: handles die, waiting transfers wake, and a
    // removal notice goes out unless it was already away (re-enumerating).
    void leaveLocked(SlotState& state)
    {
        usb::DeviceInfo info;
        bool wasAttached = false;
        {
            std::lock_guard<std::mutex> stateLock(state.mutex);
            if (state.removed)
                return;
            wasAttached = state.attached;
            state.removed = true;
            state.attached = false;
            state.open = false;
            ++state.generation;
            info = state.info;
        }
        state.changed.notify_all();
        if (wasAttached)
            mDispatcher.notify(false, info);
    }

    // The hooks hold only weak pointers, so a model that outlives its slot or the bus calls into
    // nothing. The wake hook bumps wakeSequence so that transfers waiting on changed recheck their
    // state.
    void installHooks(Slot& slot)
    {
        std::weak_ptr<Impl> weakImpl = shared_from_this();
        std::weak_ptr<SlotState> weakState = slot.state;
        slot.model->setHooks(
            [weakState] {
                if (auto state = weakState.lock()) {
                    {
                        std::lock_guard<std::mutex> lock(state->mutex);
                        ++state->wakeSequence;
                    }
                    state->changed.notify_all();
                }
            },
            [weakImpl, weakState] {
                auto impl = weakImpl.lock();
                auto state = weakState.lock();
                if (impl && state)
                    impl->reenumerate(state);
            });
        slot.model->setDisconnectHook([weakImpl, weakState] {
            auto impl = weakImpl.lock();
            auto state = weakState.lock();
            if (impl && state)
                impl->disconnect(state);
        });
    }

    // From the model, possibly inside one of its calls (its model lock held):
    // only state changes here; the rest runs on the dispatcher's thread.
    void reenumerate(const std::shared_ptr<SlotState>& state)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        usb::DeviceInfo info;
        {
            std::lock_guard<std::mutex> stateLock(state->mutex);
            // Ignored while the device is already away, so repeated requests during one absence
            // produce one removal and one return.
            if (!state->attached)
                return;
            state->attached = false;
            state->open = false;
            ++state->generation;
            info = state->info;
        }
        state->changed.notify_all();
        mDispatcher.notify(false, info);
        std::weak_ptr<SlotState> weakState = state;
        // The model's delay is read later on the dispatcher's thread, because the caller may be
        // holding the model lock here.
        mDispatcher.post([this, weakState] { scheduleReturn(weakState); });
    }

    // A slot that was detached or disconnected meanwhile is no longer in the list, so it does not
    // come back. Otherwise comeBack is posted to run after the model's delay.
    void scheduleReturn(const std::weak_ptr<SlotState>& weakState)
    {
        auto slot = slotOf(weakState);
        if (!slot)
            return;
        unsigned delayMs = 0;
        {
            std::lock_guard<std::mutex> modelLock(slot->modelMutex);
            delayMs = slot->model->reenumerateDelayMs();
        }
        mDispatcher.post([this, weakState] { comeBack(weakState); }, std::chrono::milliseconds(delayMs));
    }

    // Fresh info from describe keeps the original path. The generation rises again, so with a
    // handle opened at generation 1, the leave makes it 2 and the return makes it 3. The return is
    // skipped if the device was removed meanwhile or is already back.
    void comeBack(const std::weak_ptr<SlotState>& weakState)
    {
        auto slot = slotOf(weakState);
        if (!slot)
            return;
        usb::DeviceInfo info;
        {
            std::lock_guard<std::mutex> modelLock(slot->modelMutex);
            info = slot->model->describe();
        }
        info.hardwarePath = slot->path;
        info.parentPath = slot->parentPath;
        std::lock_guard<std::mutex> lock(mMutex);
        {
            std::lock_guard<std::mutex> stateLock(slot->state->mutex);
            if (slot->state->removed || slot->state->attached)
                return;
            slot->state->attached = true;
            ++slot->state->generation;
            slot->state->info = info;
        }
        mDispatcher.notify(true, info);
        usb::Log(1, "[InProcessBus] - re-enumerated " + info.hardwarePath + "\n");
    }

    // dropped is declared before listLock, so listLock is released first and the slot, with its
    // model, is destroyed outside the list lock.
    void disconnect(const std::shared_ptr<SlotState>& state)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        leaveLocked(*state);
        // The slot (and with it the model) is dropped on the dispatcher's thread:
        // this may run inside the model's own call or thread.
        std::weak_ptr<SlotState> weakState = state;
        mDispatcher.post([this, weakState] {
            std::shared_ptr<Slot> dropped;
            std::lock_guard<std::mutex> listLock(mMutex);
            const auto state = weakState.lock();
            const auto found = std::find_if(mSlots.begin(), mSlots.end(),
                                            [&](const auto& slot) { return slot->state == state; });
            if (found != mSlots.end()) {
                dropped = *found;
                mSlots.erase(found);
            }
        });
    }

    // Returns null once the state has expired or its slot has left the list.
    std::shared_ptr<Slot> slotOf(const std::weak_ptr<SlotState>& weakState) const
    {
        const auto state = weakState.lock();
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& slot : mSlots) {
            if (slot->state == state)
                return slot;
        }
        return nullptr;
    }

    const int mBusNumber;
    mutable std::mutex mMutex; // guards mSlots and mHubs
    SlotList mSlots;
    // Entries are never removed, so a hub's root port stays reserved even when no device remains
    // behind it.
    std::map<std::string, int> mHubs; // parent name -> root port
    // Last: stopped first on destruction, before anything its tasks use.
    usb::HotplugDispatcher mDispatcher;
};

// Built with make_shared so that shared_from_this in installHooks has an owner.
InProcessBus::InProcessBus(int busNumber) : mImpl(std::make_shared<Impl>(busNumber)) {}

InProcessBus::~InProcessBus()
{
    // Wakes every waiter and makes every handle stale before this bus's reference to Impl is
    // released.
    mImpl->shutdown();
}

std::string InProcessBus::attach(std::unique_ptr<DeviceModel> model, const std::string& parent)
{
    return mImpl->attach(std::move(model), parent);
}

bool InProcessBus::detach(const std::string& pathOrSerial)
{
    return mImpl->detach(pathOrSerial);
}

std::vector<AttachedDevice> InProcessBus::list() const
{
    return mImpl->list();
}

bool InProcessBus::withModel(const std::string& pathOrSerial, const std::function<void(DeviceModel&)>& work)
{
    return mImpl->withModel(pathOrSerial, work);
}

void InProcessBus::flush()
{
    mImpl->dispatcher().flush();
}

std::vector<usb::DeviceInfo> InProcessBus::enumerate()
{
    return mImpl->enumerate();
}

int InProcessBus::open(const std::string& hardwarePath, std::unique_ptr<usb::Device>& device)
{
    return mImpl->open(hardwarePath, device);
}

int InProcessBus::subscribe(usb::HotplugCallback callback)
{
    return mImpl->dispatcher().subscribe(std::move(callback));
}

void InProcessBus::unsubscribe(int token)
{
    mImpl->dispatcher().unsubscribe(token);
}

} // namespace qnd::sim
