/*
 * Tests the hardware manager's hot-plug matching, its callbacks and its device lookups over three
 * kinds of USB bus: a simulated bus inside the process, a simulation server reached through a
 * socket, and the machine's real bus through libusb. The fixture installs a fresh in-process bus
 * for each test and keeps a raw pointer to it. `attach` plugs loopback models into that bus, and
 * `makeManager` wires a manager's callbacks to a `Recorder` that logs every arrival and removal
 * along with the thread it came on. `settle` flushes the bus and then runs the main loop until a
 * marker queued after those notices has run. So every expectation that follows a `settle` sees all
 * hot-plug work that was due before it.
 */
#include "LiveObjectCheck.h"

#include "QuenraDevice/QNHardwareManager.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/UsbBus.h"
#include "qnd/sim/InProcessBus.h"
#include "qnd/sim/LoopbackModel.h"
#include "qnd/sim/SimServer.h"
#include "qnd/usb/DeviceIds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

using QuenraDevice::RunLoop;
namespace ids = qnd::usb::ids;

namespace {

// Takes over a string returned by a Copy call and releases it after reading. A null result reads
// as empty text, so an expectation can compare it directly.
std::string Text(QNStringRef string)
{
    std::string text = string ? QNStringGetCString(string) : "";
    QNRelease(string);
    return text;
}

// What the callbacks saw, in order: '+' arrival, '-' removal.
struct Recorder
{
    // One callback as seen at the moment it ran. Path and name are read during the callback, so a
    // removal keeps the values its device still reports then.
    struct Event
    {
        char kind;
        std::string path;
        std::string name;
        // True when the callback ran on the thread that constructed the Recorder. Each test builds
        // its Recorder on the thread that drives the main loop.
        bool onMainThread;
    };
    std::vector<Event> events;
    std::thread::id mainThread = std::this_thread::get_id();
    // When set, the first arrival closes the manager from inside its own callback.
    bool closeOnArrival = false;

    // The context is the Recorder pointer given to the manager, passed back as const void*, so the
    // const is cast away to append to `events`.
    static void Record(char kind, QNHardwareManagerRef manager, QNHardwareDeviceRef device,
                       const void* context)
    {
        auto* self = static_cast<Recorder*>(const_cast<void*>(context));
        self->events.push_back({kind, Text(QNHardwareDeviceCopyPath(device)),
                                Text(QNHardwareDeviceCopyName(device)),
                                std::this_thread::get_id() == self->mainThread});
        // Closing here is what CloseInsideACallbackStopsTheRest relies on: only the arrival that
        // triggers the close is recorded.
        if (kind == '+' && self->closeOnArrival)
            QNHardwareManagerClose(manager);
    }
    // Adapters that have the manager's callback signature and tag each event with its kind.
    static void __hardwareManagerMatchCallback(QNHardwareManagerRef manager, QNHardwareDeviceRef device,
                                               const void* context)
    {
        Record('+', manager, device, context);
    }
    static void __hardwareManagerRemovalCallback(QNHardwareManagerRef manager, QNHardwareDeviceRef device,
                                                 const void* context)
    {
        Record('-', manager, device, context);
    }

    // Reduces events to kind plus path, for example "+" followed by the bus path, so that order
    // can be compared without names or thread flags.
    std::vector<std::string> sequence() const
    {
        std::vector<std::string> out;
        for (const Event& event : events)
            out.push_back(std::string(1, event.kind) + event.path);
        return out;
    }
};

// Builds a matching dictionary that the caller owns. A negative vendor or product leaves that key
// out, so Criteria(class, -1, 0x0001) holds only the class and the product id.
QNDictionaryRef Criteria(QNTypeRef deviceClass, long vendor = -1, long product = -1)
{
    QNDictionaryRef dictionary = QNDictionaryCreate();
    QNDictionarySetObjectForKey(dictionary, deviceClass, kQNHardwareDeviceClass);
    if (vendor >= 0) {
        QNNumberRef number = QNNumberCreateWithInteger(vendor);
        QNDictionarySetObjectForKey(dictionary, number, kQNHardwareVendorID);
        // Only the test's own reference to the number is dropped here; the dictionary stays the
        // holder.
        QNRelease(number);
    }
    if (product >= 0) {
        QNNumberRef number = QNNumberCreateWithInteger(product);
        QNDictionarySetObjectForKey(dictionary, number, kQNHardwareProductID);
        QNRelease(number);
    }
    return dictionary;
}

class HardwareManagerTest : public LiveObjectCheck
{
protected:
    // The raw pointer is taken before ownership moves to UseUsbBus. It stays valid only while this
    // bus remains the installed one.
    void SetUp() override
    {
        LiveObjectCheck::SetUp();
        auto bus = std::make_unique<qnd::sim::InProcessBus>();
        mBus = bus.get();
        QuenraDevice::UseUsbBus(std::move(bus));
    }

    // Managers are released first, and then `settle` lets any work they queued run before the base
    // class's checks.
    void TearDown() override
    {
        for (QNHardwareManagerRef manager : mManagers)
            QNRelease(manager);
        settle();
        LiveObjectCheck::TearDown();
    }

    // Returns the bus path of the new device. An empty `parent` puts it on the computer's own
    // ports, and a named parent puts it behind that hub.
    std::string attach(std::uint16_t vendor, std::uint16_t product, const std::string& serial,
                       const std::string& parent = std::string(), qnd::sim::LoopbackModel** model = nullptr)
    {
        qnd::usb::DeviceInfo info = qnd::sim::LoopbackModel::DefaultInfo(serial);
        info.vendorId = vendor;
        info.productId = product;
        // The name "Instrument <serial>" is what the tests expect to find in callback names.
        info.product = "Instrument " + serial;
        auto owned = std::make_unique<qnd::sim::LoopbackModel>(info);
        if (model != nullptr)
            *model = owned.get(); // the bus keeps it for its life
        const std::string path = mBus->attach(std::move(owned), parent);
        EXPECT_FALSE(path.empty());
        return path;
    }

    // A manager whose callbacks go to `recorder`; released by TearDown.
    QNHardwareManagerRef makeManager(Recorder& recorder, QNDictionaryRef criteria)
    {
        QNHardwareManagerRef manager = QNHardwareManagerCreate();
        // Recorded so that TearDown releases the manager. A test that releases a manager itself
        // must also remove it from `mManagers`.
        mManagers.push_back(manager);
        QNHardwareManagerSetMatchCallback(manager, Recorder::__hardwareManagerMatchCallback, &recorder);
        QNHardwareManagerSetRemovalCallback(manager, Recorder::__hardwareManagerRemovalCallback, &recorder);
        QNHardwareManagerSetDeviceMatchingCriteria(manager, criteria);
        // Consumes the caller's reference, so callers pass a freshly built Criteria(...) straight
        // in.
        QNRelease(criteria);
        return manager;
    }

    // Lets every hot-plug notice due by now reach the main loop, and the loop handle it.
    void settle()
    {
        // `flush` pushes the bus's pending notices toward the main loop. The marker below is
        // queued after them, so by the time it runs, the notices before it have been handled.
        mBus->flush();
        bool done = false;
        RunLoop::Main().perform([&] { done = true; });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Turns the loop in 50 ms slices for up to 10 s. If the marker never runs, the ASSERT
        // fails the test, but it returns only from `settle`.
        while (!done && std::chrono::steady_clock::now() < deadline)
            RunLoop::Main().runFor(0.05, true);
        ASSERT_TRUE(done);
    }

    // Not owned: the bus installed by UseUsbBus holds the model.
    qnd::sim::InProcessBus* mBus = nullptr;
    std::vector<QNHardwareManagerRef> mManagers;
};

TEST_F(HardwareManagerTest, OneHardwarePathThroughManagerUsbLayerAndBus)
{
    const std::string busPath = attach(ids::kQuenraVendorId, ids::kZ6ProProductId, "P1");
    Recorder recorder;
    QNHardwareManagerRef manager = makeManager(
        recorder, Criteria(kQNHardwareDeviceClassUSB, ids::kQuenraVendorId, ids::kZ6ProProductId));
    QNHardwareManagerOpen(manager);
    settle();

    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0].path, busPath);
    EXPECT_EQ(recorder.events[0].name, "Instrument P1");

    // The USB layer's enumeration must give the same path text that the manager reported.
    const auto usbDevices = qnd::usb::Bus::Get().enumerate();
    ASSERT_EQ(usbDevices.size(), 1u);
    EXPECT_EQ(usbDevices[0].hardwarePath, busPath);

    QNStringRef path = QNStringCreateWithCString(busPath.c_str());
    // A Get call lends the device, so it is never released here, unlike the Copy results below.
    QNHardwareDeviceRef lent = QNHardwareManagerGetDeviceWithPath(manager, path);
    ASSERT_NE(lent, nullptr);
    // The checked cast gives back the same pointer when the type name matches.
    EXPECT_EQ(__QNDynamicCastHelper(lent, "QNHardwareDeviceRef"), lent);
    EXPECT_EQ(Text(QNHardwareDeviceCopyPath(lent)), busPath);
    EXPECT_EQ(Text(QNHardwareDeviceCopyParentPath(lent)), qnd::usb::ParentPath(busPath));
    EXPECT_EQ(Text(QNHardwareDeviceCopySerialNumber(lent)), "P1");
    EXPECT_EQ(Text(QNHardwareDeviceCopyDeviceClass(lent)), "QNUSBDevice");
    QNNumberRef vendor = QNHardwareDeviceCopyVendorID(lent);
    QNNumberRef product = QNHardwareDeviceCopyProductID(lent);
    EXPECT_EQ(QNNumberGetInteger(vendor), ids::kQuenraVendorId);
    EXPECT_EQ(QNNumberGetInteger(product), ids::kZ6ProProductId);
    QNRelease(vendor);
    QNRelease(product);

    // A plug-in process finds its hardware by path without a manager.
    QNHardwareDeviceRef byPath = QNHardwareDeviceCreateWithPath(path);
    ASSERT_NE(byPath, nullptr);
    // A device made separately from the same path compares equal and hashes the same as the
    // manager's device, so either can serve as a key.
    EXPECT_TRUE(QNEqual(byPath, lent));
    EXPECT_EQ(QNHash(byPath), QNHash(lent));
    QNRelease(byPath);

    // The USB layer opens the device by the same text.
    std::unique_ptr<qnd::usb::Device> opened;
    EXPECT_EQ(qnd::usb::Bus::Get().open(busPath, opened), qnd::usb::kSuccess);

    // The manager's list holds the very object that GetDeviceWithPath lent.
    QNArrayRef devices = QNHardwareManagerCopyDevices(manager);
    ASSERT_EQ(QNArrayGetCount(devices), 1);
    EXPECT_EQ(QNArrayGetValueAtIndex(devices, 0), lent);
    QNRelease(devices);

    // Unknown paths give null from both lookups, and so does a null path.
    QNStringRef unknown = QNStringCreateWithCString("/sys/devices/none");
    EXPECT_EQ(QNHardwareManagerGetDeviceWithPath(manager, unknown), nullptr);
    EXPECT_EQ(QNHardwareDeviceCreateWithPath(unknown), nullptr);
    EXPECT_EQ(QNHardwareDeviceCreateWithPath(nullptr), nullptr);
    QNRelease(unknown);
    QNRelease(path);
}

TEST_F(HardwareManagerTest, AttachAndDetachReachTheMainLoopInOrderAndNothingAfterClose)
{
    Recorder recorder;
    QNHardwareManagerRef manager =
        makeManager(recorder, Criteria(kQNHardwareDeviceClassUSB, ids::kQuenraVendorId));
    QNHardwareManagerOpen(manager);
    settle();
    EXPECT_TRUE(recorder.events.empty());

    const std::string a = attach(ids::kQuenraVendorId, ids::kZ6ProProductId, "A");
    const std::string b = attach(ids::kQuenraVendorId, ids::kZ6Pro3ProductId, "B");
    // Another vendor's device never reaches a manager that matches the Quenra vendor id.
    attach(ids::kKL450VendorId, ids::kKL450ProductId, "other vendor");
    ASSERT_TRUE(mBus->detach(a));
    const std::string c = attach(ids::kQuenraVendorId, ids::kZ6StudioProductId, "C");
    ASSERT_TRUE(mBus->detach(b));
    settle();

    // Arrivals and removals come in bus order across devices: A in, B in, A out, C in, B out.
    EXPECT_EQ(recorder.sequence(), (std::vector<std::string>{"+" + a, "+" + b, "-" + a, "+" + c, "-" + b}));
    for (const auto& event : recorder.events)
        EXPECT_TRUE(event.onMainThread);
    // A removal answers the name its device arrived with, though the device is gone.
    EXPECT_EQ(recorder.events[2].name, "Instrument A");
    EXPECT_EQ(recorder.events[4].name, "Instrument B");

    // After Close, detaching C and attaching D add no events, and the closed manager no longer
    // lends C.
    QNHardwareManagerClose(manager);
    EXPECT_FALSE(QNHardwareManagerIsOpen(manager));
    ASSERT_TRUE(mBus->detach(c));
    attach(ids::kQuenraVendorId, ids::kZ6ProProductId, "D");
    settle();
    EXPECT_EQ(recorder.events.size(), 5u);
    QNStringRef path = QNStringCreateWithCString(c.c_str());
    EXPECT_EQ(QNHardwareManagerGetDeviceWithPath(manager, path), nullptr);
    QNRelease(path);
    QNHardwareManagerClose(manager); // twice: harmless
    settle();
    EXPECT_EQ(recorder.events.size(), 5u);
}

TEST_F(HardwareManagerTest, CloseInsideACallbackStopsTheRest)
{
    attach(ids::kQuenraVendorId, ids::kZ6ProProductId, "A");
    attach(ids::kQuenraVendorId, ids::kZ6Pro3ProductId, "B");
    Recorder recorder;
    recorder.closeOnArrival = true;
    QNHardwareManagerRef manager =
        makeManager(recorder, Criteria(kQNHardwareDeviceClassUSB, ids::kQuenraVendorId));
    QNHardwareManagerOpen(manager);
    settle();
    // Two devices match, but the first arrival closes the manager, so exactly one event is
    // recorded. Which device arrives first is not checked.
    EXPECT_EQ(recorder.events.size(), 1u);
}

TEST_F(HardwareManagerTest, ReleasedWhileOpenCallsNothingMore)
{
    Recorder recorder;
    QNHardwareManagerRef manager = makeManager(recorder, Criteria(kQNHardwareDeviceClassUSB));
    QNHardwareManagerOpen(manager);
    attach(ids::kQuenraVendorId, ids::kZ6ProProductId, "A");
    // The arrival is queued on the main loop but not yet handled.
    mBus->flush(); // the arrival is queued on the main loop
    // Cleared so that TearDown does not release the manager a second time.
    mManagers.clear();
    QNRelease(manager);
    settle();
    // The queued arrival runs during settle after the release and reaches no callback.
    EXPECT_TRUE(recorder.events.empty());
}

TEST_F(HardwareManagerTest, MatchesByClassAndIds)
{
    // Three devices: v1p1 is 0x1111/0x0001, v1p2 is 0x1111/0x0002, and v2p1 is 0x2222/0x0001. For
    // example, vendor 0x1111 matches v1p1 and v1p2, giving 2, and product 0x0001 matches v1p1 and
    // v2p1, also giving 2.
    attach(0x1111, 0x0001, "v1p1");
    attach(0x1111, 0x0002, "v1p2");
    attach(0x2222, 0x0001, "v2p1");
    QNNumberRef notAString = QNNumberCreateWithInteger(5);
    QNStringRef notANumber = QNStringCreateWithCString("0x1111");

    struct Case
    {
        const char* what;
        QNDictionaryRef criteria;
        size_t expected;
    } cases[] = {
        {"class and both ids", Criteria(kQNHardwareDeviceClassUSB, 0x1111, 0x0001), 1},
        {"class and vendor", Criteria(kQNHardwareDeviceClassUSB, 0x1111), 2},
        {"class and product", Criteria(kQNHardwareDeviceClassUSB, -1, 0x0001), 2},
        {"class alone", Criteria(kQNHardwareDeviceClassUSB), 3},
        {"ids without class", Criteria(nullptr, 0x2222, 0x0001), 1},
        {"another class", Criteria(kQNHardwareDeviceClassDisplay, 0x1111, 0x0001), 0},
        {"unknown ids", Criteria(kQNHardwareDeviceClassUSB, 0x1111, 0x0003), 0},
        {"nothing at all", Criteria(nullptr), 0},
        {"class not a string", Criteria(notAString), 0},
        {"vendor not a number", Criteria(kQNHardwareDeviceClassUSB), 0},
    };
    // Case 9 gets a string as its vendor id after construction. It expects 0, so a mistyped vendor
    // key excludes every device instead of being ignored.
    QNDictionarySetObjectForKey(cases[9].criteria, notANumber, kQNHardwareVendorID);

    // Each case has its own manager and recorder. The close at the end stops callbacks before this
    // iteration's Recorder goes out of scope.
    for (Case& entry : cases) {
        Recorder recorder;
        QNHardwareManagerRef manager = makeManager(recorder, entry.criteria);
        QNHardwareManagerOpen(manager);
        settle();
        EXPECT_EQ(recorder.events.size(), entry.expected) << entry.what;
        QNHardwareManagerClose(manager);
    }

    // Several dictionaries: a device matching any arrives once; other elements are skipped.
    QNArrayRef several = QNArrayCreate();
    // The first dictionary matches v1p1, and the second matches v1p1 and v2p1. The union is two
    // devices, with v1p1 reported once, and the number between them is skipped.
    QNDictionaryRef first = Criteria(kQNHardwareDeviceClassUSB, 0x1111, 0x0001);
    QNDictionaryRef second = Criteria(kQNHardwareDeviceClassUSB, -1, 0x0001);
    QNArrayAppendValue(several, first);
    QNArrayAppendValue(several, notANumber);
    QNArrayAppendValue(several, second);
    QNRelease(first);
    QNRelease(second);
    Recorder recorder;
    // Built with no single criteria; the array set next is the only matching rule.
    QNHardwareManagerRef manager = makeManager(recorder, nullptr);
    QNHardwareManagerSetDeviceMultipleMatchingCriteria(manager, several);
    QNRelease(several);
    QNHardwareManagerOpen(manager);
    settle();
    EXPECT_EQ(recorder.events.size(), 2u);

    // Without criteria nothing matches.
    Recorder none;
    // A manager that has never been given criteria reports nothing, even with three devices
    // present.
    QNHardwareManagerOpen(makeManager(none, nullptr));
    settle();
    EXPECT_TRUE(none.events.empty());

    QNRelease(notAString);
    QNRelease(notANumber);
}

TEST_F(HardwareManagerTest, SiblingsShareTheirHub)
{
    // `table` and `docked` share hub1. `alone` sits on hub2, and another table sits on a hub whose
    // name only begins with "hub2".
    const std::string table = attach(ids::kQuenraVendorId, ids::kZ6iOProductId, "table", "hub1");
    const std::string docked = attach(ids::kQuenraVendorId, ids::kZ6ProProductId, "docked", "hub1");
    const std::string alone = attach(ids::kQuenraVendorId, ids::kZ6ProProductId, "alone", "hub2");
    attach(ids::kQuenraVendorId, ids::kZ6iO3ProductId, "other table", "hub2-neighbour");

    // Creates a device by path and releases the path text; the caller owns the returned device.
    auto deviceAt = [](const std::string& path) {
        QNStringRef text = QNStringCreateWithCString(path.c_str());
        QNHardwareDeviceRef device = QNHardwareDeviceCreateWithPath(text);
        QNRelease(text);
        return device;
    };
    QNHardwareDeviceRef dockedDevice = deviceAt(docked);
    QNHardwareDeviceRef aloneDevice = deviceAt(alone);
    QNHardwareDeviceRef tableDevice = deviceAt(table);
    ASSERT_TRUE(dockedDevice && aloneDevice && tableDevice);

    // Searches the devices behind the same parent hub for the first one with the given vendor and
    // product ids, returning a copied reference.
    QNHardwareDeviceRef sibling =
        QNHardwareDeviceCopyFirstSiblingWithInfo(dockedDevice, ids::kQuenraVendorId, ids::kZ6iOProductId);
    ASSERT_NE(sibling, nullptr);
    EXPECT_EQ(Text(QNHardwareDeviceCopyPath(sibling)), table);
    QNRelease(sibling);

    EXPECT_EQ(
        QNHardwareDeviceCopyFirstSiblingWithInfo(aloneDevice, ids::kQuenraVendorId, ids::kZ6iOProductId),
        nullptr);
    // A table on the "hub2-neighbour" hub is not a sibling of a device on hub2.
    EXPECT_EQ(
        QNHardwareDeviceCopyFirstSiblingWithInfo(aloneDevice, ids::kQuenraVendorId, ids::kZ6iO3ProductId),
        nullptr);
    // Side by side on the computer's own ports is not docked.
    const std::string rootTable = attach(ids::kQuenraVendorId, ids::kZ6iO3ProductId, "root table");
    const std::string rootInstrument = attach(ids::kQuenraVendorId, ids::kZ6Pro3ProductId, "root instrument");
    // Both root devices share one parent path, yet the lookup below finds no sibling, so the
    // computer's own ports never count as a shared hub.
    ASSERT_EQ(qnd::usb::ParentPath(rootTable), qnd::usb::ParentPath(rootInstrument));
    QNHardwareDeviceRef rootDevice = deviceAt(rootInstrument);
    EXPECT_EQ(
        QNHardwareDeviceCopyFirstSiblingWithInfo(rootDevice, ids::kQuenraVendorId, ids::kZ6iO3ProductId),
        nullptr);
    QNRelease(rootDevice);
    // A device is not its own sibling.
    EXPECT_EQ(
        QNHardwareDeviceCopyFirstSiblingWithInfo(tableDevice, ids::kQuenraVendorId, ids::kZ6iOProductId),
        nullptr);
    // A null device gives null.
    EXPECT_EQ(QNHardwareDeviceCopyFirstSiblingWithInfo(nullptr, ids::kQuenraVendorId, ids::kZ6iOProductId),
              nullptr);

    // Once the table is unplugged the instrument stands alone.
    ASSERT_TRUE(mBus->detach(table));
    // `dockedDevice` was created before the detach, yet the lookup follows the bus as it is now.
    EXPECT_EQ(
        QNHardwareDeviceCopyFirstSiblingWithInfo(dockedDevice, ids::kQuenraVendorId, ids::kZ6iOProductId),
        nullptr);

    // Devices from CreateWithPath and from deviceAt are owned by the test and released here.
    QNRelease(dockedDevice);
    QNRelease(aloneDevice);
    QNRelease(tableDevice);
}

TEST_F(HardwareManagerTest, ReopenReportsPresentDevicesAgain)
{
    const std::string a = attach(ids::kQuenraVendorId, ids::kZ6ProProductId, "A");
    const std::string b = attach(ids::kQuenraVendorId, ids::kZ6Pro3ProductId, "B");
    Recorder recorder;
    QNHardwareManagerRef manager =
        makeManager(recorder, Criteria(kQNHardwareDeviceClassUSB, ids::kQuenraVendorId));
    QNHardwareManagerOpen(manager);
    // Plugged in between the open and the loop's first turn: reported once, not twice.
    const std::string c = attach(ids::kQuenraVendorId, ids::kZ6StudioProductId, "C");
    QNHardwareManagerOpen(manager); // already open: nothing more
    settle();
    std::vector<std::string> first = recorder.sequence();
    // Sorted, because the order of the first report is not what is being tested; only that each
    // device appears exactly once.
    std::sort(first.begin(), first.end());
    std::vector<std::string> expected{"+" + a, "+" + b, "+" + c};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(first, expected);

    // Asleep: closed while B leaves; awake: the present ones arrive again, B's removal is never told.
    QNHardwareManagerClose(manager);
    ASSERT_TRUE(mBus->detach(b));
    // Cleared so that only the events of the reopen are compared.
    recorder.events.clear();
    QNHardwareManagerOpen(manager);
    settle();
    // After reopening, the present devices A and C arrive again in this order, with no removal
    // event for B.
    EXPECT_EQ(recorder.sequence(), (std::vector<std::string>{"+" + a, "+" + c}));
    QNArrayRef devices = QNHardwareManagerCopyDevices(manager);
    EXPECT_EQ(QNArrayGetCount(devices), 2);
    QNRelease(devices);
}

TEST_F(HardwareManagerTest, DeviceThatComesBackWithOtherIdsIsRemovedThenArrives)
{
    qnd::sim::LoopbackModel* model = nullptr;
    // `model` receives a pointer to the loopback model, which the bus keeps, so the test can
    // reboot it later.
    const std::string path = attach(ids::kQuenraVendorId, ids::kZ6ProProductId, "R", std::string(), &model);
    Recorder recorder;
    QNHardwareManagerRef manager =
        makeManager(recorder, Criteria(kQNHardwareDeviceClassUSB, ids::kQuenraVendorId));
    QNHardwareManagerOpen(manager);
    settle();
    ASSERT_EQ(recorder.events.size(), 1u);

    qnd::usb::DeviceInfo rebooted = qnd::sim::LoopbackModel::DefaultInfo("R");
    rebooted.vendorId = ids::kQuenraVendorId;
    rebooted.productId = ids::kZ6Pro3ProductId;
    rebooted.product = "Rebooted";
    model->reboot(rebooted, 20);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A single settle may return before the rebooted device is back, so settling repeats until
    // three events arrive or 10 s have passed.
    while (recorder.events.size() < 3 && std::chrono::steady_clock::now() < deadline)
        settle();
    // The same path reappears as a removal followed by an arrival, because the product id changed.
    ASSERT_EQ(recorder.sequence(), (std::vector<std::string>{"+" + path, "-" + path, "+" + path}));
    EXPECT_EQ(recorder.events[1].name, "Instrument R");
    EXPECT_EQ(recorder.events[2].name, "Rebooted");
    QNStringRef text = QNStringCreateWithCString(path.c_str());
    // The manager's device at that path now carries the new product id.
    QNNumberRef product = QNHardwareDeviceCopyProductID(QNHardwareManagerGetDeviceWithPath(manager, text));
    EXPECT_EQ(QNNumberGetInteger(product), ids::kZ6Pro3ProductId);
    QNRelease(product);
    QNRelease(text);
}

// Installs no bus in SetUp: each test installs its own bus and puts a fresh in-process bus back at
// the end.
class ProcessBusTest : public LiveObjectCheck
{
protected:
    void SetUp() override
    {
        LiveObjectCheck::SetUp();
        // A private folder holds the server's socket; TearDown removes the socket file and then
        // the folder.
        char folder[] = "/tmp/qnd-hwmanager-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        mFolder = folder;
    }
    void TearDown() override
    {
        ::unlink((mFolder + "/bus.sock").c_str());
        ::rmdir(mFolder.c_str());
        LiveObjectCheck::TearDown();
    }

    // Runs the main loop until `recorder` has `count` events or 10 s have passed.
    static void waitFor(const Recorder& recorder, size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Adds no assertion of its own; the caller checks the event sequence afterwards.
        while (recorder.events.size() < count && std::chrono::steady_clock::now() < deadline)
            RunLoop::Main().runFor(0.05, true);
    }

    std::string mFolder;
};

// The bus of another process (qnd-usbsim), named in the config file: the devices it
// hosts come and go through the manager with the paths the server gave them.
TEST_F(ProcessBusTest, DevicesOfASimulationServerNamedInTheConfigFileComeAndGo)
{
    const std::string socket = mFolder + "/bus.sock";
    qnd::sim::SimServer server(socket);
    std::string error;
    ASSERT_TRUE(server.start(error)) << error;
    // Attached before the client connects, so it must arrive through the manager's first look at
    // the bus.
    const std::string present = server.bus().attach(
        std::make_unique<qnd::sim::LoopbackModel>(qnd::sim::LoopbackModel::DefaultInfo("S1")));

    // The config text names the socket in a QND_USB_SIM line; the client bus reaches the server's
    // devices through it.
    QuenraDevice::UseUsbBus(
        qnd::usb::CreateSimulationBus(qnd::usb::SimulationSocket("QND_USB_SIM=" + socket + "\n", nullptr)));

    Recorder recorder;
    QNHardwareManagerRef manager = QNHardwareManagerCreate();
    QNHardwareManagerSetMatchCallback(manager, Recorder::__hardwareManagerMatchCallback, &recorder);
    QNHardwareManagerSetRemovalCallback(manager, Recorder::__hardwareManagerRemovalCallback, &recorder);
    // These ids must be the ones DefaultInfo gives, since both server devices are expected to
    // match.
    QNDictionaryRef criteria = Criteria(kQNHardwareDeviceClassUSB, 0xF5A0, 0x0001);
    QNHardwareManagerSetDeviceMatchingCriteria(manager, criteria);
    QNRelease(criteria);
    QNHardwareManagerOpen(manager);
    waitFor(recorder, 1);

    // Attached after the manager is open, so it comes as a hot-plug arrival from the other side of
    // the socket.
    const std::string later = server.bus().attach(
        std::make_unique<qnd::sim::LoopbackModel>(qnd::sim::LoopbackModel::DefaultInfo("S2")));
    waitFor(recorder, 2);
    ASSERT_TRUE(server.bus().detach(present));
    waitFor(recorder, 3);
    // Paths are the ones the server assigned, and the events come in the order the server acted.
    EXPECT_EQ(recorder.sequence(), (std::vector<std::string>{"+" + present, "+" + later, "-" + present}));
    for (const auto& event : recorder.events)
        EXPECT_TRUE(event.onMainThread);

    QNRelease(manager);
    // The next user of the process's bus must not find this one's server gone.
    QuenraDevice::UseUsbBus(std::make_unique<qnd::sim::InProcessBus>());
    // The server stops only after the client bus has been replaced by the in-process one.
    server.stop();
}

// The real bus of this machine (usually without any instrument): the manager opens,
// reports what libusb enumerates, and closes without failing anything.
TEST_F(ProcessBusTest, RealUsbBusOpensAndCloses)
{
    QuenraDevice::UseUsbBus(qnd::usb::CreateLibusbBus());
    Recorder recorder;
    QNHardwareManagerRef manager = QNHardwareManagerCreate();
    QNHardwareManagerSetMatchCallback(manager, Recorder::__hardwareManagerMatchCallback, &recorder);
    // Class alone matches every USB device on the machine.
    QNDictionaryRef criteria = Criteria(kQNHardwareDeviceClassUSB);
    QNHardwareManagerSetDeviceMatchingCriteria(manager, criteria);
    QNRelease(criteria);
    QNHardwareManagerOpen(manager);
    bool looked = false;
    RunLoop::Main().perform([&] { looked = true; }); // after the manager's first look at the bus
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!looked && std::chrono::steady_clock::now() < deadline)
        RunLoop::Main().runFor(0.05, true);
    ASSERT_TRUE(looked);
    // Each enumerated device has produced exactly one arrival by the time the marker runs,
    // whatever hardware is present.
    EXPECT_EQ(recorder.events.size(), qnd::usb::Bus::Get().enumerate().size());
    QNHardwareManagerClose(manager);
    QNRelease(manager);
    // Puts an in-process bus back so that later tests do not run on the real one.
    QuenraDevice::UseUsbBus(std::make_unique<qnd::sim::InProcessBus>());
}

} // namespace
