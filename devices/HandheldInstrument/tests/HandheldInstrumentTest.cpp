// The z6Studio and ColorTinto device classes in the test process, over their stand-in
// SDKs on the in-process bus. Every case runs for both classes.

#include "ColorTinto.h"
#include "z6Studio.h"

#include "QuenraDevice/ColorRepresentation.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Testing/PluginTesting.h"
#include "qnd/sdksim/Control.h"
#include "qnd/sdksim/Samples.h"
#include "qnd/sim/DeviceModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

using namespace QuenraDevice;
using namespace QuenraDevice::Testing;

namespace {

// Generous: the machine running the tests may be loaded.
constexpr double kWait = 60.0;

const std::vector<std::string> kSubstrateModes = {"SingleReflectance", "ScanningReflectance",
                                                  "SingleEmission"};
const std::vector<std::string> kAllModes = {"SingleReflectance", "ScanningReflectance", "SingleEmission",
                                            "SingleAmbientLight"};

// Traits for one plug-in kind: its class, its bundle, the name its log lines use, the prefix of
// its SDK function names in failure lines, whether connect asks IsConnected twice, and the control
// that drives its SDK.
struct StudioKind
{
    using Plugin = z6Studio;
    static constexpr const char* kName = "z6Studio";
    static constexpr const char* kBundle = QND_Z6STUDIO_BUNDLE;
    // Appears in the log texts "Cannot get connection to <name>" and "Path for <name> is: " that
    // the connection tests search for.
    static constexpr const char* kConnectName = "z6studio";
    // Prefixed to the SDK function in a failure line, giving for example "func:
    // Z6STUDIO_IsConnected, err: 5".
    static constexpr const char* kPrefix = "Z6STUDIO_";
    // True when connect asks IsConnected once more, after a 2-second pause on the manual clock, if
    // the first answer is a failure.
    static constexpr bool kAsksTwice = true;
    // One control per kind, shared by every test in the process, which is why TearDown resets it.
    static qnd::sdksim::Control& Sdk() { return qnd::sdksim::Z6StudioControl(); }
};

// The same traits for the other kind, which asks IsConnected only once.
struct TintoKind
{
    using Plugin = ColorTinto;
    static constexpr const char* kName = "ColorTinto";
    static constexpr const char* kBundle = QND_COLORTINTO_BUNDLE;
    static constexpr const char* kConnectName = "tinto";
    static constexpr const char* kPrefix = "TINTO_";
    static constexpr bool kAsksTwice = false;
    static qnd::sdksim::Control& Sdk() { return qnd::sdksim::ColorTintoControl(); }
};

// The process's log lines while it lives. Make it after the plug-in: a plug-in names the
// process's log file when it is made.
class LogCapture
{
public:
    // Redirects the process log into this file until destruction; made after the plug-in, it takes
    // the place of the file the plug-in named.
    explicit LogCapture(std::string path) : mPath(std::move(path)) { QNLogSetOutputFile(mPath.c_str()); }
    // Passing nullptr ends the redirection, so later lines do not land in this test's file.
    ~LogCapture() { QNLogSetOutputFile(nullptr); }
    // Copying is deleted because a copy's destructor would end the redirection while the original
    // still expects to read from it.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    // Rereads the whole file on each call, so it sees every line logged up to now; a plain
    // substring search.
    bool has(const std::string& text) const
    {
        // A file that was never written opens as nothing, and the search then gives false.
        std::ifstream file(mPath);
        std::stringstream all;
        all << file.rdbuf();
        return all.str().find(text) != std::string::npos;
    }

private:
    std::string mPath;
};

// Run once per kind through the typed suite; each test gets a fresh environment and manual clock.
template <class Kind> class HandheldInstrumentTest : public testing::Test
{
protected:
    using Plugin = typename Kind::Plugin;
    using Instance = PluginUnderTest<Plugin>;

    // The stand-in records any two threads calling into the instrument at once.
    void SetUp() override
    {
        // Every helper below needs the bus and folder, so the test stops here if they are not
        // ready.
        ASSERT_TRUE(mEnvironment.ready());
        // Taking the list right after switching checking on drops anything recorded before this
        // test, so TearDown sees this test's overlaps only.
        Kind::Sdk().checkConcurrentCalls(true);
        Kind::Sdk().takeConcurrentCalls();
    }
    // The SDK forgets this test's words and lets go of its bus before the next test's.
    void TearDown() override
    {
        // An empty list means no two threads were inside the SDK together during this test.
        EXPECT_EQ(Kind::Sdk().takeConcurrentCalls(), std::vector<std::string>{});
        // Reset only after the check, or the overlaps this test recorded would be thrown away
        // unchecked.
        Kind::Sdk().reset();
    }

    // Puts a model of this kind, with the given serial, on the bus and returns the path it got
    // there.
    std::string attach(const std::string& serial = "S-1")
    {
        const std::string path = mEnvironment.bus().attach(qnd::sim::CreateModel(Kind::kName, serial));
        // Flushing delivers the attachment before the caller makes a plug-in at the returned path.
        mEnvironment.bus().flush();
        return path;
    }
    // Passes control words such as "sensor=Projector" or "fail=SetOption:10" to this kind's SDK.
    void apply(const std::vector<std::string>& words)
    {
        std::string error;
        // An ASSERT in a helper returns only from the helper; the failure is recorded but the
        // calling test goes on.
        ASSERT_TRUE(Kind::Sdk().apply(words, error)) << error;
    }
    // The arguments of each call of `function` the SDK logged, in order.
    std::vector<std::string> calls(const std::string& function) const
    {
        std::vector<std::string> out;
        for (const qnd::sdksim::Call& call : Kind::Sdk().calls())
            if (call.function == function)
                out.push_back(call.arguments);
        return out;
    }
    // The values of the SDK's MeasurementMode options, in order, for checking which modes a
    // calibration passes through.
    std::vector<std::string> modeChanges() const
    {
        std::vector<std::string> out;
        for (const std::string& set : calls("SetOption"))
            if (set.rfind("MeasurementMode=", 0) == 0)
                out.push_back(set.substr(16));
        return out;
    }
    // Constructed as a plug-in process constructs it; not started.
    std::unique_ptr<Instance> make(const std::string& path)
    {
        return std::make_unique<Instance>(path, Kind::kBundle);
    }
    // Constructed and connected without the hub.
    std::unique_ptr<Instance> connected(const std::string& path)
    {
        auto plugin = make(path);
        // EXPECT rather than ASSERT, so a failed connect is reported and the caller still gets the
        // plug-in.
        EXPECT_EQ((*plugin)->connect(), kDevicePluginConnected);
        return plugin;
    }
    // Started on the hub; runs the loop until `status` shows it connected at `path`.
    static bool Start(Instance& plugin, StatusRecorder& status, const std::string& path)
    {
        // Short-circuits: if the start fails no time is spent waiting; otherwise the loop runs
        // until the predicate holds or kWait seconds pass.
        return plugin->startWithoutRunLoop() && RunUntil(
                                                    [&] {
                                                        // The path check makes sure the status seen belongs
                                                        // to this plug-in's instrument and not to an earlier
                                                        // one.
                                                        return status.available &&
                                                               !status.attribute("SensorPosition").empty() &&
                                                               status.attribute("DevicePath") == path;
                                                    },
                                                    kWait);
    }
    static std::vector<std::string> Modes(Plugin& plugin)
    {
        std::vector<std::string> modes;
        plugin.device().modes(modes);
        return modes;
    }
    // The device gives a null mode when none is selected; it is turned into "" so results compare
    // as strings.
    static std::string Mode(Plugin& plugin) { return plugin.device().mode() ? plugin.device().mode() : ""; }
    static bool SoftwareMeasurement(Plugin& plugin)
    {
        return QNDeviceGetSoftwareMeasureAvailable(plugin.device().ref());
    }

    // The environment supplies the bus and the folder for log captures; the clock's sleeps() list
    // is what the connection test checks for the 2-second pause.
    PluginTestEnvironment mEnvironment;
    ManualPluginClock mClock;
};

using Kinds = testing::Types<StudioKind, TintoKind>;
// Names each instantiation after the kind's kName instead of its index in Kinds.
struct KindNames
{
    template <class Kind> static std::string GetName(int) { return Kind::kName; }
};
// Every TYPED_TEST below runs once with StudioKind and once with TintoKind.
TYPED_TEST_SUITE(HandheldInstrumentTest, Kinds, KindNames);

TYPED_TEST(HandheldInstrumentTest, ConnectsWithTheSensorsModesAndSevenAttributes)
{
    const std::string path = this->attach("S-1");
    StatusRecorder status(TypeParam::kName);
    typename TestFixture::Instance plugin(path, TypeParam::kBundle);
    // Start waits for SensorPosition and the path, so everything checked below has reached the
    // status recorder.
    ASSERT_TRUE(this->Start(plugin, status, path));

    // Only the three substrate modes are offered, although SingleAmbientLight is a known mode.
    EXPECT_EQ(status.modes, kSubstrateModes);
    EXPECT_EQ(status.mode, "SingleReflectance");
    EXPECT_EQ(status.calibrationStatus, 0);
    EXPECT_EQ(status.serialNumber, "S-1");
    // Calibration status is 0 right after connecting, and software measurement stays off until a
    // calibration.
    EXPECT_FALSE(this->SoftwareMeasurement(*plugin));
    // DisplayName is the kind's name plus " Photo", the suffix that IsPhoto=yes selects.
    const std::vector<std::pair<std::string, std::string>> attributes = {
        {"SensorPosition", "Substrate"},
        {"MeasurementMode", "SingleReflectance"},
        {"ChipID", "C0FFEE01"},
        {"Firmware", "1.2.0"},
        {"Supplier", "Quenra"},
        {"IsPhoto", "yes"},
        {"IsDesign", "no"},
        {"AutoCalibratesOnButtonPress", "true"},
        {"DisplayName", std::string(TypeParam::kName) + " Photo"},
    };
    // The key is streamed on failure, so a mismatch names the attribute that differs.
    for (const auto& [key, value] : attributes)
        EXPECT_EQ(status.attribute(key), value) << key;
    // The mode came with the colorimetric options of every measurement.
    EXPECT_EQ(
        this->calls("SetOption"),
        (std::vector<std::string>{"MeasurementMode=SingleReflectance", "ColorSpaceDescription.Type=CIELab",
                                  "Colorimetric.Illumination=D50", "Colorimetric.Observer=TwoDegree"}));
    // No commands of its own.
    EXPECT_EQ(Send(TypeParam::kName, "Recalibrate", {}, kWait).code, kQNErrorUnknownCommand);
}

TYPED_TEST(HandheldInstrumentTest, DisplayNameFollowsIsPhotoIgnoringCase)
{
    const std::string path = this->attach();
    auto plugin = this->make(path);
    // Only yes and no, in any case, pick a single suffix; any other text, "null" included, gives "
    // Photo/Design".
    const struct
    {
        const char* isPhoto;
        const char* suffix;
    } rows[] = {{"yes", " Photo"},
                {"YES", " Photo"},
                {"No", " Design"},
                {"maybe", " Photo/Design"},
                {"null", " Photo/Design"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.isPhoto);
        // The plug-in is never connected, and the option changes between rows, so displayName must
        // read IsPhoto again on each call.
        this->apply({std::string("option.IsPhoto=") + row.isPhoto});
        std::string name;
        (*plugin)->displayName(name);
        EXPECT_EQ(name, std::string(TypeParam::kName) + row.suffix);
    }
}

TYPED_TEST(HandheldInstrumentTest, OnlyTheZ6StudioAsksAgainTwoSecondsAfterAFailedConnection)
{
    const std::string path = this->attach();
    const struct
    {
        const char* answers;
        DevicePluginConnectResult studio;
        DevicePluginConnectResult tinto;
    } rows[] = {{"5,0", kDevicePluginConnected, kDevicePluginConnectFailed},
                {"5,5", kDevicePluginConnectFailed, kDevicePluginConnectFailed}};
    int captures = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.answers);
        // Resetting per row makes call counts and options start from nothing for each row.
        TypeParam::Sdk().reset();
        this->apply({std::string("connected=") + row.answers});
        // The clock is shared across rows, so only the sleeps added after this count are compared.
        const std::size_t sleeps = this->mClock.sleeps().size();
        auto plugin = this->make(path);
        // Made after the plug-in, as LogCapture requires, with a new file per row so lines from
        // earlier rows cannot match.
        LogCapture log(this->mEnvironment.folder() / ("connect" + std::to_string(++captures) + ".log"));
        const DevicePluginConnectResult result = (*plugin)->connect();

        const std::size_t asked = TypeParam::kAsksTwice ? 2 : 1;
        EXPECT_EQ(result, TypeParam::kAsksTwice ? row.studio : row.tinto);
        EXPECT_EQ(this->calls("IsConnected").size(), asked);
        // Each extra ask is preceded by exactly one sleep.
        EXPECT_EQ(this->mClock.sleeps().size() - sleeps, asked - 1);
        if (TypeParam::kAsksTwice) {
            EXPECT_EQ(this->mClock.sleeps().back(), 2.0);
        }
        const std::string failure = std::string("func: ") + TypeParam::kPrefix + "IsConnected, err: 5";
        // Under "5,0" the twice-asking kind connects, and its first failed answer leaves no
        // failure line in the log.
        if (result == kDevicePluginConnected) {
            EXPECT_FALSE(log.has(failure));
            continue;
        }
        EXPECT_TRUE(log.has(failure));
        EXPECT_TRUE(log.has(std::string("Cannot get connection to ") + TypeParam::kConnectName + ", err: "));
        // Which instrument a reset would reach is not known: the SDK state alone goes.
        EXPECT_EQ(this->calls("SetOption"), (std::vector<std::string>{"Reset=All"}));
    }
}

TYPED_TEST(HandheldInstrumentTest, TheIdentifierMustNameThisInstrumentByWholePathComponents)
{
    const std::string path = this->attach();
    // An upper-cased copy of the path, for the row that must match ignoring case.
    std::string upper = path;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    // The path up to its last slash, so "/a/b/c" gives "/a/b"; an identifier that the plug-in's
    // path continues after a slash still connects.
    const std::string parent = path.substr(0, path.rfind('/'));
    const struct
    {
        const char* name;
        std::string identifier; // "null": the SDK gives no text
        std::string pluginPath;
        DevicePluginConnectResult result;
        bool wrongInstrument;
        bool asksSdk; // false: no instrument at the plug-in's path comes first on the bus
    } rows[] = {
        {"missing", "null", path, kDevicePluginConnectFailed, false, true},
        {"empty", "", path, kDevicePluginConnectFailed, false, true},
        {"equal", path, path, kDevicePluginConnected, false, true},
        {"equal ignoring case", upper, path, kDevicePluginConnected, false, true},
        {"continued after a slash", parent, path, kDevicePluginConnected, false, true},
        {"another port with a longer number", path, path + "0", kDevicePluginConnectFailed, false, false},
        {"a port behind another hub", path, path + ".4", kDevicePluginConnectFailed, false, false},
        {"an identifier below the plug-in's path", path + "/1-1.2", path, kDevicePluginConnectFailed, true,
         true},
    };
    int captures = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TypeParam::Sdk().reset();
        // Each row sets the identifier the SDK reports; the word "null" makes it report no text.
        this->apply({"option.VantorDeviceIdentifier=" + row.identifier});
        auto plugin = this->make(row.pluginPath);
        LogCapture log(this->mEnvironment.folder() / ("identifier" + std::to_string(++captures) + ".log"));
        EXPECT_EQ((*plugin)->connect(), row.result);
        EXPECT_EQ(log.has("Wrong tinto on bus, quitting"), row.wrongInstrument);
        // This log line shows whether the plug-in reached the SDK's path query at all.
        EXPECT_EQ(log.has(std::string("Path for ") + TypeParam::kConnectName + " is: "), row.asksSdk);
        if (!row.asksSdk) {
            // When the SDK is not asked, no SDK call of any kind is made.
            EXPECT_TRUE(TypeParam::Sdk().calls().empty());
        } else if (row.result != kDevicePluginConnected) {
            // The instrument the SDK holds is not known to be this plug-in's: not reset.
            EXPECT_EQ(this->calls("SetOption"), (std::vector<std::string>{"Reset=All"}));
        }
    }
}

TYPED_TEST(HandheldInstrumentTest, OnlyThePluginOfTheFirstInstrumentOfItsKindAsksTheSdk)
{
    // The SDK takes the first instrument it finds: the second's plug-in leaves it alone.
    const std::string first = this->attach("FIRST");
    const std::string second = this->attach("SECOND");
    // Reset after attaching both instruments, so the call log starts empty for the second plug-in.
    TypeParam::Sdk().reset();
    {
        auto plugin = this->make(second);
        LogCapture log(this->mEnvironment.folder() / "second.log");
        // The second instrument's plug-in refuses before any SDK call, and logs the path of the
        // first instrument it defers to.
        EXPECT_EQ((*plugin)->connect(), kDevicePluginConnectFailed);
        EXPECT_TRUE(TypeParam::Sdk().calls().empty());
        EXPECT_TRUE(log.has(std::string("Cannot get connection to ") + TypeParam::kConnectName +
                            ": the SDK serves one " + TypeParam::kName +
                            " per computer, the first it finds (at " + first +
                            "); this one cannot be served beside it"));
        // Disconnecting a plug-in that never connected still succeeds and resets the SDK state
        // with "Reset=All".
        EXPECT_TRUE((*plugin)->disconnect());
        EXPECT_EQ(this->calls("SetOption"), (std::vector<std::string>{"Reset=All"}));
    }
    // The first instrument's plug-in connects normally and reads the first instrument's serial.
    auto plugin = this->connected(first);
    EXPECT_STREQ((*plugin)->device().serialNumber(), "FIRST");
}

TYPED_TEST(HandheldInstrumentTest, DisconnectClearsTheRecordAndLetsTheInstrumentGo)
{
    const std::string path = this->attach();
    auto plugin = this->connected(path);
    // Calibrating first gives the disconnect some calibration to clear.
    ASSERT_EQ((*plugin)->calibrate(), 0);
    // Clearing the log leaves only the calls made by the disconnect.
    TypeParam::Sdk().clearCalls();

    EXPECT_TRUE((*plugin)->disconnect());
    typename TestFixture::Plugin& device = **plugin;
    EXPECT_STREQ(device.device().serialNumber(), "");
    EXPECT_TRUE(this->Modes(device).empty());
    EXPECT_EQ(QNDeviceGetCalibrationStatus(device.device().ref()), 0);
    EXPECT_FALSE(this->SoftwareMeasurement(device));
    EXPECT_STREQ(device.device().attributeForKey("SensorPosition"), "");
    EXPECT_EQ(this->calls("RemoveDeviceMessageHandler").size(), 1u);
    // The order is checked: "Reset=Tinto" comes before "Reset=All".
    EXPECT_EQ(this->calls("SetOption"), (std::vector<std::string>{"Reset=Tinto", "Reset=All"}));
    // The SDK no longer holds any calibrated mode for this path.
    EXPECT_TRUE(TypeParam::Sdk().calibratedModes(path).empty());
}

TYPED_TEST(HandheldInstrumentTest, ModesFollowTheSensorPositionAndWhatTheSdkListsAndTakes)
{
    const std::string path = this->attach();
    const struct
    {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> modes;
        std::string mode;
    } rows[] = {
        {"substrate, all four listed",
         {"sensor=Substrate", "option.AvailableMeasurementModes=SingleReflectance;ScanningReflectance;"
                              "SingleEmission;SingleAmbientLight"},
         kSubstrateModes,
         "SingleReflectance"},
        {"white tile", {"sensor=WhiteTile"}, {}, ""},
        {"projector", {"sensor=Projector"}, {"SingleEmission"}, "SingleEmission"},
        {"ambient", {"sensor=Ambient"}, {"SingleAmbientLight"}, "SingleAmbientLight"},
        {"a position without a row", {"option.SensorPosition=Floor"}, {}, ""},
        // In the row's order; the position's own mode is not listed, so the record has none.
        {"substrate, two listed with empty pieces",
         {"sensor=Substrate", "option.AvailableMeasurementModes=SingleEmission;;ScanningReflectance;"},
         {"ScanningReflectance", "SingleEmission"},
         ""},
        // The SDK refuses the position's mode.
        {"projector, mode refused", {"sensor=Projector", "fail=SetOption:10"}, {"SingleEmission"}, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Reset per row so sensor positions, options and failures from earlier rows do not carry
        // over.
        TypeParam::Sdk().reset();
        this->apply(row.words);
        auto plugin = this->connected(path);
        EXPECT_EQ(this->Modes(**plugin), row.modes);
        EXPECT_EQ(this->Mode(**plugin), row.mode);
        for (const std::string& mode : kAllModes)
            if (std::find(row.modes.begin(), row.modes.end(), mode) == row.modes.end()) {
                // Every known mode that the record does not offer is refused with the same code,
                // 7.
                EXPECT_EQ((*plugin)->setMode(mode), 7) << mode;
            }
    }
}

TYPED_TEST(HandheldInstrumentTest, SetModeSelectsTheColorimetricOptionsAndRecognitionForScanning)
{
    const std::string path = this->attach();
    auto plugin = this->connected(path);
    TypeParam::Sdk().clearCalls();
    // Selecting ScanningReflectance adds "Recognition=RecognitionBasic" between the mode and the
    // colorimetric options; connecting had no Recognition option.
    ASSERT_EQ((*plugin)->setMode("ScanningReflectance"), 0);
    EXPECT_EQ(this->calls("SetOption"),
              (std::vector<std::string>{"MeasurementMode=ScanningReflectance", "Recognition=RecognitionBasic",
                                        "ColorSpaceDescription.Type=CIELab", "Colorimetric.Illumination=D50",
                                        "Colorimetric.Observer=TwoDegree"}));
    EXPECT_EQ(this->Mode(**plugin), "ScanningReflectance");
    EXPECT_STREQ((*plugin)->device().attributeForKey("MeasurementMode"), "ScanningReflectance");

    // A mode the SDK refuses: the code of its result; the attribute shows the SDK's mode.
    this->apply({"fail=SetOption:4"});
    // The SDK's result 4 is returned as 28, the code the mapping table gives it, and the old mode
    // is kept.
    EXPECT_EQ((*plugin)->setMode("SingleEmission"), 28);
    EXPECT_EQ(this->Mode(**plugin), "ScanningReflectance");
    EXPECT_STREQ((*plugin)->device().attributeForKey("MeasurementMode"), "ScanningReflectance");
}

TYPED_TEST(HandheldInstrumentTest, CalibratesEveryListedModeThenRestoresTheMode)
{
    const std::string path = this->attach();
    const struct
    {
        const char* name;
        std::vector<std::string> words;
        const char* mode; // selected before the calibration
        std::vector<std::string> calibrated;
        bool softwareMeasurement;
    } rows[] = {
        {"substrate", {}, "SingleEmission", kSubstrateModes, true},
        {"while scanning", {}, "ScanningReflectance", kSubstrateModes, false},
        // A trailing ";" from the SDK names no mode to calibrate.
        {"trailing separator",
         {"option.AvailableMeasurementModes=SingleReflectance;SingleEmission;"},
         "SingleEmission",
         {"SingleReflectance", "SingleEmission"},
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TypeParam::Sdk().reset();
        this->apply(row.words);
        auto plugin = this->connected(path);
        // The mode chosen here must be selected again once the calibration ends.
        ASSERT_EQ((*plugin)->setMode(row.mode), 0);
        // Kept to show that the offered list is the same after the calibration.
        const std::vector<std::string> offered = this->Modes(**plugin);
        // Clearing the log leaves only the calibration's calls.
        TypeParam::Sdk().clearCalls();

        EXPECT_EQ((*plugin)->calibrate(), 0);
        std::vector<std::string> restored = row.calibrated;
        restored.push_back(row.mode);
        // One change per listed mode and then back; for the substrate row this is
        // SingleReflectance, ScanningReflectance, SingleEmission, then SingleEmission again.
        EXPECT_EQ(this->modeChanges(), restored);
        EXPECT_EQ(this->calls("Calibrate").size(), row.calibrated.size());
        std::vector<std::string> calibrated = TypeParam::Sdk().calibratedModes(path);
        std::vector<std::string> expected = row.calibrated;
        // Sorted on both sides, so the order in which the SDK keeps its calibrated modes does not
        // matter.
        std::sort(calibrated.begin(), calibrated.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(calibrated, expected);
        EXPECT_EQ(this->Modes(**plugin), offered);
        EXPECT_EQ(QNDeviceGetCalibrationStatus((*plugin)->device().ref()), 1);
        // After a calibration software measurement is on, except when the restored mode is
        // ScanningReflectance.
        EXPECT_EQ(this->SoftwareMeasurement(**plugin), row.softwareMeasurement);
    }

    // At the white tile the record offers no mode, though every listed mode is calibrated
    // there: the calibration gives the record its own (empty) list back.
    TypeParam::Sdk().reset();
    this->apply({"sensor=WhiteTile"});
    auto tile = this->connected(path);
    ASSERT_TRUE(this->Modes(**tile).empty());
    EXPECT_EQ((*tile)->calibrate(), 0);
    // All four known modes are calibrated at the tile, while the record still offers none.
    EXPECT_EQ(TypeParam::Sdk().calibratedModes(path).size(), kAllModes.size());
    EXPECT_TRUE(this->Modes(**tile).empty());
    // With nothing offered, setMode refuses even a mode that was just calibrated.
    EXPECT_EQ((*tile)->setMode("SingleEmission"), 7);
}

TYPED_TEST(HandheldInstrumentTest, AFailedCalibrationStopsWithTheMappedCode)
{
    const std::string path = this->attach();
    const struct
    {
        const char* word;
        Error code;
        std::size_t calibrated;
    } rows[] = {
        {"fail=Calibrate:16", 14, 0},
        {"fail=Calibrate:6", 11, 0},
        {"fail=Calibrate:3:1:1", 29, 1},
        {"fail=SetOption:10", 32, 0}, // the first mode change
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.word);
        TypeParam::Sdk().reset();
        auto plugin = this->connected(path);
        // The failure is set after connecting, so the connection's own SetOption calls succeed.
        this->apply({row.word});
        EXPECT_EQ((*plugin)->calibrate(), row.code);
        EXPECT_EQ(TypeParam::Sdk().calibratedModes(path).size(), row.calibrated);
        // Whatever the failure, calibration status and software measurement stay off and the
        // offered modes stay unchanged.
        EXPECT_EQ(QNDeviceGetCalibrationStatus((*plugin)->device().ref()), 0);
        EXPECT_FALSE(this->SoftwareMeasurement(**plugin));
        EXPECT_EQ(this->Modes(**plugin), kSubstrateModes);
        // Even a failed calibration ends with the mode back at SingleReflectance, the mode
        // selected at connection.
        EXPECT_EQ(this->modeChanges().back(), "SingleReflectance");
    }
}

TYPED_TEST(HandheldInstrumentTest, MapsSdkResultsAndKeepsItsOwnCopyOfTheLastError)
{
    const std::string path = this->attach();
    auto plugin = this->connected(path);
    const std::vector<std::pair<int, Error>> table = {
        {0, 0},  {1, 3},   {2, 1},   {3, 29},  {4, 28}, {5, 30},  {6, 11},  {7, 31},  {8, 24},
        {9, 25}, {10, 32}, {11, 33}, {12, 10}, {13, 9}, {14, 34}, {15, 27}, {16, 14}, {-1, 14},
    };
    for (const auto& [result, code] : table) {
        SCOPED_TRACE(result);
        (*plugin)->device().setCalibrationStatus(1);
        EXPECT_EQ((*plugin)->sdkError2Error(result), code);
        // 6: the instrument lost its calibration.
        EXPECT_EQ(QNDeviceGetCalibrationStatus((*plugin)->device().ref()), result == 6 ? 0 : 1);
    }

    // The trigger fails with 16, so measure returns 14, as the table maps it.
    this->apply({"fail=TriggerMeasurement:16"});
    MutableMeasurementSet set;
    EXPECT_EQ((*plugin)->measure(set), 14);
    const char* text = (*plugin)->sdkGetLastError();
    // The SDK frees its own text at the next call; the class's copy lives on.
    EXPECT_EQ((*plugin)->sensorPosition(), "Substrate");
    // The kept text still names the function that failed, although another SDK call came after it.
    EXPECT_NE(std::string(text).find("TriggerMeasurement"), std::string::npos) << text;
}

TYPED_TEST(HandheldInstrumentTest, MeasuresSpectrumAndLabOfEachSampleWithTheCallsItNeeds)
{
    const std::string path = this->attach();
    // Three patches per line give three samples in ScanningReflectance; the single modes give one.
    this->apply({"option.PatchesPerLine=3"});
    auto plugin = this->connected(path);
    // A calibration comes first, which software measurement requires.
    ASSERT_EQ((*plugin)->calibrate(), 0);
    const struct
    {
        const char* mode;
        long samples;
        const char* measurementMode;
        bool emissive;
    } rows[] = {
        {"SingleReflectance", 1, "Reflective", false},
        {"ScanningReflectance", 3, "Reflective", false},
        {"SingleEmission", 1, "Emissive", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.mode);
        ASSERT_EQ((*plugin)->setMode(row.mode), 0);
        TypeParam::Sdk().clearCalls();
        MutableMeasurementSet set;
        ASSERT_EQ((*plugin)->measure(set), 0);

        // The exact sequence: one trigger, one count, then a spectrum and a tristimulus read for
        // each sample in order, and no other call.
        std::vector<std::string> wanted = {"TriggerMeasurement:", "GetNumberOfAvailableSamples:"};
        for (long sample = 0; sample < row.samples; ++sample) {
            wanted.push_back("GetSpectrum:" + std::to_string(sample));
            wanted.push_back("GetTriStimulus:" + std::to_string(sample));
        }
        std::vector<std::string> made;
        for (const qnd::sdksim::Call& call : TypeParam::Sdk().calls())
            made.push_back(call.function + ":" + call.arguments);
        EXPECT_EQ(made, wanted);

        ASSERT_EQ(set.count(), row.samples);
        for (long sample = 0; sample < row.samples; ++sample) {
            SCOPED_TRACE(sample);
            Measurement measurement;
            set.measurementAtIndex(static_cast<unsigned>(sample), measurement);
            EXPECT_STREQ(measurement.mode(), row.measurementMode);
            ColorRepresentation spectral;
            measurement.colorRepresentationAtIndex(0, spectral);
            EXPECT_STREQ(spectral.colorSpace(), "Spectral");
            EXPECT_STREQ(spectral.attributeForKey("Range"), "380,730");
            std::vector<double> bands;
            spectral.values(bands);
            // 380 to 730 nm in 10 nm steps gives (730 - 380) / 10 + 1 = 36 bands.
            ASSERT_EQ(bands.size(), 36u);
            const std::vector<float> spectrum(bands.begin(), bands.end());
            // Reads back the tag the SDK wrote into the spectrum, proving each measurement holds
            // its own sample's spectrum for the selected mode.
            const qnd::sdksim::SampleTag tag = qnd::sdksim::ReadSpectrum(spectrum.data());
            EXPECT_EQ(tag.sample, sample);
            EXPECT_EQ(tag.mode, qnd::sdksim::ModeCode(row.mode));

            ColorRepresentation lab;
            measurement.colorRepresentationAtIndex(1, lab);
            EXPECT_STREQ(lab.colorSpace(), "Lab");
            EXPECT_STREQ(lab.attributeForKey("Ill"), "D50");
            EXPECT_STREQ(lab.attributeForKey("Obs"), "2");
            std::vector<double> values;
            lab.values(values);
            // Lab is computed again from the same spectrum, as emission or reflection per the row,
            // and must match exactly.
            const auto want = qnd::sdksim::LabOfSpectrum(spectrum.data(), row.emissive);
            EXPECT_EQ(values, (std::vector<double>(want.begin(), want.end())));
        }
    }
    // Modes without a row still map: SingleAmbientLight gives "Ambient" and an empty mode gives
    // "Unknown".
    EXPECT_STREQ((*plugin)->measurementModeForMode("SingleAmbientLight"), "Ambient");
    EXPECT_STREQ((*plugin)->measurementModeForMode(""), "Unknown");
}

TYPED_TEST(HandheldInstrumentTest, CalibratedWhileScanningOnlyTheButtonMeasures)
{
    const std::string path = this->attach();
    StatusRecorder status(TypeParam::kName);
    ResponseRecorder responses(TypeParam::kName);
    typename TestFixture::Instance plugin(path, TypeParam::kBundle);
    ASSERT_TRUE(this->Start(plugin, status, path));
    const std::string name = TypeParam::kName;

    ASSERT_EQ(Send(name, "SetMode", {{"Mode", "ScanningReflectance"}}, kWait).code, 0);
    ASSERT_EQ(Send(name, "Calibrate", {}, kWait).code, 0);
    // The calibration is confirmed by the status recorder, not just by the response code.
    EXPECT_TRUE(RunUntil([&] { return status.calibrationStatus == 1; }, kWait));
    EXPECT_FALSE(this->SoftwareMeasurement(*plugin));
    // A hub Measure is refused while calibrated in ScanningReflectance, since software measurement
    // is off.
    EXPECT_EQ(Send(name, "Measure", {}, kWait).code, kQNErrorSoftwareMeasurementUnavailable);

    // The button measures a strip (at the substrate the button measures).
    auto lastMeasure = [&]() -> const ResponseRecorder::Entry* {
        for (auto it = responses.entries.rbegin(); it != responses.entries.rend(); ++it)
            if (it->command == "Measure")
                return &*it;
        return nullptr;
    };
    const int before = responses.countOf("Measure");
    // Firing SDK event 0 acts as the instrument's button.
    TypeParam::Sdk().fireEvent(0);
    ASSERT_TRUE(RunUntil([&] { return responses.countOf("Measure") > before; }, kWait));
    EXPECT_EQ(lastMeasure()->code, 0);
    EXPECT_EQ(lastMeasure()->measurements, 8);

    // Three samples whose second Lab fails: the mapped code, and no set at all.
    this->apply({"option.PatchesPerLine=3", "fail=GetTriStimulus:4:1:1"});
    TypeParam::Sdk().fireEvent(0);
    ASSERT_TRUE(RunUntil([&] { return responses.countOf("Measure") > before + 1; }, kWait));
    // The SDK's 4 is reported as 28, and no measurement set is sent at all, not even the first
    // sample's.
    EXPECT_EQ(lastMeasure()->code, 28);
    EXPECT_EQ(lastMeasure()->measurements, 0);
    // Reading stops at the failing sample: no tristimulus is asked for the third.
    EXPECT_EQ(this->calls("GetTriStimulus").back(), "1");
}

TYPED_TEST(HandheldInstrumentTest, SdkMessagesReachTheMainLoopAndFollowTheSensor)
{
    const std::string path = this->attach();
    StatusRecorder status(TypeParam::kName);
    ResponseRecorder responses(TypeParam::kName);
    typename TestFixture::Instance plugin(path, TypeParam::kBundle);
    ASSERT_TRUE(this->Start(plugin, status, path));
    const std::string name = TypeParam::kName;
    ASSERT_EQ(Send(name, "Calibrate", {}, kWait).code, 0);

    // The sensor moves to the projector: its modes, mode and attributes; still calibrated.
    this->apply({"sensor=Projector"});
    // The sensor change arrives through the SDK's message handler; the loop runs until the mode
    // follows it.
    ASSERT_TRUE(RunUntil([&] { return status.mode == "SingleEmission"; }, kWait));
    EXPECT_EQ(status.modes, std::vector<std::string>{"SingleEmission"});
    EXPECT_EQ(status.attribute("SensorPosition"), "Projector");
    EXPECT_EQ(status.attribute("MeasurementMode"), "SingleEmission");
    // Moving the sensor keeps the calibration done at the substrate.
    EXPECT_EQ(status.calibrationStatus, 1);
    EXPECT_TRUE(this->SoftwareMeasurement(*plugin));

    // The button away from the white tile measures.
    TypeParam::Sdk().fireEvent(0);
    // Away from the white tile the button gives one measurement, since the projector's mode is a
    // single one.
    ASSERT_TRUE(RunUntil([&] { return responses.countOf("Measure") == 1; }, kWait));
    EXPECT_EQ(responses.entries.back().code, 0);
    EXPECT_EQ(responses.entries.back().measurements, 1);

    // On the white tile: no modes, and the button calibrates.
    this->apply({"sensor=WhiteTile"});
    ASSERT_TRUE(RunUntil([&] { return status.attribute("SensorPosition") == "WhiteTile"; }, kWait));
    EXPECT_TRUE(status.modes.empty());
    EXPECT_EQ(status.mode, "");
    // Counted before the button, so the new calibration response can be told from earlier ones.
    const int calibrations = responses.countOf("Calibrate");
    TypeParam::Sdk().fireEvent(0);
    ASSERT_TRUE(RunUntil([&] { return responses.countOf("Calibrate") > calibrations; }, kWait));
    EXPECT_EQ(responses.entries.back().code, 0);
    // The button's calibration at the tile covers all four known modes.
    EXPECT_EQ(TypeParam::Sdk().calibratedModes(path).size(), kAllModes.size());

    // The handler did nothing on the SDK's thread: every call came from the main loop.
    for (const qnd::sdksim::Call& call : TypeParam::Sdk().calls())
        EXPECT_EQ(call.thread, std::this_thread::get_id()) << call.function;
}

} // namespace
