#include "HardwareDevice.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/UsbBus.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace QuenraDevice {

namespace {

// One matching dictionary, read once when it is set.
struct Criterion
{
    bool valid = false;
    bool hasClass = false;
    std::string deviceClass;
    bool hasVendor = false;
    std::int64_t vendor = 0;
    bool hasProduct = false;
    std::int64_t product = 0;
};

bool ReadId(QNDictionaryRef dictionary, QNStringRef key, bool& has, std::int64_t& id)
{
    QNTypeRef value = QNDictionaryGetObjectForKey(dictionary, key);
    if (value == nullptr)
        return true;
    QNNumberRef number = QNDynamicCast(value, QNNumberRef);
    if (number == nullptr || QNNumberIsFloatType(number))
        return false;
    has = true;
    id = QNNumberGetInteger(number);
    return true;
}

Criterion ReadCriterion(QNDictionaryRef dictionary)
{
    Criterion criterion;
    QNTypeRef deviceClass = QNDictionaryGetObjectForKey(dictionary, kQNHardwareDeviceClass);
    if (deviceClass != nullptr) {
        QNStringRef text = QNDynamicCast(deviceClass, QNStringRef);
        if (text == nullptr) {
            QNLogWarning(
                "[QNHardwareManager] - matching dictionary with a device class that is not a string, "
                "it matches nothing\n");
            return criterion;
        }
        criterion.hasClass = true;
        criterion.deviceClass = QNStringGetCString(text);
    }
    if (!ReadId(dictionary, kQNHardwareVendorID, criterion.hasVendor, criterion.vendor) ||
        !ReadId(dictionary, kQNHardwareProductID, criterion.hasProduct, criterion.product)) {
        QNLogWarning(
            "[QNHardwareManager] - matching dictionary with an id that is not an integer, it matches "
            "nothing\n");
        return criterion;
    }
    // An empty dictionary would match every device on the bus.
    if (!criterion.hasClass && !criterion.hasVendor && !criterion.hasProduct) {
        QNLogWarning("[QNHardwareManager] - matching dictionary without class or ids, it matches nothing\n");
        return criterion;
    }
    criterion.valid = true;
    return criterion;
}

bool Matches(const Criterion& criterion, const qnd::usb::DeviceInfo& info)
{
    if (!criterion.valid)
        return false;
    // Every device this manager sees is a USB device.
    if (criterion.hasClass && criterion.deviceClass != QNStringGetCString(kQNHardwareDeviceClassUSB))
        return false;
    if (criterion.hasVendor && criterion.vendor != info.vendorId)
        return false;
    if (criterion.hasProduct && criterion.product != info.productId)
        return false;
    return true;
}

struct Callback
{
    QNHardwareManagerCallback function = nullptr;
    const void* context = nullptr;
};

// What the bus thread and the main loop share with the manager object. Each open
// is a generation: work queued for an earlier one is dropped, which is how close
// keeps callbacks from coming after it.
struct ManagerState
{
    std::mutex mutex;
    QNHardwareManagerRef owner = nullptr;
    bool open = false;
    std::uint64_t generation = 0;
    std::vector<Criterion> criteria;
    Callback match;
    Callback removal;
    // The reported, present devices (one reference each), in order of arrival.
    std::vector<QNHardwareDeviceRef> devices;
    qnd::usb::Bus* bus = nullptr;
    int token = 0;
};

// A callback due for one device; holds a reference on it.
struct Notice
{
    bool arrival = false;
    QNHardwareDeviceRef device = nullptr;
};

const HardwareDevice* DeviceObject(QNHardwareDeviceRef ref)
{
    return ObjectCast<HardwareDevice>(ref);
}

bool MatchesAny(const ManagerState& state, const qnd::usb::DeviceInfo& info)
{
    for (const Criterion& criterion : state.criteria) {
        if (Matches(criterion, info))
            return true;
    }
    return false;
}

// Brings the device table in line with one change and says which callbacks are
// due. Idempotent: the bus may report a device that the first look at the bus
// already found, and a removal may belong to a device that has since come back
// with other ids (a reboot into another mode).
void Apply(ManagerState& state, bool arrived, const qnd::usb::DeviceInfo& info, std::vector<Notice>& notices)
{
    auto at = state.devices.end();
    for (auto it = state.devices.begin(); it != state.devices.end(); ++it) {
        if (DeviceObject(*it)->info().hardwarePath == info.hardwarePath) {
            at = it;
            break;
        }
    }
    const bool known = at != state.devices.end();
    if (!arrived) {
        if (!known || !DeviceObject(*at)->sameDevice(info))
            return;
        notices.push_back({false, *at}); // the table's reference moves to the notice
        state.devices.erase(at);
        return;
    }
    if (known && DeviceObject(*at)->sameDevice(info))
        return;
    if (known) {
        // Another device at a known port: the earlier one's removal went missing.
        notices.push_back({false, *at});
        state.devices.erase(at);
    }
    if (!MatchesAny(state, info))
        return;
    QNHardwareDeviceRef device = HardwareDevice::Create(info);
    state.devices.push_back(device);
    notices.push_back({true, static_cast<QNHardwareDeviceRef>(QNRetain(device))});
}

// On the main loop: runs the callbacks of `notices` while the generation is current.
void Deliver(const std::shared_ptr<ManagerState>& state, std::uint64_t generation,
             std::vector<Notice>& notices)
{
    for (Notice& notice : notices) {
        Callback callback;
        QNHardwareManagerRef owner = nullptr;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            // A callback before this one may have closed the manager.
            if (state->generation == generation) {
                callback = notice.arrival ? state->match : state->removal;
                owner = state->owner;
            }
        }
        if (callback.function != nullptr) {
            if (QNLogGetLevel() <= kQNLogLevelDebug) {
                const HardwareDevice* device = DeviceObject(notice.device);
                QNLogDebug("[QNHardwareManager] - %s %s (%04x:%04x) at %s\n",
                           notice.arrival ? "arrival" : "removal", device->name().c_str(),
                           device->info().vendorId, device->info().productId,
                           device->info().hardwarePath.c_str());
            }
            callback.function(owner, notice.device, callback.context);
        }
        QNRelease(notice.device);
        notice.device = nullptr;
    }
}

void HandleChange(const std::weak_ptr<ManagerState>& weak, std::uint64_t generation, bool arrived,
                  const qnd::usb::DeviceInfo& info)
{
    const std::shared_ptr<ManagerState> state = weak.lock();
    if (!state)
        return;
    std::vector<Notice> notices;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->generation != generation)
            return;
        Apply(*state, arrived, info, notices);
    }
    Deliver(state, generation, notices);
}

// The first look at the bus after opening. It runs on the main loop, after every
// change already queued there and before every later one, so the table never
// keeps a device whose removal was handled before the look.
void HandlePresent(const std::weak_ptr<ManagerState>& weak, std::uint64_t generation)
{
    const std::shared_ptr<ManagerState> state = weak.lock();
    if (!state)
        return;
    qnd::usb::Bus* bus = nullptr;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->generation != generation)
            return;
        bus = state->bus;
    }
    const std::vector<qnd::usb::DeviceInfo> present = bus->enumerate();
    std::vector<Notice> notices;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->generation != generation)
            return;
        for (const qnd::usb::DeviceInfo& info : present)
            Apply(*state, true, info, notices);
    }
    Deliver(state, generation, notices);
}

class HardwareManager final : public RefObject
{
public:
    static const ObjectType& Type()
    {
        static const ObjectType type("QNHardwareManagerRef");
        return type;
    }

    HardwareManager() : RefObject(Type()), mState(std::make_shared<ManagerState>())
    {
        mState->owner = ToRef<QNHardwareManagerRef>(this);
    }

    ~HardwareManager() override
    {
        close();
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->owner = nullptr;
    }

    void setCallback(bool arrival, QNHardwareManagerCallback function, const void* context)
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        (arrival ? mState->match : mState->removal) = Callback{function, context};
    }

    void setCriteria(std::vector<Criterion> criteria)
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        mState->criteria = std::move(criteria);
    }

    void open()
    {
        std::uint64_t generation = 0;
        {
            std::lock_guard<std::mutex> lock(mState->mutex);
            if (mState->open)
                return;
            mState->open = true;
            generation = ++mState->generation;
        }
        qnd::usb::Bus& bus = GetUsbBus();
        const std::weak_ptr<ManagerState> weak = mState;
        // Subscribe before the first look at the bus, so that no device can come
        // between the two unseen; Apply drops what both report.
        const int token = bus.subscribe([weak, generation](bool arrived, const qnd::usb::DeviceInfo& info) {
            RunLoop::Main().perform(
                [weak, generation, arrived, info] { HandleChange(weak, generation, arrived, info); });
        });
        if (token < 0)
            QNLogWarning("[QNHardwareManager] - cannot watch for USB devices coming and going (%d)\n", token);
        {
            std::lock_guard<std::mutex> lock(mState->mutex);
            if (mState->generation == generation) {
                mState->bus = &bus;
                mState->token = token > 0 ? token : 0;
                RunLoop::Main().perform([weak, generation] { HandlePresent(weak, generation); });
                return;
            }
        }
        // Closed by another thread meanwhile.
        if (token > 0)
            bus.unsubscribe(token);
    }

    void close()
    {
        qnd::usb::Bus* bus = nullptr;
        int token = 0;
        std::vector<QNHardwareDeviceRef> devices;
        {
            std::lock_guard<std::mutex> lock(mState->mutex);
            if (!mState->open)
                return;
            mState->open = false;
            ++mState->generation;
            bus = std::exchange(mState->bus, nullptr);
            token = std::exchange(mState->token, 0);
            devices.swap(mState->devices);
        }
        // Outside the lock: unsubscribe waits for a running hot-plug callback, which takes it.
        if (bus != nullptr && token > 0)
            bus->unsubscribe(token);
        for (QNHardwareDeviceRef device : devices)
            QNRelease(device);
    }

    bool isOpen() const
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        return mState->open;
    }

    QNArrayRef copyDevices() const
    {
        QNArrayRef array = QNArrayCreate();
        std::lock_guard<std::mutex> lock(mState->mutex);
        for (QNHardwareDeviceRef device : mState->devices)
            QNArrayAppendValue(array, device);
        return array;
    }

    QNHardwareDeviceRef deviceWithPath(const std::string& path) const
    {
        std::lock_guard<std::mutex> lock(mState->mutex);
        for (QNHardwareDeviceRef device : mState->devices) {
            if (DeviceObject(device)->info().hardwarePath == path)
                return device;
        }
        return nullptr;
    }

private:
    const std::shared_ptr<ManagerState> mState;
};

HardwareManager* Manager(QNHardwareManagerRef ref)
{
    return ObjectCast<HardwareManager>(ref);
}

} // namespace

} // namespace QuenraDevice

using QuenraDevice::HardwareManager;
using QuenraDevice::Manager;

QNHardwareManagerRef QNHardwareManagerCreate(void)
{
    // Before Pim or tarnwick open anything in this process, which they do through
    // the USB layer's own choice.
    QuenraDevice::ChooseUsbBus();
    return QuenraDevice::ToRef<QNHardwareManagerRef>(new HardwareManager);
}

void QNHardwareManagerSetMatchCallback(QNHardwareManagerRef manager, QNHardwareManagerCallback callback,
                                       const void* context)
{
    if (HardwareManager* object = Manager(manager))
        object->setCallback(true, callback, context);
}

void QNHardwareManagerSetRemovalCallback(QNHardwareManagerRef manager, QNHardwareManagerCallback callback,
                                         const void* context)
{
    if (HardwareManager* object = Manager(manager))
        object->setCallback(false, callback, context);
}

void QNHardwareManagerSetDeviceMatchingCriteria(QNHardwareManagerRef manager, QNDictionaryRef criteria)
{
    HardwareManager* object = Manager(manager);
    if (object == nullptr)
        return;
    std::vector<QuenraDevice::Criterion> list;
    if (QNDictionaryRef dictionary = QNDynamicCast(criteria, QNDictionaryRef))
        list.push_back(QuenraDevice::ReadCriterion(dictionary));
    object->setCriteria(std::move(list));
}

void QNHardwareManagerSetDeviceMultipleMatchingCriteria(QNHardwareManagerRef manager, QNArrayRef criteria)
{
    HardwareManager* object = Manager(manager);
    if (object == nullptr)
        return;
    std::vector<QuenraDevice::Criterion> list;
    if (QNArrayRef array = QNDynamicCast(criteria, QNArrayRef)) {
        for (long index = 0; index < QNArrayGetCount(array); ++index) {
            QNDictionaryRef dictionary = QNDynamicCast(QNArrayGetValueAtIndex(array, index), QNDictionaryRef);
            if (dictionary == nullptr) {
                QNLogWarning("[QNHardwareManager] - matching criterion %ld is not a dictionary, skipped\n",
                             index);
                continue;
            }
            list.push_back(QuenraDevice::ReadCriterion(dictionary));
        }
    }
    object->setCriteria(std::move(list));
}

void QNHardwareManagerOpen(QNHardwareManagerRef manager)
{
    if (HardwareManager* object = Manager(manager))
        object->open();
}

void QNHardwareManagerClose(QNHardwareManagerRef manager)
{
    if (HardwareManager* object = Manager(manager))
        object->close();
}

bool QNHardwareManagerIsOpen(QNHardwareManagerRef manager)
{
    const HardwareManager* object = Manager(manager);
    return object != nullptr && object->isOpen();
}

QNArrayRef QNHardwareManagerCopyDevices(QNHardwareManagerRef manager)
{
    const HardwareManager* object = Manager(manager);
    return object != nullptr ? object->copyDevices() : nullptr;
}

QNHardwareDeviceRef QNHardwareManagerGetDeviceWithPath(QNHardwareManagerRef manager, QNStringRef path)
{
    const HardwareManager* object = Manager(manager);
    const char* text = QNStringGetCString(path);
    if (object == nullptr || text == nullptr || *text == '\0')
        return nullptr;
    return object->deviceWithPath(text);
}
