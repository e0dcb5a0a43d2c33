// The display colorimeters through the whole service: qndd with the z6d2 and
// ColorTintoDisplayLite bundles, colorimeter models on the simulation bus (qnd-usbsim),
// this process and the qnd client as clients.

#include "ColorimeterTestSupport.h"
#include "QuenraDevice/Testing/ServiceFixture.h"

#include "QuenraDevice/QNDevice.h"

#include <sys/stat.h>

#include <map>
#include <set>
#include <vector>

namespace ColorimeterTest {
namespace {

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The latest status of every device this process hears of, by hardware path, with the
// kinds of the two colorimeter attributes as they arrived.
class StatusByPath
{
public:
    struct Status
    {
        bool available = false;
        bool proxy = true;
        std::string serial;
        std::vector<std::string> modes;
        std::string activeType;
        std::string secondsType;
        std::string active;
        std::string launchError;
        std::string pid;
        std::string mode;
        std::string lockHolder;
    };

    StatusByPath()
    {
        QNDeviceCenterRegisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr, _callback);
    }
    ~StatusByPath()
    {
        QNDeviceCenterUnregisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
    }
    StatusByPath(const StatusByPath&) = delete;
    StatusByPath& operator=(const StatusByPath&) = delete;

    std::map<std::string, Status> byPath;
    // Every status of each device, in the order they came: a plug-in started for a client
    // that has gone may stop for want of clients before a slow test looks at the latest.
    std::map<std::string, std::vector<Status>> history;
    // Every launch error code each device's statuses carried: the daemon may restart a plug-in
    // (and post a fresh status) before a slow test looks.
    std::map<std::string, std::set<std::string>> launchErrors;

private:
    static std::string Attribute(QNDeviceRef device, const char* key)
    {
        return Text(QNDeviceGetAttributeForKeyAsString(device, QNConstStringCreateWithCString(key)));
    }
    static void _callback(void* context, QNDeviceRef device, int event)
    {
        if (event != kQNDeviceEventStatus)
            return;
        Status status;
        status.available = QNDeviceGetAvailable(device);
        status.proxy = QNDeviceGetIsProxy(device);
        status.serial = Text(QNDeviceGetSerialNumber(device));
        if (QNArrayRef modes = QNDeviceGetModes(device))
            for (long i = 0; i < QNArrayGetCount(modes); ++i)
                status.modes.push_back(Text(QNDynamicCast(QNArrayGetValueAtIndex(modes, i), QNStringRef)));
        auto typeOf = [&](QNStringRef key) {
            const char* name = QNGetTypeName(QNDeviceGetAttributeForKey(device, key));
            return std::string(name ? name : "");
        };
        status.activeType = typeOf(kQNDeviceAttributeActiveCalibration);
        status.secondsType = typeOf(kQNDeviceAttributeIntegrationTime);
        status.active = Attribute(device, "ActiveCalibration");
        status.launchError = Attribute(device, "LastLaunchErrorCode");
        status.pid = Attribute(device, "DeviceProcessPID");
        status.mode = Text(QNDeviceGetMode(device));
        status.lockHolder = Text(QNDeviceGetLockHolder(device));
        auto* self = static_cast<StatusByPath*>(context);
        const std::string path = Text(QNDeviceGetPath(device));
        self->launchErrors[path].insert(status.launchError);
        self->history[path].push_back(status);
        self->byPath[path] = status;
    }
};

// Generous: plug-in processes start through the daemon on a machine that may be loaded.
constexpr double kWait = 90.0;

Answer AskAt(const std::string& device, const std::string& name, const Arguments& arguments,
             const std::string& path)
{
    return Ask(device, name, arguments, path, kWait);
}

class DisplayColorimeterService : public ServiceFixture
{
protected:
    void TearDown() override
    {
        if (HasFailure())
            for (const char* log : {"device_z6d2.log", "device_ColorTintoDisplayLite.log"})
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
};

TEST_F(DisplayColorimeterService, ThreeColorimetersServedTogetherThroughQndd)
{
    startService(
        {"QND_PLUGIN_CONNECT_RETRY_DELAY=0.1", "QND_PLUGIN_CONNECT_TIMEOUT=90", "QND_LAUNCH_LOCK_WAIT=90"});
    // The plug-ins may run as the console user, who reaches the bus's socket as a udev rule
    // lets them reach real colorimeters.
    ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
    StatusByPath statuses;
    struct Colorimeter
    {
        std::uint32_t type;
        const char* device;
        std::string path;
    };
    std::vector<Colorimeter> colorimeters = {
        {19, "z6d2", ""}, {20, "z6d2", ""}, {27, "ColorTintoDisplayLite", ""}};
    for (Colorimeter& c : colorimeters) {
        c.path = attach("colorimeter-t" + std::to_string(c.type), "E2E" + std::to_string(c.type));
        ASSERT_FALSE(c.path.empty());
    }
    ASSERT_TRUE(waitForNotices(3, kWait)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kWait));

    // Each measures its model's default light; the two of the z6d2 family each have their
    // own plug-in process.
    for (const Colorimeter& c : colorimeters) {
        SCOPED_TRACE(c.type);
        const Answer answer = AskAt(c.device, "Measure", {}, c.path);
        ASSERT_TRUE(answer.received) << qnddLog();
        ASSERT_EQ(answer.code, 0) << answer.message;
        ASSERT_EQ(answer.measurements.size(), 1u);
        EXPECT_EQ(answer.measurements[0].mode, "Emissive");
        const qnd::sim::ColorimeterLight light = qnd::sim::MakeColorimeterConfig(c.type).light;
        ExpectYxy(answer.measurements[0], qnd::sim::ExpectedReading(light, nullptr, kCandelas), 2e-3, "XYZ");
        ASSERT_TRUE(runUntil(kWait, [&] {
            const auto& s = statuses.byPath[c.path];
            return s.available && !s.proxy && !s.pid.empty();
        }));
        const auto& status = statuses.byPath[c.path];
        EXPECT_EQ(status.modes, c.type == 20
                                    ? (std::vector<std::string>{"SingleAmbientLight", "SingleEmission"})
                                    : std::vector<std::string>{"SingleEmission"});
        EXPECT_EQ(status.serial, c.type == 27 ? "CUSTOMER-SERIAL-0001"
                                              : std::to_string(qnd::sim::ColorimeterCalibration::kSerial));
        EXPECT_EQ(status.activeType, "QNNumberRef");
        EXPECT_EQ(status.secondsType, "QNNumberRef");
    }
    EXPECT_NE(statuses.byPath[colorimeters[0].path].pid, statuses.byPath[colorimeters[1].path].pid);

    const std::string& ambient = colorimeters[1].path;
    ASSERT_EQ(AskAt("z6d2", "SetMode", {{"Mode", std::string("SingleAmbientLight")}}, ambient).code, 0);
    const Answer lux = AskAt("z6d2", "Measure", {}, ambient);
    ASSERT_EQ(lux.code, 0);
    ASSERT_EQ(lux.measurements.size(), 1u);
    EXPECT_EQ(lux.measurements[0].mode, "Ambient");
    ASSERT_EQ(lux.measurements[0].colors.size(), 2u);
    EXPECT_EQ(lux.measurements[0].colors[1].space, "LUX");
    EXPECT_EQ(lux.measurements[0].colors[1].values,
              std::vector<double>{lux.measurements[0].colors[0].values[2]});

    const std::string& screen = colorimeters[0].path;
    EXPECT_EQ(AskAt("z6d2", "SetScreenType", {{"value", std::string("CRT")}}, screen).code, 0);
    EXPECT_TRUE(runUntil(kWait, [&] { return statuses.byPath[screen].active == "0"; }));
    // A text value from another client, then a number from this one.
    auto [code, sent] =
        qnd({"send", "-t", "90", "-p", screen, "z6d2", "SetAttribute", "key=ActiveCalibration", "value=1"});
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(Contains(sent, "code: 0")) << sent;
    EXPECT_TRUE(runUntil(kWait, [&] { return statuses.byPath[screen].active == "1"; }));
    EXPECT_EQ(
        AskAt("z6d2", "SetAttribute", {{"key", std::string("ActiveCalibration")}, {"value", 0LL}}, screen)
            .code,
        0);
    EXPECT_TRUE(runUntil(kWait, [&] { return statuses.byPath[screen].active == "0"; }));

    EXPECT_EQ(AskAt("z6d2", "ClearCalibration", {}, screen).code, 0);
    EXPECT_EQ(AskAt("z6d2", "Measure", {}, screen).code, 11);
    EXPECT_EQ(AskAt("z6d2", "Calibrate", {}, screen).code, 0);
    EXPECT_EQ(AskAt("z6d2", "Measure", {}, screen).measurements.size(), 1u);

    // A type the library does not serve: its plug-in ends with the restart code.
    const std::string unsupported = attach("colorimeter-t21", "E2E21");
    ASSERT_TRUE(waitForNotices(4, kWait)) << qnddLog();
    AskAt("z6d2", "Measure", {}, unsupported);
    EXPECT_TRUE(runUntil(kWait, [&] { return statuses.launchErrors[unsupported].count("-1020") != 0; }))
        << qnddLog();
    EXPECT_TRUE(
        Contains(logFile("device_z6d2.log"), "[DevicePlugin::exitDeviceService] - error code: -1020"));

    // Unplugged: the plug-in disconnects and ends with 0; the others go on.
    const Colorimeter& lite = colorimeters[2];
    const pid_t litePid = std::stoi(statuses.byPath[lite.path].pid);
    auto [detachCode, detached] = usbsim({"detach", lite.path});
    EXPECT_EQ(detachCode, 0) << detached;
    EXPECT_TRUE(runUntil(kWait, [&] { return processGone(litePid); }));
    EXPECT_TRUE(Contains(logFile("device_ColorTintoDisplayLite.log"),
                         "[DevicePlugin::exitDeviceService] - error code: 0"));
    EXPECT_EQ(AskAt("z6d2", "Measure", {}, colorimeters[1].path).code, 0);
    EXPECT_FALSE(mQndd->exited(0));
}

// A lock outlives its plug-in: after a crash and the restart, the holder (this process) still
// holds it and another client (qnd) is refused until it unlocks; a holder that has left holds
// nothing after the restart.
TEST_F(DisplayColorimeterService, ALockSurvivesItsPluginsCrash)
{
    startService({"QND_PLUGIN_CONNECT_RETRY_DELAY=0.1", "QND_PLUGIN_CONNECT_TIMEOUT=90",
                  "QND_LAUNCH_LOCK_WAIT=90", "QND_RESTART_DELAY=1"});
    ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
    StatusByPath statuses;
    const std::string path = attach("colorimeter-t20", "E2ELOCK");
    ASSERT_FALSE(path.empty());
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(center, kWait));
    const std::string self = QNDeviceCenterGetProcessIdentifier(center);
    auto fromOtherClient = [&](const std::string& mode) {
        return qnd({"send", "-t", "90", "-p", path, "z6d2", "SetMode", "Mode=" + mode}).second;
    };
    // Kills the plug-in that serves the instrument now; true once the daemon has attached the
    // instrument again.
    int restarts = 0;
    std::size_t sinceCrash = 0;
    auto crash = [&] {
        const pid_t plugin = std::stoi(statuses.byPath[path].pid);
        sinceCrash = statuses.history[path].size();
        EXPECT_EQ(::kill(plugin, SIGKILL), 0);
        ++restarts;
        return runUntil(kWait, [&] {
            const std::string log = qnddLog();
            std::size_t found = 0;
            for (std::size_t at = 0; (at = log.find("tryToBringCrashedPluginBackUp] found plugged in device",
                                                    at)) != std::string::npos;
                 ++at)
                ++found;
            return processGone(plugin) && found >= static_cast<std::size_t>(restarts);
        });
    };
    // The first status since the crash of a plug-in other than `pid` serving the instrument
    // (the one started next may have stopped again since, for want of clients); false when
    // none came.
    StatusByPath::Status next;
    auto servedBy = [&](const std::string& pid) {
        return runUntil(kWait, [&] {
            const auto& history = statuses.history[path];
            for (std::size_t i = sinceCrash; i < history.size(); ++i) {
                const StatusByPath::Status& s = history[i];
                if (s.available && !s.proxy && !s.pid.empty() && s.pid != pid) {
                    next = s;
                    return true;
                }
            }
            return false;
        });
    };

    ASSERT_EQ(AskAt("z6d2", "Lock", {}, path).code, 0) << qnddLog();
    ASSERT_TRUE(runUntil(kWait, [&] { return statuses.byPath[path].lockHolder == self; }));
    const std::string mode = statuses.byPath[path].mode;
    ASSERT_EQ(mode, "SingleEmission");
    const std::string first = statuses.byPath[path].pid;
    ASSERT_TRUE(crash()) << qnddLog();

    // The other client's command starts the next plug-in, which holds the lock for this process.
    const std::string refused = fromOtherClient("SingleAmbientLight");
    EXPECT_TRUE(Contains(refused, "code: -1022")) << refused << qnddLog();
    EXPECT_TRUE(Contains(refused, "The device is locked by")) << refused;
    ASSERT_TRUE(servedBy(first)) << qnddLog();
    EXPECT_EQ(next.lockHolder, self);
    EXPECT_EQ(next.mode, mode);

    // The holder is served and unlocks; the other client is served.
    ASSERT_EQ(AskAt("z6d2", "Unlock", {}, path).code, 0);
    const std::string served = fromOtherClient("SingleAmbientLight");
    EXPECT_TRUE(Contains(served, "code: 0")) << served;
    EXPECT_TRUE(runUntil(kWait, [&] { return statuses.byPath[path].mode == "SingleAmbientLight"; }));

    // A holder that has gone (qnd locks and ends) holds nothing once its plug-in is restarted.
    auto [lockCode, locked] = qnd({"send", "-t", "90", "-p", path, "z6d2", "Lock"});
    ASSERT_EQ(lockCode, 0) << locked;
    ASSERT_TRUE(runUntil(kWait, [&] {
        const std::string& holder = statuses.byPath[path].lockHolder;
        return !holder.empty() && holder != self;
    }));
    const std::string second = statuses.byPath[path].pid;
    ASSERT_TRUE(crash()) << qnddLog();
    EXPECT_EQ(AskAt("z6d2", "SetMode", {{"Mode", std::string("SingleEmission")}}, path).code, 0) << qnddLog();
    ASSERT_TRUE(servedBy(second));
    EXPECT_EQ(next.lockHolder, "");
}

} // namespace
} // namespace ColorimeterTest
