// The z6d2 family's device class in the test process, over the colorimeter library and
// colorimeter models on the in-process bus.

#include "z6d2.h"
#include "DisplayColorimeterFixture.h"
#include "PimResults.h"

#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>

#include <cmath>
#include <cstring>
#include <optional>

namespace ColorimeterTest {
namespace {

using QuenraDevice::Testing::PluginUnderTest;
using QuenraDevice::Testing::RunUntil;
using QuenraDevice::Testing::StatusRecorder;

// The plug-in name that the status recorder and every Ask address.
const char* const kDevice = "z6d2";
const std::vector<std::string> kEmissionOnly = {"SingleEmission"};
const std::vector<std::string> kBothModes = {"SingleAmbientLight", "SingleEmission"};

class z6d2Test : public DisplayColorimeterFixture
{
};

// Per calibrator type, connecting publishes the offered modes, the serial number and numeric
// attributes. Only an offered mode is taken: SingleAmbientLight answers 0 where it is listed and 7
// elsewhere, and mode names match case-sensitively.
TEST_F(z6d2Test, ConnectPublishesModesSerialAndNumericAttributesByType)
{
    struct Case
    {
        std::uint32_t type;
        std::vector<std::string> modes;
    };
    // Type 25 has an ambient sensor that reads luminance alone: no ambient Yxy to offer.
    for (const Case& c : {Case{20, kBothModes}, Case{19, kEmissionOnly}, Case{25, kEmissionOnly}}) {
        SCOPED_TRACE(c.type);
        // Each case attaches a simulated colorimeter of its type under a serial of its own.
        const Attached colorimeter = attach(c.type, "SIM-T" + std::to_string(c.type));
        StatusRecorder status(kDevice);
        PluginUnderTest<z6d2> plugin(colorimeter.path, QND_Z6D2_BUNDLE);
        ASSERT_TRUE(Connect(plugin, status, colorimeter.path));
        EXPECT_EQ(status.modes, c.modes);
        EXPECT_EQ(status.mode, "SingleEmission");
        // A freshly connected colorimeter reports calibration status 1.
        EXPECT_EQ(status.calibrationStatus, 1);
        EXPECT_EQ(status.serialNumber, std::to_string(qnd::sim::ColorimeterCalibration::kSerial));
        EXPECT_EQ(status.attribute("DisplayName"), "z6Display");
        EXPECT_EQ(status.attribute("ActiveCalibration"), "1");
        // Framework numbers, not texts: an integer and a double.
        QNDeviceRef record = plugin->device().ref();
        QNTypeRef active = QNDeviceGetAttributeForKey(record, kQNDeviceAttributeActiveCalibration);
        QNTypeRef seconds = QNDeviceGetAttributeForKey(record, kQNDeviceAttributeIntegrationTime);
        ASSERT_STREQ(QNGetTypeName(active), "QNNumberRef");
        ASSERT_STREQ(QNGetTypeName(seconds), "QNNumberRef");
        EXPECT_FALSE(QNNumberIsFloatType(static_cast<QNNumberRef>(active)));
        EXPECT_TRUE(QNNumberIsFloatType(static_cast<QNNumberRef>(seconds)));
        EXPECT_GT(QNNumberGetDouble(static_cast<QNNumberRef>(seconds)), 0.0);

        const Answer ambient = Ask(kDevice, "SetMode", {{"Mode", std::string("SingleAmbientLight")}});
        EXPECT_EQ(ambient.code, c.modes.size() == 2 ? 0 : 7);
        EXPECT_EQ(Ask(kDevice, "SetMode", {{"Mode", std::string("singleemission")}}).code, 7);
        // The library's calibrator is closed before the next case attaches another type.
        pimCloseCalibrator();
    }
}

TEST_F(z6d2Test, KnownColoursThroughThePluginInEachFamily)
{
    struct Case
    {
        std::uint32_t type;
        qnd::sim::ColorimeterLight light;
        double precision;
        // The PLL family takes its channel references from its PLL words, which the
        // model's expectation does not cover: there the library's own reading of the same
        // light, right after, is the reference (the plug-in must add nothing to it).
        bool libraryReference;
    };
    // Frequency (4), PLL (11; type 10's registers refuse initialisation), edge timing (19),
    // LCD edge timing (22); type 20 with ambient light below, 27 in the sibling's tests.
    const Case cases[] = {{4, Light(10000, 8000, 6000, 60), 1e-4, false},
                          {11, Light(10000, 8000, 6000, 60), 1e-4, true},
                          {19, Light(10000, 8000, 6000, 60), 1e-4, false},
                          {22, Light(10000, 800, 30), 1e-3, false}};
    // Each case sets a known light on the model and measures once through the plug-in. The
    // precision is the tolerance handed to ExpectYxy.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const Attached colorimeter = attach(c.type, "SIM-T" + std::to_string(c.type));
        colorimeter.model->setLight(c.light);
        StatusRecorder status(kDevice);
        PluginUnderTest<z6d2> plugin(colorimeter.path, QND_Z6D2_BUNDLE);
        ASSERT_TRUE(Connect(plugin, status, colorimeter.path));
        const Answer answer = Ask(kDevice, "Measure");
        ASSERT_EQ(answer.code, 0) << answer.message;
        ASSERT_EQ(answer.measurements.size(), 1u);
        EXPECT_EQ(answer.measurements[0].mode, "Emissive");
        qnd::sim::ColorimeterReading want = qnd::sim::ExpectedReading(c.light, nullptr, kCandelas);
        if (c.libraryReference) {
            dYxy direct = {};
            // For the PLL case, the library measures the same light directly right after the
            // plug-in does, and that reading replaces the model's expectation.
            ASSERT_EQ(pimAutoMeasureYxy(1, &direct), 0);
            want = qnd::sim::ColorimeterReading{direct.Y, direct.x, direct.y, direct.z};
        }
        ExpectYxy(answer.measurements[0], want, c.precision, "XYZ");
        pimCloseCalibrator();
    }
}

// Emission is measured in candelas without an extra matrix. After switching, ambient light is
// measured with the block's ambient matrix and reported in lux.
TEST_F(z6d2Test, AmbientLightIsYxyThenLuxWithItsOwnMatrix)
{
    const qnd::sim::ColorimeterLight light = Light(10000, 800, 30);
    const Attached colorimeter = attach(20);
    colorimeter.model->setLight(light);
    StatusRecorder status(kDevice);
    PluginUnderTest<z6d2> plugin(colorimeter.path, QND_Z6D2_BUNDLE);
    ASSERT_TRUE(Connect(plugin, status, colorimeter.path));

    const Answer emissive = Ask(kDevice, "Measure");
    ASSERT_EQ(emissive.code, 0);
    ASSERT_EQ(emissive.measurements.size(), 1u);
    ExpectYxy(emissive.measurements[0], qnd::sim::ExpectedReading(light, nullptr, kCandelas), 1e-3, "XYZ");

    ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", std::string("SingleAmbientLight")}}).code, 0);
    const Answer ambient = Ask(kDevice, "Measure");
    ASSERT_EQ(ambient.code, 0);
    ASSERT_EQ(ambient.measurements.size(), 1u);
    EXPECT_EQ(ambient.measurements[0].mode, "Ambient");
    ExpectYxy(ambient.measurements[0], qnd::sim::ExpectedReading(light, allocatedBlock.ambientMatrix, kLux),
              1e-3, "LUX");
    // The recorder sees the mode change asynchronously, so it is polled.
    EXPECT_TRUE(RunUntil([&] { return status.mode == "SingleAmbientLight"; }, kWait));
}

// Calibrate touches no hardware: the model's log is cleared first and must stay empty.
TEST_F(z6d2Test, CalibrateOnlyCyclesTheStatusAndClearCalibrationRefusesMeasures)
{
    const Attached colorimeter = attach(19);
    StatusRecorder status(kDevice);
    PluginUnderTest<z6d2> plugin(colorimeter.path, QND_Z6D2_BUNDLE);
    ASSERT_TRUE(Connect(plugin, status, colorimeter.path));
    colorimeter.model->clearLog();

    const int before = status.count;
    EXPECT_EQ(Ask(kDevice, "Calibrate").code, 0);
    // Two announcements of its own (-1, then 1) and the dispatcher's.
    EXPECT_TRUE(RunUntil([&] { return status.count >= before + 3 && status.calibrationStatus == 1; }, kWait));
    EXPECT_TRUE(colorimeter.model->frames().empty()); // the colorimeter was not asked

    // After ClearCalibration, Measure is refused with 11 and gives nothing; the next Calibrate
    // makes measuring work again.
    EXPECT_EQ(Ask(kDevice, "ClearCalibration").code, 0);
    const Answer refused = Ask(kDevice, "Measure");
    EXPECT_EQ(refused.code, 11);
    EXPECT_TRUE(refused.measurements.empty());
    EXPECT_EQ(Ask(kDevice, "Calibrate").code, 0);
    const Answer measured = Ask(kDevice, "Measure");
    EXPECT_EQ(measured.code, 0);
    EXPECT_EQ(measured.measurements.size(), 1u);
}

TEST_F(z6d2Test, SetScreenTypeTakesLCDOrCRTAndRefusesAnyOtherValue)
{
    const Attached colorimeter = attach(19);
    StatusRecorder status(kDevice);
    PluginUnderTest<z6d2> plugin(colorimeter.path, QND_Z6D2_BUNDLE);
    ASSERT_TRUE(Connect(plugin, status, colorimeter.path));

    struct Row
    {
        std::string value;
        int code;
        const char* active;
    };
    // CRT and LCD are alternated twice, so each switch is checked in both directions;
    // ActiveCalibration follows as "0" and "1".
    for (const Row& row : {Row{"CRT", 0, "0"}, Row{"LCD", 0, "1"}, Row{"CRT", 0, "0"}, Row{"LCD", 0, "1"}}) {
        SCOPED_TRACE(row.value);
        const int before = status.count;
        EXPECT_EQ(Ask(kDevice, "SetScreenType", {{"value", row.value}}).code, row.code);
        EXPECT_TRUE(RunUntil(
            [&] { return status.count > before && status.attribute("ActiveCalibration") == row.active; },
            kWait));
    }
    // Any other text is refused with the values taken, and the matrix stays as it was.
    for (const char* value : {"Bogus", "lcd", ""}) {
        SCOPED_TRACE(value);
        const Answer refused = Ask(kDevice, "SetScreenType", {{"value", std::string(value)}});
        EXPECT_EQ(refused.code, 9);
        EXPECT_EQ(refused.message,
                  std::string("SetScreenType takes the value \"LCD\" or \"CRT\", not \"") + value + "\"");
        EXPECT_EQ(status.attribute("ActiveCalibration"), "1");
    }
    // With no value argument at all, the command is refused with 9.
    EXPECT_EQ(Ask(kDevice, "SetScreenType").code, 9);
    // Factory data the library will not select from: refused, where the status used to
    // claim success and keep a stale matrix number.
    allocatedBlock.eeprom.calDataVersion = 3;
    const Answer refused = Ask(kDevice, "SetScreenType", {{"value", std::string("CRT")}});
    EXPECT_EQ(refused.code, 9);
    EXPECT_EQ(refused.message, "The device refused SetScreenType with error 9");

    // This command is answered with 15.
    EXPECT_EQ(Ask(kDevice, "SetDisplayMeasureType", {{"value", std::string("1")}}).code, 15);
}

TEST_F(z6d2Test, SetAttributeTakesNumbersAndWholeNumericTextOnly)
{
    const Attached colorimeter = attach(20);
    StatusRecorder status(kDevice);
    PluginUnderTest<z6d2> plugin(colorimeter.path, QND_Z6D2_BUNDLE);
    ASSERT_TRUE(Connect(plugin, status, colorimeter.path));

    struct Row
    {
        const char* key;
        std::optional<Value> value;
        int code;
        const char* active; // ActiveCalibration afterwards
        double seconds;     // IntegrationTime afterwards; 0: unchanged
    };
    // Rows with seconds 0 expect the integration time read at connect.
    const double start = std::stod(status.attribute("IntegrationTime"));
    const std::vector<Row> rows = {
        {"ActiveCalibration", Value(std::string("0")), 0, "0", 0},
        {"ActiveCalibration", Value(std::string("100")), 0, "100", 0}, // the ambient matrix
        {"ActiveCalibration", Value(1LL), 0, "1", 0},
        // Text that is no whole number never reaches the library ("LCD" once selected 0).
        {"ActiveCalibration", Value(std::string("LCD")), 9, "1", 0},
        {"ActiveCalibration", Value(std::string(" 0")), 9, "1", 0},
        {"ActiveCalibration", Value(std::string("0.5")), 9, "1", 0},
        {"ActiveCalibration", Value(std::string("4294967296")), 9, "1", 0},
        {"ActiveCalibration", Value(4294967296LL), 9, "1", 0}, // would wrap to 0
        {"ActiveCalibration", Value(std::string("-1")), 9, "1", 0},
        {"ActiveCalibration", Value(true), 9, "1", 0}, // 99999: refused
        {"IntegrationTime", Value(std::string("0.5")), 0, "1", 0.5},
        {"IntegrationTime", Value(0.25), 0, "1", 0.25},
        {"IntegrationTime", Value(std::string("0,5")), 9, "1", 0.25},
        {"IntegrationTime", Value(std::string("fast")), 9, "1", 0.25},
        {"IntegrationTime", Value(std::string("nan")), 9, "1", 0.25},
        {"IntegrationTime", Value(std::string("0")), 9, "1", 0.25}, // the library's range
        {"IntegrationTime", Value(std::string("1e9")), 9, "1", 0.25},
        {"IntegrationTime", Value(false), 9, "1", 0.25}, // 0.0: refused
        {"Brightness", Value(std::string("1")), 9, "1", 0.25},
        {"ActiveCalibration", std::nullopt, 9, "1", 0.25},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(testing::Message() << "row " << i << " " << row.key);
        Arguments arguments = {{"key", std::string(row.key)}};
        // The last row sends the key without any value.
        if (row.value)
            arguments.emplace_back("value", *row.value);
        const Answer answer = Ask(kDevice, "SetAttribute", arguments);
        EXPECT_EQ(answer.code, row.code);
        if (row.code != 0) {
            EXPECT_EQ(answer.message, "The device refused SetAttribute with error 9");
        }
        const double seconds = row.seconds > 0 ? row.seconds : start;
        EXPECT_TRUE(RunUntil(
            [&] {
                // "0" is put in front so an empty attribute parses as 0 instead of making stod
                // throw.
                return status.attribute("ActiveCalibration") == row.active &&
                       std::fabs(std::stod("0" + status.attribute("IntegrationTime")) - seconds) < 1e-3;
            },
            kWait))
            << status.attribute("ActiveCalibration") << " " << status.attribute("IntegrationTime");
    }
    // The command list spells the key "Key"; it is read as well as "key".
    EXPECT_EQ(
        Ask(kDevice, "SetAttribute", {{"Key", std::string("ActiveCalibration")}, {"value", std::string("0")}})
            .code,
        0);
}

TEST_F(z6d2Test, FailedAndUnusableReadingsGiveNoMeasurement)
{
    const Attached colorimeter = attach(19);
    StatusRecorder status(kDevice);
    PluginUnderTest<z6d2> plugin(colorimeter.path, QND_Z6D2_BUNDLE);
    ASSERT_TRUE(Connect(plugin, status, colorimeter.path));

    // A matrix without a luminance row reads y = 0: no tristimulus values to send.
    std::memset(&allocatedBlock.activeMatrix[3], 0, 3 * sizeof allocatedBlock.activeMatrix[0]);
    const Answer zero = Ask(kDevice, "Measure");
    EXPECT_EQ(zero.code, -501);
    EXPECT_EQ(zero.message, "the colorimeter read no light (-501)");
    EXPECT_TRUE(zero.measurements.empty());

    // The library's own failure reaches the client unchanged, in words: a stalled pipe, and a
    // USB exchange that timed out (the library passes on the status cut to 16 bits, 16465).
    struct FailureRow
    {
        qnd::sim::FaultKind kind;
        const char* words;
    };
    // For each fault kind, the fault is injected on the control path, and the plug-in measures
    // first. The library then measures directly under the same fault, so both failures can be
    // compared.
    for (const FailureRow& row :
         {FailureRow{qnd::sim::FaultKind::Stall, "failed on USB: Pipe has stalled"},
          FailureRow{qnd::sim::FaultKind::Timeout, "did not answer on USB in time"}}) {
        SCOPED_TRACE(row.words);
        qnd::sim::Fault fault;
        fault.kind = row.kind;
        fault.target = qnd::sim::FaultTarget::Control;
        fault.count = 0;
        colorimeter.faults->inject(fault);
        const Answer failed = Ask(kDevice, "Measure");
        dYxy direct = {};
        const PimResult library = pimAutoMeasureYxy(1, &direct);
        // The fault is cleared before the assertions, so a failed check leaves the model usable.
        colorimeter.faults->clear();
        ASSERT_NE(library, 0);
        // The plug-in passes the library's result on as its code, with the library's sentence for
        // it as the message.
        EXPECT_EQ(failed.code, static_cast<int>(library));
        EXPECT_EQ(failed.message, DisplayColorimeter::PimResultSentence(library));
        EXPECT_NE(failed.message.find(row.words), std::string::npos) << failed.message;
        EXPECT_TRUE(failed.measurements.empty());
    }
}

TEST_F(z6d2Test, EachOfTwoColorimetersIsServedByItsOwnInstance)
{
    const Attached first = attach(19, "FIRST");
    const Attached second = attach(19, "SECOND");
    // The second colorimeter is served first. In each round only the served model's log may fill.
    for (const Attached* own : {&second, &first}) {
        const Attached* other = own == &first ? &second : &first;
        SCOPED_TRACE(own->path);
        first.model->clearLog();
        second.model->clearLog();
        StatusRecorder status(kDevice);
        PluginUnderTest<z6d2> plugin(own->path, QND_Z6D2_BUNDLE);
        ASSERT_TRUE(Connect(plugin, status, own->path));
        const Answer answer = Ask(kDevice, "Measure", {}, own->path);
        EXPECT_EQ(answer.code, 0);
        EXPECT_FALSE(own->model->frames().empty());
        EXPECT_TRUE(other->model->frames().empty());
        pimCloseCalibrator();
    }
}

TEST_F(z6d2Test, AnUnsupportedTypeEndsThePluginWithItsRestartCodeAndSaysWhy)
{
    struct Case
    {
        std::uint32_t type;
        const char* why;
    };
    // A model the library refuses, and one it types but cannot set up.
    const Case cases[] = {
        {21, "the colorimeter is a model this plug-in does not serve (calibrator type 21); the README "
             "lists the models it serves"},
        {10, "the colorimeter is a model this plug-in cannot use (calibrator type 10): the colorimeter "
             "library could not set it up (result -504); the README lists the models it serves"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        // The daemon's descriptor for the reason, as a starting plug-in process finds it.
        int report[2];
        // The pipe is non-blocking, so the read below fails instead of hanging if the plug-in
        // wrote nothing, and close-on-exec.
        ASSERT_EQ(::pipe2(report, O_CLOEXEC | O_NONBLOCK), 0);
        const QuenraDevice::UniqueFd reader(report[0]);
        const QuenraDevice::UniqueFd writer(report[1]);
        ::setenv(QuenraDevice::kLaunchReportVariable, std::to_string(writer.get()).c_str(), 1);
        const Attached colorimeter = attach(c.type, "SIM-T" + std::to_string(c.type));
        PluginUnderTest<z6d2> plugin(colorimeter.path, QND_Z6D2_BUNDLE);
        ASSERT_TRUE(plugin->startWithoutRunLoop());
        // The plug-in must end on its own with -1020; the environment variable is removed
        // afterwards, so later tests start without it.
        EXPECT_TRUE(RunUntil([&] { return plugin->exitCode() == -1020; }, kWait));
        ::unsetenv(QuenraDevice::kLaunchReportVariable);
        // The library's calibrator is left closed.
        EXPECT_EQ(allocatedBlock.isOpen, 0u);
        // One byte more than the read, all zero, so the text is always terminated.
        char text[PIPE_BUF + 1] = {};
        ASSERT_GT(::read(reader.get(), text, PIPE_BUF), 0);
        EXPECT_EQ(std::string(text), "The z6Display plug-in cannot serve the instrument at " +
                                         colorimeter.path + ": " + c.why + "\n");
    }
}

} // namespace
} // namespace ColorimeterTest
