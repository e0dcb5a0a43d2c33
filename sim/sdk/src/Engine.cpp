/*
 * Plays one SDK for a Variant over the USB bus: it lists simulated tables and instruments as
 * Device handles, opens them as BusLinks, keeps per-path Unit state set by scenario words, and
 * injects failures and events. Each public call logs itself and checks injected failures under
 * mMutex, while bus opens, link reads and link destruction happen outside it, with the state
 * checked again after relocking. Words come from Control (kept in mControlWords and replayed on
 * every unit made later) and from each link's model, read by refresh before calls and on the event
 * thread when the model signals. Events are queued on mEvents and handed to handlers without the
 * lock held.
 */
#include "Engine.h"

#include "qnd/usb/DeviceIds.h"

#include <algorithm>
#include <cstdlib>

namespace qnd::sdksim {

namespace {

// Only simulated instruments: a real one on this machine is never touched by a stand-in.
const char kSimulatedRoot[] = "/sys/devices/qnd-sim/";
// When the log reaches this size the oldest half is dropped first, so it holds 5001 entries right
// after.
constexpr std::size_t kMaxCalls = 10000;

// A prefix test: rfind at position 0 matches only when the path starts with the simulated root.
bool Simulated(const usb::DeviceInfo& info)
{
    return info.vendorId == usb::ids::kQuenraVendorId && info.hardwarePath.rfind(kSimulatedRoot, 0) == 0;
}

} // namespace

Engine::Engine(const Variant& variant) : mVariant(variant)
{
    // The bus is made before the engine, so it is destroyed after it at exit.
    usb::Bus::Get();
    // A plug-in process under a test: the check is on, and its faults go to this file.
    if (const char* file = std::getenv("QND_SDKSIM_CHECK_CALLS"); file && *file) {
        // Set only when the variable exists and is not empty.
        mCheckCalls = true;
        mCheckFile = file;
    }
}

Engine::~Engine()
{
    // Unsubscribed first, so that no hotplug callback reaches the engine while it is torn down.
    unsubscribe();
    std::vector<std::shared_ptr<BusLink>> links;
    {
        Lock lock(mMutex);
        // Everything is forgotten; the links are only collected here and closed after the lock is
        // released.
        links = resetLocked(true);
    }
    links.clear(); // joins the watch threads
    // Stopped last: the watch threads joined above post refreshes onto this queue.
    mEvents.stop();
}

// ---- calls ----

void Engine::logCall(const char* function, const std::string& arguments)
{
    // Example: at 10000 entries the first 5000 are erased, then this call is appended.
    if (mCalls.size() >= kMaxCalls)
        mCalls.erase(mCalls.begin(), mCalls.begin() + kMaxCalls / 2);
    mCalls.push_back(Call{function, arguments, std::this_thread::get_id()});
}

// Runs with mMutex held. The call is logged before the handle check, so a bad handle still appears
// in the log; 0 means go on, anything else is the result to return.
int Engine::startCall(Device* device, const char* function, const std::string& arguments)
{
    logCall(function, arguments);
    if (!known(device))
        return fail(kErrorBadValue, "not a device handle");
    return injected(function);
}

// Keeps the number and text for the global options LastErrorNumber and LastErrorText and hands the
// result back, so callers can write return fail(...).
int Engine::fail(int result, const std::string& text)
{
    mLastErrorNumber = result;
    mLastErrorText = text;
    return result;
}

// Example: fail=Scan:2111:2:1 lets the first Scan through (after 1 to 0), fails the next two
// (remaining 2, then 1, then 0 and erased), and the fourth finds no entry.
int Engine::injected(const char* function)
{
    const auto found = mFailures.find(function);
    if (found == mFailures.end())
        return 0;
    if (found->second.after > 0) {
        --found->second.after;
        return 0;
    }
    const int result = found->second.result;
    // A remaining of 0 never reaches the decrement, so that failure stays until a fail=FUNCTION:0
    // word erases it.
    if (found->second.remaining > 0 && --found->second.remaining == 0)
        mFailures.erase(found);
    return fail(result, std::string(function) + " failed as the scenario asked");
}

bool Engine::known(const Device* device) const
{
    // Compares pointers only, so a null or foreign handle is rejected without being dereferenced.
    return device != nullptr && std::any_of(mDevices.begin(), mDevices.end(),
                                            [&](const auto& entry) { return entry.second.get() == device; });
}

// ---- words ----

Unit& Engine::unit(const std::string& path, const std::string& serial)
{
    // The serial is stored only when the unit is first made; the control words are replayed then,
    // so a unit that appears later gets the same instrument settings as those already present.
    auto& slot = mUnits[path];
    if (!slot) {
        slot = std::make_unique<Unit>();
        slot->path = path;
        slot->serial = serial;
        for (const auto& word : mControlWords)
            applyUnitWord(word, *slot);
    }
    return *slot;
}

Unit* Engine::findUnit(const std::string& path)
{
    const auto found = mUnits.find(path);
    return found == mUnits.end() ? nullptr : found->second.get();
}

void Engine::applyUnitWord(const ScenarioWord& word, Unit& target)
{
    // Whether any open handle uses this unit as its instrument; head and sensor events need one.
    const bool open = std::any_of(mDevices.begin(), mDevices.end(), [&](const auto& entry) {
        return entry.second->open && entry.second->instrumentPath == target.path;
    });
    if (word.key == "head") {
        const bool changed = target.head != word.value;
        target.head = word.value;
        // The head event fires only on a real change, on an open instrument, in a variant that has
        // one, to every open handle of that instrument.
        if (changed && open && mVariant.headEvent != kNoEvent) {
            for (auto& entry : mDevices) {
                if (entry.second->open && entry.second->instrumentPath == target.path)
                    postEvent(entry.second.get(), mVariant.headEvent);
            }
        }
    } else if (word.key == "sensor") {
        const bool changed = target.sensor != word.value;
        target.sensor = word.value;
        // The sensor event goes to mSingle and is skipped when no single device is set.
        if (changed && open && mVariant.sensorEvent != kNoEvent && mSingle != nullptr)
            postEvent(mSingle, mVariant.sensorEvent, "sensor moved");
    } else if (word.key == "calibration") {
        target.requireCalibration = word.value == "required";
    } else if (word.key == "emission.count") {
        target.emissionCount = std::stoi(word.value);
    } else if (word.key.rfind("option.", 0) == 0) {
        // Above what the plug-in sets, until it sets the key again.
        const std::string key = word.key.substr(7);
        // "null" stores an empty optional rather than erasing the key, so the option then reads as
        // no text at all.
        if (word.value == "null")
            target.overrides[key] = std::nullopt;
        else
            target.overrides[key] = word.value;
    }
}

// One-shot and SDK-wide keys change engine state directly; any other key is an instrument word,
// applied to `target` when it came from a link, or else kept in mControlWords (the last per key)
// and applied to every known unit.
void Engine::applyWord(const ScenarioWord& word, Unit* target)
{
    const std::string& key = word.key;
    if (key == "event") {
        unsigned event = kNoEvent;
        if (word.value == "button")
            event = mVariant.buttonEvent;
        else if (word.value == "ready")
            event = mVariant.readyEvent;
        else if (word.value == "head")
            event = mVariant.headEvent;
        else if (word.value == "lamp")
            event = mVariant.lampEvent;
        else if (word.value == "sensor")
            event = mVariant.sensorEvent;
        // An event kind this variant lacks posts nothing.
        if (event == kNoEvent)
            return;
        bool posted = false;
        for (auto& entry : mDevices) {
            Device* device = entry.second.get();
            // With a target, only open handles whose instrument or table is that path; without
            // one, every open handle.
            if (device->open && (target == nullptr || device->instrumentPath == target->path ||
                                 device->tablePath == target->path)) {
                postEvent(device, event);
                posted = true;
            }
        }
        // With no open handle, a Control event is still delivered, with a null device.
        if (!posted && target == nullptr)
            postEvent(nullptr, event);
    } else if (key == "fail") {
        // Example: "Scan:2111:3:1" gives first 4, second 9, third 11, so the function is "Scan",
        // the result "2111", remaining "3" and after "1"; without a second colon remaining is 1
        // and after stays 0.
        const auto first = word.value.find(':');
        const auto second = word.value.find(':', first + 1);
        const auto third = second == std::string::npos ? second : word.value.find(':', second + 1);
        const std::string function = word.value.substr(0, first);
        Failure failure;
        failure.result = std::stoi(word.value.substr(first + 1, second - first - 1));
        failure.remaining =
            second == std::string::npos
                ? 1
                : static_cast<unsigned>(std::stoul(word.value.substr(second + 1, third - second - 1)));
        if (third != std::string::npos)
            failure.after = static_cast<unsigned>(std::stoul(word.value.substr(third + 1)));
        // A new word for the same function replaces the old entry and its counters.
        if (failure.result == 0)
            mFailures.erase(function);
        else
            mFailures[function] = failure;
    } else if (key == "connected" || key == "scan.counts") {
        std::vector<int> numbers;
        // The new list replaces the previous one entirely.
        ParseNumberList(word.value, numbers);
        (key == "connected" ? mConnected : mScanCounts).assign(numbers.begin(), numbers.end());
    } else if (key == "scan.maxspeed") {
        mMaxSpeed = std::stoi(word.value);
    } else if (key == "scan.fullres") {
        mFullResolutionShort = word.value == "short";
    } else if (key == "chart.shortrow") {
        mShortRow = std::stoi(word.value);
    } else if (key == "chart.pitch") {
        mChartPitch = std::stod(word.value);
    } else if (key == "chart.lastend") {
        mLastEndIgnored = word.value == "ignored";
    } else if (key == "delay") {
        mDelayMs = std::stoi(word.value);
    } else if (key == "hold") {
        mRowsBeforeHold = std::stoi(word.value);
        // Wakes rows waiting on the hold, so a new count takes effect at once.
        mHoldChanged.notify_all();
    } else if (key == "size") {
        mSizeWithoutTerminator = word.value == "noterminator";
    } else if (key == "buffer") {
        mBufferWithoutTerminator = word.value == "noterminator";
    } else if (target != nullptr) {
        applyUnitWord(word, *target);
    } else {
        mControlWords.erase(std::remove_if(mControlWords.begin(), mControlWords.end(),
                                           [&](const ScenarioWord& old) { return old.key == key; }),
                            mControlWords.end());
        mControlWords.push_back(word);
        for (auto& entry : mUnits)
            applyUnitWord(word, *entry.second);
    }
}

void Engine::readLink(Device* device, const std::shared_ptr<BusLink>& link, bool table)
{
    std::uint32_t generation = 0;
    std::vector<ScenarioWord> words;
    // Read outside the lock, as the control transfer may block for its timeout.
    if (!link->read(generation, words))
        return;
    Lock lock(mMutex);
    // A close or departure may have replaced the link during the read; its words are then dropped.
    if ((table ? device->tableLink : device->instrumentLink) != link)
        return; // closed meanwhile
    // Words go to the unit of the link's own path, so table words reach the table's unit and
    // instrument words the instrument's.
    Unit* target = findUnit(link->info().hardwarePath);
    if (target == nullptr)
        return;
    // Settings again only when they changed; one-shot words come once anyway.
    std::uint32_t& seen = table ? device->tableGeneration : device->instrumentGeneration;
    // Example: with seen 5, generation 5 applies only the one-shot words; generation 6 applies
    // every setting again and stores 6.
    const bool changed = generation != seen;
    seen = generation;
    for (const auto& word : words) {
        if (word.once || changed)
            applyWord(word, target);
    }
}

void Engine::refresh(Device* device)
{
    // The links are copied under the lock and read without it; the shared pointers keep them alive
    // if the handle closes meanwhile.
    std::shared_ptr<BusLink> instrument, table;
    std::string docked;
    {
        Lock lock(mMutex);
        if (!known(device) || !device->open)
            return;
        instrument = device->instrumentLink;
        table = device->tableLink;
        // A path without a link is an instrument that hotplug recorded as docked.
        if (!instrument && !device->instrumentPath.empty())
            docked = device->instrumentPath;
    }
    // An instrument docked since the table was opened is taken at the next call.
    std::unique_ptr<usb::Device> bus;
    if (!docked.empty() && usb::Bus::Get().open(docked, bus) == usb::kSuccess) {
        Lock lock(mMutex);
        // Checked again after the unlocked open: if the handle closed or changed meanwhile, `bus`
        // is dropped at the end of the scope.
        if (device->open && device->instrumentPath == docked && !device->instrumentLink) {
            unit(docked, bus->info().serial);
            device->instrumentLink = instrument = makeLink(std::move(bus), device);
            // Generation 0 makes the first read apply every setting.
            device->instrumentGeneration = 0;
        }
    }
    // Table first, then instrument: for SDK-wide keys, the instrument's value is applied last.
    if (table)
        readLink(device, table, true);
    if (instrument)
        readLink(device, instrument, false);
}

// ---- events ----

void Engine::postEvent(Device* device, unsigned event, const std::string& text)
{
    // Handlers are looked up when the event is delivered, not when it is posted: the one event
    // handler for handle SDKs, every message handler otherwise.
    mEvents.post([this, device, event, text] {
        EventHandler handler;
        std::vector<EventHandler> handlers;
        {
            Lock lock(mMutex);
            if (mVariant.handles) {
                // With no handler registered the event is dropped, neither counted nor marked as
                // delivering.
                if (!mEventHandler)
                    return;
                handlers.push_back(mEventHandler);
            } else {
                for (const auto& entry : mMessageHandlers)
                    handlers.push_back(entry.second);
            }
            mEventsDelivered += handlers.size();
            // mDelivering and mDeliveringThread let waitForDelivery tell a delivery in progress,
            // and who runs it.
            ++mDelivering;
            mDeliveringThread = std::this_thread::get_id();
        }
        // Runs without mMutex, so handlers may call back into the SDK.
        for (const auto& handle : handlers)
            handle(device, event, text.c_str());
        Lock lock(mMutex);
        --mDelivering;
        mDeliveryEnded.notify_all();
    });
}

// Called with mMutex held; the wait releases it until the condition holds.
void Engine::waitForDelivery(Lock& lock)
{
    // A handler that removes itself from inside its event must not wait for itself.
    mDeliveryEnded.wait(
        lock, [this] { return mDelivering == 0 || mDeliveringThread == std::this_thread::get_id(); });
}

// Subscribes once per bus instance and again if another bus has been installed since.
// mSubscribedBus is claimed under the lock so two callers do not both subscribe; subscribe runs
// outside it, since hotplug takes mMutex.
void Engine::ensureSubscribed()
{
    usb::Bus& bus = usb::Bus::Get();
    {
        Lock lock(mMutex);
        if (mSubscribedBus == &bus)
            return;
        mSubscribedBus = &bus;
    }
    const int token =
        bus.subscribe([this](bool arrived, const usb::DeviceInfo& info) { hotplug(arrived, info); });
    Lock lock(mMutex);
    mBusToken = token;
}

// The subscription is taken and cleared under the lock and dropped outside it.
void Engine::unsubscribe()
{
    usb::Bus* bus = nullptr;
    int token = 0;
    {
        Lock lock(mMutex);
        bus = mSubscribedBus;
        token = mBusToken;
        mSubscribedBus = nullptr;
    }
    // A bus replaced since (tests install their own) has taken its subscriptions with it.
    if (bus != nullptr && bus == &usb::Bus::Get())
        bus->unsubscribe(token);
}

void Engine::hotplug(bool arrived, const usb::DeviceInfo& info)
{
    // Only the instrument product matters, and only in variants with a table.
    if (!Simulated(info) || info.productId != mVariant.instrumentProduct || mVariant.tableProduct == 0)
        return;
    std::vector<std::shared_ptr<BusLink>> dropped;
    Lock lock(mMutex);
    for (auto& entry : mDevices) {
        Device* device = entry.second.get();
        // A handle is affected when its table sits on the same hub as the instrument, its table
        // path's parent being the instrument's parent path.
        if (!device->open || device->tablePath.empty() ||
            usb::ParentPath(device->tablePath) != info.parentPath)
            continue;
        // An arrival fills only an empty instrument slot; its link is opened by refresh at the
        // handle's next call.
        if (arrived && device->instrumentPath.empty()) {
            device->instrumentPath = info.hardwarePath;
            unit(info.hardwarePath, info.serial);
            postEvent(device, mVariant.arrivalEvent);
        } else if (!arrived && device->instrumentPath == info.hardwarePath) {
            device->instrumentPath.clear();
            // Generation 0 lets the next docked instrument apply every setting on its first read.
            dropped.push_back(std::move(device->instrumentLink));
            device->instrumentGeneration = 0;
            postEvent(device, mVariant.departureEvent);
        }
    }
    // The links are closed on the SDK thread: closing waits for their watch
    // threads, which this bus thread must not do.
    if (!dropped.empty())
        mEvents.post([dropped]() mutable { dropped.clear(); });
}

// ---- devices ----

int Engine::registerTableExtensions()
{
    Lock lock(mMutex);
    logCall("RegisterTableExtensions", "");
    // A variant with no table product fails here, before any injected failure is consulted.
    if (mVariant.tableProduct == 0)
        return fail(kErrorBadValue, "this SDK has no table extension");
    if (const int result = injected("RegisterTableExtensions"))
        return result;
    // Affects only how getDevices lists devices; reset clears it.
    mTableExtensions = true;
    return kOk;
}

Device* Engine::deviceFor(const std::string& key, const std::string& instrument, const std::string& table)
{
    // Handles are keyed by "table:" or "instrument:" and the path, so the same hardware gives the
    // same pointer at every listing and old handles stay valid.
    auto& slot = mDevices[key];
    if (!slot) {
        slot = std::make_unique<Device>();
        slot->tablePath = table;
    }
    // The instrument is updated only while closed, so an open handle keeps the instrument it
    // opened.
    if (!slot->open)
        slot->instrumentPath = instrument;
    return slot.get();
}

int Engine::getDevices(std::vector<Device*>& devices)
{
    ensureSubscribed();
    {
        Lock lock(mMutex);
        logCall("GetDevices", "");
        if (const int result = injected("GetDevices"))
            return result;
    }
    // Enumerated outside the lock.
    const auto present = usb::Bus::Get().enumerate();
    Lock lock(mMutex);
    devices.clear();
    // Hubs that carry a table; their instruments are listed through the table, not on their own.
    std::set<std::string> tableHubs;
    if (mTableExtensions) {
        for (const auto& table : present) {
            if (!Simulated(table) || table.productId != mVariant.tableProduct)
                continue;
            tableHubs.insert(table.parentPath);
            std::string instrument;
            // The first matching instrument on the table's hub becomes the table's instrument.
            for (const auto& other : present) {
                if (Simulated(other) && other.productId == mVariant.instrumentProduct &&
                    other.parentPath == table.parentPath) {
                    instrument = other.hardwarePath;
                    unit(other.hardwarePath, other.serial);
                    break;
                }
            }
            unit(table.hardwarePath, table.serial);
            devices.push_back(deviceFor("table:" + table.hardwarePath, instrument, table.hardwarePath));
        }
    }
    for (const auto& instrument : present) {
        if (!Simulated(instrument) || instrument.productId != mVariant.instrumentProduct ||
            tableHubs.count(instrument.parentPath) != 0)
            continue;
        unit(instrument.hardwarePath, instrument.serial);
        devices.push_back(deviceFor("instrument:" + instrument.hardwarePath, instrument.hardwarePath, ""));
    }
    return kOk;
}

std::shared_ptr<BusLink> Engine::makeLink(std::unique_ptr<usb::Device> bus, Device* device)
{
    // The watch thread only queues a refresh on the event thread, so it never takes mMutex or
    // reads the link itself.
    auto link = std::make_shared<BusLink>(
        std::move(bus), [this, device] { mEvents.post([this, device] { refresh(device); }); });
    return link;
}

int Engine::openLinks(Device* device)
{
    // Paths are copied under the lock; the bus opens below run without it.
    std::string instrumentPath, tablePath;
    {
        Lock lock(mMutex);
        instrumentPath = device->instrumentPath;
        tablePath = device->tablePath;
    }
    if (instrumentPath.empty() && tablePath.empty()) {
        Lock lock(mMutex);
        return fail(kErrorNoDevice, "no instrument");
    }
    std::unique_ptr<usb::Device> instrumentBus, tableBus;
    // Table first, then instrument. On a failure the bus devices already opened are closed as
    // their unique pointers go out of scope.
    for (const auto& [path, bus] :
         {std::pair<std::string, std::unique_ptr<usb::Device>*>{tablePath, &tableBus},
          {instrumentPath, &instrumentBus}}) {
        if (path.empty())
            continue;
        const int opened = usb::Bus::Get().open(path, *bus);
        if (opened != usb::kSuccess) {
            Lock lock(mMutex);
            // Busy becomes Z6_ERROR_BUSY-style kErrorBusy; every other failure reads as no device.
            if (opened == usb::kErrorBusy)
                return fail(kErrorBusy, path + " is held by another process");
            return fail(kErrorNoDevice, path + " is not on the bus");
        }
    }
    Lock lock(mMutex);
    if (device->open)
        return kOk; // another thread won; ours close as they go
    if (tableBus) {
        unit(tablePath, tableBus->info().serial);
        device->tableLink = makeLink(std::move(tableBus), device);
    }
    if (instrumentBus) {
        unit(instrumentPath, instrumentBus->info().serial);
        device->instrumentLink = makeLink(std::move(instrumentBus), device);
    }
    // A fresh open: generations at 0 so that the first refresh applies every setting, the head at
    // home and no last measurement.
    device->tableGeneration = 0;
    device->instrumentGeneration = 0;
    device->head = Point{};
    device->last = Measurement{};
    device->open = true;
    return kOk;
}

int Engine::openDevice(Device* device)
{
    ensureSubscribed();
    {
        Lock lock(mMutex);
        if (const int result = startCall(device, "OpenDevice", ""))
            return result;
        if (device->open)
            return kOk;
    }
    // Opened without the lock, then the words are read at once so the first call sees them.
    const int result = openLinks(device);
    if (result == kOk)
        refresh(device);
    return result;
}

// Runs with mMutex held. The links are moved out for the caller to drop after unlocking, since
// destroying a link joins its watch thread; clearing `texts` ends the life of the option texts
// handed out for this handle.
std::vector<std::shared_ptr<BusLink>> Engine::closeLocked(Device* device)
{
    std::vector<std::shared_ptr<BusLink>> links;
    if (device->instrumentLink)
        links.push_back(std::move(device->instrumentLink));
    if (device->tableLink)
        links.push_back(std::move(device->tableLink));
    device->instrumentLink.reset();
    device->tableLink.reset();
    device->open = false;
    device->texts.clear();
    device->last = Measurement{};
    return links;
}

int Engine::closeDevice(Device* device)
{
    std::vector<std::shared_ptr<BusLink>> links;
    {
        Lock lock(mMutex);
        if (const int result = startCall(device, "CloseDevice", ""))
            return result;
        if (!device->open)
            return fail(kErrorNoDevice, "the device is not open");
        links = closeLocked(device);
    }
    return kOk; // the links close here, outside the lock
}

// With everything false (the global Reset All) handles are closed and units, the table extension
// and the single device forgotten, while words, failures, handlers and the log remain; true clears
// those as well. mDevices itself stays, so handles remain valid.
std::vector<std::shared_ptr<BusLink>> Engine::resetLocked(bool everything)
{
    std::vector<std::shared_ptr<BusLink>> links;
    for (auto& entry : mDevices) {
        auto closed = closeLocked(entry.second.get());
        links.insert(links.end(), closed.begin(), closed.end());
    }
    mUnits.clear();
    mTableExtensions = false;
    mSingle = nullptr;
    if (everything) {
        mControlWords.clear();
        mFailures.clear();
        mConnected.clear();
        mScanCounts.clear();
        mMaxSpeed = 0;
        mFullResolutionShort = false;
        mShortRow = -1;
        mChartPitch = 10.0;
        mLastEndIgnored = false;
        mDelayMs = 0;
        mRowsBeforeHold = -1;
        // Wakes rows held by the old count.
        mHoldChanged.notify_all();
        mSizeWithoutTerminator = false;
        mBufferWithoutTerminator = false;
        mLastErrorNumber = 0;
        mLastErrorText.clear();
        mCalls.clear();
        mEventHandler = nullptr;
        mMessageHandlers.clear();
        mEventsDelivered = 0;
    }
    return links;
}

int Engine::setGlobalOption(const std::string& key, const std::string& value)
{
    std::vector<std::shared_ptr<BusLink>> links;
    Lock lock(mMutex);
    logCall("SetGlobalOption", key + "=" + value);
    if (const int result = injected("SetGlobalOption"))
        return result;
    // Reset All is the only global option accepted.
    if (key != "Reset" || value != "All")
        return fail(kErrorBadValue, "unknown global option " + key + "=" + value);
    links = resetLocked(false);
    // `links` is declared before the lock, so the links close after mMutex is released.
    lock.unlock();
    return kOk;
}

const char* Engine::globalOption(const std::string& key)
{
    // Per thread, so the text stays valid until the same thread calls again.
    thread_local std::string text;
    Lock lock(mMutex);
    logCall("GetGlobalOptionD", key);
    // An unknown key answers null and leaves the last error as it was.
    if (key == "LastErrorNumber")
        text = std::to_string(mLastErrorNumber);
    else if (key == "LastErrorText")
        text = mLastErrorText;
    else
        return nullptr;
    return text.c_str();
}

int Engine::registerEventHandler(EventHandler handler)
{
    Lock lock(mMutex);
    logCall("RegisterDeviceEventHandler", handler ? "handler" : "none");
    // The new handler, or none, is used by every delivery from here on.
    mEventHandler = std::move(handler);
    // Then waits until no delivery is running, unless the delivering thread is this one.
    waitForDelivery(lock);
    return kOk;
}

} // namespace qnd::sdksim
