// The ColorTintoDisplayLite's device class in the test process: what it shares with the
// z6d2 family and where it differs.

#include "ctdl.h"
#include "DisplayColorimeterFixture.h"

#include "QuenraDevice/QNDevice.h"
#include "qnd/usb/DeviceIds.h"

#include <dlfcn.h>

namespace ColorimeterTest {
namespace {

using QuenraDevice::Testing::PluginUnderTest;
using QuenraDevice::Testing::RunUntil;
using QuenraDevice::Testing::StatusRecorder;

const char* const kDevice = "ColorTintoDisplayLite";
// The framework's generic message; the table test expects it on every answer with code 9.
const char* const kBaseText = "<No error string, see QNError.h for the meaning of this error>";

class ctdlTest : public DisplayColorimeterFixture
{
protected:
    void SetUp() override
    {
        DisplayColorimeterFixture::SetUp();
        // Each test starts with a simulated colorimeter attached and a fixed light on its model;
        // the measurement test later derives its expected reading from that same light.
        mColorimeter = attach(27);
        mColorimeter.model->setLight(Light(4000, 400, 40));
    }
    Attached mColorimeter;
};

TEST_F(ctdlTest, ConnectsWithOneModeAndTheCustomerSerialNumber)
{
    StatusRecorder status(kDevice);
    PluginUnderTest<ctdl> plugin(mColorimeter.path, QND_CTDL_BUNDLE);
    ASSERT_TRUE(Connect(plugin, status, mColorimeter.path));
    // Connect publishes the one offered mode, selects it, and reports calibration status 1.
    EXPECT_EQ(status.modes, std::vector<std::string>{"SingleEmission"});
    EXPECT_EQ(status.mode, "SingleEmission");
    EXPECT_EQ(status.calibrationStatus, 1);
    EXPECT_EQ(status.serialNumber, "CUSTOMER-SERIAL-0001");
    EXPECT_EQ(status.attribute("DisplayName"), "ColorTinto Lumo");
    EXPECT_EQ(status.attribute("ActiveCalibration"), "1");
    // The integration time is published as a number, even though PublishAttributes may publish it
    // as 0.
    EXPECT_STREQ(
        QNGetTypeName(QNDeviceGetAttributeForKey(plugin->device().ref(), kQNDeviceAttributeIntegrationTime)),
        "QNNumberRef");
    // The ambient name still maps to a measurement mode, because the constructor passes it to the
    // base, yet SetMode refuses it with 7 because offeredModes omits it.
    EXPECT_EQ(plugin->measurementModeForMode("SingleAmbientLight"), std::string("Ambient"));
    EXPECT_EQ(Ask(kDevice, "SetMode", {{"Mode", std::string("SingleAmbientLight")}}).code, 7);
}

TEST_F(ctdlTest, ACustomerSerialNumberReadOnlyInPartIsNotPublished)
{
    // How many control requests an open takes, and how many the whole serial number.
    pimSetVendorProduct(qnd::usb::ids::kQuenraVendorId, qnd::usb::ids::kColorTintoDisplayLiteProductId);
    char version[256] = {};
    ASSERT_EQ(pimOpenUSBChroma(version), 0);
    // Counts the control requests that an open alone takes, and then those of a full serial read,
    // so that the fault below can be placed inside the read.
    const std::size_t open = mColorimeter.model->requests().size();
    char serial[1024] = {};
    ASSERT_EQ(pimGetCustomerSerialNumber(serial), 0);
    const std::size_t read = mColorimeter.model->requests().size() - open;
    ASSERT_EQ(pimCloseCalibrator(), 0);
    // Clears the log, so the later requests().size() counts only the connect's requests.
    mColorimeter.model->clearLog();
    // Needs read > 2 so that read / 2 is at least 1 and the fault falls past the open.
    ASSERT_GT(read, 2u);

    // The connect's open succeeds; the serial number's read fails half-way.
    qnd::sim::Fault fault;
    fault.kind = qnd::sim::FaultKind::Status;
    fault.target = qnd::sim::FaultTarget::Control;
    // With open = 5 and read = 8, skip is 5 + 4 = 9, which passes the open and half the read
    // before the one failing status.
    fault.skip = static_cast<unsigned>(open + read / 2);
    fault.count = 1;
    mColorimeter.faults->inject(fault);
    StatusRecorder status(kDevice);
    PluginUnderTest<ctdl> plugin(mColorimeter.path, QND_CTDL_BUNDLE);
    ASSERT_TRUE(Connect(plugin, status, mColorimeter.path));
    // The read stopped at the fault: fewer requests than an open and a whole read.
    EXPECT_LT(mColorimeter.model->requests().size(), open + read);
    // The partial serial number is not published, but the connect still succeeds and a measurement
    // still returns 0.
    EXPECT_EQ(status.serialNumber, "");
    EXPECT_EQ(Ask(kDevice, "Measure").code, 0);
}

TEST_F(ctdlTest, MeasuresItsKnownColourAsYxyThenXYZ)
{
    StatusRecorder status(kDevice);
    PluginUnderTest<ctdl> plugin(mColorimeter.path, QND_CTDL_BUNDLE);
    ASSERT_TRUE(Connect(plugin, status, mColorimeter.path));
    const Answer answer = Ask(kDevice, "Measure");
    ASSERT_EQ(answer.code, 0) << answer.message;
    ASSERT_EQ(answer.measurements.size(), 1u);
    EXPECT_EQ(answer.measurements[0].mode, "Emissive");
    // Compares within 2e-3 against the reading expected from the model's light in candelas, with
    // XYZ as the companion space.
    ExpectYxy(answer.measurements[0],
              qnd::sim::ExpectedReading(mColorimeter.model->light(), nullptr, kCandelas), 2e-3, "XYZ");
}

TEST_F(ctdlTest, AnswersOnlySetAttributeOfItsOwnCommandsWithTheFrameworksText)
{
    StatusRecorder status(kDevice);
    PluginUnderTest<ctdl> plugin(mColorimeter.path, QND_CTDL_BUNDLE);
    ASSERT_TRUE(Connect(plugin, status, mColorimeter.path));
    struct Row
    {
        const char* command;
        Arguments arguments;
        int code;
        const char* active;
    };
    // The rows run in order, and each expected ActiveCalibration follows from the rows before it.
    // A refused "LCD" leaves the "0" set above, a number 1 selects calibration 1, and an unknown
    // key answers 9.
    const std::vector<Row> rows = {
        {"SetScreenType", {{"value", std::string("LCD")}}, 15, "1"},
        {"SetDisplayMeasureType", {}, 15, "1"},
        {"SetAttribute", {{"key", std::string("ActiveCalibration")}, {"value", std::string("0")}}, 0, "0"},
        {"SetAttribute", {{"key", std::string("ActiveCalibration")}, {"value", std::string("LCD")}}, 9, "0"},
        {"SetAttribute", {{"key", std::string("ActiveCalibration")}, {"value", 1LL}}, 0, "1"},
        {"SetAttribute", {{"key", std::string("IntegrationTime")}, {"value", std::string("0.5")}}, 0, "1"},
        {"SetAttribute", {{"key", std::string("Other")}, {"value", std::string("1")}}, 9, "1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.command);
        const Answer answer = Ask(kDevice, row.command, row.arguments);
        EXPECT_EQ(answer.code, row.code);
        if (row.code == 9) {
            EXPECT_EQ(answer.message, kBaseText);
        }
        // Polls up to kWait for the recorded value instead of reading it once.
        EXPECT_TRUE(RunUntil([&] { return status.attribute("ActiveCalibration") == row.active; }, kWait));
    }
    // The text "0.5" went through the strict decimal parser and was applied as 0.5 seconds.
    EXPECT_NEAR(std::stod(status.attribute("IntegrationTime")), 0.5, 1e-3);
}

TEST(ctdlBundle, ExportsItsModeAndColourSpaceNamesAsData)
{
    // Loads the bundle's shared object directly, with RTLD_LOCAL so its symbols stay out of the
    // global lookup.
    void* bundle = dlopen(QND_CTDL_BUNDLE "/Contents/Linux/ColorTintoDisplayLite.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(bundle, nullptr) << dlerror();
    for (const auto& [symbol, text] :
         std::vector<std::pair<const char*, const char*>>{{"ctdlSingleAmbientLight", "SingleAmbientLight"},
                                                          {"ctdlSingleEmission", "SingleEmission"},
                                                          {"ctdlSpaceXYZ", "XYZ"},
                                                          {"ctdlSpaceLUX", "LUX"}}) {
        // dlsym of a data symbol gives the variable's address, so the result is a pointer to the
        // const char* and is dereferenced once.
        const auto* name = static_cast<const char* const*>(dlsym(bundle, symbol));
        ASSERT_NE(name, nullptr) << symbol;
        EXPECT_STREQ(*name, text) << symbol;
    }
    dlclose(bundle);
}

} // namespace
} // namespace ColorimeterTest
