// The z6Studio and ColorTinto plug-ins through the whole service: qndd with the built
// bundles, the instruments on the simulation bus (qnd-usbsim) steered with its scenario
// words, this process and the qnd client as clients.

#include "ColorimeterTestSupport.h"
#include "QuenraDevice/Testing/ServiceFixture.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/Testing/ResponseRecorder.h"
#include "qnd/sdksim/Samples.h"

#include <sys/stat.h>

#include <map>
#include <set>

namespace {

using ColorimeterTest::Answer;
using ColorimeterTest::Arguments;
using ColorimeterTest::Text;
using QuenraDevice::Testing::ResponseRecorder;

// Generous: plug-in processes start through the daemon on a machine that may be loaded.
constexpr double kWait = 90.0;

const std::vector<std::string> kSubstrateModes = {"SingleReflectance", "ScanningReflectance",
                                                  "SingleEmission"};
const char* const kAttributes[] = {"SensorPosition", "MeasurementMode", "ChipID",  "Firmware",
                                   "Supplier",       "IsPhoto",         "IsDesign"};

// The latest status of every device this process hears of, by hardware path, and the
// paths whose device close arrived.
class DeviceWatch
{
public:
    struct Status
    {
        bool available = false;
        bool proxy = true;
        int calibration = 0;
        std::string serial;
        std::string mode;
        std::vector<std::string> modes;
        std::map<std::string, std::string> attributes;
    };

    DeviceWatch()
    {
        QNDeviceCenterRegisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr, _callback);
    }
    ~DeviceWatch()
    {
        QNDeviceCenterUnregisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
    }
    DeviceWatch(const DeviceWatch&) = delete;
    DeviceWatch& operator=(const DeviceWatch&) = delete;

    std::map<std::string, Status> byPath;
    std::set<std::string> closed;

private:
    static void _callback(void* context, QNDeviceRef device, int event)
    {
        auto& watch = *static_cast<DeviceWatch*>(context);
        const std::string path = Text(QNDeviceGetPath(device));
        if (event == kQNDeviceEventClose)
            watch.closed.insert(path);
        if (event != kQNDeviceEventStatus)
            return;
        Status status;
        status.available = QNDeviceGetAvailable(device);
        status.proxy = QNDeviceGetIsProxy(device);
        status.calibration = QNDeviceGetCalibrationStatus(device);
        status.serial = Text(QNDeviceGetSerialNumber(device));
        status.mode = Text(QNDeviceGetMode(device));
        if (QNArrayRef modes = QNDeviceGetModes(device))
            for (long i = 0; i < QNArrayGetCount(modes); ++i)
                status.modes.push_back(Text(QNDynamicCast(QNArrayGetValueAtIndex(modes, i), QNStringRef)));
        for (const char* key : kAttributes)
            status.attributes[key] = Attribute(device, key);
        for (const char* key : {"DeviceProcessPID", "LastLaunchErrorCode"})
            status.attributes[key] = Attribute(device, key);
        watch.byPath[path] = status;
    }
    static std::string Attribute(QNDeviceRef device, const char* key)
    {
        return Text(QNDeviceGetAttributeForKeyAsString(device, QNConstStringCreateWithCString(key)));
    }
};

class HandheldInstrumentService : public ServiceFixture
{
protected:
    void SetUp() override
    {
        startService({"QND_PLUGIN_CONNECT_RETRY_DELAY=0.1", "QND_PLUGIN_CONNECT_TIMEOUT=90",
                      "QND_LAUNCH_LOCK_WAIT=90"});
        // The plug-ins may run as the console user, who reaches the bus's socket as a udev
        // rule lets them reach real instruments.
        ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
    }
    void TearDown() override
    {
        if (HasFailure())
            for (const char* log : {"device_z6Studio.log", "device_ColorTinto.log"})
                std::cerr << log << ":\n" << logFile(log) << "\n";
        ServiceFixture::TearDown();
    }
    std::string logFile(const std::string& name) const
    {
        std::ifstream file(mFolder + "/log/" + name);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    Answer ask(const std::string& device, const std::string& name, const std::string& path,
               const Arguments& arguments = {})
    {
        return ColorimeterTest::Ask(device, name, arguments, path, kWait);
    }
    void scenario(const std::string& path, const std::string& word)
    {
        auto [code, output] = usbsim({"scenario", path, word});
        EXPECT_EQ(code, 0) << output;
    }
    // Runs the loop until the last status of `path` came from its plug-in and `done` holds.
    template <class Done> bool statusUntil(DeviceWatch& watch, const std::string& path, Done done)
    {
        return runUntil(kWait, [&] {
            const auto found = watch.byPath.find(path);
            return found != watch.byPath.end() && !found->second.proxy && done(found->second);
        });
    }
};

// The measurement holds the stand-in SDK's sample for `mode`: its 36 bands, and its Lab.
void ExpectSample(const ColorimeterTest::MeasurementContent& got, const std::string& mode, bool emissive)
{
    ASSERT_EQ(got.colors.size(), 2u);
    ASSERT_EQ(got.colors[0].space, "Spectral");
    ASSERT_EQ(got.colors[0].values.size(), 36u);
    const std::vector<float> bands(got.colors[0].values.begin(), got.colors[0].values.end());
    const qnd::sdksim::SampleTag tag = qnd::sdksim::ReadSpectrum(bands.data());
    EXPECT_EQ(tag.mode, qnd::sdksim::ModeCode(mode));
    EXPECT_EQ(tag.sample, 0);
    const qnd::sdksim::Spectrum sample = qnd::sdksim::MakeSpectrum(tag);
    EXPECT_EQ(bands, std::vector<float>(sample.begin(), sample.end()));
    EXPECT_EQ(got.colors[1].space, "Lab");
    const auto lab = qnd::sdksim::LabOfSpectrum(sample.data(), emissive);
    EXPECT_EQ(got.colors[1].values, std::vector<double>(lab.begin(), lab.end()));
}

TEST_F(HandheldInstrumentService, BothInstrumentsCalibrateSetModeMeasureAndFollowTheirButtonAndSensor)
{
    DeviceWatch watch;
    struct Instrument
    {
        std::string name;
        std::string serial;
        std::string path;
    };
    std::vector<Instrument> instruments = {{"z6Studio", "E2E-S1", ""}, {"ColorTinto", "E2E-T1", ""}};
    for (Instrument& instrument : instruments) {
        instrument.path = attach(instrument.name, instrument.serial);
        ASSERT_FALSE(instrument.path.empty());
    }
    ASSERT_TRUE(waitForNotices(instruments.size(), kWait)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kWait));

    for (const Instrument& instrument : instruments) {
        SCOPED_TRACE(instrument.name);
        const std::string& path = instrument.path;
        ResponseRecorder responses(instrument.name);

        // The first command starts the plug-in.
        const Answer calibrated = ask(instrument.name, "Calibrate", path);
        ASSERT_TRUE(calibrated.received) << qnddLog();
        ASSERT_EQ(calibrated.code, 0) << calibrated.message;
        // Everyone watching, this client included, learns that the calibration started.
        EXPECT_TRUE(runUntil(kWait, [&] { return responses.countOf("BeginCalibrate") == 1; }));

        ASSERT_TRUE(
            statusUntil(watch, path, [](const DeviceWatch::Status& s) { return s.calibration == 1; }));
        const DeviceWatch::Status& status = watch.byPath[path];
        EXPECT_TRUE(status.available);
        EXPECT_EQ(status.serial, instrument.serial);
        EXPECT_EQ(status.modes, kSubstrateModes);
        EXPECT_EQ(status.mode, "SingleReflectance");
        const std::map<std::string, std::string> attributes = {{"SensorPosition", "Substrate"},
                                                               {"MeasurementMode", "SingleReflectance"},
                                                               {"ChipID", "C0FFEE01"},
                                                               {"Firmware", "1.2.0"},
                                                               {"Supplier", "Quenra"},
                                                               {"IsPhoto", "yes"},
                                                               {"IsDesign", "no"}};
        for (const auto& [key, value] : attributes)
            EXPECT_EQ(watch.byPath[path].attributes[key], value) << key;

        ASSERT_EQ(ask(instrument.name, "SetMode", path, {{"Mode", std::string("SingleEmission")}}).code, 0);
        EXPECT_TRUE(statusUntil(watch, path, [](const DeviceWatch::Status& s) {
            return s.mode == "SingleEmission" && s.attributes.at("MeasurementMode") == "SingleEmission";
        }));
        const Answer measured = ask(instrument.name, "Measure", path);
        ASSERT_EQ(measured.code, 0) << measured.message;
        ASSERT_EQ(measured.measurements.size(), 1u);
        EXPECT_EQ(measured.measurements[0].mode, "Emissive");
        ExpectSample(measured.measurements[0], "SingleEmission", true);
        EXPECT_EQ(ask(instrument.name, "SetMode", path, {{"Mode", std::string("SingleAmbientLight")}}).code,
                  7);

        // The sensor moves to the projector; the button there measures.
        scenario(path, "sensor=Projector");
        EXPECT_TRUE(statusUntil(watch, path, [](const DeviceWatch::Status& s) {
            return s.attributes.at("SensorPosition") == "Projector" &&
                   s.modes == std::vector<std::string>{"SingleEmission"};
        }));
        scenario(path, "event=button");
        ASSERT_TRUE(runUntil(kWait, [&] { return responses.countOf("Measure") == 2; }));
        EXPECT_EQ(responses.entries.back().code, 0);
        EXPECT_EQ(responses.entries.back().measurements, 1);

        // On the white tile: no modes, and the button calibrates.
        scenario(path, "sensor=WhiteTile");
        EXPECT_TRUE(statusUntil(watch, path, [](const DeviceWatch::Status& s) {
            return s.attributes.at("SensorPosition") == "WhiteTile" && s.modes.empty() && s.mode.empty();
        }));
        responses.entries.clear();
        scenario(path, "event=button");
        ASSERT_TRUE(runUntil(kWait, [&] { return responses.countOf("Calibrate") == 1; }));
        EXPECT_EQ(responses.entries.back().code, 0);
        // Everyone watching learns that it started: "BeginCalibrate" came first.
        ASSERT_EQ(responses.countOf("BeginCalibrate"), 1);
        EXPECT_EQ(responses.entries.front().command, "BeginCalibrate");
        EXPECT_EQ(responses.entries.front().code, 0);
    }

    // Another client, as scripts/run's demo sends it.
    auto [sentCode, sent] =
        qnd({"send", "-t", "90", "-p", instruments[0].path, "z6Studio", "Calibrate", "+", "Measure"});
    EXPECT_EQ(sentCode, 0) << sent;
    // Both answers.
    EXPECT_NE(sent.find("code: 0"), sent.rfind("code: 0")) << sent;

    // Unplugged: the plug-in lets the instrument go and ends with 0; the client sees the close.
    const Instrument& tinto = instruments[1];
    const pid_t pid = std::stoi(watch.byPath[tinto.path].attributes["DeviceProcessPID"]);
    auto [detachCode, detached] = usbsim({"detach", tinto.path});
    EXPECT_EQ(detachCode, 0) << detached;
    EXPECT_TRUE(runUntil(kWait, [&] { return processGone(pid) && watch.closed.count(tinto.path) == 1; }));
    EXPECT_NE(logFile("device_ColorTinto.log").find("[DevicePlugin::exitDeviceService] - error code: 0"),
              std::string::npos);
    EXPECT_EQ(ask("z6Studio", "Measure", instruments[0].path).code, 0);
    EXPECT_FALSE(mQndd->exited(0));
}

TEST_F(HandheldInstrumentService, OfTwoInstrumentsOfAModelTheFirstIsServedAndTheSecondsClientHearsWhy)
{
    // The SDK serves one instrument per computer, the first it finds: asking it on the
    // second's behalf would open (and reset) the first, so the second's plug-in does not
    // ask it at all, and its client is told why. Each model has an SDK of its own.
    DeviceWatch watch;
    struct Model
    {
        const char* name;
        const char* log;
        std::string first;
        std::string second;
    };
    std::vector<Model> models = {{"z6Studio", "device_z6Studio.log", "", ""},
                                 {"ColorTinto", "device_ColorTinto.log", "", ""}};
    for (Model& model : models) {
        model.first = attach(model.name, "E2E-1");
        model.second = attach(model.name, "E2E-2");
    }
    ASSERT_TRUE(waitForNotices(4, kWait)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kWait));

    for (const Model& model : models) {
        SCOPED_TRACE(model.name);
        const std::string reason = std::string("the SDK serves one ") + model.name +
                                   " per computer, the first it finds (at " + model.first +
                                   "); this one cannot be served beside it";
        // Before the first's plug-in runs, and while it does.
        for (const bool firstRuns : {false, true}) {
            SCOPED_TRACE(firstRuns);
            const Answer refused = ask(model.name, "Calibrate", model.second);
            ASSERT_TRUE(refused.received) << qnddLog();
            EXPECT_EQ(refused.code, 23);
            EXPECT_NE(refused.message.find(reason), std::string::npos) << refused.message;

            ASSERT_EQ(ask(model.name, "Calibrate", model.first).code, 0) << qnddLog();
            const Answer measured = ask(model.name, "Measure", model.first);
            ASSERT_EQ(measured.code, 0) << measured.message;
            EXPECT_EQ(measured.measurements.size(), 1u);
            EXPECT_TRUE(statusUntil(watch, model.first,
                                    [](const DeviceWatch::Status& s) { return s.serial == "E2E-1"; }));
        }
        EXPECT_EQ(logFile(model.log).find("Wrong tinto on bus"), std::string::npos);
    }
}

} // namespace
