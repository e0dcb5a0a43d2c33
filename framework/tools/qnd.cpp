// qnd: the device service's command-line client.
//
//   qnd list [-w SECONDS]                      devices and their status
//   qnd send [-t SECONDS] [-p PATH] [-d FILE] [-o FILE] DEVICE COMMAND [KEY=VALUE ...]
//            [+ COMMAND [KEY=VALUE ...]]...
//                                              sends a command, prints the response; commands
//                                              joined by "+" go in turn from one client, so the
//                                              plug-in keeps its state between them. -d: FILE's
//                                              bytes go as each command's data; -o: the answer's
//                                              data is written to FILE. Coded answers (a list,
//                                              a text) are printed decoded.
//   qnd watch [-w SECONDS]                     prints the posts this client sees
//
// The hub is found at QND_HUB_HOST (127.0.0.1; a host name or address, for a hub on another
// computer that advertises itself) on QND_HUB_PORT (5454).

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Utilities.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using QuenraDevice::RunLoop;

int Usage()
{
    std::fprintf(stderr, "usage: qnd list [-w SECONDS]\n"
                         "       qnd send [-t SECONDS] [-p PATH] [-d FILE] [-o FILE] DEVICE COMMAND\n"
                         "                [KEY=VALUE ...] [+ COMMAND [KEY=VALUE ...]]...\n"
                         "       qnd watch [-w SECONDS]\n");
    return 64;
}

std::string Text(QNTypeRef value)
{
    if (!value)
        return std::string();
    QNStringRef description = QNCopyDescription(value);
    std::string text = description ? QNStringGetCString(description) : "";
    QNRelease(description);
    return text;
}

std::string StringOf(QNStringRef string)
{
    const char* text = string ? QNStringGetCString(string) : nullptr;
    return text ? text : "";
}

// A colour value as text: colorimeters carry their values as texts, spectrophotometers
// as numbers.
std::string ValueText(QNTypeRef value)
{
    if (QNStringRef text = QNDynamicCast(value, QNStringRef))
        return StringOf(text);
    if (QNNumberRef number = QNDynamicCast(value, QNNumberRef)) {
        char digits[32];
        std::snprintf(digits, sizeof digits, "%.17g", QNNumberGetDouble(number));
        return digits;
    }
    return Text(value);
}

QNStringRef Make(const char* text)
{
    return QNConstStringCreateWithCString(text);
}

// Runs the loop until `done` or the time is up; answers whether `done` came true.
template <class Done> bool RunUntil(double seconds, Done done)
{
    const double deadline = QuenraDevice::GetSeconds() + seconds;
    while (!done()) {
        const double left = deadline - QuenraDevice::GetSeconds();
        if (left <= 0)
            return false;
        RunLoop::Main().runFor(std::min(left, 0.05), true);
    }
    return true;
}

void PrintDevice(QNDeviceRef device)
{
    std::printf("%s\n", StringOf(QNDeviceGetName(device)).c_str());
    std::printf("  serial: %s\n", StringOf(QNDeviceGetSerialNumber(device)).c_str());
    std::printf("  path: %s\n", StringOf(QNDeviceGetPath(device)).c_str());
    std::printf("  proxy: %s, enabled: %s, available: %s, connected: %s\n",
                QNDeviceGetIsProxy(device) ? "yes" : "no", QNDeviceGetEnabled(device) ? "yes" : "no",
                QNDeviceGetAvailable(device) ? "yes" : "no", QNDeviceGetConnected(device) ? "yes" : "no");
    std::printf("  calibration status: %d, software measurement: %s\n", QNDeviceGetCalibrationStatus(device),
                QNDeviceGetSoftwareMeasureAvailable(device) ? "yes" : "no");
    std::printf("  mode: %s, modes: %s\n", StringOf(QNDeviceGetMode(device)).c_str(),
                Text(QNDeviceGetModes(device)).c_str());
    if (QNStringRef holder = QNDeviceGetLockHolder(device))
        std::printf("  locked by: %s\n", StringOf(holder).c_str());
    QNDictionaryRef attributes = QNDeviceGetAttributes(device);
    QNArrayRef keys = attributes ? QNDictionaryCopyAllKeys(attributes) : nullptr;
    for (long i = 0; keys && i < QNArrayGetCount(keys); ++i) {
        QNTypeRef key = QNArrayGetValueAtIndex(keys, i);
        std::printf("  %s = %s\n", StringOf(static_cast<QNStringRef>(key)).c_str(),
                    Text(QNDictionaryGetObjectForKey(attributes, key)).c_str());
    }
    QNRelease(keys);
}

void PrintResponse(QNDeviceCommandResponseRef response)
{
    std::printf("code: %d\n", QNDeviceCommandResponseGetCode(response));
    std::printf("message: %s\n", StringOf(QNDeviceCommandResponseGetMessage(response)).c_str());
    if (QNDataRef data = QNDeviceCommandResponseGetData(response)) {
        std::printf("data: %lu bytes\n", QNDataGetLength(data));
        // A coded answer (a file list, a name) is shown as what it holds.
        QNTypeRef decoded = QNCoderCopyDecodedRootObjectWithData(data);
        if (QNDynamicCast(decoded, QNArrayRef) || QNDynamicCast(decoded, QNStringRef) ||
            QNDynamicCast(decoded, QNDictionaryRef))
            std::printf("decoded: %s\n", Text(decoded).c_str());
        QNRelease(decoded);
    }
    QNMeasurementSetRef set = QNDeviceCommandResponseGetMeasurementSet(response);
    for (long m = 0; m < QNMeasurementSetGetCount(set); ++m) {
        QNMeasurementRef measurement = QNMeasurementSetGetMeasurementAtIndex(set, static_cast<unsigned>(m));
        std::printf("measurement %ld: %s\n", m, StringOf(QNMeasurementGetMode(measurement)).c_str());
        for (long c = 0; c < QNMeasurementGetColorCount(measurement); ++c) {
            QNMeasurementColorRef color = QNMeasurementGetColorAtIndex(measurement, static_cast<unsigned>(c));
            QNArrayRef values = QNMeasurementColorCopyValues(color);
            std::string line = "  " + StringOf(QNMeasurementColorGetColorSpace(color)) + ":";
            for (long v = 0; v < QNArrayGetCount(values); ++v)
                line += " " + ValueText(QNArrayGetValueAtIndex(values, v));
            // Where it was measured: a table's head position has no values but these, a
            // chart's patch its row and column.
            for (const char* key : {"x", "y", "Row", "Column"})
                if (QNTypeRef place = QNMeasurementColorGetAttribute(color, Make(key)))
                    line += std::string(" ") + key + "=" + ValueText(place);
            std::printf("%s\n", line.c_str());
            QNRelease(values);
        }
    }
}

struct ListState
{
    std::map<std::string, QNDeviceRef> devices; // copies
    ~ListState()
    {
        for (auto& entry : devices)
            QNRelease(entry.second);
    }
    static void DeviceEvent(void* context, QNDeviceRef device, int event)
    {
        auto* state = static_cast<ListState*>(context);
        const std::string name = StringOf(QNDeviceGetName(device));
        auto it = state->devices.find(name);
        if (it != state->devices.end()) {
            QNRelease(it->second);
            state->devices.erase(it);
        }
        if (event == kQNDeviceEventStatus)
            state->devices[name] = static_cast<QNDeviceRef>(QNCopy(device));
    }
};

int List(double seconds)
{
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    ListState state;
    QNDeviceCenterRegisterDeviceObserver(center, &state, nullptr, &ListState::DeviceEvent);
    if (!QNDeviceCenterWaitUntilReady(center, seconds + 2)) {
        std::fprintf(stderr, "qnd: no hub to talk to\n");
        return 69;
    }
    // Everyone answers "poll" with a status: the daemon for its proxies, device processes for themselves.
    QNDeviceCommandRef poll = QNDeviceCommandCreate(Make("poll"));
    __QNDeviceCenterSendCommand(center, poll);
    QNRelease(poll);
    RunUntil(seconds, [] { return false; });
    if (state.devices.empty())
        std::printf("no devices\n");
    for (auto& entry : state.devices)
        PrintDevice(entry.second);
    return 0;
}

// The bytes of `path` ("-": standard input); false when it cannot be read.
bool ReadFile(const char* path, std::vector<unsigned char>& bytes)
{
    std::FILE* file = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
    if (!file)
        return false;
    unsigned char buffer[65536];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    const bool ok = !std::ferror(file);
    if (file != stdin)
        std::fclose(file);
    return ok;
}

bool WriteFile(const char* path, QNDataRef data)
{
    std::FILE* file = std::strcmp(path, "-") == 0 ? stdout : std::fopen(path, "wb");
    if (!file)
        return false;
    const unsigned long length = QNDataGetLength(data);
    bool ok = length == 0 || std::fwrite(QNDataGetBytes(data), 1, length, file) == length;
    ok = (file == stdout ? std::fflush(file) : std::fclose(file)) == 0 && ok;
    return ok;
}

struct Transfer
{
    const std::vector<unsigned char>* data = nullptr; // each command's data blob
    const char* output = nullptr;                     // where the answer's data goes
};

int Send(double seconds, const char* path, const Transfer& transfer, const char* device, const char* name,
         int count, char** arguments)
{
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    QNDeviceCommandRef command = QNDeviceCommandCreate(Make(name));
    if (transfer.data) {
        QNDataRef blob = QNDataCreateWithBytes(transfer.data->data(), transfer.data->size());
        QNDeviceCommandSetData(command, blob);
        QNRelease(blob);
    }
    QNStringRef deviceName = QNStringCreateWithCString(device);
    QNDeviceCommandSetDeviceName(command, deviceName);
    QNDeviceCommandSetArgument(command, Make("Device"), deviceName);
    QNRelease(deviceName);
    if (path) {
        QNStringRef devicePath = QNStringCreateWithCString(path);
        QNDeviceCommandSetDevicePath(command, devicePath);
        QNRelease(devicePath);
    }
    for (int i = 0; i < count; ++i) {
        const char* equals = std::strchr(arguments[i], '=');
        if (!equals || equals == arguments[i]) {
            std::fprintf(stderr, "qnd: an argument is KEY=VALUE, not \"%s\"\n", arguments[i]);
            QNRelease(command);
            return 64;
        }
        QNStringRef key =
            QNStringCreateWithBytes(arguments[i], static_cast<unsigned long>(equals - arguments[i]));
        QNStringRef value = QNStringCreateWithCString(equals + 1);
        if (!key || !value) {
            std::fprintf(stderr, "qnd: \"%s\" is not UTF-8 text\n", arguments[i]);
            QNRelease(key);
            QNRelease(value);
            QNRelease(command);
            return 64;
        }
        QNDeviceCommandSetArgument(command, key, value);
        QNRelease(key);
        QNRelease(value);
    }
    QNDeviceCommandResponseRef response = QNDeviceCenterCopyResponseToCommand(center, command, seconds);
    QNRelease(command);
    if (!response) {
        std::fprintf(stderr,
                     QNDeviceCenterIsConnected(center) ? "qnd: no response from %s\n"
                                                       : "qnd: no hub to talk to (device %s)\n",
                     device);
        return 75;
    }
    PrintResponse(response);
    QNDataRef answer = QNDeviceCommandResponseGetData(response);
    if (transfer.output && answer && !WriteFile(transfer.output, answer)) {
        std::fprintf(stderr, "qnd: cannot write %s\n", transfer.output);
        QNRelease(response);
        return 74;
    }
    QNRelease(response);
    return 0;
}

struct Watcher
{
    static void Command(void*, QNDeviceCommandRef command)
    {
        QNReceiptRef receipt = QNDeviceCommandGetReceipt(command);
        std::printf("command %s for %s from %s (%s): %s\n",
                    StringOf(QNDeviceCommandGetCommandName(command)).c_str(),
                    StringOf(QNDeviceCommandGetDeviceName(command)).c_str(),
                    QNReceiptGetSource(receipt) ? QNReceiptGetSource(receipt) : "",
                    QNReceiptGetProcessIdentifier(receipt),
                    Text(QNDeviceCommandGetArgumentDictionary(command)).c_str());
        std::fflush(stdout);
    }
    static void Device(void*, QNDeviceRef device, int event)
    {
        const char* what = event == kQNDeviceEventStatus  ? "status"
                           : event == kQNDeviceEventClose ? "close"
                                                          : "message";
        if (event != kQNDeviceEventMessage) {
            std::printf("%s ", what);
            PrintDevice(device);
            std::fflush(stdout);
        }
    }
    static void Message(void*, QNStringRef name, QNStringRef text)
    {
        std::printf("message for %s: %s\n", StringOf(name).c_str(), StringOf(text).c_str());
        std::fflush(stdout);
    }
    static void Response(void*, QNDeviceCommandResponseRef response)
    {
        std::printf("response to %s of %s\n",
                    StringOf(QNDeviceCommandResponseGetCommandName(response)).c_str(),
                    StringOf(QNDeviceCommandResponseGetDeviceName(response)).c_str());
        PrintResponse(response);
        std::fflush(stdout);
    }
};

int Watch(double seconds)
{
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    QNDeviceCenterRegisterCommandObserver(center, nullptr, nullptr, &Watcher::Command, 1);
    QNDeviceCenterRegisterDeviceObserver(center, nullptr, nullptr, &Watcher::Device);
    QNDeviceCenterRegisterMessageObserver(center, nullptr, nullptr, &Watcher::Message);
    QNDeviceCenterRegisterResponseObserver(center, nullptr, nullptr, &Watcher::Response);
    if (seconds > 0)
        RunUntil(seconds, [] { return false; });
    else
        QNDeviceCenterRunLoop(center);
    return 0;
}

bool ReadSeconds(const char* text, double& out)
{
    char* end = nullptr;
    out = std::strtod(text, &end);
    return end && *end == '\0' && out >= 0 && out < 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QUENRA_DEVICE_APP_NAME = "qnd";
    // A person at a terminal wants the answer, not the center's progress lines.
    if (!std::getenv("QND_LOG_LEVEL"))
        QNLogSetLevel(kQNLogLevelError);
    if (argc < 2)
        return Usage();
    const std::string verb = argv[1];
    double seconds = verb == "send" ? 10.0 : verb == "list" ? 1.0 : 0.0;
    const char* path = nullptr;
    const char* input = nullptr;
    Transfer transfer;
    int i = 2;
    for (; i + 1 < argc && argv[i][0] == '-'; i += 2) {
        if (std::strcmp(argv[i], "-w") == 0 || std::strcmp(argv[i], "-t") == 0) {
            if (!ReadSeconds(argv[i + 1], seconds))
                return Usage();
        } else if (std::strcmp(argv[i], "-p") == 0 && verb == "send") {
            path = argv[i + 1];
        } else if (std::strcmp(argv[i], "-d") == 0 && verb == "send") {
            input = argv[i + 1];
        } else if (std::strcmp(argv[i], "-o") == 0 && verb == "send") {
            transfer.output = argv[i + 1];
        } else {
            return Usage();
        }
    }
    if (verb == "list" && i == argc)
        return List(seconds);
    if (verb == "watch" && i == argc)
        return Watch(seconds);
    if (verb != "send" || argc - i < 2)
        return Usage();
    std::vector<unsigned char> data;
    if (input) {
        if (!ReadFile(input, data)) {
            std::fprintf(stderr, "qnd: cannot read %s\n", input);
            return 66;
        }
        transfer.data = &data;
    }
    // The daemon ends a plug-in when the last client that sent it commands leaves: a
    // sequence sent from one process meets one plug-in process.
    const char* device = argv[i++];
    std::vector<std::pair<int, int>> commands; // [first, end) of each command's words
    for (int first = i; first <= argc; ++first) {
        int end = first;
        while (end < argc && std::strcmp(argv[end], "+") != 0)
            ++end;
        if (end == first)
            return Usage();
        commands.emplace_back(first, end);
        first = end;
    }
    for (const auto& [first, end] : commands) {
        const int result =
            Send(seconds, path, transfer, device, argv[first], end - first - 1, argv + first + 1);
        if (result != 0)
            return result;
    }
    return 0;
}
