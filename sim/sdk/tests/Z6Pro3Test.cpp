// The z6Pro3 SDK on its own: finding and opening instruments, modes by head,
// calibration per mode, options, measurements and errors.

#include "SdkTestSupport.h"
#include "Z6Pro3SDK.h"
#include "qnd/sdksim/Samples.h"

#include <cstring>
#include <map>

using namespace qnd;
using namespace qnd::sdksim;
using namespace qnd::sdksim::test;

namespace {

class Z6Pro3Sdk : public InProcessSdkTest
{
protected:
    std::vector<Z6PRO3_Device_*> devices()
    {
        Z6PRO3_Device_** list = nullptr;
        int count = 0;
        EXPECT_EQ(Z6PRO3_GetDevices(&list, &count), 0);
        return std::vector<Z6PRO3_Device_*>(list, list + count);
    }
    Z6PRO3_Device_* openFirst()
    {
        const auto found = devices();
        EXPECT_FALSE(found.empty());
        if (found.empty())
            return nullptr;
        EXPECT_EQ(Z6PRO3_OpenDevice(found[0]), 0);
        return found[0];
    }
    static std::string option(Z6PRO3_Device_* device, const char* key)
    {
        const char* text = Z6PRO3_GetOptionD(device, key);
        return text == nullptr ? "<null>" : text;
    }
    static std::string lastError() { return Z6PRO3_GetGlobalOptionD("LastErrorText"); }
    static int lastErrorNumber() { return std::atoi(Z6PRO3_GetGlobalOptionD("LastErrorNumber")); }
};

// Four units of three models are attached, but only the two z6Pro3 units are listed, because this
// test never registers the table extension.
TEST_F(Z6Pro3Sdk, ListsOnlyItsOwnSimulatedInstrumentsAndOpensThemByPath)
{
    const std::string first = attach("z6Pro3", "P3-A");
    attach("z6Pro", "P-B"); // another SDK's instrument
    attach("z6iO3", "T-C"); // a table: listed only with the table extension
    const std::string second = attach("z6Pro3", "P3-D");

    const auto found = devices();
    ASSERT_EQ(found.size(), 2u);
    // The order GetDevices returns is not relied on; each handle is keyed by the DevicePath it
    // reports once it is open.
    std::map<std::string, Z6PRO3_Device_*> byPath;
    for (auto* device : found) {
        ASSERT_EQ(Z6PRO3_OpenDevice(device), 0);
        // DevicePath is read only after OpenDevice, so each key is the path of that handle's own
        // unit.
        byPath[option(device, "DevicePath")] = device;
    }
    ASSERT_EQ(byPath.count(first), 1u);
    ASSERT_EQ(byPath.count(second), 1u);
    EXPECT_EQ(option(byPath[first], "SerialNumber"), "P3-A");
    EXPECT_EQ(option(byPath[second], "SerialNumber"), "P3-D");
    EXPECT_EQ(option(byPath[first], "Z6PRO3T_DevicePath"), "<null>"); // no table extension

    // Open means the bus device is ours alone until closed.
    std::unique_ptr<usb::Device> other;
    // While the SDK holds first open, a second open through the bus is refused as busy. Closing
    // the SDK handle releases the unit, so the next bus open succeeds.
    EXPECT_EQ(bus().open(first, other), usb::kErrorBusy);
    EXPECT_EQ(Z6PRO3_CloseDevice(byPath[first]), 0);
    EXPECT_EQ(bus().open(first, other), usb::kSuccess);

    // Held elsewhere: the SDK reports it busy and says why.
    EXPECT_EQ(Z6PRO3_OpenDevice(byPath[first]), Z6PRO3_ERROR_BUSY);
    // The error number matches the return value, and the error text names the held path, so the
    // busy unit can be told apart.
    EXPECT_EQ(lastErrorNumber(), Z6PRO3_ERROR_BUSY);
    EXPECT_NE(lastError().find(first), std::string::npos);
    // Dropping the test's own bus handle frees first again. From here on, only the SDK's hold on
    // second matters.
    other.reset();

    // A global reset gives back what the SDK holds.
    EXPECT_EQ(Z6PRO3_SetGlobalOption("Reset", "All"), 0);
    // second was opened in the loop and never closed. Only the global reset can have released it,
    // so this bus open checks that reset.
    EXPECT_EQ(bus().open(second, other), usb::kSuccess);
}

TEST_F(Z6Pro3Sdk, OffersTheM3ModesOnlyWithTheM3Head)
{
    const std::string path = attach("z6Pro3", "P3-A");
    auto* device = openFirst();
    ASSERT_NE(device, nullptr);
    const std::string standard = "ReflectanceSpot;ReflectanceScan;EmissionSpot;EmissionScan;AmbientLightSpot";
    EXPECT_EQ(option(device, "AvailableMeasurementModes"), standard);
    // With the standard head, an M3 mode is refused with the unknown-option code, not some
    // separate mode error.
    EXPECT_EQ(Z6PRO3_SetOption(device, "MeasurementMode", "ReflectanceM3Spot"), Z6PRO3_ERROR_UNKNOWN_OPTION);

    // The head changes under the already open handle, and the reads that follow see it without a
    // reopen.
    ASSERT_EQ(scenario(path, {"head=M3"}), usb::kSuccess);
    EXPECT_EQ(option(device, "DeviceHeadSensorKey"), "M3");
    // The two M3 modes are appended after the five standard modes, in this order.
    EXPECT_EQ(option(device, "AvailableMeasurementModes"), standard + ";ReflectanceM3Spot;ReflectanceM3Scan");
    EXPECT_EQ(Z6PRO3_SetOption(device, "MeasurementMode", "ReflectanceM3Spot"), 0);
    EXPECT_EQ(option(device, "MeasurementMode"), "ReflectanceM3Spot");

    // The buffer form the calibration pass reads.
    char buffer[65000] = {};
    // size carries the buffer's capacity into the call.
    int size = sizeof buffer;
    ASSERT_EQ(Z6PRO3_GetOption(device, "AvailableMeasurementModes", buffer, &size), 0);
    EXPECT_EQ(std::string(buffer), standard + ";ReflectanceM3Spot;ReflectanceM3Scan");
}

TEST_F(Z6Pro3Sdk, KeepsACalibrationPerModeAndRefusesToMeasureUncalibrated)
{
    const std::string path = attach("z6Pro3", "P3-A");
    auto* device = openFirst();
    ASSERT_NE(device, nullptr);
    // TimeSinceLastCalibration reads negative while the current mode has no calibration.
    EXPECT_LT(std::stoi(option(device, "TimeSinceLastCalibration")), 0);
    EXPECT_EQ(Z6PRO3_TriggerMeasurement(device), Z6PRO3_ERROR_NOT_CALIBRATED);
    EXPECT_EQ(lastErrorNumber(), Z6PRO3_ERROR_NOT_CALIBRATED);

    EXPECT_EQ(Z6PRO3_Calibrate(device), 0);
    EXPECT_GE(std::stoi(option(device, "TimeSinceLastCalibration")), 0);
    ASSERT_EQ(Z6PRO3_SetOption(device, "MeasurementMode", "EmissionSpot"), 0);
    // Switching to EmissionSpot reads as uncalibrated again, even though ReflectanceSpot was just
    // calibrated, so calibrations are kept per mode.
    EXPECT_LT(std::stoi(option(device, "TimeSinceLastCalibration")), 0);
    EXPECT_EQ(Z6PRO3_Calibrate(device), 0);
    // The list is not in calibration order: ReflectanceSpot was calibrated first but comes second.
    EXPECT_EQ(Z6Pro3Control().calibratedModes(path),
              (std::vector<std::string>{"EmissionSpot", "ReflectanceSpot"}));

    // The device option forgets every mode's calibration.
    EXPECT_EQ(Z6PRO3_SetOption(device, "Reset", "All"), 0);
    // Reset on the device handle clears every mode's calibration, yet the handle stays usable for
    // the trigger below.
    EXPECT_TRUE(Z6Pro3Control().calibratedModes(path).empty());

    // Switched off, an uncalibrated trigger measures.
    apply(Z6Pro3Control(), {"calibration=optional"});
    EXPECT_EQ(Z6PRO3_TriggerMeasurement(device), 0);
}

TEST_F(Z6Pro3Sdk, MeasuresOneSamplePerResultIndexWithSpectraThatSayWhereTheyCameFrom)
{
    attach("z6Pro3", "P3-A");
    auto* device = openFirst();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(Z6PRO3_Calibrate(device), 0);
    // Two triggers in a row make the tag's x go from 1 to 2. This shows each trigger replaces the
    // previous samples.
    for (int measurement = 1; measurement <= 2; ++measurement) {
        ASSERT_EQ(Z6PRO3_TriggerMeasurement(device), 0);
        const char* indexes[] = {"M0", "M1", "M2"};
        for (int index = 0; index < 3; ++index) {
            SCOPED_TRACE(indexes[index]);
            // Each result index selects its own one-sample result from the same trigger, and the
            // tag's index equals the loop position (0 to 2).
            ASSERT_EQ(Z6PRO3_SetOption(device, "ResultIndexKey", indexes[index]), 0);
            ASSERT_EQ(Z6PRO3_GetNumberOfAvailableSamples(device), 1);
            float spectrum[36];
            float lab[3];
            ASSERT_EQ(Z6PRO3_GetSpectrum(device, spectrum, 0), 0);
            ASSERT_EQ(Z6PRO3_GetTriStimulus(device, lab, 0), 0);
            // ReadSpectrum decodes the tag carried in the spectrum: x is the measurement counter,
            // index the result index and mode the mode code.
            const SampleTag tag = ReadSpectrum(spectrum);
            EXPECT_EQ(tag.x, measurement); // the instrument's measurement counter
            EXPECT_EQ(tag.index, index);
            EXPECT_EQ(tag.mode, ModeCode("ReflectanceSpot"));
            // The tristimulus answer must equal Lab computed from the returned spectrum, so both
            // answers describe the same sample.
            const auto expected = LabOfSpectrum(spectrum, false);
            EXPECT_FLOAT_EQ(lab[0], expected[0]);
            EXPECT_FLOAT_EQ(lab[2], expected[2]);
            // Sample 1 lies past the single sample of a spot result, and asking for it gives the
            // unknown-option code.
            EXPECT_EQ(Z6PRO3_GetSpectrum(device, spectrum, 1), Z6PRO3_ERROR_UNKNOWN_OPTION);
        }
    }
    // M9 is outside the indexes this instrument offers, so it is refused like an unknown key.
    EXPECT_EQ(Z6PRO3_SetOption(device, "ResultIndexKey", "M9"), Z6PRO3_ERROR_UNKNOWN_OPTION);

    // A scan mode off the table takes "PatchesPerLine" samples.
    ASSERT_EQ(Z6PRO3_SetOption(device, "MeasurementMode", "ReflectanceScan"), 0);
    ASSERT_EQ(Z6PRO3_SetOption(device, "PatchesPerLine", "5"), 0);
    // The new mode needs its own calibration before the trigger; without it the trigger would
    // return NOT_CALIBRATED.
    ASSERT_EQ(Z6PRO3_Calibrate(device), 0);
    ASSERT_EQ(Z6PRO3_TriggerMeasurement(device), 0);
    // The sample count equals the PatchesPerLine value of 5 set above.
    EXPECT_EQ(Z6PRO3_GetNumberOfAvailableSamples(device), 5);

    // An emission scan of at least 6 samples tells its positions.
    apply(Z6Pro3Control(), {"emission.count=6", "calibration=optional"});
    // calibration=optional lets this mode trigger without its own calibration, and emission.count
    // fixes the sample count at 6.
    ASSERT_EQ(Z6PRO3_SetOption(device, "MeasurementMode", "EmissionScan"), 0);
    ASSERT_EQ(Z6PRO3_TriggerMeasurement(device), 0);
    EXPECT_EQ(Z6PRO3_GetNumberOfAvailableSamples(device), 6);
    // This is the two-step buffer form: a null buffer returns the needed size, then a buffer of
    // that size receives the text.
    int size = 0;
    ASSERT_EQ(Z6PRO3_GetOption(device, "EmissionScanPositions", nullptr, &size), 0);
    std::vector<char> positions(static_cast<std::size_t>(size));
    ASSERT_EQ(Z6PRO3_GetOption(device, "EmissionScanPositions", positions.data(), &size), 0);
    // The positions are numbered from 1 up to the sample count, separated by commas.
    EXPECT_STREQ(positions.data(), "1,2,3,4,5,6");
}

TEST_F(Z6Pro3Sdk, AnswersEveryOptionThePlugInReadsAndRefusesUnknownOnes)
{
    attach("z6Pro3", "P3-A");
    auto* device = openFirst();
    ASSERT_NE(device, nullptr);
    // These are the keys the plug-in reads. Each must give non-null text, and the numeric key 1004
    // is among them.
    for (const char* key : {"DevicePath",
                            "SerialNumber",
                            "MeasurementMode",
                            "SDKVersion",
                            "LowResolution",
                            "EmissionScanIntegrationTime",
                            "PatchesPerLine",
                            "AdaptiveMeasurement",
                            "PrecisionCalibration",
                            "EmissionBacklight",
                            "DeviceHeadSensorKey",
                            "DeviceTypeKey",
                            "AvailableResultIndexesKey",
                            "AvailableRecognitionsKey",
                            "RecognitionKey",
                            "MaxRulerLength",
                            "HWRevision",
                            "IndicatorLedKey",
                            "OnMeasurementSuccessNoLedIndication",
                            "SupplierName",
                            "HasWavelengthLed",
                            "HasZebraRulerSensor",
                            "HasIndicatorLed",
                            "HasAmbientLight",
                            "HasLowResolution",
                            "AvailableIlluminationsKey",
                            "RecognitionRecognizedPatches",
                            "HasHeadSensor",
                            "MeasurementGeometryKey",
                            "TimeSinceLastCalibration",
                            "AvailableMeasurementModes",
                            "EmissionScanPositions",
                            "1004"}) {
        EXPECT_NE(Z6PRO3_GetOptionD(device, key), nullptr) << key;
    }
    // Unknown keys and a null key read alike as null. On SetOption both return UNKNOWN_OPTION,
    // which also becomes the last error.
    EXPECT_EQ(Z6PRO3_GetOptionD(device, "NoSuchKey"), nullptr);
    EXPECT_EQ(Z6PRO3_GetOptionD(device, nullptr), nullptr);
    EXPECT_EQ(Z6PRO3_SetOption(device, "NoSuchKey", "1"), Z6PRO3_ERROR_UNKNOWN_OPTION);
    EXPECT_EQ(Z6PRO3_SetOption(device, nullptr, "1"), Z6PRO3_ERROR_UNKNOWN_OPTION);
    EXPECT_EQ(lastErrorNumber(), Z6PRO3_ERROR_UNKNOWN_OPTION);
    // A value LowResolution does not accept is refused with the same code as an unknown key.
    EXPECT_EQ(Z6PRO3_SetOption(device, "LowResolution", "2"), Z6PRO3_ERROR_UNKNOWN_OPTION);
    EXPECT_EQ(Z6PRO3_GetGlobalOptionD("NoSuchKey"), nullptr);

    // A text stays where it is until the handle closes, also after the option changes.
    const char* before = Z6PRO3_GetOptionD(device, "PatchesPerLine");
    ASSERT_EQ(Z6PRO3_SetOption(device, "PatchesPerLine", "12"), 0);
    EXPECT_STREQ(Z6PRO3_GetOptionD(device, "PatchesPerLine"), "12");
    // 24 is PatchesPerLine's value before the test set it to 12.
    EXPECT_STREQ(before, "24");

    // A scenario can take a key's text away, or change it, until the plug-in sets it.
    apply(Z6Pro3Control(), {"option.SerialNumber=null", "option.MeasurementMode=MeasurementModeUndefined"});
    EXPECT_EQ(Z6PRO3_GetOptionD(device, "SerialNumber"), nullptr);
    EXPECT_STREQ(Z6PRO3_GetOptionD(device, "MeasurementMode"), "MeasurementModeUndefined");
    ASSERT_EQ(Z6PRO3_SetOption(device, "MeasurementMode", "ReflectanceSpot"), 0);
    EXPECT_STREQ(Z6PRO3_GetOptionD(device, "MeasurementMode"), "ReflectanceSpot");
}

TEST_F(Z6Pro3Sdk, BufferFormReportsItsSizeAndWritesNothingThatDoesNotFit)
{
    attach("z6Pro3", "P3-A");
    auto* device = openFirst();
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(Z6PRO3_SetOption(device, "PatchesPerLine", "1234"), 0);
    struct Case
    {
        const char* words; // switches
        int bufferSize;    // -1: a null buffer
        int result;
        int size;         // *size afterwards
        const char* text; // the buffer afterwards ("" for untouched)
    } cases[] = {
        {"size=terminator", -1, 0, 5, ""},
        {"size=noterminator", -1, 0, 4, ""},
        {"buffer=terminator", 5, 0, 5, "1234"},
        {"buffer=terminator", 4, Z6PRO3_ERROR_BUFFER_TOO_SMALL, 4, ""},
        {"buffer=noterminator", 4, 0, 4, "1234"},
        {"buffer=noterminator", 3, Z6PRO3_ERROR_BUFFER_TOO_SMALL, 3, ""},
    };
    // PatchesPerLine is "1234", which is four characters, or five with the terminator. size=...
    // decides whether a null-buffer query counts the terminator (5 or 4). buffer=... decides
    // whether the buffer must hold the terminator, so a 4-byte buffer fails with it and fits
    // without it.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.words) + " " + std::to_string(c.bufferSize));
        apply(Z6Pro3Control(), {c.words});
        char buffer[8];
        // The buffer is zeroed for each case, so a call that writes nothing leaves it comparing
        // equal to "".
        std::memset(buffer, 0, sizeof buffer);
        // With a null buffer, size starts at 999, so getting 5 or 4 back shows the call wrote the
        // needed size.
        int size = c.bufferSize < 0 ? 999 : c.bufferSize;
        EXPECT_EQ(Z6PRO3_GetOption(device, "PatchesPerLine", c.bufferSize < 0 ? nullptr : buffer, &size),
                  c.result);
        EXPECT_EQ(size, c.size);
        // strnlen stops at the 8-byte bound, and the zeroed tail ends the text after a four-byte
        // write with no terminator.
        EXPECT_EQ(std::string(buffer, strnlen(buffer, sizeof buffer)), c.text);
    }
    // An unknown key is refused even when both the buffer and size pointers are null.
    EXPECT_EQ(Z6PRO3_GetOption(device, "NoSuchKey", nullptr, nullptr), Z6PRO3_ERROR_UNKNOWN_OPTION);
}

TEST_F(Z6Pro3Sdk, FailsAnyCallOnDemandAndTellsTheLastError)
{
    attach("z6Pro3", "P3-A");
    auto* device = openFirst();
    ASSERT_NE(device, nullptr);
    // Calibrate:51:2 fails the next two Calibrate calls with 51, and the third call succeeds
    // again.
    apply(Z6Pro3Control(), {"fail=Calibrate:51:2"});
    EXPECT_EQ(Z6PRO3_Calibrate(device), 51);
    EXPECT_STREQ(Z6PRO3_GetGlobalOptionD("LastErrorNumber"), "51");
    EXPECT_NE(lastError().find("Calibrate"), std::string::npos);
    EXPECT_EQ(Z6PRO3_Calibrate(device), 51);
    EXPECT_EQ(Z6PRO3_Calibrate(device), 0);
    // After one call that goes through.
    apply(Z6Pro3Control(), {"fail=Calibrate:52:1:1"});
    EXPECT_EQ(Z6PRO3_Calibrate(device), 0);
    EXPECT_EQ(Z6PRO3_Calibrate(device), 52);
    EXPECT_EQ(Z6PRO3_Calibrate(device), 0);

    // failNext arms one failure of OpenDevice from code. The handle is closed first so it can be
    // opened on it again.
    Z6Pro3Control().failNext("OpenDevice", 7);
    ASSERT_EQ(Z6PRO3_CloseDevice(device), 0);
    EXPECT_EQ(Z6PRO3_OpenDevice(device), 7);
    EXPECT_EQ(Z6PRO3_OpenDevice(device), 0);

    std::string error;
    // A fail word that names an unknown call makes apply return false, and the error text names
    // that call.
    EXPECT_FALSE(Z6Pro3Control().apply({"fail=NoSuchCall:3"}, error));
    EXPECT_NE(error.find("NoSuchCall"), std::string::npos);
}

TEST_F(Z6Pro3Sdk, AGoneInstrumentAnswersNoDevice)
{
    const std::string path = attach("z6Pro3", "P3-A");
    auto* device = openFirst();
    ASSERT_NE(device, nullptr);
    ASSERT_TRUE(bus().detach(path));
    // The flush comes before the SDK calls, so they meet the unit already detached.
    bus().flush();
    EXPECT_EQ(Z6PRO3_Calibrate(device), Z6PRO3_ERROR_NO_DEVICE);
    EXPECT_EQ(Z6PRO3_TriggerMeasurement(device), Z6PRO3_ERROR_NO_DEVICE);
    // Closing a handle whose unit has gone still succeeds, while reopening it reports NO_DEVICE.
    EXPECT_EQ(Z6PRO3_CloseDevice(device), 0);
    EXPECT_EQ(Z6PRO3_OpenDevice(device), Z6PRO3_ERROR_NO_DEVICE);
}

} // namespace
