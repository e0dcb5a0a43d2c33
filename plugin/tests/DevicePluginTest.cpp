// The plug-in base class and its default command table in this process, against a
// private hub, with the example device class on the in-process simulation bus.

#include "ExampleDevice.h"
#include "ExampleSdk.h"
#include "PluginTestSupport.h"

#include "QuenraDevice/Command.h"
#include "QuenraDevice/DepartedAnswer.h"
#include "QuenraDevice/DeviceCenter.h"
#include "QuenraDevice/HandedLock.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNLibrary.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/UsbBus.h"
#include "qnd/sim/InProcessBus.h"
#include "qnd/sim/LoopbackModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>

using namespace PluginTestSupport;
using QuenraDevice::DeviceCenter;
using QuenraDevice::RunLoop;

namespace {

const char* const kDevice = "ExampleDevice";

QNStringRef Str(const std::string& text)
{
    return QNStringCreateWithCString(text.c_str());
}

class DevicePluginTest : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(mEnvironment.ready());
        mBus = &mEnvironment.bus();
        mPath = mBus->attach(
            std::make_unique<qnd::sim::LoopbackModel>(qnd::sim::LoopbackModel::DefaultInfo("EX1")));
        ASSERT_FALSE(mPath.empty());
        ExampleSdkScript().reset();
    }

    void TearDown() override
    {
        if (mPlugin) {
            mPlugin->stop();
            mPlugin->killLockTimer();
            mPlugin->release();
        }
    }

    ExampleDevice* make(const std::string& path)
    {
        QNStringRef device = Str(path);
        QNStringRef bundle = Str(QND_EXAMPLE_BUNDLE);
        QNStringRef sid = Str("sid-1");
        mPlugin = new ExampleDevice(device, bundle, sid);
        QNRelease(device);
        QNRelease(bundle);
        QNRelease(sid);
        return mPlugin;
    }

    // Starts the plug-in and runs the loop until its instrument is attached.
    void attach(StatusWatch& watch)
    {
        ASSERT_TRUE(mPlugin->startWithoutRunLoop());
        ASSERT_TRUE(RunUntil([&] { return watch.available; }));
    }

    QuenraDevice::Testing::PluginTestEnvironment mEnvironment;
    qnd::sim::InProcessBus* mBus = nullptr;
    std::string mPath;
    ExampleDevice* mPlugin = nullptr;
};

struct Row
{
    std::function<void(ExampleDevice&)> setup;
    std::string command;
    std::vector<std::pair<std::string, std::string>> arguments;
    bool answered;
    int code;
    const char* message; // null: not checked
    long measurements;
};

TEST_F(DevicePluginTest, EveryDefaultCommandWithItsCodes)
{
    StatusWatch watch(kDevice);
    make(mPath);
    attach(watch);
    const char* sdkText = "example SDK error";
    const std::vector<Row> rows = {
        {nullptr, "GetCommands", {}, true, 0, "", 0},
        {nullptr, "Disable", {}, true, 0, "", 0},
        {nullptr, "Enable", {}, true, 0, "", 0},
        {nullptr, "Quit", {}, true, 0, "", 0},
        {nullptr, "Unlock", {}, true, 0, "", 0},
        {nullptr, "ClearCalibration", {}, true, 0, "", 0},
        {nullptr, "Poll", {}, false, 0, nullptr, 0},
        {nullptr, "poll", {}, false, 0, nullptr, 0},
        {nullptr, "Status", {}, false, 0, nullptr, 0},
        {nullptr,
         "POLL",
         {},
         true,
         15,
         "The command is not supported by this device: no command \"POLL\" (did you mean Poll?); GetCommands "
         "lists the commands it takes",
         0},
        {nullptr,
         "NoSuchCommand",
         {},
         true,
         15,
         "The command is not supported by this device: no command \"NoSuchCommand\"; GetCommands lists the "
         "commands it takes",
         0},
        {nullptr, "Echo", {{"text", "hi"}}, true, 0, "hi", 0},
        {nullptr, "Fail", {}, true, 42, sdkText, 0},
        {nullptr, "SetAttribute", {{"key", "Colour"}, {"value", "red"}}, true, 0, "", 0},
        {nullptr,
         "SetAttribute",
         {{"Key", "Other"}, {"value", "x"}},
         true,
         15,
         "The command is not supported by this device: SetAttribute has no key \"Other\" on this instrument "
         "(AutoCalibratesOnButtonPress is taken by every instrument)",
         0},
        // Not calibrated, calibrate-on-button-press on, then off.
        {nullptr,
         "Measure",
         {},
         true,
         11,
         "The device needs to be calibrated: send Calibrate first, from the program that measures (a "
         "calibration lasts while a program that sent the instrument commands is connected; with qnd, in one "
         "send: Calibrate + Measure)",
         0},
        {nullptr, "SetAttribute", {{"key", "AutoCalibratesOnButtonPress"}, {"value", "no"}}, true, 0, "", 0},
        {nullptr,
         "Measure",
         {},
         true,
         47,
         "The device needs to be calibrated (calibration on button press is off): send Calibrate first, from "
         "the program that measures (a calibration lasts while a program that sent the instrument commands "
         "is connected; with qnd, in one send: Calibrate + Measure)",
         0},
        // "Key" as the command list spells it works as well as "key"; "Yellow" is true.
        {nullptr,
         "SetAttribute",
         {{"Key", "AutoCalibratesOnButtonPress"}, {"value", "Yellow"}},
         true,
         0,
         "",
         0},
        {[](ExampleDevice&) { ExampleSdkScript().calibrateResult = 5; },
         "Calibrate",
         {},
         true,
         5,
         sdkText,
         0},
        {[](ExampleDevice&) { ExampleSdkScript().calibrateResult = 0; },
         "Calibrate",
         {{"source", "Hardware"}},
         true,
         0,
         "",
         0},
        // Calibrated, but software measurement unavailable: only the instrument's own pass.
        {nullptr, "Measure", {}, true, 13, "The device does not measure on a software request", 0},
        {nullptr, "Measure", {{"source", "hardware"}}, true, 0, "", 1},
        {[](ExampleDevice& d) { d.device().setSoftwareMeasurementAvailable(true); },
         "Measure",
         {},
         true,
         0,
         "",
         1},
        {[](ExampleDevice&) { ExampleSdkScript().measureResult = 7; }, "Measure", {}, true, 7, sdkText, 0},
        {[](ExampleDevice& d) {
             d.switches.advanced = true; // measured on the class's worker thread
             ExampleSdkScript().measureResult = 0;
         },
         "Measure",
         {},
         true,
         0,
         "advanced",
         1},
        {nullptr, "SetMode", {{"Mode", "Emissive"}}, true, 0, "", 0},
        {[](ExampleDevice&) { ExampleSdkScript().setModeResult = 3; },
         "SetMode",
         {{"Mode", "Ambient"}},
         true,
         3,
         sdkText,
         0},
        {[](ExampleDevice& d) { d.device().setCalibrationStatus(-1); },
         "SetMode",
         {{"Mode", "OBC"}},
         true,
         8,
         "The device is calibrating",
         0},
        // Not calibrated, but the class measures anyway.
        {[](ExampleDevice& d) {
             d.switches.advanced = false;
             ExampleSdkScript().measureResult = 0;
             d.device().setCalibrationStatus(0);
             d.switches.uncalibrated = true;
         },
         "Measure",
         {},
         true,
         0,
         "",
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        if (row.setup)
            row.setup(*mPlugin);
        const Reply reply = Send(kDevice, row.command, row.arguments, row.answered ? 5.0 : 0.5);
        ASSERT_EQ(reply.received, row.answered);
        if (!row.answered)
            continue;
        EXPECT_EQ(reply.code, row.code);
        if (row.message) {
            EXPECT_EQ(reply.message, row.message);
        }
        EXPECT_EQ(reply.measurements, row.measurements);
    }
    {
        // The command list: the defaults with their arguments, then the class's own.
        const Reply list = Send(kDevice, "GetCommands");
        QNDictionaryRef commands = QNDynamicCast(list.decodedData, QNDictionaryRef);
        ASSERT_NE(commands, nullptr);
        auto arguments = [&](const char* name) {
            std::vector<std::string> out;
            QNArrayRef array = QNDynamicCast(
                QNDictionaryGetObjectForKey(commands, QNConstStringCreateWithCString(name)), QNArrayRef);
            if (!array)
                return std::vector<std::string>{"(absent)"};
            for (long i = 0; i < QNArrayGetCount(array); ++i)
                out.emplace_back(
                    QNStringGetCString(static_cast<QNStringRef>(QNArrayGetValueAtIndex(array, i))));
            return out;
        };
        using Names = std::vector<std::string>;
        for (const char* plain :
             {"GetCommands", "Poll", "poll", "Status", "Disable", "Enable", "Quit", "Fail", "MeasureCancel"})
            EXPECT_EQ(arguments(plain), Names{}) << plain;
        EXPECT_EQ(arguments("Measure"), Names{"source"});
        EXPECT_EQ(arguments("SetMode"), Names{"Mode"});
        EXPECT_EQ(arguments("Calibrate"), Names{"source"});
        EXPECT_EQ(arguments("SetAttribute"), (Names{"Key", "value"}));
        EXPECT_EQ(arguments("Echo"), Names{"text"});
        // Every command it takes, the lock's included.
        for (const char* listed : {"Lock", "Unlock", "ClearCalibration"})
            EXPECT_EQ(arguments(listed), Names{}) << listed;
        EXPECT_EQ(QNDictionaryGetCount(commands), 17);
    }
    EXPECT_EQ(mPlugin->clears, 1);
    // The refused "Ambient" left the mode; SetMode while calibrating never reached the class.
    EXPECT_STREQ(mPlugin->device().mode(), "Emissive");
    EXPECT_TRUE(mPlugin->autoCalibratesOnButtonPress());
    EXPECT_EQ(watch.attribute("Colour"), "red");
    EXPECT_EQ(watch.attribute("DisplayName"), "Example Device");
    EXPECT_EQ(watch.attribute("_sid_"), "sid-1");
    EXPECT_EQ(watch.attribute("DevicePath"), mPath);
    EXPECT_EQ(watch.attribute("DeviceProcessPID"), std::to_string(getpid()));
    EXPECT_EQ(watch.attribute("DeviceLogName"), "device_ExampleDevice");
}

// The table's registration choices: a handler answered but not offered, a name offered
// without a handler, and a handler the base runs holding the device mutex.
TEST_F(DevicePluginTest, HandlersListedApartFromTheirAnswerAndHoldingTheDeviceMutex)
{
    using Listing = QuenraDevice::DevicePlugin::CommandListing;
    using Holds = QuenraDevice::DevicePlugin::HandlerHolds;
    StatusWatch watch(kDevice);
    make(mPath);
    std::vector<bool> held;
    auto noteHold = [&](const QuenraDevice::Command&, QuenraDevice::MutableResponse&) {
        held.push_back(mPlugin->holdsDeviceMutex());
        return true;
    };
    mPlugin->registerCommandHandler("Hidden", Listing::Unlisted(), noteHold, Holds::kDeviceMutex);
    mPlugin->registerCommandHandler("Offered", {"a", "b"}, nullptr);
    mPlugin->registerCommandHandler("Plain", {}, noteHold);
    attach(watch);

    EXPECT_EQ(Send(kDevice, "Hidden").code, 0);
    EXPECT_EQ(Send(kDevice, "Plain").code, 0);
    EXPECT_EQ(held, (std::vector<bool>{true, false}));
    EXPECT_EQ(Send(kDevice, "Offered").code, 15);

    const Reply list = Send(kDevice, "GetCommands");
    QNDictionaryRef commands = QNDynamicCast(list.decodedData, QNDictionaryRef);
    ASSERT_NE(commands, nullptr);
    QNArrayRef keys = QNDictionaryCopyAllKeys(commands);
    std::vector<std::string> names;
    for (long i = 0; i < QNArrayGetCount(keys); ++i)
        names.emplace_back(QNStringGetCString(static_cast<QNStringRef>(QNArrayGetValueAtIndex(keys, i))));
    QNRelease(keys);
    // In registration order after the example's own; "Hidden" is answered, not offered.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()),
              (std::vector<std::string>{"Offered", "Plain"}));
    EXPECT_EQ(std::find(names.begin(), names.end(), "Hidden"), names.end());
    QNArrayRef offered = QNDynamicCast(
        QNDictionaryGetObjectForKey(commands, QNConstStringCreateWithCString("Offered")), QNArrayRef);
    ASSERT_NE(offered, nullptr);
    EXPECT_EQ(QNArrayGetCount(offered), 2);
}

TEST_F(DevicePluginTest, SetAttributeReadsTheFlagFromTheFirstLetter)
{
    StatusWatch watch(kDevice);
    make(mPath);
    attach(watch);
    const std::vector<std::pair<std::string, bool>> cases = {{"Yellow", true}, {"1", false},  {"", false},
                                                             {"T", true},      {"no", false}, {"yes", true}};
    for (const auto& [value, on] : cases) {
        ASSERT_EQ(
            Send(kDevice, "SetAttribute", {{"key", "AutoCalibratesOnButtonPress"}, {"value", value}}).code,
            0);
        EXPECT_EQ(mPlugin->autoCalibratesOnButtonPress(), on) << value;
        EXPECT_EQ(watch.attribute("AutoCalibratesOnButtonPress"), on ? "true" : "false") << value;
    }
}

TEST_F(DevicePluginTest, StatusPostsPerCommand)
{
    StatusWatch watch(kDevice);
    make(mPath);
    attach(watch);
    const std::vector<std::pair<Row, int>> cases = {
        {{nullptr, "Lock", {}, true, 0, "", 0}, 2},
        {{nullptr, "Unlock", {}, true, 0, "", 0}, 2},
        {{nullptr, "ClearCalibration", {}, true, 0, "", 0}, 2},
        {{nullptr, "SetAttribute", {{"key", "Colour"}, {"value", "x"}}, true, 0, "", 0}, 2},
        {{nullptr,
          "SetAttribute",
          {{"key", "AutoCalibratesOnButtonPress"}, {"value", "false"}},
          true,
          0,
          "",
          0},
         2},
        {{nullptr,
          "SetAttribute",
          {{"key", "AutoCalibratesOnButtonPress"}, {"value", "false"}},
          true,
          0,
          "",
          0},
         1},
        {{nullptr, "Quit", {}, true, 0, "", 0}, 1},
        {{nullptr, "Echo", {}, true, 0, "", 0}, 1},
        {{nullptr, "Measure", {}, true, 47, nullptr, 0}, 1},
    };
    for (const auto& [row, posts] : cases) {
        SCOPED_TRACE(row.command);
        const int before = watch.count;
        ASSERT_TRUE(Send(kDevice, row.command, row.arguments).received);
        // Statuses go out before the response, in order, on the same connection.
        EXPECT_EQ(watch.count - before, posts);
    }
    for (const char* status : {"Status", "poll", "Poll"}) {
        const int before = watch.count;
        Send(kDevice, status, {}, 0.2);
        EXPECT_TRUE(RunUntil([&] { return watch.count > before; }));
        RunLoop::Main().runFor(0.2);
        EXPECT_EQ(watch.count - before, 2) << status;
    }
}

TEST_F(DevicePluginTest, DeviceLockAgainstAnotherProcess)
{
    StatusWatch watch(kDevice);
    make(mPath);
    mPlugin->switches.softwareMeasure = true;
    mPlugin->switches.uncalibrated = true;
    attach(watch);
    const std::string own = QNDeviceCenterGetProcessIdentifier(QNDeviceCenterGetDistributedCenter());

    // Unlocked: another process's Unlock answers 0 and changes nothing.
    EXPECT_EQ(ToolCode(RunTool({"send", kDevice, "Unlock"})), 0);
    ASSERT_EQ(Send(kDevice, "Lock").code, 0);
    EXPECT_EQ(watch.lockHolder, own);
    EXPECT_EQ(mPlugin->lockHolder(), own);

    // Eight client processes run while the lock is held; on a loaded machine together they
    // outlast the lock's time-out (at most 30 s, tested on its own), so the holder renews it
    // with a command of its own before each.
    auto renew = [&] { EXPECT_EQ(Send(kDevice, "GetCommands").code, 0); };
    auto other = [&](const std::vector<std::string>& arguments) {
        renew();
        return RunTool(arguments);
    };
    renew();
    // The tool looks for the instrument first: each of its polls is answered with a status.
    struct PollCount
    {
        int count = 0;
        PollCount()
        {
            QNDeviceCenterRegisterCommandObserver(Center(), this, nullptr, &PollCount::Command, 1);
        }
        ~PollCount() { QNDeviceCenterUnregisterCommandObserver(Center(), this, nullptr); }
        static QNDeviceCenterRef Center() { return QNDeviceCenterGetDistributedCenter(); }
        static void Command(void* context, QNDeviceCommandRef command)
        {
            QNStringRef name = QNDeviceCommandGetCommandName(command);
            if (name && std::string(QNStringGetCString(name)) == "poll" &&
                !QNDeviceCommandGetDeviceName(command))
                ++static_cast<PollCount*>(context)->count;
        }
    } polls;
    const int before = watch.count;
    const std::string refused = RunTool({"send", kDevice, "Measure"});
    EXPECT_EQ(ToolCode(refused), -1022) << refused;
    // The refusal names the holder: this test program and its process id.
    EXPECT_NE(refused.find("message: The device is locked by "), std::string::npos) << refused;
    EXPECT_NE(refused.find("(process " + std::to_string(getpid()) + ")"), std::string::npos) << refused;
    // A refusal announces nothing: only the polls were answered.
    EXPECT_TRUE(RunUntil([&] { return watch.count - before >= polls.count; }));
    RunLoop::Main().runFor(0.2);
    EXPECT_EQ(watch.count - before, polls.count);
    // Claiming to be the instrument does not pass the lock from another process.
    EXPECT_EQ(ToolCode(other({"send", kDevice, "Measure", "source=hardware"})), -1022);
    EXPECT_EQ(ToolCode(other({"send", kDevice, "Lock"})), -1022);
    EXPECT_EQ(ToolCode(other({"send", kDevice, "Unlock"})), -1022);
    EXPECT_EQ(ToolCode(other({"send", kDevice, "Quit"})), -1022);
    EXPECT_EQ(ToolCode(other({"send", kDevice, "DieAQuickDeath"})), -1022);
    EXPECT_EQ(ToolCode(other({"send", kDevice, "_KillInstanceNow"})), -1022);
    EXPECT_FALSE(mPlugin->IsDying());
    EXPECT_EQ(ToolCode(RunTool({"send", kDevice, "GetCommands"})), 0);
    EXPECT_EQ(mPlugin->lockHolder(), own);

    // The holder's commands pass; its Unlock frees the device for everyone.
    EXPECT_EQ(Send(kDevice, "Measure").code, 0);
    ASSERT_EQ(Send(kDevice, "Unlock").code, 0);
    EXPECT_EQ(watch.lockHolder, "");
    EXPECT_EQ(ToolCode(RunTool({"send", kDevice, "Measure"})), 0);
}

// Commands the instrument starts pass a lock another process holds, and a measurement
// started at the instrument is announced with a "BeginMeasure" response first.
TEST_F(DevicePluginTest, HardwareInitiatedCommandsPassTheLock)
{
    QuenraDevice::Testing::ResponseRecorder responses(kDevice);
    auto has = [&](const std::string& name, int code) {
        for (const auto& entry : responses.entries)
            if (entry.command == name && entry.code == code)
                return true;
        return false;
    };
    StatusWatch watch(kDevice);
    make(mPath);
    attach(watch);
    ASSERT_EQ(Send(kDevice, "Calibrate").code, 0);
    // A client's calibration is announced to everyone too.
    EXPECT_TRUE(RunUntil([&] { return has("BeginCalibrate", 0); }));

    // Locked by a process that has gone since: everyone else is refused until it expires.
    ASSERT_EQ(ToolCode(RunTool({"send", kDevice, "Lock"})), 0);
    ASSERT_TRUE(mPlugin->isLocked());
    EXPECT_EQ(Send(kDevice, "Measure").code, -1022);

    responses.entries.clear();
    mPlugin->hardwareInitiatedMeasurementCommand();
    EXPECT_TRUE(RunUntil([&] { return has("Measure", 0); }));
    EXPECT_TRUE(has("BeginMeasure", 0));
    EXPECT_EQ(ExampleSdkScript().measurements, 1);

    ASSERT_EQ(
        Send(kDevice, "SetAttribute", {{"key", "AutoCalibratesOnButtonPress"}, {"value", "false"}}).code,
        -1022);
    mPlugin->setAutoCalibrateOnButtonPress(false);
    responses.entries.clear();
    mPlugin->hardwareInitiatedCalibrateCommand();
    EXPECT_TRUE(RunUntil([&] { return has("Calibrate", 47); }));
    EXPECT_TRUE(has("BeginCalibrate", 0));
    EXPECT_EQ(ExampleSdkScript().calibrations, 1);
}

// A command that never went through the hub has no sender: it cannot take the lock, and
// an unlocked device stays unlocked.
TEST_F(DevicePluginTest, LockFromNoOneIsRefused)
{
    StatusWatch watch(kDevice);
    make(mPath);
    attach(watch);
    QuenraDevice::Command lock("Lock");
    lock.setDeviceName(kDevice);
    mPlugin->didReceiveCommand(lock);
    EXPECT_FALSE(mPlugin->isLocked());

    ASSERT_EQ(Send(kDevice, "Lock").code, 0);
    const std::string holder = mPlugin->lockHolder();
    QuenraDevice::Command unlock("Unlock");
    unlock.setDeviceName(kDevice);
    mPlugin->didReceiveCommand(unlock);
    EXPECT_EQ(mPlugin->lockHolder(), holder);
}

TEST_F(DevicePluginTest, LockTimesOutAndItsTimeIsClamped)
{
    StatusWatch watch(kDevice);
    make(mPath);
    attach(watch);
    mPlugin->switches.lockTimeout = 0.3;
    ASSERT_EQ(Send(kDevice, "Lock").code, 0);
    EXPECT_FALSE(watch.lockHolder.empty());
    EXPECT_TRUE(RunUntil([&] { return watch.lockHolder.empty(); }, 5));
    EXPECT_FALSE(mPlugin->isLocked());

    mPlugin->switches.lockTimeout = -5; // expires at once
    ASSERT_EQ(Send(kDevice, "Lock").code, 0);
    EXPECT_TRUE(RunUntil([&] { return !mPlugin->isLocked(); }, 2));
}

// A lock the daemon hands in (its holder's previous plug-in ended while it held it) is the
// plug-in's from the start, and runs out when it would have in the plug-in that ended.
TEST_F(DevicePluginTest, HandedLockIsKeptUntilItRunsOut)
{
    struct Case
    {
        double lockTimeout;
        double secondsSinceRenewed;
        bool locked;
    };
    // The last is half a second from its end: it ends long before a lock taken afresh would.
    for (const Case& c :
         {Case{30, 5, true}, Case{30, 31, false}, Case{10, 12, false}, Case{30, 29.5, false}}) {
        SCOPED_TRACE(c.secondsSinceRenewed);
        ::setenv(QuenraDevice::kHandedLockVariable,
                 QuenraDevice::EncodeHandedLock({"4242-handed", "other-app", c.secondsSinceRenewed}).c_str(),
                 1);
        StatusWatch watch(kDevice);
        make(mPath);
        mPlugin->switches.lockTimeout = c.lockTimeout;
        attach(watch);
        // Read once: nothing the plug-in starts inherits it.
        EXPECT_EQ(std::getenv(QuenraDevice::kHandedLockVariable), nullptr);
        if (c.locked) {
            EXPECT_TRUE(mPlugin->isLocked());
            EXPECT_EQ(watch.lockHolder, "4242-handed");
            const auto refused = Send(kDevice, "Measure");
            EXPECT_EQ(refused.code, -1022);
            EXPECT_NE(refused.message.find("locked by other-app (process 4242)"), std::string::npos)
                << refused.message;
        } else {
            EXPECT_TRUE(RunUntil([&] { return !mPlugin->isLocked(); }, 15));
            EXPECT_EQ(Send(kDevice, "Echo", {{"text", "served"}}).code, 0);
        }
        mPlugin->stop();
        mPlugin->killLockTimer();
        mPlugin->release();
        mPlugin = nullptr;
    }
}

TEST_F(DevicePluginTest, PollingAndItsPause)
{
    StatusWatch watch(kDevice);
    make(mPath);
    mPlugin->switches.polling = true;
    attach(watch);
    EXPECT_TRUE(mPlugin->isPolling());
    EXPECT_TRUE(RunUntil([&] { return mPlugin->polls >= 3; }));
    EXPECT_TRUE(RunUntil([&] { return std::atoi(watch.attribute("PollCount").c_str()) >= 3; }));

    // Pause and resume: one timer, polling again.
    ASSERT_TRUE(mPlugin->isPolling());
    mPlugin->stopPolling();
    EXPECT_FALSE(mPlugin->isPolling());
    const int paused = mPlugin->polls;
    RunLoop::Main().runFor(0.2);
    EXPECT_EQ(mPlugin->polls, paused);
    mPlugin->beginPolling();
    mPlugin->beginPolling();
    mPlugin->stopPolling(); // ends polling whatever the count was
    RunLoop::Main().runFor(0.2);
    EXPECT_EQ(mPlugin->polls, paused);
    mPlugin->stopPolling();
    EXPECT_FALSE(mPlugin->isPolling());
}

TEST_F(DevicePluginTest, ConnectRule)
{
    struct Case
    {
        std::vector<std::string> results;
        int connects;
        bool attached;
    };
    const std::vector<Case> cases = {
        {{"0"}, 1, true},  {{"3", "0"}, 2, true}, {{"3", "3"}, 2, false},     {{"1"}, 1, false},
        {{"2"}, 1, false}, {{"throw"}, 1, false}, {{"3", "throw"}, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.results.front() + (c.results.size() > 1 ? "," + c.results.back() : ""));
        make(mPath);
        ExampleSdkScript().reset();
        ExampleSdkScript().openResults = c.results;
        ASSERT_TRUE(mPlugin->startWithoutRunLoop());
        ASSERT_TRUE(RunUntil(
            [&] { return ExampleSdkScript().opens == c.connects && (c.attached || mPlugin->IsDying()); }));
        RunLoop::Main().runFor(0.1);
        EXPECT_EQ(ExampleSdkScript().opens, c.connects);
        EXPECT_EQ(mPlugin->exitCode(), c.attached ? 0 : -1020);
        EXPECT_EQ(mPlugin->IsDying(), !c.attached);
        mPlugin->stop();
        mPlugin->release();
        mPlugin = nullptr;
    }
}

TEST_F(DevicePluginTest, RemovalEndsOrKeepsByDisconnect)
{
    {
        StatusWatch watch(kDevice);
        make(mPath);
        mPlugin->switches.disconnectEnds = false;
        attach(watch);
        ASSERT_TRUE(mBus->detach(mPath));
        ASSERT_TRUE(RunUntil([&] { return ExampleSdkScript().closes == 1; }));
        EXPECT_FALSE(mPlugin->IsDying()); // kept alive by its class
        EXPECT_EQ(mPlugin->exitCode(), 0);
        mPlugin->stop();
        mPlugin->release();
        mPlugin = nullptr;
    }
    ExampleSdkScript().reset();
    mPath =
        mBus->attach(std::make_unique<qnd::sim::LoopbackModel>(qnd::sim::LoopbackModel::DefaultInfo("EX2")));
    StatusWatch watch(kDevice);
    make(mPath);
    attach(watch);
    // Hardware at another path comes and goes unnoticed.
    const std::string other =
        mBus->attach(std::make_unique<qnd::sim::LoopbackModel>(qnd::sim::LoopbackModel::DefaultInfo("EX3")));
    RunLoop::Main().runFor(0.2);
    ASSERT_TRUE(mBus->detach(other));
    RunLoop::Main().runFor(0.2);
    EXPECT_EQ(ExampleSdkScript().opens, 1);
    EXPECT_FALSE(mPlugin->IsDying());
    ASSERT_TRUE(mBus->detach(mPath));
    ASSERT_TRUE(RunUntil([&] { return mPlugin->IsDying(); }));
    EXPECT_EQ(ExampleSdkScript().closes, 1);
    EXPECT_EQ(mPlugin->stops, 1);
    EXPECT_EQ(mPlugin->exitCode(), 0);
}

TEST_F(DevicePluginTest, CommandsForAnotherPathAndQuickDeath)
{
    StatusWatch watch(kDevice);
    make(mPath);
    attach(watch);
    // Addressed to another instrument's path: dropped without an answer.
    QNStringRef name = Str("Echo");
    QNDeviceCommandRef command = QNDeviceCommandCreate(name);
    QNRelease(name);
    QNStringRef device = Str(kDevice);
    QNStringRef path = Str("/sys/devices/other");
    QNDeviceCommandSetDeviceName(command, device);
    QNDeviceCommandSetDevicePath(command, path);
    QNRelease(device);
    QNRelease(path);
    QNDeviceCommandResponseRef response =
        QNDeviceCenterCopyResponseToCommand(QNDeviceCenterGetDistributedCenter(), command, 0.5);
    EXPECT_EQ(response, nullptr);
    QNRelease(response);
    QNRelease(command);

    Send(kDevice, "DieAQuickDeath", {}, 0.3);
    EXPECT_TRUE(RunUntil([&] { return mPlugin->IsDying(); }));
    EXPECT_EQ(ExampleSdkScript().closes, 1);
    EXPECT_EQ(mPlugin->stops, 0); // a quick death does not stop
    EXPECT_EQ(mPlugin->exitCode(), 0);
    // Later deaths do nothing more.
    mPlugin->die_a_QuickDeath();
    EXPECT_EQ(ExampleSdkScript().closes, 1);
}

// What is sent for an instrument that has left is answered as departed: a command that fails
// because its unit went as it ran, and every command that comes after (the process ends);
// a command for another unit of the same name is left to that unit's plug-in.
TEST_F(DevicePluginTest, CommandsAfterTheInstrumentLeftAreAnsweredAsDeparted)
{
    QuenraDevice::Testing::ResponseRecorder responses(kDevice);
    auto answered = [&](const std::string& name) -> const QuenraDevice::Testing::ResponseRecorder::Entry* {
        for (const auto& entry : responses.entries)
            if (entry.command == name)
                return &entry;
        return nullptr;
    };
    auto deliver = [&](const std::string& name, const std::string& path) {
        QuenraDevice::Command command(name);
        command.setDeviceName(kDevice);
        command.setDevicePath(path);
        mPlugin->didReceiveCommand(command);
    };
    StatusWatch watch(kDevice);
    make(mPath);
    // Kept by its class after the removal, so that later commands find it gone.
    mPlugin->switches.disconnectEnds = false;
    attach(watch);

    // The unit goes while a calibration runs: the SDK fails for want of it.
    ExampleSdkScript().calibrateResult = EX_NO_INSTRUMENT;
    ASSERT_TRUE(mBus->detach(mPath));
    deliver("Calibrate", mPath);
    ASSERT_TRUE(RunUntil([&] { return answered("Calibrate") != nullptr; }));
    EXPECT_EQ(ExampleSdkScript().calibrations, 1);
    EXPECT_EQ(answered("Calibrate")->code, QuenraDevice::kDepartedCode);
    EXPECT_EQ(answered("Calibrate")->message, QuenraDevice::kDepartedMessage);
    ASSERT_TRUE(RunUntil([&] { return ExampleSdkScript().closes == 1; }));

    // After the removal: a status request and another unit's command draw nothing, the
    // others the departure; the first of them ends the process.
    responses.entries.clear();
    deliver("Status", mPath);
    deliver("Echo", "/sys/devices/another-unit");
    deliver("Measure", mPath);
    deliver("GetCommands", "");
    ASSERT_TRUE(RunUntil([&] { return answered("Measure") && answered("GetCommands"); }));
    RunLoop::Main().runFor(0.3);
    for (const auto& entry : responses.entries) {
        SCOPED_TRACE(entry.command);
        EXPECT_TRUE(entry.command == "Measure" || entry.command == "GetCommands");
        EXPECT_EQ(entry.code, QuenraDevice::kDepartedCode);
        EXPECT_EQ(entry.message, QuenraDevice::kDepartedMessage);
    }
    EXPECT_TRUE(mPlugin->IsDying());
    EXPECT_EQ(ExampleSdkScript().measurements, 0);
    EXPECT_EQ(mPlugin->exitCode(), 0);
}

TEST_F(DevicePluginTest, StartWithoutHardwareOrInformation)
{
    // No hardware at the path.
    make("/sys/devices/none/1-9");
    EXPECT_FALSE(mPlugin->startWithoutRunLoop());
    EXPECT_EQ(mPlugin->exitCode(), -1020);
    mPlugin->release();
    mPlugin = nullptr;

    // Hardware the bundle has no information for.
    qnd::usb::DeviceInfo info = qnd::sim::LoopbackModel::DefaultInfo("X");
    info.productId = 0x0777;
    const std::string unknown = mBus->attach(std::make_unique<qnd::sim::LoopbackModel>(info));
    make(unknown);
    EXPECT_FALSE(mPlugin->startWithoutRunLoop());
    EXPECT_EQ(mPlugin->exitCode(), -1020);
    mPlugin->release();
    mPlugin = nullptr;

    // "-norunloop" in any case, with exactly three arguments, returns at once.
    make(mPath);
    const char* arguments[] = {mPath.c_str(), QND_EXAMPLE_BUNDLE, "-NoRunLoop", nullptr};
    EXPECT_EQ(__InternalDevicePluginRunWithInstance(mPlugin, 3, arguments), 0);
    EXPECT_FALSE(mPlugin->IsDying());
}

TEST_F(DevicePluginTest, CachedDeviceFollowsTheCurrentRecord)
{
    DeviceCenter& center = DeviceCenter::sharedDeviceCenter();
    EXPECT_EQ(center.deviceByName("Other"), nullptr);
    QNDeviceCenterRef raw = QNDeviceCenterGetDistributedCenter();
    QNStringRef otherName = QNConstStringCreateWithCString("Other");
    // Records come from device processes: this one serves a path, as a plug-in does.
    center.registerSourceAsServer("/sys/devices/fake/Other");
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(raw, 10));
    {
        QuenraDevice::MutableDevice first;
        first.setName("Other");
        first.setSerialNumber("1");
        first.postStatus();
        ASSERT_TRUE(RunUntil([&] { return QNDeviceCenterGetDeviceByName(raw, otherName) != nullptr; }));
    }
    QuenraDevice::Device* cached = center.deviceByName("Other");
    ASSERT_NE(cached, nullptr);
    EXPECT_STREQ(cached->serialNumber(), "1");
    {
        QuenraDevice::MutableDevice gone;
        gone.setName("Other");
        gone.postClose();
        ASSERT_TRUE(RunUntil([&] { return QNDeviceCenterGetDeviceByName(raw, otherName) == nullptr; }));
    }
    EXPECT_EQ(center.deviceByName("Other"), cached); // the last record stays readable
    {
        QuenraDevice::MutableDevice again;
        again.setName("Other");
        again.setSerialNumber("2");
        again.postStatus();
        ASSERT_TRUE(RunUntil([&] { return QNDeviceCenterGetDeviceByName(raw, otherName) != nullptr; }));
    }
    EXPECT_EQ(center.deviceByName("Other"), cached);
    EXPECT_STREQ(cached->serialNumber(), "2");
}

TEST_F(DevicePluginTest, BundleExportsAndNoLeaks)
{
    const long live = QNDebugGetLiveObjectCount(nullptr);
    {
        ExampleDevice* fields = new ExampleDevice(nullptr, nullptr, nullptr);
        fields->release();
    }
    EXPECT_EQ(QNDebugGetLiveObjectCount(nullptr), live);

    QNStringRef path = Str(QND_EXAMPLE_BUNDLE);
    QNLibraryRef library = QNLibraryCreate(path);
    QNRelease(path);
    ASSERT_NE(library, nullptr);
    using CopyInfo = QNDictionaryRef (*)();
    auto copyInfo = reinterpret_cast<CopyInfo>(
        QNLibraryGetFunctionPtr(library, QNConstStringCreateWithCString("DevicePluginCopyDeviceInfo")));
    ASSERT_NE(copyInfo, nullptr);
    QNDictionaryRef info = copyInfo();
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(QNGetTypeName(info), "QNDictionaryRef");
    QNRelease(info);
    EXPECT_NE(QNLibraryGetFunctionPtr(library, QNConstStringCreateWithCString("DevicePluginEntry")), nullptr);
    QNRelease(library);
}

} // namespace
