// The test plug-in's instrument: it announces itself on the hub as the server of its
// hardware path, publishes a device record under the name its bundle entry gives the
// instrument (as the daemon's proxy record and a plug-in built on the kit do) and again for
// every poll sent to no device in particular, answers commands for its path (and, as a
// plug-in built on the kit, those for its name that give no path) and ends on
// SIGUSR1 or when its parent (the daemon) is gone. With the mode "slowfail:N" it holds its
// instrument's lock N seconds once on the hub, then ends with 1 (an attach that fails late).
// Commands:
//   "TestCrash"  the process kills itself (as a crash would end it)
//   "TestHang"   from then on it ignores SIGUSR1
//   "TestSlow"   answered like any other, but 3 seconds later
//   "TestLinger" from then on it ends 2 seconds after SIGUSR1, serving commands meanwhile
//   "TestOutlive" from then on it outlives its parent (as a plug-in busy with a long download
//                when the daemon is killed finishes it first): it ends once the file
//                "outlive-end" is in the report folder, or 30 seconds after its parent
//   "TestChatter" from then on it posts its status every 5 ms, never pausing (an instrument
//                that reports each reading as it comes)
//   "TestChart"  one answer per row of its "Rows" argument, all but the last at once (the
//                last never comes)
//   "Measure"    answered with one measurement: XYZ 95.0470001 100.0000002 108.8830003
//   "Download"   answered with a data blob of "Bytes" bytes (500,000 without), "DOWNLOADED-BYTES"
//                over and over
//   anything else is answered with code 0 and the message "answered by <pid> #<n>" (n counts
//   the commands it ran); the "Tag" argument of each command it runs is appended, a line
//   each, to commands-<pid>.txt in the folder QND_TEST_PLUGIN_REPORT names

#include "QuenraDevice/Held.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNLibrary.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/RunLoop.h"
#include "qnd/common/GlobalLock.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Plugin
{
    std::string path;
    std::string name; // its record's
    QNDeviceRef device = nullptr;
    bool ignoreStop = false;
    bool linger = false;
    bool outlive = false;
    int ran = 0;
    std::shared_ptr<QuenraDevice::RunLoopTimer> lingering;
    std::shared_ptr<QuenraDevice::RunLoopTimer> chatter;
    std::vector<std::shared_ptr<QuenraDevice::RunLoopTimer>> slowAnswers;
};

void Answer(QNDeviceCommandRef command, int ran);

std::string Text(QNStringRef string)
{
    const char* text = string ? QNStringGetCString(string) : nullptr;
    return text ? text : "";
}

// The instrument's name in the bundle entry for its hardware ("TestPlugin" when there is
// none). The plug-in may run as another user than the simulation bus allows, so the entry
// is found by the hardware's name (the host process's first argument) in its
// "TestHardwareName", not by the hardware's USB ids.
std::string EntryDeviceName(const char* bundlePath)
{
    std::ifstream commandLine("/proc/self/cmdline");
    std::string hardwareName;
    std::getline(commandLine, hardwareName, '\0');
    using QuenraDevice::Held;
    Held<QNStringRef> bundle(QNStringCreateWithCString(bundlePath ? bundlePath : ""));
    Held<QNLibraryRef> library(QNLibraryCreate(bundle.get()));
    Held<QNTypeRef> entries(library ? QNLibraryCopyPropertyForKey(
                                          library.get(), QNConstStringCreateWithCString("QNDevicePluginInfo"))
                                    : nullptr);
    QNArrayRef list = QNDynamicCast(entries.get(), QNArrayRef);
    const long count = list ? QNArrayGetCount(list) : 0;
    for (long i = 0; i < count; ++i) {
        auto entry = QNDynamicCast(QNArrayGetValueAtIndex(list, i), QNDictionaryRef);
        auto value = [entry](const char* key) {
            return entry ? Text(QNDynamicCast(
                               QNDictionaryGetObjectForKey(entry, QNConstStringCreateWithCString(key)),
                               QNStringRef))
                         : std::string();
        };
        if (!hardwareName.empty() && value("TestHardwareName") == hardwareName)
            return value("QNPluginDeviceName");
    }
    return "TestPlugin";
}

void ReceivedCommand(void* context, QNDeviceCommandRef command)
{
    auto* plugin = static_cast<Plugin*>(context);
    const std::string name = Text(QNDeviceCommandGetCommandName(command));
    if (name == "poll" && !QNDeviceCommandGetDeviceName(command)) {
        QNDevicePostStatus(plugin->device);
        return;
    }
    // As a plug-in built on the kit: a command for its path, or for its name without a path.
    const std::string path = Text(QNDeviceCommandGetDevicePath(command));
    if (path.empty() ? Text(QNDeviceCommandGetDeviceName(command)) != plugin->name : path != plugin->path)
        return;
    if (name == "poll" || name == "__PROXY__" || name == "__Unproxy__")
        return;
    const int ran = ++plugin->ran;
    if (const char* folder = std::getenv("QND_TEST_PLUGIN_REPORT")) {
        std::ofstream log(std::string(folder) + "/commands-" + std::to_string(getpid()) + ".txt",
                          std::ios::app);
        log << Text(static_cast<QNStringRef>(__QNDynamicCastHelper(
                   QNDeviceCommandGetArgument(command, QNConstStringCreateWithCString("Tag")),
                   "QNStringRef")))
            << "\n";
    }
    if (name == "TestLinger")
        plugin->linger = true;
    if (name == "TestOutlive")
        plugin->outlive = true;
    if (name == "TestChart") {
        const int rows =
            std::atoi(Text(static_cast<QNStringRef>(__QNDynamicCastHelper(
                               QNDeviceCommandGetArgument(command, QNConstStringCreateWithCString("Rows")),
                               "QNStringRef")))
                          .c_str());
        for (int row = 0; row + 1 < rows; ++row)
            Answer(command, ran);
        return;
    }
    if (name == "TestCrash")
        ::kill(getpid(), SIGKILL);
    if (name == "TestHang")
        plugin->ignoreStop = true;
    if (name == "TestChatter" && !plugin->chatter)
        plugin->chatter = QuenraDevice::RunLoop::Main().addTimer(
            0.005, 0.005, [plugin] { QNDevicePostStatus(plugin->device); });
    if (name == "TestSlow") {
        auto held = std::make_shared<QuenraDevice::Held<QNDeviceCommandRef>>(
            QuenraDevice::Held<QNDeviceCommandRef>::Retain(command));
        plugin->slowAnswers.push_back(
            QuenraDevice::RunLoop::Main().addTimer(3, 0, [held, ran] { Answer(held->get(), ran); }));
        return;
    }
    Answer(command, ran);
}

// What only the user who asked may read: a measurement, or a download.
void AddPrivateData(QNDeviceCommandRef command, QNDeviceCommandResponseRef response)
{
    const std::string name = Text(QNDeviceCommandGetCommandName(command));
    if (name == "Measure") {
        QNArrayRef values = QNArrayCreate();
        for (const char* value : {"95.0470001", "100.0000002", "108.8830003"}) {
            QNStringRef text = QNStringCreateWithCString(value);
            QNArrayAppendValue(values, text);
            QNRelease(text);
        }
        QNMeasurementColorRef color = QNMeasurementColorCreate();
        QNMeasurementColorSetColorSpace(color, QNConstStringCreateWithCString("XYZ"));
        QNMeasurementColorSetValues(color, values);
        QNMeasurementRef measurement = QNMeasurementCreate();
        QNMeasurementAddColor(measurement, color);
        QNMeasurementSetRef set = QNMeasurementSetCreate();
        QNMeasurementSetAddMeasurement(set, measurement);
        QNDeviceCommandResponseSetMeasurementSet(response, set);
        for (QNTypeRef object : {static_cast<QNTypeRef>(set), static_cast<QNTypeRef>(measurement),
                                 static_cast<QNTypeRef>(color), static_cast<QNTypeRef>(values)})
            QNRelease(object);
    } else if (name == "Download") {
        const std::string bytes = Text(static_cast<QNStringRef>(__QNDynamicCastHelper(
            QNDeviceCommandGetArgument(command, QNConstStringCreateWithCString("Bytes")), "QNStringRef")));
        const std::size_t length = bytes.empty() ? 500000 : std::stoul(bytes);
        std::string blob;
        while (blob.size() < length)
            blob += "DOWNLOADED-BYTES";
        blob.resize(length);
        QNDataRef data = QNDataCreateWithBytes(blob.data(), blob.size());
        QNDeviceCommandResponseSetData(response, data);
        QNRelease(data);
    }
}

void Answer(QNDeviceCommandRef command, int ran)
{
    QNDeviceCommandResponseRef response = QNDeviceCommandResponseCreate(command);
    QNDeviceCommandResponseSetCode(response, 0);
    AddPrivateData(command, response);
    QNStringRef message = QNStringCreateWithCString(
        ("answered by " + std::to_string(getpid()) + " #" + std::to_string(ran)).c_str());
    QNDeviceCommandResponseSetMessage(response, message);
    QNDeviceCommandResponsePost(response);
    QNRelease(message);
    QNRelease(response);
}

} // namespace

int TestPluginServe(const char* hardwarePath, const char* bundlePath, const std::string& mode)
{
    QuenraDevice::RunLoop::BlockSignals({SIGUSR1});
    Plugin plugin;
    plugin.path = hardwarePath;
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    {
        // Held while attaching: the daemon waits for it.
        qn::GlobalLock attaching(plugin.path);
        QNStringRef path = QNStringCreateWithCString(hardwarePath);
        QNDeviceCenterRegisterSourceNameAsServer(center, path);
        plugin.device = QNDeviceCreate();
        plugin.name = EntryDeviceName(bundlePath);
        QNStringRef name = QNStringCreateWithCString(plugin.name.c_str());
        QNDeviceSetName(plugin.device, name);
        QNDeviceSetPath(plugin.device, path);
        QNDeviceSetConnected(plugin.device, true);
        QNDeviceSetAvailable(plugin.device, true);
        QNDeviceSetEnabled(plugin.device, true);
        QNNumberRef pid = QNNumberCreateWithInteger(getpid());
        QNDeviceSetAttributeForKey(plugin.device, QNConstStringCreateWithCString("DeviceProcessPID"), pid);
        QNRelease(pid);
        QNRelease(name);
        QNRelease(path);
        QNDeviceCenterRegisterCommandObserver(center, &plugin, nullptr, ReceivedCommand, 1);
        QNDevicePostStatus(plugin.device);
        if (mode.rfind("slowfail:", 0) == 0) {
            // On the hub, then attaching for that many seconds, and failing.
            QNDeviceCenterRunLoopOnce(center);
            ::sleep(static_cast<unsigned>(std::atoi(mode.c_str() + 9)));
            ::_exit(1);
        }
    }

    QuenraDevice::RunLoop& loop = QuenraDevice::RunLoop::Main();
    auto stop = loop.addSignalSource(SIGUSR1, [&plugin, &loop, center](int) {
        if (plugin.ignoreStop)
            return;
        if (!plugin.linger) {
            QNDeviceCenterStopRunLoop(center);
            return;
        }
        if (!plugin.lingering)
            plugin.lingering = loop.addTimer(2, 0, [center] { QNDeviceCenterStopRunLoop(center); });
    });
    const pid_t parent = getppid();
    std::shared_ptr<QuenraDevice::RunLoopTimer> outliving;
    auto watch = loop.addTimer(1, 1, [parent, center, &plugin, &loop, &outliving] {
        if (getppid() == parent)
            return;
        if (!plugin.outlive) {
            QNDeviceCenterStopRunLoop(center);
            return;
        }
        const char* folder = std::getenv("QND_TEST_PLUGIN_REPORT");
        if (folder && ::access((std::string(folder) + "/outlive-end").c_str(), F_OK) == 0)
            QNDeviceCenterStopRunLoop(center);
        if (!outliving)
            outliving = loop.addTimer(30, 0, [center] { QNDeviceCenterStopRunLoop(center); });
    });
    QNDeviceCenterRunLoop(center);
    QNDeviceCenterUnregisterCommandObserver(center, &plugin, nullptr);
    QNDevicePostClose(plugin.device);
    QNDeviceCenterRunLoopOnce(center);
    QNRelease(plugin.device);
    return 0;
}
