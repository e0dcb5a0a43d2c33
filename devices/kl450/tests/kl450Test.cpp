// The kl450 device class in the test process, over the real tarnwick on the in-process
// bus with simulated devices.

#include "kl450.h"

#include "Kl450TestSupport.h"

#include "QuenraDevice/DevicePluginEntry.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Testing/PluginTesting.h"
#include "qnd/sim/Kl450Model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <thread>

namespace Kl450Test {
namespace {

using qnd::sim::Kl450Model;
using QuenraDevice::Testing::PluginTestEnvironment;
using QuenraDevice::Testing::PluginUnderTest;
using QuenraDevice::Testing::ResponseRecorder;
using QuenraDevice::Testing::RunUntil;
using QuenraDevice::Testing::StatusRecorder;

// Exercises the kl450 plug-in's connection, device-message, calibration and measurement paths
// against simulated Kl450Model devices on the in-process bus. Most tests attach a model, prepare
// it with act verbs or opcode faults, and start the plug-in. They then inject SDK messages
// straight into deviceMessageFunction or raise events from the model, and use RunUntil to wait on
// the run loop for status posts and responses. TearDown resets the SDK, removes the
// measure-timeout variable and reloads settings, because one test shortens that timeout.
// Conversion tables, the entry point and concurrent message bursts are checked last.
const char* const kDevice = "KL450";

// A missing attribute and a null value both come back as an empty string, which is what tests
// compare against.
std::string Attribute(kl450& plugin, const char* key)
{
    const char* value = plugin.device().attributeForKey(key);
    return value ? value : "";
}

// Every calibration status the device's posts carried, in order.
class CalibrationHistory
{
public:
    // Registers with the distributed device center on construction and unregisters on destruction,
    // passing this as the callback's context.
    CalibrationHistory()
    {
        QNDeviceCenterRegisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr, _callback);
    }
    ~CalibrationHistory()
    {
        QNDeviceCenterUnregisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
    }
    std::vector<int> statuses;

private:
    // Keeps only status posts from the KL450 device, and appends a calibration status only when it
    // differs from the last one recorded. So posts 1, 1, -1, -1, 1 are recorded as 1, -1, 1.
    static void _callback(void* context, QNDeviceRef device, int event)
    {
        if (event != kQNDeviceEventStatus || Text(QNDeviceGetName(device)) != kDevice)
            return;
        auto& statuses = static_cast<CalibrationHistory*>(context)->statuses;
        const int status = QNDeviceGetCalibrationStatus(device);
        if (statuses.empty() || statuses.back() != status)
            statuses.push_back(status);
    }
};

class kl450Test : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_TRUE(mEnvironment.ready()); }
    void TearDown() override
    {
        // Every test starts from a fresh SDK, whatever it left open.
        TW_SetOption("Reset", "All");
        ::unsetenv("QND_KL450_MEASURE_TIMEOUT");
        QuenraDevice::Settings::Reload();
    }
    // Writes the bus path into `path` and returns a raw pointer to the model the bus now owns. The
    // pointer is valid until that model is detached.
    Kl450Model* attach(std::string& path, const std::string& serial = "KL450-0001")
    {
        auto model = std::make_unique<Kl450Model>(serial);
        Kl450Model* raw = model.get();
        raw->setReenumerateDelay(30);
        path = mEnvironment.bus().attach(std::move(model));
        mEnvironment.bus().flush();
        return raw;
    }
    // Runs a model verb and fails the test with the model's text if the verb does not return 0.
    // The output bytes are discarded. As an ASSERT inside a void helper, a failure leaves only
    // this helper, not the calling test.
    static void act(Kl450Model& model, const std::string& verb, const std::vector<std::string>& words = {},
                    const Bytes& data = {})
    {
        Bytes out;
        std::string text;
        ASSERT_EQ(model.act(verb, words, data, out, text), 0) << text;
    }
    // Starts the plug-in on the device at `path` and waits until it is available.
    void start(PluginUnderTest<kl450>& plugin, StatusRecorder& status)
    {
        ASSERT_TRUE(plugin.attach(status));
        // A non-zero handle shows that connect opened the device.
        ASSERT_NE(plugin->deviceHandle(), 0u);
    }

    PluginTestEnvironment mEnvironment;
};

// ---- Connecting and letting go ----

TEST_F(kl450Test, ConnectPublishesSerialModesAndEveryAttribute)
{
    std::string path;
    Kl450Model* model = attach(path, "KL-SERIAL-7");
    // Packs five floats big-endian, in the order tolerance, fandeck offset, L, C, H, which is how
    // the attributes below read them back.
    const float deltaE[5] = {1.5f, 2.25f, 0.5f, 0.75f, 1.0f};
    Bytes raw;
    for (float value : deltaE) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof(bits));
        for (int shift = 24; shift >= 0; shift -= 8)
            raw.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    // A Fault with no status but a payload makes opcode 0x7837 answer with these bytes.
    model->setFault(0x7837, Kl450Model::Fault{std::nullopt, false, false, 0, 0, raw});
    // The 1000-byte file sets the disk figures: 16777216 total less 1000 used leaves 16776216
    // free.
    model->putFile("data.csv", Bytes(1000, 7));

    StatusRecorder status(kDevice);
    PluginUnderTest<kl450> plugin(path, QND_KL450_BUNDLE);
    start(plugin, status);
    ASSERT_TRUE(RunUntil([&] { return status.attribute("ModelName") == "KL450"; }));
    EXPECT_EQ(status.serialNumber, "KL-SERIAL-7");
    EXPECT_EQ(status.modes, std::vector<std::string>{"SingleReflectance"});
    EXPECT_EQ(status.mode, "SingleReflectance");
    EXPECT_EQ(status.calibrationStatus, 1);
    EXPECT_TRUE(QNDeviceGetSoftwareMeasureAvailable(plugin->device().ref()));
    // The Firmware and Bootloader attributes mirror their Version forms.
    EXPECT_EQ(status.attribute("FirmwareVersion"), status.attribute("Firmware"));
    EXPECT_FALSE(status.attribute("FirmwareVersion").empty());
    EXPECT_EQ(status.attribute("BootloaderVersion"), status.attribute("Bootloader"));
    EXPECT_FALSE(status.attribute("ChipId").empty());
    EXPECT_EQ(status.attribute("IsInSync"), "false");
    EXPECT_EQ(status.attribute("TotalDiskSpace"), "16777216");
    EXPECT_EQ(status.attribute("UsedDiskSpace"), "1000");
    EXPECT_EQ(status.attribute("FreeDiskSpace"), "16776216");
    EXPECT_EQ(status.attribute("MatchPerformanceTolerance"), "1.500000");
    EXPECT_EQ(status.attribute("PriorityFandeckOffset"), "2.250000");
    EXPECT_EQ(status.attribute("DEWeightFactorL"), "0.500000");
    EXPECT_EQ(status.attribute("DEWeightFactorC"), "0.750000");
    EXPECT_EQ(status.attribute("DEWeightFactorH"), "1.000000");
    EXPECT_EQ(status.attribute("AutoCalibratesOnButtonPress"), "true");
}

TEST_F(kl450Test, ConnectFindsTheDeviceOfItsPathOnly)
{
    // The first device may be another process's: no case opens it or sends it a command.
    std::string first, second;
    Kl450Model* firstModel = attach(first, "FIRST");
    attach(second, "SECOND");
    firstModel->clearCommandLog();
    // The upper-case copy checks that paths match regardless of letter case.
    std::string upper = second;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return std::toupper(c); });
    struct Case
    {
        const char* name;
        std::string path;
        QuenraDevice::DevicePluginConnectResult result;
        const char* serial;
    };
    // A path matches when it is equal or continues at a '/'. An extra trailing digit names another
    // port, and a prefix does not match.
    const Case cases[] = {
        {"second matches", second, QuenraDevice::kDevicePluginConnected, "SECOND"},
        {"other letter case", upper, QuenraDevice::kDevicePluginConnected, "SECOND"},
        {"the path continues at a '/'", second + "/1.0", QuenraDevice::kDevicePluginConnected, "SECOND"},
        {"a longer number is another port", second + "0", QuenraDevice::kDevicePluginConnectFailed, ""},
        {"a shorter path", second.substr(0, second.size() - 1), QuenraDevice::kDevicePluginConnectFailed, ""},
        {"empty", "", QuenraDevice::kDevicePluginConnectFailed, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PluginUnderTest<kl450> plugin(c.path, QND_KL450_BUNDLE);
        EXPECT_EQ(plugin->connect(), c.result);
        EXPECT_EQ(std::string(plugin->device().serialNumber() ? plugin->device().serialNumber() : ""),
                  c.serial);
        EXPECT_EQ(plugin->deviceHandle() != 0, c.result == QuenraDevice::kDevicePluginConnected);
        EXPECT_TRUE(plugin->disconnect());
        EXPECT_EQ(plugin->deviceHandle(), 0u);
        // Checked after every case: the first device's log stays empty, so nothing was sent to it.
        EXPECT_TRUE(firstModel->commandLog().empty());
    }

    // The SDK opens the first two only: the third's plug-in fails without a word to any.
    std::string third;
    Kl450Model* thirdModel = attach(third, "THIRD");
    thirdModel->clearCommandLog();
    PluginUnderTest<kl450> plugin(third, QND_KL450_BUNDLE);
    EXPECT_EQ(plugin->connect(), QuenraDevice::kDevicePluginConnectFailed);
    EXPECT_TRUE(plugin->disconnect());
    EXPECT_TRUE(firstModel->commandLog().empty());
    EXPECT_TRUE(thirdModel->commandLog().empty());
}

TEST_F(kl450Test, ConnectWithoutADeviceFails)
{
    PluginUnderTest<kl450> plugin("/sys/bus/usb/devices/9-9", QND_KL450_BUNDLE);
    EXPECT_EQ(plugin->connect(), QuenraDevice::kDevicePluginConnectFailed);
    EXPECT_EQ(plugin->deviceHandle(), 0u);
}

// Each case prepares the model before connecting, then checks the attributes, serial, calibration
// status and software-measurement flag that the connect records. In these rows software
// measurement is on only when the device is calibrated and not in sync or boot-loader mode.
TEST_F(kl450Test, ConnectRecordByDeviceState)
{
    struct Case
    {
        const char* name;
        std::function<void(Kl450Model&)> prepare;
        std::map<std::string, std::string> attributes;
        const char* serial;
        int calibration;
        bool softwareMeasurement;
    };
    const Case cases[] = {
        {"boot loader: versions and chip id not shown",
         [](Kl450Model& m) { act(m, "mode", {"8"}); },
         {{"FirmwareVersion", ""},
          {"BootloaderVersion", ""},
          {"Firmware", ""},
          {"Bootloader", ""},
          {"ChipId", ""}},
         "KL450-0001",
         0,
         false},
        {"sync and calibrated: no software measurement",
         [](Kl450Model& m) { act(m, "mode", {"3"}); },
         {{"IsInSync", "true"}},
         "KL450-0001",
         1,
         false},
        {"not calibrated",
         [](Kl450Model& m) { act(m, "calibrated", {"0"}); },
         {{"IsInSync", "false"}},
         "KL450-0001",
         0,
         false},
        {"information strings fail: no serial, no disk figures",
         [](Kl450Model& m) {
             act(m, "opcode-fault", {"0x7812", "status=0x3302"});
         },
         {{"TotalDiskSpace", "0"}, {"FreeDiskSpace", "0"}, {"UsedDiskSpace", "0"}},
         "",
         1,
         true},
        {"colour-difference settings fail",
         [](Kl450Model& m) {
             act(m, "opcode-fault", {"0x7837", "status=0x3302"});
         },
         {{"MatchPerformanceTolerance", ""},
          {"PriorityFandeckOffset", ""},
          {"DEWeightFactorL", ""},
          {"DEWeightFactorC", ""},
          {"DEWeightFactorH", ""}},
         "KL450-0001",
         1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        Kl450Model* model = attach(path);
        // Faults are set before connect so they hit the reads made while connecting.
        c.prepare(*model);
        {
            PluginUnderTest<kl450> plugin(path, QND_KL450_BUNDLE);
            ASSERT_EQ(plugin->connect(), QuenraDevice::kDevicePluginConnected);
            for (const auto& [key, value] : c.attributes)
                EXPECT_EQ(Attribute(*plugin, key.c_str()), value) << key;
            EXPECT_STREQ(plugin->device().serialNumber(), c.serial);
            EXPECT_EQ(QNDeviceGetCalibrationStatus(plugin->device().ref()), c.calibration);
            EXPECT_EQ(QNDeviceGetSoftwareMeasureAvailable(plugin->device().ref()), c.softwareMeasurement);
            EXPECT_EQ(Attribute(*plugin, "ModelName"), "KL450");
            EXPECT_TRUE(plugin->disconnect());
        }
        // Each case detaches its model before the next attaches, since the SDK opens only the
        // first two devices, as ConnectFindsTheDeviceOfItsPathOnly shows.
        mEnvironment.bus().detach(path);
        mEnvironment.bus().flush();
    }
}

// With hold set and the device still answering, disconnect refuses and keeps the handle and the
// attributes. Once the device is unplugged, or hold is off, it lets go and clears both.
TEST_F(kl450Test, DisconnectHoldsOnlyWhileTheDeviceAnswers)
{
    struct Case
    {
        const char* name;
        bool hold;
        bool unplug;
        bool letGo;
    };
    const Case cases[] = {{"held and answering", true, false, false},
                          {"held and gone", true, true, true},
                          {"not held", false, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        attach(path);
        PluginUnderTest<kl450> plugin(path, QND_KL450_BUNDLE);
        ASSERT_EQ(plugin->connect(), QuenraDevice::kDevicePluginConnected);
        const TW_deviceHandleType handle = plugin->deviceHandle();
        plugin->setShouldHoldDeviceHandle(c.hold);
        if (c.unplug) {
            mEnvironment.bus().detach(path);
            mEnvironment.bus().flush();
        }
        EXPECT_EQ(plugin->disconnect(), c.letGo);
        EXPECT_EQ(plugin->deviceHandle(), c.letGo ? 0u : handle);
        EXPECT_EQ(Attribute(*plugin, "ModelName"), c.letGo ? "" : "KL450");
        if (!c.letGo) {
            // The bundle lets the process outlive the detach while held.
            EXPECT_TRUE(plugin->getPluginHandlesDisconnection());
            // Clearing hold also drops the plug-in's claim to handle the disconnection, after
            // which disconnect succeeds.
            plugin->setShouldHoldDeviceHandle(false);
            EXPECT_FALSE(plugin->getPluginHandlesDisconnection());
            EXPECT_TRUE(plugin->disconnect());
        }
        // The unplugged case has already detached its model.
        if (!c.unplug) {
            mEnvironment.bus().detach(path);
            mEnvironment.bus().flush();
        }
    }
    // Disconnect with no device ever connected still reports success.
    PluginUnderTest<kl450> never("/sys/bus/usb/devices/9-9", QND_KL450_BUNDLE);
    EXPECT_TRUE(never->disconnect());
}

// ---- Device messages ----

TEST_F(kl450Test, CalibrationTheDeviceStartsReachesClients)
{
    // Messages go straight into the message function. Clients get BeginCalibrate, then Calibrate
    // with 0 on finish or 5 on failure, and software measurement follows the outcome.
    struct Case
    {
        const char* name;
        std::vector<TW_DeviceMessage> messages;
        std::vector<std::pair<std::string, int>> responses;
        int calibration;
        bool softwareMeasurement;
    };
    const Case cases[] = {
        {"started, finished",
         {eCalibrationStarted, eCalibrationFinished},
         {{"BeginCalibrate", 0}, {"Calibrate", 0}},
         1,
         true},
        {"started, failed",
         {eCalibrationStarted, eCalibrationFailed},
         {{"BeginCalibrate", 0}, {"Calibrate", 5}},
         0,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        attach(path);
        StatusRecorder status(kDevice);
        ResponseRecorder responses(kDevice);
        PluginUnderTest<kl450> plugin(path, QND_KL450_BUNDLE);
        start(plugin, status);
        for (TW_DeviceMessage message : c.messages)
            plugin->deviceMessageFunction(message, plugin->deviceHandle());
        // Responses and status arrive through the run loop, so both are awaited before the counts
        // are compared exactly.
        ASSERT_TRUE(RunUntil([&] { return responses.entries.size() >= c.responses.size(); }));
        ASSERT_TRUE(RunUntil([&] { return status.calibrationStatus == c.calibration; }));
        ASSERT_EQ(responses.entries.size(), c.responses.size());
        for (std::size_t i = 0; i < c.responses.size(); ++i) {
            EXPECT_EQ(responses.entries[i].command, c.responses[i].first);
            EXPECT_EQ(responses.entries[i].code, c.responses[i].second);
            // A failure says what failed.
            EXPECT_EQ(responses.entries[i].message,
                      c.responses[i].second == 0 ? "" : "the instrument's calibration failed");
        }
        EXPECT_EQ(QNDeviceGetSoftwareMeasureAvailable(plugin->device().ref()), c.softwareMeasurement);
        plugin->disconnect();
    }
}

TEST_F(kl450Test, MessagesOfAnotherHandleAndHoldFlagMessagesNeverReachTheLoop)
{
    std::string path;
    attach(path);
    StatusRecorder status(kDevice);
    ResponseRecorder responses(kDevice);
    PluginUnderTest<kl450> plugin(path, QND_KL450_BUNDLE);
    start(plugin, status);
    const TW_deviceHandleType handle = plugin->deviceHandle();

    // A message for another handle is ignored.
    plugin->deviceMessageFunction(eCalibrationStarted, handle + 1);
    // Disconnected on this handle sets the hold flag at once, in the filter; only Attached with
    // this same handle clears it.
    plugin->deviceMessageFunction(eDeviceDisconnected, handle);
    EXPECT_TRUE(plugin->getShouldHoldDeviceHandle());
    // Attached with the handle 0 (as the SDK sends it) is another handle's message.
    plugin->deviceMessageFunction(eDeviceAttached, 0);
    EXPECT_TRUE(plugin->getShouldHoldDeviceHandle());
    plugin->deviceMessageFunction(eDeviceAttached, handle);
    EXPECT_FALSE(plugin->getShouldHoldDeviceHandle());
    // Only log: button, aperture, unknown.
    for (TW_DeviceMessage message : {eDeviceButtonPressed, eApertureChanged, eUnknownDeviceEvent})
        plugin->deviceMessageFunction(message, handle);
    // A marker behind them on the loop.
    plugin->deviceMessageFunction(ePreviewOn, handle);
    // Preview going on and then off proves that everything sent before has been handled. The empty
    // responses and the unchanged calibration then show the earlier messages were dropped.
    ASSERT_TRUE(RunUntil([&] { return status.attribute("Preview") == "true"; }));
    plugin->deviceMessageFunction(ePreviewOff, handle);
    ASSERT_TRUE(RunUntil([&] { return status.attribute("Preview") == "false"; }));
    EXPECT_TRUE(responses.entries.empty());
    EXPECT_EQ(status.calibrationStatus, 1);
    plugin->disconnect();
}

// A client's Calibrate gets exactly one answer, and the device's own start and finish messages for
// it must not add a second. The history ends with -1 followed by 1.
TEST_F(kl450Test, ClientCalibrationGivesOneAnswerAndStatusCalibratingThenCalibrated)
{
    std::string path;
    Kl450Model* model = attach(path);
    act(*model, "calibrated", {"0"});
    StatusRecorder status(kDevice);
    PluginUnderTest<kl450> plugin(path, QND_KL450_BUNDLE);
    start(plugin, status);
    ASSERT_EQ(status.calibrationStatus, 0);

    CalibrationHistory history;
    ResponseRecorder responses(kDevice);
    const Answer answer = Ask(kDevice, "Calibrate");
    ASSERT_TRUE(answer.received);
    EXPECT_EQ(answer.code, 0);
    // The device's own 15 and 16 for this calibration may come after the answer: a
    // marker behind them on the device's pipe.
    act(*model, "event", {"0x2206"});
    // Event 0x2206 turns Preview on. Seeing it together with status 1 means the events queued
    // before it have been handled.
    ASSERT_TRUE(
        RunUntil([&] { return status.attribute("Preview") == "true" && status.calibrationStatus == 1; }));
    EXPECT_EQ(responses.countOf("BeginCalibrate"), 1);
    EXPECT_EQ(responses.countOf("Calibrate"), 1);
    ASSERT_GE(history.statuses.size(), 2u);
    EXPECT_EQ(history.statuses[history.statuses.size() - 2], -1);
    EXPECT_EQ(history.statuses.back(), 1);
    EXPECT_TRUE(QNDeviceGetSoftwareMeasureAvailable(plugin->device().ref()));

    // A refused calibration disarms: the next one the device starts and fails is heard.
    act(*model, "opcode-fault", {"0x7818", "status=0x3302"});
    const Answer refused = Ask(kDevice, "Calibrate");
    EXPECT_NE(refused.code, 0);
    act(*model, "clear-opcode-faults");
    // The simulated device still reports that calibration's progress: let it pass first.
    act(*model, "event", {"0x2207"});
    ASSERT_TRUE(RunUntil([&] { return status.attribute("Preview") == "false"; }));
    const std::size_t before = responses.entries.size();
    act(*model, "event", {"0x2252"});
    act(*model, "event", {"0x2255"});
    // After the refusal disarmed the client calibration, events 0x2252 and 0x2255 are answered as
    // a calibration the device started itself: BeginCalibrate, then Calibrate with 5.
    ASSERT_TRUE(RunUntil([&] { return responses.entries.size() >= before + 2; }));
    EXPECT_EQ(responses.entries[before].command, "BeginCalibrate");
    EXPECT_EQ(responses.entries[before + 1].command, "Calibrate");
    EXPECT_EQ(responses.entries[before + 1].code, 5);
    plugin->disconnect();
}

// ---- Measurement ----

TEST_F(kl450Test, ClientMeasureAnswersOnceWithOneMeasurementPerRecord)
{
    std::string path;
    Kl450Model* model = attach(path);
    // Three stored colour records on two decks, plus two Lab readings. The answer must hold one
    // measurement per record.
    act(*model, "multicolor", {},
        MultiColorPayload({{"deck-1", "RED 01"}, {"deck-1", "RED 02"}, {"deck-2", "BLUE"}}));
    // Two Lab triplets. The checks below find the first under illuminant A and the second under
    // D65, both with observer 10 and the small aperture.
    act(*model, "lab", {"50.5", "10.25", "-10", "51", "11.5", "-11.75"});
    StatusRecorder status(kDevice);
    ResponseRecorder responses(kDevice);
    PluginUnderTest<kl450> plugin(path, QND_KL450_BUNDLE);
    start(plugin, status);

    const Answer answer = Ask(kDevice, "Measure");
    ASSERT_TRUE(answer.received);
    ASSERT_EQ(answer.code, 0) << answer.message;
    ASSERT_EQ(answer.measurements.size(), 3u);
    const auto& first = answer.measurements[0];
    EXPECT_EQ(first.mode, "Reflective");
    ASSERT_EQ(first.colors.size(), 3u);
    EXPECT_EQ(first.colors[0].space, "Lab");
    EXPECT_EQ(first.colors[0].values, (std::vector<double>{50.5, 10.25, -10}));
    EXPECT_EQ(first.colors[0].attributes.at("Ill"), "A");
    EXPECT_EQ(first.colors[0].attributes.at("Obs"), "10");
    EXPECT_EQ(first.colors[0].attributes.at("Aperture"), "Small");
    EXPECT_EQ(first.colors[1].values, (std::vector<double>{51, 11.5, -11.75}));
    EXPECT_EQ(first.colors[1].attributes.at("Ill"), "D65");
    const char* const colors[] = {"RED 01", "RED 02", "BLUE"};
    for (std::size_t i = 0; i < 3; ++i) {
        // The last colour of every measurement is a ColorInfo with no values, naming the record's
        // colour and deck. Only the first measurement also carries the Lab colours.
        const Color& info = answer.measurements[i].colors.back();
        EXPECT_EQ(info.space, "ColorInfo");
        EXPECT_TRUE(info.values.empty());
        EXPECT_EQ(info.attributes.at("ColorId"), colors[i]);
        EXPECT_EQ(info.attributes.at("DeviceFileID"), i < 2 ? "deck-1" : "deck-2");
        if (i > 0) {
            EXPECT_EQ(answer.measurements[i].colors.size(), 1u);
        }
    }
    // Measuring returns to false by status post. After that, only one Measure was answered, no
    // BeginMeasure was sent, and nothing is pending.
    ASSERT_TRUE(RunUntil([&] { return status.attribute("Measuring") == "false"; }));
    EXPECT_EQ(responses.countOf("Measure"), 1);
    EXPECT_EQ(responses.countOf("BeginMeasure"), 0);
    EXPECT_FALSE(plugin->hasPendingMeasureCommand());
    plugin->disconnect();
}

TEST_F(kl450Test, MeasureOutcomesByDeviceAnswer)
{
    // Six floats of 50.0 (0x42480000 big-endian) followed by an aperture byte of 7, which has no
    // name and shows as Unknown.
    Bytes labWithAperture7;
    for (int i = 0; i < 6; ++i)
        for (std::uint8_t b : {0x42, 0x48, 0x00, 0x00}) // 50.0
            labWithAperture7.push_back(b);
    labWithAperture7.push_back(7);
    struct Case
    {
        const char* name;
        std::function<void(Kl450Model&)> prepare;
        bool codeIsZero;
        std::size_t measurements;
        std::size_t colorsOfFirst;
        const char* aperture;
    };
    // Without records, one measurement carries two Lab colours. A failed Lab read still answers 0:
    // an empty set without records, otherwise ColorInfo only. A failed list read or a refused
    // trigger answers non-zero with no measurements.
    const Case cases[] = {
        {"no record: the colour measured alone", [](Kl450Model&) {}, true, 1, 2, ""},
        {"no record and the Lab read fails: an empty set",
         [](Kl450Model& m) {
             act(m, "opcode-fault", {"0x7817", "status=0x3302"});
         },
         true, 0, 0, ""},
        {"Lab read fails: colour information only",
         [](Kl450Model& m) {
             act(m, "opcode-fault", {"0x7817", "status=0x3302"});
         },
         true, 2, 1, ""},
        {"aperture 7",
         [&](Kl450Model& m) {
             act(m, "opcode-fault", {"0x7817", "payload"}, labWithAperture7);
         },
         true, 2, 3, "Unknown"},
        {"list read fails",
         [](Kl450Model& m) {
             act(m, "opcode-fault", {"0x7823", "status=0x3302"});
         },
         false, 0, 0, ""},
        {"trigger refused",
         [](Kl450Model& m) {
             act(m, "calibrated", {"0"});
             act(m, "opcode-fault", {"0x7835", "status=0x3302"});
         },
         false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path;
        Kl450Model* model = attach(path);
        // Records are stored unless the case name says there are none; the name doubles as the
        // switch.
        if (std::string(c.name).find("no record") == std::string::npos)
            act(*model, "multicolor", {}, MultiColorPayload({{"d", "one"}, {"d", "two"}}));
        StatusRecorder status(kDevice);
        PluginUnderTest<kl450> plugin(path, QND_KL450_BUNDLE);
        start(plugin, status);
        // Faults are set after start, so connecting is unaffected.
        c.prepare(*model);
        const Answer answer = Ask(kDevice, "Measure");
        ASSERT_TRUE(answer.received);
        EXPECT_EQ(answer.code == 0, c.codeIsZero) << answer.code;
        ASSERT_EQ(answer.measurements.size(), c.measurements);
        if (c.measurements > 0) {
            ASSERT_EQ(answer.measurements[0].colors.size(), c.colorsOfFirst);
            if (c.colorsOfFirst == 3) {
                EXPECT_EQ(answer.measurements[0].colors[0].attributes.at("Aperture"), c.aperture);
            }
        }
        EXPECT_FALSE(plugin->hasPendingMeasureCommand());
        plugin->disconnect();
        mEnvironment.bus().detach(path);
        mEnvironment.bus().flush();
    }
}

TEST_F(kl450Test, PendingMeasureIsAlwaysAnswered)
{
    ::setenv("QND_KL450_MEASURE_TIMEOUT", "1", 1);
    QuenraDevice::Settings::Reload();
    std::string path;
    Kl450Model* model = attach(path);
    StatusRecorder status(kDevice);
    PluginUnderTest<kl450> plugin(path, QND_KL450_BUNDLE);
    start(plugin, status);
    // The device refuses to measure uncalibrated and never completes the measurement.
    act(*model, "calibrated", {"0"});

    ResponseRecorder responses(kDevice);
    // Sent without waiting for an answer, so the command stays pending in the plug-in.
    QNDeviceCommandRef first = QNDeviceCommandCreate(QNConstStringCreateWithCString("Measure"));
    QNDeviceCommandSetDeviceName(first, QNConstStringCreateWithCString(kDevice));
    __QNDeviceCenterSendCommand(QNDeviceCenterGetDistributedCenter(), first);
    QNRelease(first);
    ASSERT_TRUE(RunUntil([&] { return plugin->hasPendingMeasureCommand(); }));

    // A second Measure while one is pending is answered 5 at once and leaves the first pending.
    const Answer second = Ask(kDevice, "Measure");
    EXPECT_EQ(second.code, 5);
    EXPECT_FALSE(second.message.empty());
    EXPECT_TRUE(plugin->hasPendingMeasureCommand());
    // Waits up to 30 seconds for the timed-out first Measure to be answered.
    ASSERT_TRUE(RunUntil([&] { return responses.countOf("Measure") == 2; }, 30.0));
    EXPECT_EQ(responses.entries.back().code, 16);
    EXPECT_FALSE(plugin->hasPendingMeasureCommand());

    // Let go while one is pending: answered 2.
    ::setenv("QND_KL450_MEASURE_TIMEOUT", "60", 1);
    QuenraDevice::Settings::Reload();
    QNDeviceCommandRef third = QNDeviceCommandCreate(QNConstStringCreateWithCString("Measure"));
    QNDeviceCommandSetDeviceName(third, QNConstStringCreateWithCString(kDevice));
    __QNDeviceCenterSendCommand(QNDeviceCenterGetDistributedCenter(), third);
    QNRelease(third);
    ASSERT_TRUE(RunUntil([&] { return plugin->hasPendingMeasureCommand(); }));
    EXPECT_TRUE(plugin->disconnect());
    ASSERT_TRUE(RunUntil([&] { return responses.countOf("Measure") == 3; }));
    EXPECT_EQ(responses.entries.back().code, 2);
}

TEST_F(kl450Test, MeasurementTheDeviceStartsGivesBeginMeasureThenTheSet)
{
    std::string path;
    Kl450Model* model = attach(path);
    act(*model, "multicolor", {}, MultiColorPayload({{"d", "one"}}));
    StatusRecorder status(kDevice);
    ResponseRecorder responses(kDevice);
    PluginUnderTest<kl450> plugin(path, QND_KL450_BUNDLE);
    start(plugin, status);

    // A measurement the device started: "BeginMeasure", then the set.
    act(*model, "event", {"0x2203"});
    act(*model, "event", {"0x2208"});
    ASSERT_TRUE(RunUntil([&] { return responses.countOf("Measure") == 1; }));
    EXPECT_EQ(responses.countOf("BeginMeasure"), 1);
    EXPECT_EQ(responses.entries.front().command, "BeginMeasure");
    EXPECT_EQ(responses.entries.back().measurements, 1);
    EXPECT_EQ(responses.entries.back().code, 0);
    plugin->disconnect();
}

// ---- Conversions and entry ----

TEST(kl450Conversions, Tables)
{
    // 8 and -1 have no name and give empty. Names match exactly, so "sync", an empty name and
    // "General " all give 0.
    const std::pair<int, const char*> modes[] = {
        {0, "Undefined"}, {1, "General"}, {2, "Battery"}, {3, "Sync"}, {4, "Remote"}, {8, ""}, {-1, ""}};
    for (const auto& [value, name] : modes)
        EXPECT_EQ(kl450::deviceModeToString(static_cast<TW_DeviceMode>(value)), name) << value;
    const std::pair<const char*, int> toMode[] = {
        {"Sync", 3}, {"sync", 0}, {"Remote", 4}, {"", 0}, {"General ", 0}};
    for (const auto& [name, value] : toMode)
        EXPECT_EQ(kl450::stringToDeviceMode(name), value) << name;
    // Unnamed apertures give Unknown, while an unknown name, even "small" in lower case, gives 2.
    const std::pair<int, const char*> apertures[] = {
        {0, "Small"}, {1, "Medium"}, {2, "Auto"}, {3, "Unknown"}, {-1, "Unknown"}};
    for (const auto& [value, name] : apertures)
        EXPECT_EQ(kl450::apertureTypeToString(static_cast<TW_ApertureType>(value)), name) << value;
    const std::pair<const char*, int> toAperture[] = {
        {"Small", 0}, {"Medium", 1}, {"auto", 2}, {"", 2}, {"small", 2}};
    for (const auto& [name, value] : toAperture)
        EXPECT_EQ(kl450::stringToApertureType(name), value) << name;
    // Message 22 has a name. Each listed value has none and gives the placeholder.
    EXPECT_STREQ(kl450::_stringMessage(static_cast<TW_DeviceMessage>(22)), "eMeasurementComplete");
    for (int none : {2, 5, 8, 23, 30, 1000})
        EXPECT_STREQ(kl450::_stringMessage(static_cast<TW_DeviceMessage>(none)), "<NULL EVENT MESSAGE>")
            << none;
}

// With zero or one argument the entry builds no plug-in and returns 1.
TEST(kl450Entry, TooFewArgumentsBuildNothing)
{
    const char* arguments[] = {"/sys/bus/usb/devices/1-1"};
    EXPECT_EQ(QuenraDevice::DevicePluginRunEntry<kl450>(0, nullptr), 1);
    EXPECT_EQ(QuenraDevice::DevicePluginRunEntry<kl450>(1, arguments), 1);
}

// ---- Threads ----

TEST_F(kl450Test, MessageBurstsWhileCommandsRunAndWhileTheInstanceIsReleased)
{
    std::string path;
    Kl450Model* model = attach(path);
    act(*model, "multicolor", {}, MultiColorPayload({{"d", "one"}}));
    StatusRecorder status(kDevice);
    auto plugin = std::make_unique<PluginUnderTest<kl450>>(path, QND_KL450_BUNDLE);
    ASSERT_TRUE((*plugin).attach(status));
    kl450* instance = plugin->get();
    const TW_deviceHandleType handle = instance->deviceHandle();

    std::atomic<int> sent{0};
    // A mix of messages, sent 300 times from a second thread while commands run on this one.
    const TW_DeviceMessage burst[] = {ePreviewOn,         eDeviceButtonPressed, ePreviewOff,
                                      eApertureChanged,   eCalibrationExpired,  eUnknownDeviceEvent,
                                      eMeasurementStarted};
    // The message thread's part: the filter, from another thread, in bursts.
    std::thread messages([&] {
        for (int round = 0; round < 300; ++round) {
            for (TW_DeviceMessage message : burst)
                instance->deviceMessageFunction(message, handle);
            ++sent;
        }
    });
    // Each answer waits behind the performers queued before it: thousands of them, slow on a
    // loaded machine under the sanitizers. A failed wait still joins the thread.
    constexpr double kAnswerSeconds = 180.0;
    bool answered = true;
    for (int i = 0; i < 5 && answered; ++i) {
        const Answer measured = Ask(kDevice, "Measure", {}, "", kAnswerSeconds);
        EXPECT_TRUE(measured.received);
        EXPECT_EQ(measured.code, 0);
        const Answer mode = Ask(kDevice, "SetMode", {{"Mode", "SingleReflectance"}}, "", kAnswerSeconds);
        EXPECT_TRUE(mode.received);
        EXPECT_EQ(mode.code, 4);
        // The loop stops at the first unanswered Ask, so one stuck answer does not cost four more
        // 180-second waits.
        answered = measured.received && mode.received;
    }
    messages.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(sent.load(), 300);

    // Released with performers still queued: they keep the instance until they ran.
    instance->retain();
    std::thread late([&] {
        for (int i = 0; i < 200; ++i)
            instance->deviceMessageFunction(ePreviewOn, handle);
        instance->release();
    });
    // Destroys the wrapper while the late thread may still be sending. The instance lives on
    // through that retain and its queued performers.
    plugin.reset();
    late.join();
    // At least one queued Preview-on has run after the wrapper was gone.
    ASSERT_TRUE(RunUntil([&] { return status.attribute("Preview") == "true"; }));
    // Drain what is left (bounded): the instance goes with the last performer.
    for (int turns = 0; turns < 100000 && QuenraDevice::RunLoop::Main().runFor(0.2, true) ==
                                              QuenraDevice::RunLoop::RunResult::HandledSource;
         ++turns) {
    }
}

} // namespace
} // namespace Kl450Test
