// The z6Pro3's device class in the test process: connect, modes, attributes and events.

#include "z6Pro3Fixture.h"

#include "QuenraDevice/QNNumber.h"
#include "qnd/sdksim/Samples.h"

#include <algorithm>

namespace ScanningTest {
namespace {

using QuenraDevice::Testing::ResponseRecorder;

// Returns true when part occurs anywhere in text; an empty part always matches.
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

using z6Pro3Connect = z6Pro3Fixture;

// Runs connectTo for each case and checks its result, its log line and, on success, the device
// type.
TEST_F(z6Pro3Connect, ConnectAnswersByInstrumentTypeAndWhatTheSdkAllows)
{
    struct Case
    {
        // Shown by SCOPED_TRACE and used in the serial numbers and the hub name, so every case
        // attaches its own devices.
        const char* name;
        const char* model; // the hardware the plug-in is started for
        bool docked;       // a table and an instrument on one hub
        const char* fail;  // an SDK function that fails (result 10), or null
        // The value connectTo must return.
        int result;
        // Text that must appear somewhere in the log after connecting.
        const char* logLine;
    };
    // In these cases success gives 0, a refusal by type or by the SDK's listing or extension call
    // gives 2, and no instrument opening gives 1.
    const Case cases[] = {
        {"alone", "z6Pro3", false, nullptr, 0, "Checking device 1 of 1\n"},
        {"table", "z6iO3", true, nullptr, 0, "Checking device 1 of 1\n"},
        {"docked instrument", "z6Pro3", true, nullptr, 2,
         "Cannot use this device since it is connnected to the IO\n"},
        {"unknown ids", "z6Pro", false, nullptr, 2, "Unknown device type, cannot use device\n"},
        {"extension refused", "z6iO3", true, "RegisterTableExtensions", 2,
         "func: Z6PRO3_RegisterTableExtensions, err: 10"},
        {"listing refused", "z6Pro3", false, "GetDevices", 2,
         "Cannot use this device since Z6PRO3_GetDevices returned 10\n"},
        {"no instrument opens", "z6Pro3", false, "OpenDevice", 1, "Could not find matching device path.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from sdk().reset(), so the cases do not depend on their order.
        sdk().reset();
        std::string path;
        // A docked case puts a table and an instrument on one hub named after the case and
        // connects to the device whose model the case names.
        if (c.docked) {
            const std::string table =
                attach("z6iO3", std::string("T-") + c.name, std::string("hub-") + c.name);
            const std::string instrument =
                attach("z6Pro3", std::string("I-") + c.name, std::string("hub-") + c.name);
            path = std::string(c.model) == "z6iO3" ? table : instrument;
        } else {
            path = attach(c.model, std::string("S-") + c.name);
        }
        // The failure is set before the plug-in is built, so it applies to this case's connect.
        if (c.fail)
            sdk().failNext(c.fail, 10, 100);
        PluginUnderTest<Testablez6Pro3> plugin(path, QND_Z6PRO3_BUNDLE);
        EXPECT_EQ(plugin->connectTo(path), c.result);
        EXPECT_TRUE(Contains(log(), c.logLine)) << log();
        if (c.result == 0) {
            // A connected table reports device type 2, an instrument 1.
            EXPECT_EQ(plugin->deviceType(), std::string(c.model) == "z6iO3" ? 2 : 1);
        }
        plugin->disconnect();
    }
}

// Ten instruments make the paths ".../1-1" and ".../1-10"; connecting at each must keep the one
// whose path matches exactly, not one whose path merely starts the same.
TEST_F(z6Pro3Connect, KeepsOnlyTheInstrumentAtItsOwnPath)
{
    // Ten instruments side by side: the first at ".../1-1", the tenth at ".../1-10".
    std::vector<std::string> paths;
    for (int i = 1; i <= 10; ++i)
        paths.push_back(attach("z6Pro3", "P" + std::to_string(i)));
    ASSERT_EQ(paths[9].substr(paths[9].size() - 5), "/1-10");
    ASSERT_EQ(paths[0].substr(paths[0].size() - 4), "/1-1");
    // Only the first and the tenth are tried: they are the pair whose paths share a prefix.
    for (int own : {0, 9}) {
        SCOPED_TRACE(paths[own]);
        sdk().reset();
        PluginUnderTest<Testablez6Pro3> plugin(paths[own], QND_Z6PRO3_BUNDLE);
        ASSERT_EQ(plugin->connectTo(paths[own]), 0);
        // The kept instrument is told by its serial, P1 or P10.
        EXPECT_STREQ(plugin->device().serialNumber(), ("P" + std::to_string(own + 1)).c_str());
        // Every instrument opened before it was closed again.
        EXPECT_EQ(callsOf("OpenDevice").size(), callsOf("CloseDevice").size() + 1);
        plugin->disconnect();
    }
}

// One failed open is retried once after a 2-second sleep; two failures make connectTo return 1.
TEST_F(z6Pro3Connect, AFailedOpenIsTriedOnceMoreAfterTwoSeconds)
{
    const std::string path = attach("z6Pro3", "RETRY");
    // Only the first open fails, so the second succeeds after a single recorded sleep of 2.0.
    sdk().failNext("OpenDevice", 12, 1);
    PluginUnderTest<Testablez6Pro3> plugin(path, QND_Z6PRO3_BUNDLE);
    EXPECT_EQ(plugin->connectTo(path), 0);
    EXPECT_EQ(callsOf("OpenDevice").size(), 2u);
    EXPECT_EQ(mClock.sleeps(), std::vector<double>{2.0});
    plugin->disconnect();

    // The same plug-in is connected again after disconnect; with both opens failing, the log names
    // index 0 and the SDK's error number 12.
    sdk().failNext("OpenDevice", 12, 2);
    EXPECT_EQ(plugin->connectTo(path), 1);
    EXPECT_TRUE(Contains(log(), "Could not open device at index: 0\n"));
    EXPECT_TRUE(Contains(log(), "Z6PRO3_LAST_ERROR_NUMBER: 12\n"));
}

// The starting mode is a spot mode, and the offered modes depend on the head and on the SDK's
// list.
TEST_F(z6Pro3Connect, StartsInASpotModeAndTheMountedHeadsKind)
{
    struct Case
    {
        // Simulator settings applied before the plug-in starts.
        std::vector<std::string> words;
        std::string mode;
        std::size_t modes;
    };
    // An undefined mode starts in SingleReflectance with 5 modes; an M3 head starts in
    // SingleM3Reflectance with 7; the list of three with one unknown entry leaves 2.
    const Case cases[] = {
        {{"option.MeasurementMode=MeasurementModeUndefined"}, "SingleReflectance", 5},
        {{"head=M3"}, "SingleM3Reflectance", 7},
        // A mode the plug-in has no name for is left out of the list.
        {{"option.AvailableMeasurementModes=ReflectanceSpot;Bogus;EmissionSpot"}, "SingleReflectance", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        sdk().reset();
        apply(c.words);
        StatusRecorder status(kDevice);
        // The serial depends on the expected count, so each case attaches a device of its own.
        PluginUnderTest<z6Pro3> plugin(attach("z6Pro3", "MODE" + std::to_string(c.modes)), QND_Z6PRO3_BUNDLE);
        ASSERT_TRUE(Connect(plugin, status));
        // The mode reaches the status asynchronously, so the test waits for it.
        EXPECT_TRUE(RunUntil([&] { return status.mode == c.mode; }, kWait)) << status.mode;
        EXPECT_EQ(status.modes.size(), c.modes);
        EXPECT_EQ(status.attribute("DisplayName"), "z6Pro 3");
        plugin->disconnect();
    }
}

// When the SDK gives no text for serial, SDK version or recognitions, the status reads empty
// strings and the device path is still logged.
TEST_F(z6Pro3Connect, NoSdkTextReadsEmpty)
{
    apply({"option.SerialNumber=null", "option.SDKVersion=null", "option.AvailableRecognitionsKey=null"});
    StatusRecorder status(kDevice);
    PluginUnderTest<z6Pro3> plugin(attach("z6Pro3", "NULLS"), QND_Z6PRO3_BUNDLE);
    ASSERT_TRUE(Connect(plugin, status));
    EXPECT_EQ(status.serialNumber, "");
    EXPECT_EQ(status.attribute("SDKVersion"), "");
    EXPECT_TRUE(Contains(log(), "Dev Path: "));
    plugin->disconnect();
}

using z6Pro3Attributes = z6Pro3Fixture;

// Checks the record's attribute keys in order, the value types of some, and one row that appears
// only under a condition.
TEST_F(z6Pro3Attributes, AreSetInOrderWithTheirKindsAndConditionalRows)
{
    // Keys present on every device, in the order they must appear.
    const std::vector<std::string> always = {"CalibrationMatrixToken",
                                             "SDKVersion",
                                             "LowResolutionScan",
                                             "LowResolution",
                                             "IsBlackCalibrated",
                                             "EmissionScanIntegrationTime",
                                             "PatchesPerLine",
                                             "AdaptiveMeasurement",
                                             "PrecisionCalibration",
                                             "EmissionBacklight",
                                             "DeviceHeadSensorKey",
                                             "MeasurementMode",
                                             "DeviceTypeKey",
                                             "Illumination",
                                             "AvailableRecognitions",
                                             "RecognitionKey",
                                             "MaxRulerLength",
                                             "HWRevision",
                                             "IndicatorLedKey",
                                             "OnMeasurementSuccessNoLedIndication",
                                             "SupplierName",
                                             "Supplier",
                                             "Features",
                                             "AvailableIlluminations",
                                             "AvailableIndicatorLedKeys"};
    // Keys a table adds.
    const std::vector<std::string> table = {"z6Pro3SerialNumber",
                                            "Z6PRO3T_EnableElectrostaticFoil",
                                            "Z6PRO3T_EnableElectrostaticFoilButton",
                                            "Z6PRO3T_FirmwareVersion",
                                            "Firmware",
                                            "Z6PRO3T_HWAppearance"};
    const std::string tablePath = attach("z6iO3", "ATTR-T", "attr-hub");
    attach("z6Pro3", "ATTR-I", "attr-hub");
    PluginUnderTest<Testablez6Pro3> plugin(tablePath, QND_Z6PRO3_BUNDLE);
    ASSERT_EQ(plugin->connectTo(tablePath), 0);
    QNDeviceRef record = plugin->device().ref();

    std::vector<std::string> want = always;
    // The table's keys go in at position 13, after DeviceTypeKey and before Illumination.
    want.insert(want.begin() + 13, table.begin(), table.end());
    EXPECT_EQ(AttributeKeys(record), want);
    // Type name of a key's value, or an empty string when QNGetTypeName returns null.
    auto kind = [&](const char* key) {
        const char* name =
            QNGetTypeName(QNDeviceGetAttributeForKey(record, QNConstStringCreateWithCString(key)));
        return std::string(name ? name : "");
    };
    EXPECT_EQ(kind("Features"), "QNDictionaryRef");
    EXPECT_EQ(kind("AvailableRecognitions"), "QNArrayRef");
    EXPECT_EQ(kind("AvailableIndicatorLedKeys"), "QNArrayRef");
    EXPECT_EQ(kind("SDKVersion"), "QNStringRef");
    // Attribute values read back as text: LowResolution "false", Firmware "2.0.0".
    EXPECT_STREQ(plugin->device().attributeForKey("LowResolution"), "false");
    EXPECT_STREQ(plugin->device().attributeForKey("Firmware"), "2.0.0");

    // Correlation recognition in the scanning mode adds the recognised patch count, a number.
    plugin->device().setMode("ScanningReflectance");
    ASSERT_EQ(plugin->setOption("RecognitionKey", "RecognitionCorrelation"), 0);
    apply({"option.RecognitionRecognizedPatches=17"});
    plugin->updateAttributes();
    EXPECT_EQ(AttributeKeys(record).back(), "RecognitionRecognizedPatches");
    EXPECT_EQ(kind("RecognitionRecognizedPatches"), "QNNumberRef");
    EXPECT_EQ(QNNumberGetInteger(static_cast<QNNumberRef>(QNDeviceGetAttributeForKey(
                  record, QNConstStringCreateWithCString("RecognitionRecognizedPatches")))),
              17);
    plugin->disconnect();
}

// The positions attribute appears only once an emission scan has measured six samples.
TEST_F(z6Pro3Attributes, EmissionScanPositionsOnlyAfterSixSamplesInEmissionScan)
{
    // The SDK reports the size without the terminator: the text must still end.
    apply({"calibration=optional", "size=noterminator"});
    const std::string path = attach("z6Pro3", "EMIS");
    PluginUnderTest<Testablez6Pro3> plugin(path, QND_Z6PRO3_BUNDLE);
    ASSERT_EQ(plugin->connectTo(path), 0);
    // changeMode switches the SDK and setMode the record, so both are set to EmissionScan.
    ASSERT_EQ(plugin->changeMode("EmissionScan"), 0);
    plugin->device().setMode("EmissionScan");
    // With 5 samples the set has 5 measurements and no positions key; with 6 it has 6 and the key.
    for (const char* count : {"5", "6"}) {
        SCOPED_TRACE(count);
        apply({std::string("emission.count=") + count});
        QuenraDevice::MutableMeasurementSet set;
        ASSERT_EQ(plugin->measure(set), 0);
        EXPECT_EQ(set.count(), std::atol(count));
        const auto keys = AttributeKeys(plugin->device().ref());
        const bool present = std::find(keys.begin(), keys.end(), "EmissionScanPositions") != keys.end();
        EXPECT_EQ(present, std::string(count) == "6");
    }
    // After six samples the positions read 1 to 6.
    EXPECT_STREQ(plugin->device().attributeForKey("EmissionScanPositions"), "1,2,3,4,5,6");
    plugin->disconnect();
}

using z6Pro3Events = z6Pro3Fixture;

// The button refuses, calibrates or measures according to the calibration status and the
// AutoCalibratesOnButtonPress flag.
TEST_F(z6Pro3Events, TheButtonMeasuresOrCalibratesByStatusAndFlag)
{
    StatusRecorder status(kDevice);
    ResponseRecorder responses(kDevice);
    PluginUnderTest<z6Pro3> plugin(attach("z6Pro3", "BUTTON"), QND_Z6PRO3_BUNDLE);
    ASSERT_TRUE(Connect(plugin, status));

    // Not calibrated, flag off: the hardware Measure is refused as not calibrated.
    sdk().fireEvent(eZ6Pro3ButtonPressed);
    ASSERT_TRUE(RunUntil([&] { return responses.countOf("Measure") == 1; }, kWait));
    EXPECT_EQ(responses.entries.back().code, 47);

    // Flag on: it calibrates.
    ASSERT_EQ(Ask(kDevice, "SetAttribute", {{"key", "AutoCalibratesOnButtonPress"}, {"value", "true"}}).code,
              0);
    // With the flag on, the press gives a Calibrate response with code 0 and then a calibrated
    // status.
    sdk().fireEvent(eZ6Pro3ButtonPressed);
    ASSERT_TRUE(RunUntil([&] { return responses.countOf("Calibrate") == 1; }, kWait));
    EXPECT_EQ(responses.entries.back().code, 0);
    EXPECT_TRUE(RunUntil([&] { return status.calibrationStatus == 1; }, kWait));

    // Calibrated: it measures, one measurement with two representations per index.
    sdk().fireEvent(eZ6Pro3ButtonPressed);
    // The Measure count is 2 because the refused Measure of the first press counts too.
    ASSERT_TRUE(RunUntil([&] { return responses.countOf("Measure") == 2; }, kWait));
    EXPECT_EQ(responses.entries.back().code, 0);
    EXPECT_EQ(responses.entries.back().measurements, 1);
    EXPECT_TRUE(Contains(log(), "Performing z6 button press on device center runLoop\n"));
    plugin->disconnect();
}

// After a black calibration in SingleEmission the button measures even with auto-calibration on,
// and no Calibrate response comes.
TEST_F(z6Pro3Events, BlackCalibratedTheButtonMeasuresAnUncalibratedModeEvenWithAutoCalibrationOn)
{
    StatusRecorder status(kDevice);
    ResponseRecorder responses(kDevice);
    PluginUnderTest<z6Pro3> plugin(attach("z6Pro3", "BLACK"), QND_Z6PRO3_BUNDLE);
    ASSERT_TRUE(Connect(plugin, status));
    ASSERT_EQ(Ask(kDevice, "SetMode", {{"Mode", "SingleEmission"}}).code, 0);
    ASSERT_EQ(Ask(kDevice, "CalibrateBlack").code, 0);
    ASSERT_EQ(Ask(kDevice, "SetAttribute", {{"key", "AutoCalibratesOnButtonPress"}, {"value", "true"}}).code,
              0);
    // The calibration status is 0, so the measurement below does not rest on a full calibration.
    ASSERT_EQ(QNDeviceGetCalibrationStatus(plugin->device().ref()), 0);
    sdk().fireEvent(eZ6Pro3ButtonPressed);
    ASSERT_TRUE(RunUntil([&] { return responses.countOf("Measure") == 1; }, kWait));
    EXPECT_EQ(responses.entries.back().code, 0);
    EXPECT_EQ(responses.entries.back().measurements, 1);
    EXPECT_EQ(responses.countOf("Calibrate"), 0);
    plugin->disconnect();
}

// Changing the head changes the mode and the offered modes without a new connect.
TEST_F(z6Pro3Events, AHeadChangeOffersTheMountedHeadsModesAtOnce)
{
    apply({"head=Standard"});
    StatusRecorder status(kDevice);
    PluginUnderTest<z6Pro3> plugin(attach("z6Pro3", "HEADM3"), QND_Z6PRO3_BUNDLE);
    ASSERT_TRUE(Connect(plugin, status));
    ASSERT_EQ(status.mode, "SingleReflectance");
    apply({"head=M3"});
    // Mounting M3 moves the record to SingleM3Reflectance, and M3's modes can be set, calibrated
    // in and measured in.
    ASSERT_TRUE(RunUntil([&] { return status.mode == "SingleM3Reflectance"; }, kWait)) << status.mode;
    EXPECT_NE(std::find(status.modes.begin(), status.modes.end(), "ScanningM3Reflectance"),
              status.modes.end());
    EXPECT_EQ(Ask(kDevice, "SetMode", {{"Mode", "ScanningM3Reflectance"}}).code, 0);
    EXPECT_EQ(Ask(kDevice, "SetMode", {{"Mode", "SingleM3Reflectance"}}).code, 0);
    EXPECT_EQ(Ask(kDevice, "Calibrate").code, 0);
    EXPECT_EQ(Ask(kDevice, "Measure").code, 0);

    // Back to the standard head: its modes, and the record in one of them.
    apply({"head=Standard"});
    ASSERT_TRUE(RunUntil([&] { return status.mode == "SingleReflectance"; }, kWait)) << status.mode;
    EXPECT_EQ(std::find(status.modes.begin(), status.modes.end(), "SingleM3Reflectance"), status.modes.end());
    // Back on the standard head, the M3 mode is no longer offered, and setting it is refused with
    // 4.
    EXPECT_EQ(Ask(kDevice, "SetMode", {{"Mode", "SingleM3Reflectance"}}).code, 4);
    plugin->disconnect();
}

// A head change keeps the calibration for StandardPlus and drops it for Other.
TEST_F(z6Pro3Events, AHeadChangeKeepsTheCalibrationOnlyForTheSameHead)
{
    struct Case
    {
        const char* head;
        int calibration;
    };
    // The instrument starts with its standard head.
    const Case cases[] = {{"StandardPlus", 1}, {"Other", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        sdk().reset();
        apply({"head=Standard"});
        StatusRecorder status(kDevice);
        PluginUnderTest<z6Pro3> plugin(attach("z6Pro3", std::string("HEAD") + c.head), QND_Z6PRO3_BUNDLE);
        ASSERT_TRUE(Connect(plugin, status));
        ASSERT_EQ(Ask(kDevice, "Calibrate").code, 0);
        ASSERT_TRUE(RunUntil([&] { return status.calibrationStatus == 1; }, kWait));
        // The status count is taken before the change to prove that the change brought a new
        // status post.
        const int before = status.count;
        apply({std::string("head=") + c.head});
        ASSERT_TRUE(RunUntil([&] { return status.attribute("DeviceHeadSensorKey") == c.head; }, kWait));
        EXPECT_GT(status.count, before);
        // IsBlackCalibrated follows the calibration status: "true" with 1, "false" with 0.
        EXPECT_EQ(status.calibrationStatus, c.calibration);
        EXPECT_EQ(status.attribute("IsBlackCalibrated"), c.calibration == 1 ? "true" : "false");
        plugin->disconnect();
    }
}

// A table turns the instrument's departure and arrival into status posts; an instrument on its own
// logs the same event and does nothing more.
TEST_F(z6Pro3Events, TableArrivalAndDepartureReachTheRecordOnlyInTheTable)
{
    StatusRecorder status(kDevice);
    const std::string table = attach("z6iO3", "ARR-T", "arr-hub");
    const std::string instrument = attach("z6Pro3", "ARR-I", "arr-hub");
    PluginUnderTest<z6Pro3> plugin(table, QND_Z6PRO3_BUNDLE);
    ASSERT_TRUE(Connect(plugin, status));
    // The instrument is removed from the bus directly, and the table logs the disconnect and
    // empties its modes.
    ASSERT_TRUE(mEnvironment.bus().detach(instrument));
    ASSERT_TRUE(
        RunUntil([&] { return Contains(log(), "Performing disconnect of z6Pro3 from IO\n"); }, kWait));
    ASSERT_TRUE(RunUntil([&] { return status.modes.empty(); }, kWait)) << status.modes.size();
    // Docking the instrument again logs the connect and brings five modes back.
    attach("z6Pro3", "ARR-I", "arr-hub");
    ASSERT_TRUE(RunUntil([&] { return Contains(log(), "Performing connect of z6 from IO\n"); }, kWait));
    EXPECT_TRUE(RunUntil([&] { return status.modes.size() == 5; }, kWait));
    plugin->disconnect();

    // On its own the same events change nothing.
    sdk().reset();
    PluginUnderTest<z6Pro3> alone(attach("z6Pro3", "ARR-ALONE"), QND_Z6PRO3_BUNDLE);
    StatusRecorder aloneStatus(kDevice);
    ASSERT_TRUE(Connect(alone, aloneStatus));
    // Only log text written after this length is searched, so the table's earlier lines cannot
    // match.
    const std::size_t lines = log().size();
    sdk().fireEvent(eZ6Pro3Departure);
    ASSERT_TRUE(RunUntil([&] { return Contains(log().substr(lines), "event: eZ6Pro3Departure\n"); }, kWait));
    // The lone instrument logs the departure event but sends no disconnect.
    EXPECT_FALSE(Contains(log().substr(lines), "Sending z6Pro3 disconnect from IO3"));
    alone->disconnect();
}

} // namespace
} // namespace ScanningTest
