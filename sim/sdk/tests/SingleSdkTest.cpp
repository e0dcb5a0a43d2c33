// The z6Studio and ColorTinto SDKs: one instrument per process, sensor
// positions, calibration per mode, messages and their short-lived texts.

#include "ColorTintoSDK.h"
#include "SdkTestSupport.h"
#include "Z6StudioSDK.h"
#include "qnd/sdksim/Samples.h"

using namespace qnd;
using namespace qnd::sdksim;
using namespace qnd::sdksim::test;

namespace {

// The two SDKs differ in prefix and sample count; the tests run over both.
struct SingleSdk
{
    // The name is the test-name suffix chosen in the INSTANTIATE_TEST_SUITE_P generator, so it
    // must stay a valid identifier part.
    const char* name;
    const char* model;
    // Returns the simulator's Control for this SDK; the tests use it to apply scenario words, read
    // calibrated modes and fire or count events.
    Control& (*control)();
    int (*isConnected)();
    const char* (*getOption)(const char*);
    int (*setOption)(const char*, const char*);
    int (*addHandler)(void (*)(int, const char*, void*), void*);
    int (*removeHandler)(void (*)(int, const char*, void*));
    int (*calibrate)();
    int (*trigger)();
    // Widened to long long so both SDKs fit one signature, whatever integer type each SDK returns.
    long long (*count)();
    int (*spectrum)(float*, long long);
    int (*lab)(float*, long long);
    int (*sensor)();
};

// The lambdas capture nothing, so they convert to the plain function pointers the struct holds;
// the z6Studio getters take an int sample index, hence the narrowing cast.
const SingleSdk kStudio{
    "z6Studio",
    "z6Studio",
    &Z6StudioControl,
    &Z6STUDIO_IsConnected,
    &Z6STUDIO_GetOption,
    &Z6STUDIO_SetOption,
    &Z6STUDIO_AddDeviceMessageHandler,
    &Z6STUDIO_RemoveDeviceMessageHandler,
    &Z6STUDIO_Calibrate,
    &Z6STUDIO_TriggerMeasurement,
    [] { return static_cast<long long>(Z6STUDIO_GetNumberOfAvailableSamples()); },
    [](float* values, long long sample) { return Z6STUDIO_GetSpectrum(values, static_cast<int>(sample)); },
    [](float* values, long long sample) { return Z6STUDIO_GetTriStimulus(values, static_cast<int>(sample)); },
    &Z6STUDIO_GetSensorPosition};
// The TINTO_ getters are called with the long long index unchanged.
const SingleSdk kTinto{"ColorTinto",
                       "ColorTinto",
                       &ColorTintoControl,
                       &TINTO_IsConnected,
                       &TINTO_GetOption,
                       &TINTO_SetOption,
                       &TINTO_AddDeviceMessageHandler,
                       &TINTO_RemoveDeviceMessageHandler,
                       &TINTO_Calibrate,
                       &TINTO_TriggerMeasurement,
                       [] { return static_cast<long long>(TINTO_GetNumberOfAvailableSamples()); },
                       [](float* values, long long sample) { return TINTO_GetSpectrum(values, sample); },
                       [](float* values, long long sample) { return TINTO_GetTriStimulus(values, sample); },
                       &TINTO_GetSensorPosition};

// Each TEST_P runs once per pointer passed in Values below, so every check covers both SDKs.
class SingleSdkTest : public InProcessSdkTest, public ::testing::WithParamInterface<const SingleSdk*>
{
protected:
    const SingleSdk& sdk() const { return *GetParam(); }
    // Copies the returned text into a std::string before the next SDK call, since the text lives
    // only until then; null becomes "<null>" so a missing option fails EXPECT_EQ visibly instead
    // of being compared as a pointer.
    std::string option(const char* key) const
    {
        const char* text = sdk().getOption(key);
        return text == nullptr ? "<null>" : text;
    }
};

// The SDK skips an instrument whose USB device is already open elsewhere and connects to the next
// attached one.
TEST_P(SingleSdkTest, ServesTheFirstInstrumentNoOtherProcessHolds)
{
    // The Z6STUDIO_ codes are the expected values for the ColorTinto run too, so both SDKs must
    // return the same numbers.
    EXPECT_EQ(sdk().isConnected(), Z6STUDIO_ERROR_NO_DEVICE);
    EXPECT_EQ(option("VantorDeviceIdentifier"), "<null>");
    const std::string first = attach(sdk().model, "S-1");
    const std::string second = attach(sdk().model, "S-2");
    std::unique_ptr<usb::Device> elsewhere;
    // A second handle on the first instrument stands for another process holding it; it must be
    // open before the first SDK call that connects.
    ASSERT_EQ(bus().open(first, elsewhere), usb::kSuccess);

    EXPECT_EQ(sdk().isConnected(), 0);
    EXPECT_EQ(option("VantorDeviceIdentifier"), second);
    EXPECT_EQ(option("SerialNumber"), "S-2");

    // "Reset" "All" gives it back; the next call takes the first free one again.
    elsewhere.reset();
    EXPECT_EQ(sdk().setOption("Reset", "All"), 0);
    EXPECT_EQ(option("VantorDeviceIdentifier"), first);

    // Answers of IsConnected in turn.
    apply(sdk().control(), {"connected=5,0"});
    // "connected=5,0" scripts the answers in turn: 5 first, with an error text to read afterwards.
    EXPECT_EQ(sdk().isConnected(), 5);
    EXPECT_NE(option("LastErrorText"), "");
    EXPECT_EQ(sdk().isConnected(), 0);
    // Once the script is used up the answer stays at its last value, 0.
    EXPECT_EQ(sdk().isConnected(), 0);
}

TEST_P(SingleSdkTest, OffersModesBySensorPositionAndCalibratesEachOnItsOwn)
{
    const std::string path = attach(sdk().model, "S-1");
    ASSERT_EQ(sdk().isConnected(), 0);
    // Each position with the number sensor() reports and its modes joined by ';' in the order the
    // SDK lists them.
    const struct
    {
        const char* sensor;
        int number;
        const char* modes;
    } positions[] = {
        {"Substrate", 2000, "SingleReflectance;ScanningReflectance;SingleEmission"},
        {"WhiteTile", 2001, "SingleReflectance;ScanningReflectance;SingleEmission;SingleAmbientLight"},
        {"Projector", 2002, "SingleEmission"},
        {"Ambient", 2003, "SingleAmbientLight"},
    };
    for (const auto& position : positions) {
        SCOPED_TRACE(position.sensor);
        ASSERT_EQ(scenario(path, {std::string("sensor=") + position.sensor}), usb::kSuccess);
        EXPECT_EQ(option("SensorPosition"), position.sensor);
        EXPECT_EQ(sdk().sensor(), position.number);
        EXPECT_EQ(option("AvailableMeasurementModes"), position.modes);
    }
    ASSERT_EQ(scenario(path, {"sensor=WhiteTile"}), usb::kSuccess);
    EXPECT_EQ(sdk().setOption("MeasurementMode", "SingleReflectance"), 0);
    // Choosing a mode is allowed before calibrating, but measuring in it is not.
    EXPECT_EQ(sdk().trigger(), Z6STUDIO_ERROR_CALIBRATION_LOST);
    EXPECT_EQ(sdk().calibrate(), 0);
    EXPECT_EQ(sdk().setOption("MeasurementMode", "ScanningReflectance"), 0);
    // The calibration made in SingleReflectance does not cover ScanningReflectance; each mode is
    // calibrated on its own.
    EXPECT_EQ(sdk().trigger(), Z6STUDIO_ERROR_CALIBRATION_LOST);
    EXPECT_EQ(sdk().setOption("MeasurementMode", "SingleReflectance"), 0);
    // Switching back finds the earlier calibration still in place.
    ASSERT_EQ(sdk().trigger(), 0);
    ASSERT_EQ(sdk().count(), 1);
    float spectrum[36];
    float lab[3];
    ASSERT_EQ(sdk().spectrum(spectrum, 0), 0);
    ASSERT_EQ(sdk().lab(lab, 0), 0);
    EXPECT_EQ(ReadSpectrum(spectrum).mode, ModeCode("SingleReflectance"));
    // The returned Lab agrees with the Lab computed from the returned spectrum.
    EXPECT_FLOAT_EQ(lab[0], LabOfSpectrum(spectrum, false)[0]);
    // Only sample 0 exists after one trigger; index 1 is rejected with the unknown-option code.
    EXPECT_EQ(sdk().spectrum(spectrum, 1), Z6STUDIO_ERROR_UNKNOWN_OPTION);

    // Off the white tile the mode must be one the position offers.
    ASSERT_EQ(scenario(path, {"sensor=Projector"}), usb::kSuccess);
    // Projector offers only SingleEmission, so SingleReflectance is refused like an unknown key.
    EXPECT_EQ(sdk().setOption("MeasurementMode", "SingleReflectance"), Z6STUDIO_ERROR_UNKNOWN_OPTION);
    EXPECT_EQ(sdk().setOption("NoSuchKey", "1"), Z6STUDIO_ERROR_UNKNOWN_OPTION);
    EXPECT_EQ(sdk().setOption("Recognition", "RecognitionBasic"), 0);

    // "Reset" "Tinto" forgets the calibrations.
    EXPECT_EQ(sdk().setOption("Reset", "Tinto"), 0);
    EXPECT_TRUE(sdk().control().calibratedModes(path).empty());
}

// A handler that reads an option while it runs: the SDK holds no lock then.
std::vector<std::pair<int, std::string>>* gMessages = nullptr;
std::mutex gMessagesMutex;
// The context is the SingleSdk table, so one handler serves both SDKs; the option is read before
// taking the mutex, and a null answer is stored as "".
void RecordMessage(int message, const char*, void* context)
{
    const auto* sdk = static_cast<const SingleSdk*>(context);
    const char* sensor = sdk->getOption("SensorPosition");
    std::lock_guard<std::mutex> lock(gMessagesMutex);
    gMessages->emplace_back(message, sensor == nullptr ? "" : sensor);
}

TEST_P(SingleSdkTest, SendsButtonAndSensorMessagesOnItsOwnThreadInOrder)
{
    std::vector<std::pair<int, std::string>> messages;
    gMessages = &messages;
    const std::string path = attach(sdk().model, "S-1");
    // The const_cast only fits the void* context parameter; the handler reads through a const
    // pointer.
    ASSERT_EQ(sdk().addHandler(&RecordMessage, const_cast<SingleSdk*>(&sdk())), 0);
    ASSERT_EQ(sdk().isConnected(), 0);
    ASSERT_EQ(scenario(path, {"event=button"}), usb::kSuccess);
    ASSERT_EQ(scenario(path, {"sensor=Projector"}), usb::kSuccess);
    // Messages arrive on the SDK thread, so the test polls under the mutex until both are in.
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(gMessagesMutex);
        return messages.size() >= 2;
    }));
    {
        std::lock_guard<std::mutex> lock(gMessagesMutex);
        EXPECT_EQ(messages[0].first, Z6STUDIO_MessageButtonPressed);
        // The sensor message carries the position the handler read while it ran, so the SDK had
        // already taken the new position when it called back.
        EXPECT_EQ(messages[1], std::make_pair(int(Z6STUDIO_MessageSensorMoved), std::string("Projector")));
    }
    ASSERT_EQ(sdk().removeHandler(&RecordMessage), 0);
    // The delivery count taken after removal is the baseline the fired event must not raise.
    const std::size_t delivered = sdk().control().eventsDelivered();
    sdk().control().fireEvent(0);
    // Nothing reaches a removed handler; give the SDK thread a generous moment to prove it.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sdk().control().eventsDelivered(), delivered);
    // messages goes out of scope at the end of the test, so the global must not keep pointing at
    // it.
    gMessages = nullptr;
}

TEST_P(SingleSdkTest, OptionTextLivesUntilTheNextCall)
{
    attach(sdk().model, "S-1");
    const char* first = sdk().getOption("SerialNumber");
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "S-1");
    const char* second = sdk().getOption("ChipId");
    ASSERT_NE(second, nullptr);
    EXPECT_STREQ(second, "C0FFEE01"); // `first` is freed now: the sanitizer build catches a reader of it
    // A null key and an unknown key both give null rather than an empty text.
    EXPECT_EQ(sdk().getOption(nullptr), nullptr);
    EXPECT_EQ(sdk().getOption("NoSuchKey"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Both, SingleSdkTest, ::testing::Values(&kStudio, &kTinto),
                         [](const ::testing::TestParamInfo<const SingleSdk*>& info) {
                             return std::string(info.param->name);
                         });

} // namespace
