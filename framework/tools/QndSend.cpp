// qnd send: finds the instrument, sends each command of a chain in turn, prints every part of
// every answer, and writes what the answers carried to -o's file.

#include "Qnd.h"

#include "QuenraDevice/Held.h"
#include "QuenraDevice/LaunchCodes.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>

namespace qnd {

namespace {

// How long `send` looks for the instrument before it says there is none, from a service that
// does not say which instruments it has.
constexpr double kDiscoverySeconds = 2.0;

bool WriteAll(int descriptor, const void* bytes, std::size_t length)
{
    const auto* next = static_cast<const char*>(bytes);
    while (length > 0) {
        const ssize_t written = ::write(descriptor, next, length);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        next += written;
        length -= static_cast<std::size_t>(written);
    }
    return true;
}

// Sends one command to the instrument at `path` and waits up to `seconds` for its response.
// A plug-in that ends before it answers is answered for by the service, which says why (the
// instrument left, or its plug-in ended): that answer is waited for, not guessed from the close.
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
            return kExitUsage;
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
            return kExitDone;
        }
        if (waiter.parts.empty()) {
            QNDeviceCenterUnregisterResponseObserver(center, &waiter, nullptr);
            instruments.watched.clear();
            const std::string where = path.empty() ? std::string() : " at " + path;
            std::fprintf(stderr, "qnd: %s%s is not answering: no status in %g s\n", device, where.c_str(),
                         seconds);
            return kExitWent;
        }
    }
    int status = kExitDone;
    for (int part = 1; part <= expected; ++part) {
        RunUntil(seconds, [&] { return !waiter.parts.empty(); });
        if (waiter.parts.empty()) {
            // The service has the instrument (it was found): its plug-in does not answer.
            const std::string where = path.empty() ? std::string() : " at " + path;
            if (!QNDeviceCenterIsConnected(center))
                SayNoHub(device);
            else if (part > 1)
                std::fprintf(stderr, "qnd: %s%s is not answering: no part after %d of %d in %g s\n", device,
                             where.c_str(), part - 1, expected, seconds);
            else
                std::fprintf(stderr, "qnd: %s%s is not answering: no answer in %g s\n", device, where.c_str(),
                             seconds);
            status = kExitWent;
            break;
        }
        const QuenraDevice::Held<QNDeviceCommandResponseRef> response = std::move(waiter.parts.front());
        waiter.parts.pop_front();
        const int code = QNDeviceCommandResponseGetCode(response.get());
        // A refusal before the first part is the whole answer, not a part of it.
        if (expected > 1 && (part > 1 || code == 0))
            std::printf("part %d of %d\n", part, expected);
        PrintResponse(response.get());
        std::fflush(stdout);
        if (transfer.output) {
            if (QNDataRef answer = QNDeviceCommandResponseGetData(response.get()))
                transfer.output->addData(name, QNDataGetBytes(answer), QNDataGetLength(answer));
            transfer.output->addMeasurements(
                name, MeasurementsText(QNDeviceCommandResponseGetMeasurementSet(response.get())));
        }
        if (code != 0) {
            // The last part, whatever the count: a chart that stops ends with it.
            if (waiter.hubLost) {
                std::fprintf(stderr,
                             "qnd: the connection to the service was lost before the whole answer came\n");
                status = kExitWent;
            } else if (code == QuenraDevice::kLaunchErrorNotRunning) {
                // The instrument went (a table unplugged mid-chart): as for one that went
                // while a chain waited on it.
                std::fprintf(stderr, "qnd: %s at %s went before the whole answer came\n", device,
                             path.c_str());
                status = kExitWent;
            } else {
                status = kExitRefused;
                if (part > 1 && part < expected)
                    std::fprintf(stderr, "qnd: the answer ended after part %d of %d\n", part, expected);
            }
            break;
        }
    }
    QNDeviceCenterUnregisterResponseObserver(center, &waiter, nullptr);
    instruments.watched.clear();
    return status;
}

// Why no instrument was chosen for `device` (at `path`): several have the name, or none has;
// what there is follows.
void SayNoneChosen(const char* device, const char* path, bool several)
{
    if (several)
        std::fprintf(stderr, "qnd: several instruments are named %s; choose one with -p PATH:\n", device);
    else if (path)
        std::fprintf(stderr, "qnd: no such instrument: %s at %s; there are:\n", device, path);
    else
        std::fprintf(stderr, "qnd: no such instrument: %s; there are:\n", device);
}

// What the service has, for a refusal: "NAME at PATH" lines.
void PrintServed(const std::vector<Served>& served)
{
    if (served.empty())
        std::fprintf(stderr, "no instruments\n");
    for (const Served& instrument : served)
        std::fprintf(stderr, "  %s at %s\n", instrument.names.front().c_str(), instrument.path.c_str());
}

// The path of the instrument a command goes to, from the service's own list: `path` when the
// service has an instrument named `device` there, else the one instrument named `device`; ""
// with the reason printed when there is none, or several and no path.
std::string ResolveServed(const std::vector<Served>& served, const Instruments& instruments,
                          const char* device, const char* path)
{
    const auto named = [&](const Served& instrument) {
        if (std::find(instrument.names.begin(), instrument.names.end(), device) != instrument.names.end())
            return true;
        const auto carried = instruments.namesAt.find(instrument.path);
        return carried != instruments.namesAt.end() && carried->second.count(device) != 0;
    };
    std::vector<std::string> paths;
    for (const Served& instrument : served)
        if (named(instrument) && (!path || strcasecmp(instrument.path.c_str(), path) == 0))
            paths.push_back(instrument.path);
    if (path && !paths.empty())
        return path;
    if (!path && paths.size() == 1)
        return paths.front();
    SayNoneChosen(device, path, !path && paths.size() > 1);
    PrintServed(served);
    return std::string();
}

// The path of the instrument a command goes to: `path` when given, else the one instrument
// named `device`. From a service that says which instruments it has, its word (whether or not
// an instrument's plug-in answers). From one that does not, what the statuses show: polls and
// waits only until it is known: at most kDiscoverySeconds once anyone has answered, at most
// `seconds` (-t, but never less than kHubSeconds: a short wait for an answer is no reason to
// miss the instrument) while nobody has; "" with the reason printed when there is none, or
// several and no path.
std::string Resolve(Instruments& instruments, const char* device, const char* path, double seconds)
{
    if (const std::optional<std::vector<Served>> served = ServedInstruments())
        return ResolveServed(*served, instruments, device, path);
    seconds = std::max(seconds, kHubSeconds);
    // One more instrument of the name may answer the same poll a moment later.
    constexpr double kSettleSeconds = 0.3;
    constexpr double kRepollSeconds = 0.5;
    // The readiness wait heard every instrument the service has: what is known is all there is.
    const bool whole = QNDeviceCenterKnowsEveryInstrument(Instruments::Center());
    const double start = QuenraDevice::GetSeconds();
    double found = 0;
    double polled = start;
    if (!whole)
        Instruments::Poll();
    RunUntil(whole ? 0.0 : seconds, [&] {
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
    SayNoneChosen(device, path, !path && named.size() > 1);
    instruments.printAll(stderr);
    return std::string();
}

} // namespace

OutputFile::~OutputFile()
{
    if (mDescriptor >= 0 && mDescriptor != STDOUT_FILENO)
        ::close(mDescriptor);
    if (mCreated)
        ::unlink(mPath);
}

bool OutputFile::open(const char* path)
{
    mPath = path;
    if (std::strcmp(path, "-") == 0) {
        mDescriptor = STDOUT_FILENO;
        return true;
    }
    // Not emptied yet: a file that is there keeps what it holds unless something is written.
    mDescriptor = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    mCreated = mDescriptor >= 0;
    if (!mCreated && errno == EEXIST)
        mDescriptor = ::open(path, O_WRONLY | O_CLOEXEC);
    if (mDescriptor < 0) {
        std::fprintf(stderr, "qnd: cannot write %s: %s; nothing sent\n", path, std::strerror(errno));
        return false;
    }
    return true;
}

void OutputFile::addData(const std::string& command, const void* bytes, std::size_t length)
{
    const auto* first = static_cast<const char*>(bytes);
    mParts.push_back({"data", command, std::string(first, first + length)});
}

void OutputFile::addMeasurements(const std::string& command, const std::string& text)
{
    if (text.empty())
        return;
    // All measurements are one part, where the first came: a chart's rows stay one text.
    if (!mMeasurements) {
        mMeasurements = mParts.size();
        mParts.push_back({"measurements", command, std::string()});
    }
    mParts[*mMeasurements].bytes += text;
}

int OutputFile::finish(int status)
{
    if (!mPath)
        return status;
    if (mParts.empty()) {
        std::fprintf(stderr, "qnd: nothing written to %s: the answers carried no data and no measurement\n",
                     mPath);
        return status != kExitDone ? status : kExitCannotWrite;
    }
    if (mDescriptor == STDOUT_FILENO)
        std::fflush(stdout);
    bool ok = mDescriptor == STDOUT_FILENO || ::ftruncate(mDescriptor, 0) == 0;
    const bool split = mParts.size() > 1;
    for (const Part& part : mParts) {
        if (split) {
            const std::string header = std::string("qnd-part ") + part.kind + " " + part.command + " " +
                                       std::to_string(part.bytes.size()) + "\n";
            ok = ok && WriteAll(mDescriptor, header.data(), header.size());
        }
        ok = ok && WriteAll(mDescriptor, part.bytes.data(), part.bytes.size());
        ok = ok && (!split || WriteAll(mDescriptor, "\n", 1));
    }
    if (mDescriptor != STDOUT_FILENO) {
        ok = ::close(mDescriptor) == 0 && ok;
        mDescriptor = -1;
    }
    if (!ok) {
        std::fprintf(stderr, "qnd: cannot write %s: %s\n", mPath, std::strerror(errno));
        return kExitCannotWrite;
    }
    mCreated = false; // written: it stays
    return status;
}

int SendChain(double seconds, const char* device, const char* path, const Transfer& transfer,
              const std::vector<std::pair<int, int>>& commands, char** argv)
{
    Instruments instruments;
    std::string target;
    const QuenraDevice::Held<QNStringRef> deviceName(QNStringCreateWithCString(device));
    const QuenraDevice::Held<QNStringRef> devicePath(path ? QNStringCreateWithCString(path) : nullptr);
    if (QNDeviceCenterWaitUntilReadyFor(Instruments::Center(), std::max(seconds, kHubSeconds),
                                        deviceName.get(), devicePath.get())) {
        target = Resolve(instruments, device, path, seconds);
        if (target.empty())
            return kExitNoInstrument;
    } else {
        QuenraDevice::Held<QNStringRef> refusal(QNDeviceCenterCopyRefusalReason(Instruments::Center()));
        if (!refusal.get()) {
            SayNoHub(device);
            return kExitNoHub;
        }
        // Refused by the hub: nothing can be looked up, but the command is still sent, so that
        // its answer (the center's own error, with the hub's reason) is what the user sees.
        std::fprintf(stderr, "qnd: the hub refused this process: %s\n",
                     QuenraDevice::StringText(refusal.get()).c_str());
        target = path ? path : "";
    }
    int status = kExitDone;
    for (const auto& [first, end] : commands) {
        const int result = Send(seconds, target, transfer, device, argv[first], end - first - 1,
                                argv + first + 1, instruments);
        status = std::max(status, result);
        if (result != kExitDone && result != kExitRefused)
            break;
    }
    return transfer.output ? transfer.output->finish(status) : status;
}

} // namespace qnd
