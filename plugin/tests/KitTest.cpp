// The plug-in kit's pieces: error and mode tables, the device mutex, the main-loop
// hand-off, the worker, the clock seam and the typed attributes.

#include "ExampleDevice.h"
#include "ExampleSdk.h"

#include "QuenraDevice/DevicePluginKit.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Testing/PluginTesting.h"
#include "qnd/sim/LoopbackModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

using namespace QuenraDevice;
using namespace QuenraDevice::Testing;

namespace {

TEST(SdkErrorTable, ListedCodesThenTheDefault)
{
    const SdkErrorTable table({{0, 0}, {12, 23}, {13, 11}, {12, 99}}, 14);
    EXPECT_EQ(table.lookup(0), 0);
    EXPECT_EQ(table.lookup(12), 23); // the first row for a code wins
    EXPECT_EQ(table.lookup(13), 11);
    EXPECT_EQ(table.lookup(-1), 14);
    EXPECT_EQ(table.lookup(72), 14);
    EXPECT_TRUE(table.lists(13));
    EXPECT_FALSE(table.lists(14));
}

TEST(SdkErrorTable, TheBaseConversionConsultsTheClassTable)
{
    // Fields only: no hardware, no hub.
    ExampleDevice* example = new ExampleDevice(nullptr, nullptr, nullptr);
    EXPECT_EQ(example->sdkError2Error(EX_OK), 0);
    EXPECT_EQ(example->sdkError2Error(EX_NO_INSTRUMENT), kQNErrorDeviceNotConnected);
    EXPECT_EQ(example->sdkError2Error(4711), kQNErrorDevice);
    example->release();
    DevicePlugin* plain = new DevicePlugin(nullptr, nullptr, nullptr);
    EXPECT_EQ(plain->sdkError2Error(0), kQNErrorDevice); // no table: 14 for everything
    plain->release();
}

TEST(ModeTable, OrderedAndTwoWay)
{
    const ModeTable<int> modes({{"SingleReflectance", 1}, {"SingleEmission", 2}, {"OBC", 1}});
    EXPECT_EQ(modes.names(), (std::vector<std::string>{"SingleReflectance", "SingleEmission", "OBC"}));
    ASSERT_NE(modes.sdkModeFor("OBC"), nullptr);
    EXPECT_EQ(*modes.sdkModeFor("OBC"), 1);
    EXPECT_EQ(modes.sdkModeFor("singleemission"), nullptr); // names are exact
    ASSERT_NE(modes.nameFor(1), nullptr);
    EXPECT_EQ(*modes.nameFor(1), "SingleReflectance"); // the first name of a shared SDK mode
    EXPECT_EQ(*modes.nameFor(2), "SingleEmission");
    EXPECT_EQ(modes.nameFor(3), nullptr);
    EXPECT_TRUE(modes.contains("SingleEmission"));
}

class KitTest : public testing::Test
{
protected:
    void SetUp() override
    {
        mPlugin = new ExampleDevice(nullptr, nullptr, nullptr);
        ExampleSdkScript().reset();
    }
    void TearDown() override { mPlugin->release(); }

    ExampleDevice* mPlugin = nullptr;
};

TEST_F(KitTest, TheDeviceMutexIsKnownToItsHolderAndKeepsOthersOut)
{
    EXPECT_FALSE(mPlugin->holdsDeviceMutex());
    std::promise<void> taken;
    std::promise<void> release;
    std::thread holder([&] {
        mPlugin->withDevice([&] {
            taken.set_value();
            release.get_future().wait();
        });
    });
    taken.get_future().wait();
    EXPECT_FALSE(mPlugin->holdsDeviceMutex()); // held, but by the other thread
    std::atomic<bool> entered{false};
    std::thread second([&] { mPlugin->withDevice([&] { entered = true; }); });
    EXPECT_FALSE(entered.load());
    release.set_value();
    holder.join();
    second.join();
    EXPECT_TRUE(entered.load());
    const int depth = mPlugin->withDevice([&] {
        DeviceMutexGuard again(*mPlugin); // nests on one thread
        return mPlugin->holdsDeviceMutex() ? 2 : 0;
    });
    EXPECT_EQ(depth, 2);
    EXPECT_FALSE(mPlugin->holdsDeviceMutex());
}

TEST_F(KitTest, WorkFromAnotherThreadRunsOnTheMainLoopAndKeepsThePluginAlive)
{
    bool ranOnMain = false;
    mPlugin->retain(); // the reference the other thread gives up below
    std::thread other([&] {
        mPlugin->performOnMainLoop([&] { ranOnMain = RunLoop::Main().isCurrent(); });
        mPlugin->release();
    });
    other.join();
    EXPECT_FALSE(ranOnMain);
    EXPECT_TRUE(RunUntil([&] { return ranOnMain; }));
}

TEST_F(KitTest, WorkerCancelledWhileTheMainLoopWaitsForIt)
{
    DevicePluginWorker worker(*mPlugin);
    std::atomic<int> rounds{0};
    int reports = 0;
    std::promise<void> going;
    ASSERT_TRUE(worker.start([&](DevicePluginWorker& self) {
        // Reports every round without waiting for the main loop, which is busy waiting
        // for this very worker below.
        do {
            mPlugin->withDevice([&] { ++rounds; });
            self.report([&] { ++reports; });
            if (rounds == 1)
                going.set_value();
            std::this_thread::yield();
        } while (!self.cancelled());
    }));
    going.get_future().wait();
    EXPECT_FALSE(worker.start([](DevicePluginWorker&) {})); // one at a time
    EXPECT_TRUE(worker.running());
    worker.cancelAndJoin();
    EXPECT_FALSE(worker.running());
    EXPECT_GT(rounds.load(), 0);
    EXPECT_EQ(reports, 0); // queued, not run: nobody waited on the main loop
    EXPECT_TRUE(RunUntil([&] { return reports == rounds.load(); }));

    // A finished worker starts again with its cancel flag cleared, and an exception out
    // of the work ends only the work; the device class hears of it on the main loop.
    std::promise<bool> sawCancel;
    std::string failure;
    ASSERT_TRUE(worker.start(
        [&](DevicePluginWorker& self) {
            sawCancel.set_value(self.cancelled());
            throw std::runtime_error("the instrument went away");
        },
        [&](const std::string& what) {
            failure = RunLoop::Main().isCurrent() ? what : "off the main loop";
        }));
    EXPECT_FALSE(sawCancel.get_future().get());
    worker.join();
    EXPECT_FALSE(worker.running());
    EXPECT_TRUE(RunUntil([&] { return !failure.empty(); }));
    EXPECT_EQ(failure, "the instrument went away");
}

// A device class with a worker, as a scanning plug-in has one.
class WorkingDevice : public ExampleDevice
{
public:
    using ExampleDevice::ExampleDevice;
    ~WorkingDevice() override { sDestroyedOn = std::this_thread::get_id(); }
    DevicePluginWorker mWorker{*this};
    static std::atomic<std::thread::id> sDestroyedOn;
};
std::atomic<std::thread::id> WorkingDevice::sDestroyedOn{};

TEST(KitWorker, TheLastReferenceGoingOnTheWorkersOwnThreadNeverJoinsIt)
{
    // The work is handed the plug-in's only reference and gives it up: the plug-in and its
    // worker end on the worker's own thread, which must not wait for itself.
    auto* plugin = new WorkingDevice(nullptr, nullptr, nullptr);
    std::promise<void> go;
    std::shared_future<void> started = go.get_future().share();
    std::promise<std::thread::id> ended;
    ASSERT_TRUE(plugin->mWorker.start([plugin, started, &ended](DevicePluginWorker&) {
        started.wait();
        plugin->release();
        ended.set_value(std::this_thread::get_id()); // the plug-in is wholly gone by now
    }));
    go.set_value();
    const std::thread::id workerThread = ended.get_future().get();
    EXPECT_EQ(WorkingDevice::sDestroyedOn.load(), workerThread);
}

TEST(KitDeathTest, JoiningTheWorkerWhileHoldingTheDeviceMutexIsRefused)
{
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            ExampleDevice* plugin = new ExampleDevice(nullptr, nullptr, nullptr);
            DevicePluginWorker worker(*plugin);
            worker.start([plugin](DevicePluginWorker&) { plugin->withDevice([] {}); });
            plugin->withDevice([&] { worker.join(); });
        },
        "holdsDeviceMutex");
}

TEST(TypedAttributes, NumbersListsAndBooleans)
{
    MutableDevice record;
    record.setIntegerAttributeForKey(42, "Count");
    record.setDoubleAttributeForKey(0.5, "IntegrationTime");
    record.setBoolAttributeForKey(true, "Docked");
    record.setArrayAttributeForKey({"M0", "M1"}, "Indexes");
    auto value = [&](const char* key) {
        return QNDeviceGetAttributeForKey(record.ref(), QNConstStringCreateWithCString(key));
    };
    QNNumberRef count = QNDynamicCast(value("Count"), QNNumberRef);
    ASSERT_NE(count, nullptr);
    EXPECT_FALSE(QNNumberIsFloatType(count));
    EXPECT_EQ(QNNumberGetInteger(count), 42);
    QNNumberRef time = QNDynamicCast(value("IntegrationTime"), QNNumberRef);
    ASSERT_NE(time, nullptr);
    EXPECT_TRUE(QNNumberIsFloatType(time));
    EXPECT_DOUBLE_EQ(QNNumberGetDouble(time), 0.5);
    EXPECT_STREQ(record.attributeForKey("Docked"), "true");
    QNArrayRef indexes = QNDynamicCast(value("Indexes"), QNArrayRef);
    ASSERT_NE(indexes, nullptr);
    ASSERT_EQ(QNArrayGetCount(indexes), 2);
    EXPECT_STREQ(QNStringGetCString(static_cast<QNStringRef>(QNArrayGetValueAtIndex(indexes, 1))), "M1");
}

// The connect retry's pause goes through the clock seam: with a clock that does not wait,
// "try again" costs no time, and the pause asked for is the setting's.
TEST(PluginClockSeam, TheConnectRetryPauseAsksTheClock)
{
    PluginTestEnvironment environment;
    ASSERT_TRUE(environment.ready());
    ::setenv("QND_PLUGIN_CONNECT_RETRY_DELAY", "5", 1);
    Settings::Reload();
    ManualPluginClock clock;
    const std::string path = environment.bus().attach(
        std::make_unique<qnd::sim::LoopbackModel>(qnd::sim::LoopbackModel::DefaultInfo("EX1")));
    ExampleSdkScript().reset();
    ExampleSdkScript().openResults = {"3", "0"};
    PluginUnderTest<ExampleDevice> plugin(path, QND_EXAMPLE_BUNDLE);
    StatusRecorder status("ExampleDevice");
    ASSERT_TRUE(plugin.attach(status));
    EXPECT_EQ(ExampleSdkScript().opens, 2);
    EXPECT_EQ(clock.sleeps(), std::vector<double>{5.0});
    EXPECT_EQ(clock.nowSeconds(), 1005.0);
}

} // namespace
