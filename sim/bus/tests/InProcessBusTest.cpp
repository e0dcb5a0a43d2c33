/*
 * Exercises the in-process bus through the same calls a client makes: attach and detach,
 * enumeration, exclusive open, transfers, cancelling, re-enumeration and hot-plug notices. It also
 * covers how FaultModel faults surface as transfer statuses, how fault words are parsed, and the
 * model registry. Each test builds its own bus. Models come from AttachLoopback, which keeps a raw
 * pointer to a model the bus now owns, so the test can push data or set replies from outside.
 * Hot-plug callbacks feed a NoticeLog. Because those callbacks run on another thread, tests wait
 * on the log with a bound instead of reading it straight away.
 */
#include "qnd/sim/InProcessBus.h"
#include "qnd/sim/FaultModel.h"
#include "qnd/sim/LoopbackModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace qnd;
using namespace qnd::sim;

namespace {

// One hot-plug notice, with the path and serial copied out of the DeviceInfo so the record
// outlives the callback's reference.
struct Notice
{
    bool arrived;
    std::string path;
    std::string serial;
};

// Collects hot-plug notices; wait() returns once `count` have come.
class NoticeLog
{
public:
    // Runs on the bus's notice thread, not the test's, so the push and the read in wait() share
    // one lock; notify_all wakes any waiting test.
    void add(bool arrived, const usb::DeviceInfo& info)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mNotices.push_back({arrived, info.hardwarePath, info.serial});
        mChanged.notify_all();
    }
    // Gives up after ten seconds and returns whatever has arrived, so a missing notice fails the
    // caller's size check instead of hanging the test.
    std::vector<Notice> wait(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mNotices.size() >= count; });
        return mNotices;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<Notice> mNotices;
};

// The raw pointer is taken before ownership moves into the bus, so the caller can still reach the
// model. The path out-parameter is optional and receives the hardware path the bus chose.
LoopbackModel* AttachLoopback(InProcessBus& bus, const std::string& serial, const std::string& parent = {},
                              std::string* path = nullptr)
{
    auto model = std::make_unique<LoopbackModel>(LoopbackModel::DefaultInfo(serial));
    LoopbackModel* raw = model.get();
    const std::string attached = bus.attach(std::move(model), parent);
    if (path != nullptr)
        *path = attached;
    return raw;
}

} // namespace

// Ports are handed out in attach order. The loose L1 takes 1-1. The first device naming "dock"
// creates that parent at 1-2, so T1 and I1 become 1-2.1 and 1-2.2. The next loose device, X1,
// takes 1-3.
TEST(InProcessBus, PathsAreSysfsShapedAndDockedDevicesShareTheirParent)
{
    InProcessBus bus;
    std::string loose, table, instrument, other;
    AttachLoopback(bus, "L1", {}, &loose);
    AttachLoopback(bus, "T1", "dock", &table);
    AttachLoopback(bus, "I1", "dock", &instrument);
    AttachLoopback(bus, "X1", {}, &other);

    EXPECT_EQ(loose, "/sys/devices/qnd-sim/usb1/1-1");
    // HardwarePath(1, {1}, true) builds the same string from bus 1 and the port chain {1}.
    EXPECT_EQ(loose, usb::HardwarePath(1, {1}, true));
    EXPECT_EQ(table, "/sys/devices/qnd-sim/usb1/1-2/1-2.1");
    EXPECT_EQ(instrument, "/sys/devices/qnd-sim/usb1/1-2/1-2.2");
    EXPECT_EQ(other, "/sys/devices/qnd-sim/usb1/1-3");

    // Enumeration comes back in attach order. A loose device's parent is the root hub itself,
    // while docked devices share the dock's path.
    const auto devices = bus.enumerate();
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0].serial, "L1");
    EXPECT_EQ(devices[0].parentPath, "/sys/devices/qnd-sim/usb1");
    EXPECT_EQ(devices[1].serial, "T1");
    EXPECT_EQ(devices[2].serial, "I1");
    EXPECT_EQ(devices[1].parentPath, devices[2].parentPath);
    EXPECT_NE(devices[0].parentPath, devices[1].parentPath);

    // A freed port is taken again, so a replugged device finds its old path.
    ASSERT_TRUE(bus.detach("I1"));
    // I1 is detached by serial here, by path elsewhere. Reattaching it to the dock reuses the
    // freed 1-2.2 rather than taking 1-2.3.
    std::string again;
    AttachLoopback(bus, "I1", "dock", &again);
    EXPECT_EQ(again, instrument);
    // Detaching an unknown name reports false instead of failing quietly.
    EXPECT_FALSE(bus.detach("nobody"));
}

// Two arrivals and one removal must come in the order they happened. After unsubscribe, nothing
// more reaches the callback.
TEST(InProcessBus, HotplugNoticesComeInOrderAndStopAtUnsubscribe)
{
    InProcessBus bus;
    NoticeLog log;
    // Records which thread ran the callback. The check at the end expects it not to be the test's
    // thread, so notices are delivered asynchronously.
    std::atomic<std::thread::id> callbackThread{};
    const int token = bus.subscribe([&](bool arrived, const usb::DeviceInfo& info) {
        callbackThread = std::this_thread::get_id();
        log.add(arrived, info);
    });
    ASSERT_GT(token, 0);

    std::string a, b;
    AttachLoopback(bus, "A", {}, &a);
    AttachLoopback(bus, "B", {}, &b);
    ASSERT_TRUE(bus.detach(a));
    const auto notices = log.wait(3);
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_TRUE(notices[0].arrived);
    EXPECT_EQ(notices[0].serial, "A");
    EXPECT_TRUE(notices[1].arrived);
    EXPECT_EQ(notices[1].serial, "B");
    EXPECT_FALSE(notices[2].arrived);
    EXPECT_EQ(notices[2].path, a); // a removal still names the device
    EXPECT_NE(callbackThread.load(), std::this_thread::get_id());

    // flush() lets notices still queued go out before the count is read. Without it, a late notice
    // for C or B could arrive after the check and be missed.
    bus.unsubscribe(token);
    AttachLoopback(bus, "C");
    bus.detach(b);
    bus.flush();
    EXPECT_EQ(log.wait(3).size(), 3u);
}

// unsubscribe must block until a callback already running has returned. The callback signals entry
// and then sleeps 50 ms, so finished is only true if unsubscribe waited.
TEST(InProcessBus, UnsubscribeWaitsForARunningCallback)
{
    InProcessBus bus;
    std::promise<void> entered;
    std::atomic<bool> finished{false};
    const int token = bus.subscribe([&](bool, const usb::DeviceInfo&) {
        entered.set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        finished = true;
    });
    AttachLoopback(bus, "A");
    entered.get_future().wait();
    bus.unsubscribe(token);
    EXPECT_TRUE(finished.load());
}

// A second open of an open device is refused with kErrorBusy and leaves the out-pointer null.
// Destroying the first handle closes the device so it opens again; openCount counts both
// successful opens. A path with no device gives kErrorNoDevice.
TEST(InProcessBus, OpenIsExclusiveUntilClosed)
{
    InProcessBus bus;
    std::string path;
    LoopbackModel* model = AttachLoopback(bus, "A", {}, &path);
    std::unique_ptr<usb::Device> first, second;
    ASSERT_EQ(bus.open(path, first), usb::kSuccess);
    EXPECT_EQ(first->info().serial, "A");
    EXPECT_EQ(first->info().hardwarePath, path);
    EXPECT_EQ(bus.open(path, second), usb::kErrorBusy);
    EXPECT_EQ(second, nullptr);
    first.reset();
    EXPECT_EQ(bus.open(path, second), usb::kSuccess);
    EXPECT_EQ(model->openCount(), 2);
    EXPECT_EQ(bus.open("/sys/devices/qnd-sim/usb1/1-9", first), usb::kErrorNoDevice);
}

// The model answers control requests from setControlReply and logs each request. Bytes written to
// OUT endpoint 0x02 come back on IN endpoint 0x82.
TEST(InProcessBus, TransfersReachTheModel)
{
    InProcessBus bus;
    std::string path;
    LoopbackModel* model = AttachLoopback(bus, "A", {}, &path);
    model->setControlReply({0x00, 0x03, 0x10, 0x20, 0x30, 0, 0, 0});
    std::unique_ptr<usb::Device> device;
    ASSERT_EQ(bus.open(path, device), usb::kSuccess);

    std::uint8_t reply[8] = {};
    int done = -1;
    // 0xC2 has its direction bit set, so this is a device-to-host request that fills reply; all
    // eight reply bytes arrive, and reply[1] is the 3 that was set.
    ASSERT_EQ(device->controlTransfer(0xC2, 5, 1, 4, reply, 8, 1000, &done), usb::kSuccess);
    EXPECT_EQ(done, 8);
    EXPECT_EQ(reply[1], 3);
    const auto log = model->controlLog();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].request, 5);
    EXPECT_EQ(log[0].value, 1);
    EXPECT_EQ(log[0].index, 4);

    std::uint8_t command[3] = {1, 2, 3};
    ASSERT_EQ(device->bulkTransfer(0x02, command, 3, &done, 1000), usb::kSuccess);
    EXPECT_EQ(done, 3);
    std::uint8_t answer[2] = {};
    // Three bytes pending, room for two: the transfer overflows, as on a real bus.
    EXPECT_EQ(device->bulkTransfer(0x82, answer, 2, &done, 1000), usb::kErrorOverflow);
    EXPECT_EQ(done, 2);
    EXPECT_EQ(answer[1], 2);
    EXPECT_EQ(device->bulkTransfer(0x82, answer, 2, &done, 20), usb::kErrorTimeout);
    EXPECT_EQ(done, 0);
    // A null buffer with a non-zero length is rejected before reaching the model.
    EXPECT_EQ(device->bulkTransfer(0x02, nullptr, 4, &done, 20), usb::kErrorInvalidParam);
}

// A read with time-out 0 waits without limit. It must end when data arrives, when its endpoint is
// cancelled, and when the device is detached.
TEST(InProcessBus, BlockedReadWakesOnDataCancelAndDetach)
{
    InProcessBus bus;
    std::string path;
    LoopbackModel* model = AttachLoopback(bus, "A", {}, &path);
    std::unique_ptr<usb::Device> device;
    ASSERT_EQ(bus.open(path, device), usb::kSuccess);

    // Each call starts a fresh reader on endpoint 0x83. It yields the first byte read on success
    // and the status code otherwise, so one future covers both outcomes.
    auto readEvent = [&] {
        return std::async(std::launch::async, [&] {
            std::uint8_t word[2] = {};
            int done = 0;
            const int result = device->interruptTransfer(0x83, word, 2, &done, 0);
            return result == usb::kSuccess ? word[0] : result;
        });
    };

    // Bounded: a read that never ends fails the test (unplugging the device
    // to release the reader) instead of hanging it.
    auto result = [&](std::future<int>& future) {
        if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "the read did not end";
            bus.detach(path);
        }
        return future.get();
    };

    auto waiting = readEvent();
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    model->push(0x83, {0x01, 0x00});
    EXPECT_EQ(result(waiting), 1);

    // Cancel and resume at once, as an abort of the pipe does: the pending read
    // still ends. A cancel that comes before the reader has started its read
    // (a loaded machine) rightly leaves that read alone, so it is repeated
    // until the read ends.
    waiting = readEvent();
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        device->cancelTransfers(0x83);
        device->resumeTransfers(0x83);
    } while (waiting.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(result(waiting), usb::kErrorInterrupted);

    // Cancelled and not resumed: later transfers end at once; other endpoints go on.
    device->cancelTransfers(0x83);
    std::uint8_t word[2];
    int done = 0;
    EXPECT_EQ(device->interruptTransfer(0x83, word, 2, &done, 0), usb::kErrorInterrupted);
    model->push(0x81, {7});
    EXPECT_EQ(device->bulkTransfer(0x81, word, 2, &done, 100), usb::kSuccess);
    // The read that follows on 0x83 is expected to block again, so resuming 0xFF lifts the cancel
    // on 0x83 as well.
    device->resumeTransfers(0xFF);

    waiting = readEvent();
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    // Detaching ends the pending read with kErrorNoDevice, and any later call on the dead handle
    // gives the same status.
    ASSERT_TRUE(bus.detach(path));
    EXPECT_EQ(result(waiting), usb::kErrorNoDevice);
    EXPECT_EQ(device->controlTransfer(0xC2, 0, 0, 0, word, 2, 100, &done), usb::kErrorNoDevice);
}

// reboot makes the model drop off the bus and come back with new info. Notices run +A, -A,
// +A-boot, and the new device reuses A's path. The handle opened before the reboot fails at once
// with kErrorNoDevice.
TEST(InProcessBus, ReenumerationEndsTheOpenHandleAndComesBackAsTheNewDevice)
{
    InProcessBus bus;
    NoticeLog log;
    bus.subscribe([&](bool arrived, const usb::DeviceInfo& info) { log.add(arrived, info); });
    std::string path;
    LoopbackModel* model = AttachLoopback(bus, "A", {}, &path);
    std::unique_ptr<usb::Device> device;
    ASSERT_EQ(bus.open(path, device), usb::kSuccess);

    auto bootLoader = LoopbackModel::DefaultInfo("A-boot");
    bootLoader.release = 0x0008;
    model->reboot(bootLoader, 20);
    std::uint8_t byte = 0;
    int done = 0;
    EXPECT_EQ(device->controlTransfer(0xC2, 0, 0, 0, &byte, 1, 100, &done), usb::kErrorNoDevice);

    const auto notices = log.wait(3);
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_FALSE(notices[1].arrived);
    EXPECT_EQ(notices[1].serial, "A");
    EXPECT_TRUE(notices[2].arrived);
    EXPECT_EQ(notices[2].serial, "A-boot");
    EXPECT_EQ(notices[2].path, path);
    const auto devices = bus.enumerate();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].release, 0x0008);
    std::unique_ptr<usb::Device> reopened;
    ASSERT_EQ(bus.open(path, reopened), usb::kSuccess);

    // The old handle, closed late (its pipes aborted on the way), leaves the
    // new handle's transfers alone.
    device->cancelTransfers(0x81);
    device->cancelTransfers(0x83);
    device.reset();
    model->push(0x81, {7});
    EXPECT_EQ(reopened->bulkTransfer(0x81, &byte, 1, &done, 1000), usb::kSuccess);
    EXPECT_EQ(byte, 7);
    model->push(0x83, {1});
    EXPECT_EQ(reopened->interruptTransfer(0x83, &byte, 1, &done, 1000), usb::kSuccess);
}

// A FaultModel armed to disconnect on the next write unplugs its device during that write. The
// write reports kErrorNoDevice, a removal notice follows, and after flush the bus holds no device
// at all.
TEST(InProcessBus, ModelCanUnplugItselfMidTransfer)
{
    InProcessBus bus;
    NoticeLog log;
    bus.subscribe([&](bool arrived, const usb::DeviceInfo& info) { log.add(arrived, info); });
    auto faulty =
        std::make_unique<FaultModel>(std::make_unique<LoopbackModel>(LoopbackModel::DefaultInfo("A")));
    FaultModel* fault = faulty.get();
    const std::string path = bus.attach(std::move(faulty));
    Fault unplug;
    unplug.kind = FaultKind::Disconnect;
    unplug.target = FaultTarget::Write;
    fault->inject(unplug);
    std::unique_ptr<usb::Device> device;
    ASSERT_EQ(bus.open(path, device), usb::kSuccess);
    std::uint8_t data[1] = {9};
    int done = 0;
    EXPECT_EQ(device->bulkTransfer(0x01, data, 1, &done, 100), usb::kErrorNoDevice);
    const auto notices = log.wait(2);
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_FALSE(notices[1].arrived);
    bus.flush();
    EXPECT_TRUE(bus.enumerate().empty());
    EXPECT_TRUE(bus.list().empty());
}

// Each case wraps a loopback in a FaultModel on a fresh bus and checks the first control request's
// status and length. A short reply succeeds with shortLength bytes. With skip 1, the first request
// passes whole and the fault lands on the second.
TEST(FaultModel, FaultsReachTheCallerAsTheirStatus)
{
    struct Case
    {
        const char* name;
        Fault fault;
        int expected;
        int expectedLength;
    };
    auto make = [](FaultKind kind, FaultTarget target) {
        Fault fault;
        fault.kind = kind;
        fault.target = target;
        return fault;
    };
    Fault shortReply = make(FaultKind::ShortReply, FaultTarget::Control);
    shortReply.shortLength = 1;
    Fault status = make(FaultKind::Status, FaultTarget::Control);
    status.status = usb::kErrorIo;
    Fault later = make(FaultKind::Stall, FaultTarget::Control);
    later.skip = 1;
    const Case cases[] = {
        {"stall", make(FaultKind::Stall, FaultTarget::Control), usb::kErrorPipe, 0},
        {"timeout", make(FaultKind::Timeout, FaultTarget::Any), usb::kErrorTimeout, 0},
        {"short", shortReply, usb::kSuccess, 1},
        {"status", status, usb::kErrorIo, 0},
        {"skip one", later, usb::kSuccess, 8},
    };
    // A new bus per case keeps one case's fault from reaching the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InProcessBus bus;
        auto inner = std::make_unique<LoopbackModel>(LoopbackModel::DefaultInfo("A"));
        inner->setControlReply({0, 6, 1, 2, 3, 4, 5, 6});
        auto wrapper = std::make_unique<FaultModel>(std::move(inner));
        wrapper->inject(c.fault);
        const std::string path = bus.attach(std::move(wrapper));
        std::unique_ptr<usb::Device> device;
        ASSERT_EQ(bus.open(path, device), usb::kSuccess);
        std::uint8_t reply[8] = {};
        int done = -1;
        EXPECT_EQ(device->controlTransfer(0xC2, 1, 0, 1, reply, 8, 100, &done), c.expected);
        EXPECT_EQ(done, c.expectedLength);
        // One count each: the next request goes through, except where the
        // fault was skipped once and hits now.
        const int next = device->controlTransfer(0xC2, 1, 0, 1, reply, 8, 100, &done);
        EXPECT_EQ(next, c.fault.skip > 0 ? usb::kErrorPipe : usb::kSuccess);
    }
    // The test fixes kErrorPipe's platform status to this exact value.
    EXPECT_EQ(usb::ToPlatformStatus(usb::kErrorPipe), static_cast<std::int32_t>(0xE000404F));
}

// With count 0, the timeout stays in force until clear(). It only hits 0x81, so 0x82 still reads
// its byte. The byte queued on 0x81 is not consumed by the muted read and arrives once the fault
// is cleared.
TEST(FaultModel, ReadFaultsHitTheirEndpointOnly)
{
    InProcessBus bus;
    auto inner = std::make_unique<LoopbackModel>(LoopbackModel::DefaultInfo("A"));
    LoopbackModel* loopback = inner.get();
    auto wrapper = std::make_unique<FaultModel>(std::move(inner));
    FaultModel* fault = wrapper.get();
    const std::string path = bus.attach(std::move(wrapper));
    std::unique_ptr<usb::Device> device;
    ASSERT_EQ(bus.open(path, device), usb::kSuccess);

    Fault mute;
    mute.kind = FaultKind::Timeout;
    mute.target = FaultTarget::Read;
    mute.endpoint = 0x81;
    mute.count = 0;
    fault->inject(mute);
    loopback->push(0x81, {1});
    loopback->push(0x82, {2});
    std::uint8_t byte = 0;
    int done = 0;
    EXPECT_EQ(device->bulkTransfer(0x81, &byte, 1, &done, 30), usb::kErrorTimeout);
    EXPECT_EQ(device->bulkTransfer(0x82, &byte, 1, &done, 30), usb::kSuccess);
    EXPECT_EQ(byte, 2);
    fault->clear();
    EXPECT_EQ(device->bulkTransfer(0x81, &byte, 1, &done, 30), usb::kSuccess);
    EXPECT_EQ(byte, 1);
}

// The first word names the fault kind and the rest are key=value settings. Endpoint takes hex, and
// status takes a name such as pipe. Every rejected form must also leave a non-empty error message.
TEST(FaultModel, ParsesTheCommandLineForm)
{
    Fault fault;
    std::string error;
    ASSERT_TRUE(
        ParseFault({"status", "on=read", "endpoint=0x83", "skip=2", "count=0", "status=pipe"}, fault, error))
        << error;
    EXPECT_EQ(fault.kind, FaultKind::Status);
    EXPECT_EQ(fault.target, FaultTarget::Read);
    EXPECT_EQ(fault.endpoint, 0x83);
    EXPECT_EQ(fault.skip, 2u);
    EXPECT_EQ(fault.count, 0u);
    EXPECT_EQ(fault.status, usb::kErrorPipe);
    ASSERT_TRUE(ParseFault({"short", "length=3", "request=7"}, fault, error));
    EXPECT_EQ(fault.shortLength, 3u);
    EXPECT_EQ(fault.request, 7);

    // The inputs rejected here are: no words; an unknown kind; an endpoint above 255; an unknown
    // target; a key without a value; an unknown key; a numeric status; and a number with trailing
    // text.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"melt"},
        {"stall", "endpoint=256"},
        {"stall", "on=sideways"},
        {"stall", "count"},
        {"stall", "colour=red"},
        {"status", "status=-100"},
        {"stall", "skip=1x"},
    };
    for (const auto& words : bad) {
        EXPECT_FALSE(ParseFault(words, fault, error));
        EXPECT_FALSE(error.empty());
    }
}

// RegisterModel adds a factory to process-wide state, so "test-registry" stays registered for
// later tests. "loopback" is expected to be built in, and an unknown name yields nullptr.
TEST(ModelRegistry, CreatesRegisteredModelsByName)
{
    RegisterModel("test-registry", [](const std::string& serial) {
        return std::make_unique<LoopbackModel>(LoopbackModel::DefaultInfo(serial));
    });
    const auto names = RegisteredModels();
    EXPECT_NE(std::find(names.begin(), names.end(), "loopback"), names.end());
    auto model = CreateModel("test-registry", "S9");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->describe().serial, "S9");
    EXPECT_EQ(CreateModel("no-such-model", "S"), nullptr);
}
