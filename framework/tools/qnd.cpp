// qnd: the device service's command-line client. Its usage text (qnd --help) lists the
// verbs, options and exit statuses.
//
// The hub is found at QND_HUB_HOST (127.0.0.1; a host name or address, for a hub on another
// computer that advertises itself) on QND_HUB_PORT (5454).

#include "QuenraDevice/Held.h"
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
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Utilities.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using QuenraDevice::RunLoop;

const char kSynopsis[] =
    "usage: qnd list [-w SECONDS]\n"
    "       qnd send [-t SECONDS] [-p PATH] [-d FILE] [-o FILE] DEVICE COMMAND [KEY=VALUE ...]\n"
    "                [+ COMMAND [KEY=VALUE ...]]...\n"
    "       qnd watch [-w SECONDS]\n"
    "       qnd --help | --version\n";
const char kUsage[] =
    "\n"
    "  list   every instrument the service has, one per path: name, serial number, path,\n"
    "         state and attributes (-w: how long to collect them, 1 s)\n"
    "  send   sends COMMAND to the instrument named DEVICE and prints the response; -p PATH\n"
    "         picks one of several instruments of that name (a name only one has needs\n"
    "         none). A command answered in parts (a whole chart: one response a row) prints\n"
    "         each part as it comes, until the last; Status prints the instrument's status.\n"
    "         Commands joined by \"+\" go in turn from one client, so the plug-in keeps\n"
    "         its state between them; at most 40 go in any second (the hub takes about 50\n"
    "         a second from one client), so that a chain of any length is answered whole.\n"
    "         -t: seconds to wait for each response (10); -d: FILE's bytes (\"-\": standard\n"
    "         input) go as each command's data; -o: the answer's data is written to FILE.\n"
    "         Coded answers (a list, a text) are printed decoded.\n"
    "  watch  prints the posts this client sees (-w: for how long; 0 or none: until stopped)\n"
    "\n"
    "a chart on a scanning table (a z6Pro3 docked in its z6iO3 table, sent to the table's\n"
    "path): calibrate, choose a scanning mode, then Measure with the chart's geometry:\n"
    "  qnd send -t 60 -p PATH z6Pro3 Calibrate + SetMode Mode=ScanningReflectance + \\\n"
    "      Measure Rows=8 Columns=6 TopLeftX=50 TopLeftY=40 BotLeftX=50 BotLeftY=75 \\\n"
    "      BotRightX=100 BotRightY=75\n"
    "  Rows, Columns: the chart's rows, and patches in a row; TopLeftX/Y, BotLeftX/Y,\n"
    "  BotRightX/Y: the centres of the first row's first patch and of the last row's first\n"
    "  and last patch, in the table's coordinates. Optional: LastRowColumns (patches in a\n"
    "  shorter last row), RowToScan (one row, counted from 0; without it the whole chart,\n"
    "  answered a row at a time), SpotMeasureCount (each patch measured as spots, that many\n"
    "  times, at most 5). A missing or bad argument is answered 22 naming it.\n"
    "\n"
    "exit status:\n"
    "   0  done; for send, every response's code was 0\n"
    "   1  send: a response's code was not 0 (its message says why), or a chart ended\n"
    "      before its last row\n"
    "  64  usage\n"
    "  65  the data of -d is larger than a command can carry\n"
    "  66  the file of -d cannot be read\n"
    "  68  no such instrument (those there are listed), or a name several share without -p\n"
    "  69  no hub to talk to\n"
    "  74  the file of -o cannot be written\n"
    "  75  no response in time, or the instrument or the service went before the whole\n"
    "      answer came\n"
    "  78  a setting is no value of its kind (QND_HUB_PORT=abc): named on standard error,\n"
    "      nothing sent\n";

// What was wrong with the command line, then how it goes.
int Usage(const std::string& problem)
{
    std::fprintf(stderr, "qnd: %s\n%s(qnd --help tells more)\n", problem.c_str(), kSynopsis);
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

// A colour value as text: colorimeters carry their values as texts, spectrophotometers
// as numbers.
std::string ValueText(QNTypeRef value)
{
    if (QNStringRef text = QNDynamicCast(value, QNStringRef))
        return QuenraDevice::StringText(text);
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

// The hub takes at most 51 command posts from one connection in a second of its own clock;
// the next is dropped and the connection's posts are discarded for QND_RATE_LIMIT_SECONDS,
// its commands answered 23 meanwhile. qnd sends no more than this many commands (polls
// included) in any second of its own, so that a chain of any length is answered whole.
// Counted over a sliding second, not the hub's whole seconds, which qnd cannot see: as each
// command of a chain goes only after the last one's answer, the hub's count in any of its
// seconds stays within one more than this, whatever the two clocks show.
constexpr std::size_t kCommandsPerSecond = 40;

// Waits, serving the loop, until one more command keeps to kCommandsPerSecond; call before
// each command sent.
void Pace()
{
    using Clock = std::chrono::steady_clock;
    static std::deque<Clock::time_point> sent; // the commands of the last second, oldest first
    for (;;) {
        const Clock::time_point now = Clock::now();
        while (!sent.empty() && now - sent.front() >= std::chrono::seconds(1))
            sent.pop_front();
        if (sent.size() < kCommandsPerSecond) {
            sent.push_back(now);
            return;
        }
        const double wait =
            std::chrono::duration<double>(sent.front() + std::chrono::seconds(1) - now).count();
        RunLoop::Main().runFor(std::max(wait, 0.001), true);
    }
}

void PrintDevice(QNDeviceRef device)
{
    std::printf("%s\n", QuenraDevice::StringText(QNDeviceGetName(device)).c_str());
    std::printf("  serial: %s\n", QuenraDevice::StringText(QNDeviceGetSerialNumber(device)).c_str());
    std::printf("  path: %s\n", QuenraDevice::StringText(QNDeviceGetPath(device)).c_str());
    std::printf("  proxy: %s, enabled: %s, available: %s, connected: %s\n",
                QNDeviceGetIsProxy(device) ? "yes" : "no", QNDeviceGetEnabled(device) ? "yes" : "no",
                QNDeviceGetAvailable(device) ? "yes" : "no", QNDeviceGetConnected(device) ? "yes" : "no");
    std::printf("  calibration status: %d, software measurement: %s\n", QNDeviceGetCalibrationStatus(device),
                QNDeviceGetSoftwareMeasureAvailable(device) ? "yes" : "no");
    std::printf("  mode: %s, modes: %s\n", QuenraDevice::StringText(QNDeviceGetMode(device)).c_str(),
                Text(QNDeviceGetModes(device)).c_str());
    if (QNStringRef holder = QNDeviceGetLockHolder(device))
        std::printf("  locked by: %s\n", QuenraDevice::StringText(holder).c_str());
    QNDictionaryRef attributes = QNDeviceGetAttributes(device);
    QNArrayRef keys = attributes ? QNDictionaryCopyAllKeys(attributes) : nullptr;
    for (long i = 0; keys && i < QNArrayGetCount(keys); ++i) {
        QNTypeRef key = QNArrayGetValueAtIndex(keys, i);
        std::printf("  %s = %s\n", QuenraDevice::StringText(static_cast<QNStringRef>(key)).c_str(),
                    Text(QNDictionaryGetObjectForKey(attributes, key)).c_str());
    }
    QNRelease(keys);
}

void PrintResponse(QNDeviceCommandResponseRef response)
{
    std::printf("code: %d\n", QNDeviceCommandResponseGetCode(response));
    std::printf("message: %s\n",
                QuenraDevice::StringText(QNDeviceCommandResponseGetMessage(response)).c_str());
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
        std::printf("measurement %ld: %s\n", m,
                    QuenraDevice::StringText(QNMeasurementGetMode(measurement)).c_str());
        for (long c = 0; c < QNMeasurementGetColorCount(measurement); ++c) {
            QNMeasurementColorRef color = QNMeasurementGetColorAtIndex(measurement, static_cast<unsigned>(c));
            QNArrayRef values = QNMeasurementColorCopyValues(color);
            std::string line = "  " + QuenraDevice::StringText(QNMeasurementColorGetColorSpace(color)) + ":";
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

// The instruments this client has heard of, one per path (a record without a path under
// its name), as their latest status shows them.
struct Instruments
{
    std::map<std::string, QNDeviceRef> devices; // copies
    // Every name a record at a path has carried: the daemon's record of an instrument and
    // its running plug-in's may name it differently.
    std::map<std::string, std::set<std::string>> namesAt;
    // The instrument a command waits on: its close, and whether it came back since.
    std::string watched;
    bool watchedClosed = false;
    double closedAt = 0;
    int watchedStatuses = 0; // statuses of the watched instrument's plug-in that came

    Instruments()
    {
        QNDeviceCenterRegisterDeviceObserver(Center(), this, nullptr, &Instruments::DeviceEvent);
    }
    ~Instruments()
    {
        QNDeviceCenterUnregisterDeviceObserver(Center(), this, nullptr);
        for (auto& entry : devices)
            QNRelease(entry.second);
    }
    Instruments(const Instruments&) = delete;
    Instruments& operator=(const Instruments&) = delete;

    static QNDeviceCenterRef Center() { return QNDeviceCenterGetDistributedCenter(); }
    static std::string KeyOf(QNDeviceRef device)
    {
        const std::string path = QuenraDevice::StringText(QNDeviceGetPath(device));
        return path.empty() ? QuenraDevice::StringText(QNDeviceGetName(device)) : path;
    }
    static void DeviceEvent(void* context, QNDeviceRef device, int event)
    {
        auto* self = static_cast<Instruments*>(context);
        const std::string key = KeyOf(device);
        auto it = self->devices.find(key);
        if (it != self->devices.end()) {
            QNRelease(it->second);
            self->devices.erase(it);
        }
        if (event == kQNDeviceEventStatus) {
            self->devices[key] = static_cast<QNDeviceRef>(QNCopy(device));
            self->namesAt[key].insert(QuenraDevice::StringText(QNDeviceGetName(device)));
        }
        if (!self->watched.empty() && key == self->watched) {
            // A close followed by the daemon's record is a plug-in handing over to the next
            // one: the command goes on to it. A late status of the plug-in that went is not.
            if (event == kQNDeviceEventClose) {
                self->watchedClosed = true;
                self->closedAt = QuenraDevice::GetSeconds();
            } else if (event == kQNDeviceEventStatus && QNDeviceGetIsProxy(device)) {
                self->watchedClosed = false;
            }
            // Not the daemon's record of an instrument it starts a plug-in for.
            if (event == kQNDeviceEventStatus && !QNDeviceGetIsProxy(device))
                ++self->watchedStatuses;
        }
    }
    // Everyone answers "poll" with a status: the daemon for its proxies, device processes
    // for themselves.
    static void Poll()
    {
        QNDeviceCommandRef poll = QNDeviceCommandCreate(Make("poll"));
        Pace();
        __QNDeviceCenterSendCommand(Center(), poll);
        QNRelease(poll);
    }
    bool knownAs(const std::string& path, const std::string& name) const
    {
        auto it = namesAt.find(path);
        return devices.count(path) != 0 && it != namesAt.end() && it->second.count(name) != 0;
    }
    // The paths of the instruments named `name`.
    std::vector<std::string> named(const std::string& name) const
    {
        std::vector<std::string> found;
        for (const auto& [key, device] : devices)
            if (QuenraDevice::StringText(QNDeviceGetName(device)) == name)
                found.push_back(key);
        return found;
    }
    // What is there, for a refusal: "NAME at PATH" lines.
    void printAll(std::FILE* out) const
    {
        if (devices.empty())
            std::fprintf(out, "no instruments\n");
        for (const auto& [key, device] : devices)
            std::fprintf(out, "  %s at %s\n", QuenraDevice::StringText(QNDeviceGetName(device)).c_str(),
                         key.c_str());
    }
};

int List(double seconds)
{
    Instruments instruments;
    if (!QNDeviceCenterWaitUntilReady(Instruments::Center(), seconds + 2)) {
        std::fprintf(stderr, "qnd: no hub to talk to\n");
        return 69;
    }
    Instruments::Poll();
    RunUntil(seconds, [] { return false; });
    if (instruments.devices.empty())
        std::printf("no devices\n");
    for (auto& entry : instruments.devices)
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

bool WriteFile(const char* path, const std::vector<unsigned char>& data)
{
    std::FILE* file = std::strcmp(path, "-") == 0 ? stdout : std::fopen(path, "wb");
    if (!file)
        return false;
    const std::size_t length = data.size();
    bool ok = length == 0 || std::fwrite(data.data(), 1, length, file) == length;
    ok = (file == stdout ? std::fflush(file) : std::fclose(file)) == 0 && ok;
    return ok;
}

struct Transfer
{
    const std::vector<unsigned char>* data = nullptr; // each command's data blob
    const char* output = nullptr;                     // where the answer's data goes
};

// How long an instrument that went may still answer (the daemon answers for it) before
// the wait ends without an answer.
constexpr double kGoneGraceSeconds = 2.0;

// Sends one command to the instrument at `path` and waits for its response; the instrument's
// close ends the wait once the grace has passed without a status of the next plug-in.
int Send(double seconds, const std::string& path, const Transfer& transfer, const char* device,
         const char* name, int count, char** arguments, Instruments& instruments)
{
    QNDeviceCenterRef center = Instruments::Center();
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
    if (!path.empty()) {
        QNStringRef devicePath = QNStringCreateWithCString(path.c_str());
        QNDeviceCommandSetDevicePath(command, devicePath);
        QNRelease(devicePath);
    }
    for (int i = 0; i < count; ++i) {
        const char* equals = std::strchr(arguments[i], '='); // there is one (main checked)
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
    // Every part of the answer, kept until printed.
    struct Waiter
    {
        std::string ticket;
        std::deque<QuenraDevice::Held<QNDeviceCommandResponseRef>> parts;
        bool hubLost = false; // a part came while the center had no hub: its own answer
        static void Response(void* context, QNDeviceCommandResponseRef response)
        {
            auto* self = static_cast<Waiter*>(context);
            const char* ticket = QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(response));
            if (!ticket || self->ticket != ticket)
                return;
            self->parts.push_back(QuenraDevice::Held<QNDeviceCommandResponseRef>::Retain(response));
            if (!QNDeviceCenterIsConnected(Instruments::Center()))
                self->hubLost = true;
        }
    } waiter;
    const int expected = std::max(1, QNDeviceCommandGetResponseCount(command));
    instruments.watched = path;
    instruments.watchedClosed = false;
    const int statusesBefore = instruments.watchedStatuses;
    QNDeviceCenterRegisterResponseObserver(center, &waiter, nullptr, &Waiter::Response);
    Pace();
    __QNDeviceCenterSendCommand(center, command);
    if (const char* ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(command)))
        waiter.ticket = ticket;
    QNRelease(command);
    // A status request is answered with the instrument's record, or by a device class that
    // answers it itself with a response.
    const bool statusRequest = strcasecmp(name, "Status") == 0 || strcasecmp(name, "Poll") == 0;
    if (statusRequest) {
        RunUntil(seconds,
                 [&] { return !waiter.parts.empty() || instruments.watchedStatuses != statusesBefore; });
        auto it = instruments.devices.find(path);
        if (waiter.parts.empty() && instruments.watchedStatuses != statusesBefore &&
            it != instruments.devices.end()) {
            QNDeviceCenterUnregisterResponseObserver(center, &waiter, nullptr);
            instruments.watched.clear();
            PrintDevice(it->second);
            return 0;
        }
        if (waiter.parts.empty()) {
            QNDeviceCenterUnregisterResponseObserver(center, &waiter, nullptr);
            instruments.watched.clear();
            std::fprintf(stderr, "qnd: no status from %s\n", device);
            return 75;
        }
    }
    std::vector<unsigned char> data;
    bool carriedData = false;
    int status = 0;
    for (int part = 1; part <= expected; ++part) {
        bool gone = false;
        RunUntil(seconds, [&] {
            gone = instruments.watchedClosed &&
                   QuenraDevice::GetSeconds() - instruments.closedAt >= kGoneGraceSeconds;
            return !waiter.parts.empty() || gone;
        });
        if (waiter.parts.empty()) {
            if (gone)
                std::fprintf(stderr, "qnd: %s at %s went before it answered\n", device, path.c_str());
            else if (!QNDeviceCenterIsConnected(center))
                std::fprintf(stderr, "qnd: no hub to talk to (device %s)\n", device);
            else if (part > 1)
                std::fprintf(stderr, "qnd: no response from %s after part %d of %d\n", device, part - 1,
                             expected);
            else
                std::fprintf(stderr, "qnd: no response from %s\n", device);
            status = 75;
            break;
        }
        const QuenraDevice::Held<QNDeviceCommandResponseRef> response = std::move(waiter.parts.front());
        waiter.parts.pop_front();
        if (expected > 1)
            std::printf("part %d of %d\n", part, expected);
        PrintResponse(response.get());
        std::fflush(stdout);
        if (QNDataRef answer = QNDeviceCommandResponseGetData(response.get())) {
            const auto* bytes = static_cast<const unsigned char*>(QNDataGetBytes(answer));
            data.insert(data.end(), bytes, bytes + QNDataGetLength(answer));
            carriedData = true;
        }
        if (QNDeviceCommandResponseGetCode(response.get()) != 0) {
            // The last part, whatever the count: a chart that stops ends with it.
            if (waiter.hubLost) {
                std::fprintf(stderr,
                             "qnd: the connection to the service was lost before the whole answer came\n");
                status = 75;
            } else {
                status = 1;
                if (part < expected)
                    std::fprintf(stderr, "qnd: the answer ended after part %d of %d\n", part, expected);
            }
            break;
        }
    }
    QNDeviceCenterUnregisterResponseObserver(center, &waiter, nullptr);
    instruments.watched.clear();
    if (transfer.output && carriedData && !WriteFile(transfer.output, data)) {
        std::fprintf(stderr, "qnd: cannot write %s\n", transfer.output);
        return 74;
    }
    return status;
}

// How long `send` looks for the instrument before it says there is none.
constexpr double kDiscoverySeconds = 2.0;

// The path of the instrument a command goes to: `path` when given, else the one instrument
// named `device`. Polls and waits only until it is known: at most kDiscoverySeconds once
// anyone has answered, at most `seconds` while nobody has; "" with the reason printed when
// there is none, or several and no path.
std::string Resolve(Instruments& instruments, const char* device, const char* path, double seconds)
{
    // One more instrument of the name may answer the same poll a moment later.
    constexpr double kSettleSeconds = 0.3;
    constexpr double kRepollSeconds = 0.5;
    const double start = QuenraDevice::GetSeconds();
    double found = 0;
    double polled = start;
    Instruments::Poll();
    RunUntil(seconds, [&] {
        const double now = QuenraDevice::GetSeconds();
        if (path) {
            if (instruments.knownAs(path, device))
                return true;
        } else if (!instruments.named(device).empty()) {
            found = found == 0 ? now : found;
            return now - found >= kSettleSeconds;
        }
        // Someone answered and ours is not among them: it is not there. While nobody has
        // answered yet (a daemon that has just started), the whole wait is given.
        if (!instruments.devices.empty() && now - start >= kDiscoverySeconds)
            return true;
        if (now - polled >= kRepollSeconds) {
            Instruments::Poll();
            polled = now;
        }
        return false;
    });
    if (path && instruments.knownAs(path, device))
        return path;
    const std::vector<std::string> named = instruments.named(device);
    if (!path && named.size() == 1)
        return named.front();
    if (!path && named.size() > 1)
        std::fprintf(stderr, "qnd: several instruments are named %s; choose one with -p PATH:\n", device);
    else if (path)
        std::fprintf(stderr, "qnd: no such instrument: %s at %s; there are:\n", device, path);
    else
        std::fprintf(stderr, "qnd: no such instrument: %s; there are:\n", device);
    instruments.printAll(stderr);
    return std::string();
}

struct Watcher
{
    static void Command(void*, QNDeviceCommandRef command)
    {
        QNReceiptRef receipt = QNDeviceCommandGetReceipt(command);
        std::printf("command %s for %s from %s (%s): %s\n",
                    QuenraDevice::StringText(QNDeviceCommandGetCommandName(command)).c_str(),
                    QuenraDevice::StringText(QNDeviceCommandGetDeviceName(command)).c_str(),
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
        std::printf("message for %s: %s\n", QuenraDevice::StringText(name).c_str(),
                    QuenraDevice::StringText(text).c_str());
        std::fflush(stdout);
    }
    static void Response(void*, QNDeviceCommandResponseRef response)
    {
        std::printf("response to %s of %s\n",
                    QuenraDevice::StringText(QNDeviceCommandResponseGetCommandName(response)).c_str(),
                    QuenraDevice::StringText(QNDeviceCommandResponseGetDeviceName(response)).c_str());
        PrintResponse(response);
        std::fflush(stdout);
    }
};

// How long `watch` waits for the hub before it says there is none.
constexpr double kWatchConnectSeconds = 5.0;

int Watch(double seconds)
{
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    // Watching from the start: the statuses that answer this process's first poll come while
    // it waits for the hub.
    QNDeviceCenterRegisterCommandObserver(center, nullptr, nullptr, &Watcher::Command, 1);
    QNDeviceCenterRegisterDeviceObserver(center, nullptr, nullptr, &Watcher::Device);
    QNDeviceCenterRegisterResponseObserver(center, nullptr, nullptr, &Watcher::Response);
    if (!QNDeviceCenterWaitUntilReady(center, kWatchConnectSeconds)) {
        std::fprintf(stderr, "qnd: no hub to talk to\n");
        return 69;
    }
    // After the wait, whose own messages are not the user's.
    QNDeviceCenterRegisterMessageObserver(center, nullptr, nullptr, &Watcher::Message);
    if (seconds > 0)
        RunUntil(seconds, [] { return false; });
    else
        QNDeviceCenterRunLoop(center);
    return 0;
}

// The largest data blob a command carries: the hub's post limit less room for the
// command's names and arguments.
constexpr std::size_t kMaxCommandData = kQNCoderMaxEncodedLength - 64 * 1024;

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
    if (!QuenraDevice::Settings::Get().isSet("QND_LOG_LEVEL"))
        QNLogSetLevel(kQNLogLevelError);
    if (argc < 2)
        return Usage("no verb given");
    const std::string verb = argv[1];
    if (argc == 2 && (verb == "--help" || verb == "-h")) {
        std::fputs(kSynopsis, stdout);
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && verb == "--version") {
        std::printf("qnd %s\n", QND_VERSION);
        return 0;
    }
    if (verb != "send" && verb != "list" && verb != "watch")
        return Usage("unknown verb \"" + verb + "\"");
    double seconds = verb == "send" ? 10.0 : verb == "list" ? 1.0 : 0.0;
    const char* path = nullptr;
    const char* input = nullptr;
    Transfer transfer;
    int i = 2;
    for (; i < argc && argv[i][0] == '-'; i += 2) {
        const std::string option = argv[i];
        const bool known = option == "-w" || option == "-t" ||
                           ((option == "-p" || option == "-d" || option == "-o") && verb == "send");
        if (!known)
            return Usage("unknown option " + option + " for " + verb);
        if (i + 1 == argc)
            return Usage("option " + option + " needs a value");
        if (option == "-w" || option == "-t") {
            if (!ReadSeconds(argv[i + 1], seconds))
                return Usage("option " + option + " takes seconds (0 or more), not \"" + argv[i + 1] + "\"");
        } else if (std::strcmp(argv[i], "-p") == 0 && verb == "send") {
            path = argv[i + 1];
        } else if (std::strcmp(argv[i], "-d") == 0 && verb == "send") {
            input = argv[i + 1];
        } else if (std::strcmp(argv[i], "-o") == 0 && verb == "send") {
            transfer.output = argv[i + 1];
        }
    }
    if (verb != "send" && i < argc)
        return Usage(verb + " takes no argument \"" + argv[i] + "\"");
    // Checked before the hub is looked for: a port that is no port would otherwise reach
    // whatever listens at the default one.
    const std::vector<std::string> problems = QuenraDevice::Settings::Get().hubSettingProblems();
    for (const std::string& problem : problems)
        std::fprintf(stderr, "qnd: %s\n", problem.c_str());
    if (!problems.empty())
        return QuenraDevice::Settings::kBadSettingsExitCode;
    if (verb == "list")
        return List(seconds);
    if (verb == "watch")
        return Watch(seconds);
    if (argc - i < 2)
        return Usage(i == argc ? "send needs a DEVICE and a COMMAND"
                               : "send needs a COMMAND after the DEVICE");
    // The daemon ends a plug-in when the last client that sent it commands leaves: a
    // sequence sent from one process meets one plug-in process.
    const char* device = argv[i++];
    std::vector<std::pair<int, int>> commands; // [first, end) of each command's words
    for (int first = i; first <= argc; ++first) {
        int end = first;
        while (end < argc && std::strcmp(argv[end], "+") != 0)
            ++end;
        if (end == first)
            return Usage(end == argc ? "a \"+\" at the end needs a COMMAND after it"
                                     : "\"+ +\" needs a COMMAND between them");
        // Checked before anything is sent: a bad word later in a chain must not leave the
        // commands before it done.
        for (int word = first + 1; word < end; ++word) {
            const char* equals = std::strchr(argv[word], '=');
            if (!equals || equals == argv[word])
                return Usage(std::string("an argument is KEY=VALUE, not \"") + argv[word] + "\"");
        }
        commands.emplace_back(first, end);
        first = end;
    }
    std::vector<unsigned char> data;
    if (input) {
        if (!ReadFile(input, data)) {
            std::fprintf(stderr, "qnd: cannot read %s\n", input);
            return 66;
        }
        // Refused here: the hub would drop the post, and the wait would be for nothing.
        if (data.size() > kMaxCommandData) {
            std::fprintf(stderr, "qnd: %s holds %zu bytes; a command carries at most %zu\n", input,
                         data.size(), kMaxCommandData);
            return 65;
        }
        transfer.data = &data;
    }
    Instruments instruments;
    std::string target;
    if (QNDeviceCenterWaitUntilReady(Instruments::Center(), seconds)) {
        target = Resolve(instruments, device, path, seconds);
        if (target.empty())
            return 68;
    } else {
        QuenraDevice::Held<QNStringRef> refusal(QNDeviceCenterCopyRefusalReason(Instruments::Center()));
        if (!refusal.get()) {
            std::fprintf(stderr, "qnd: no hub to talk to (device %s)\n", device);
            return 69;
        }
        // Refused by the hub: nothing can be looked up, but the command is still sent, so that
        // its answer (the center's own error, with the hub's reason) is what the user sees.
        std::fprintf(stderr, "qnd: the hub refused this process: %s\n",
                     QuenraDevice::StringText(refusal.get()).c_str());
        target = path ? path : "";
    }
    int status = 0;
    for (const auto& [first, end] : commands) {
        const int result = Send(seconds, target, transfer, device, argv[first], end - first - 1,
                                argv + first + 1, instruments);
        if (result != 0 && result != 1)
            return result;
        status = std::max(status, result);
    }
    return status;
}
