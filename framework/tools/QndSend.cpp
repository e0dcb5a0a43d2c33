// qnd send: finds the instrument, sends each command of a chain in turn, prints every part of
// every answer, and writes what the answers carried to -o's file.

#include "Qnd.h"

#include "QuenraDevice/Held.h"
#include "QuenraDevice/LaunchCodes.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNDictionary.h"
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

// The argument qnd gives every command itself: the instrument's name.
constexpr const char* kDeviceArgument = "Device";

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

// Says what a stop left unanswered: the parts of `name`'s answer that came, of `expected`.
void SayStopped(const char* name, int came, int expected)
{
    std::fflush(stdout);
    if (expected > 1 && came > 0)
        std::fprintf(stderr, "qnd: stopped by %s after part %d of %d of %s; the rest was not waited for\n",
                     SignalName(StopSignal()), came, expected, name);
    else
        std::fprintf(stderr, "qnd: stopped by %s; the answer to %s was not waited for\n",
                     SignalName(StopSignal()), name);
}

// The -o file of this run, for a stop that comes before anything was sent.
OutputFile* gOutput = nullptr;

// Sends one command to the instrument at `path` and waits up to `seconds` for its response.
// A plug-in that ends before it answers is answered for by the service, which says why (the
// instrument left, or its plug-in ended): that answer is waited for, not guessed from the close.
// Data from this size up makes a command a long transfer.
constexpr std::size_t kLargeTransferBytes = 1024 * 1024;

// The line a long transfer keeps up to date on standard error while it waits for its answer:
// what goes and for how long it has gone; taken away when the answer comes.
class Progress
{
public:
    Progress(bool shown, const char* name, std::size_t bytes)
        : mShown(shown), mName(name), mBytes(bytes), mStart(QuenraDevice::GetSeconds())
    {
    }
    ~Progress() { end(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void show()
    {
        const double now = QuenraDevice::GetSeconds();
        if (!mShown || now - mStart < 1.0 || now - mLast < 1.0)
            return;
        mLast = now;
        const std::string what =
            mBytes > 0 ? std::to_string(mBytes) + " bytes sent with " + mName + ", " : mName + ": ";
        std::fprintf(stderr, "\rqnd: %swaiting for the answer: %.0f s ", what.c_str(), now - mStart);
        std::fflush(stderr);
        mOnScreen = true;
    }
    void end()
    {
        if (mOnScreen)
            std::fputs("\r\033[K", stderr);
        mOnScreen = false;
    }

private:
    bool mShown;
    std::string mName;
    std::size_t mBytes;
    double mStart;
    double mLast = 0;
    bool mOnScreen = false;
};

// A command named `name` for the instrument named `device` (at `path` when given).
QNDeviceCommandRef MakeCommand(const char* name, const char* device, const std::string& path)
{
    QNDeviceCommandRef command = QNDeviceCommandCreate(Make(name));
    QNStringRef deviceName = QNStringCreateWithCString(device);
    QNDeviceCommandSetDeviceName(command, deviceName);
    QNDeviceCommandSetArgument(command, Make(kDeviceArgument), deviceName);
    QNRelease(deviceName);
    if (!path.empty()) {
        QNStringRef devicePath = QNStringCreateWithCString(path.c_str());
        QNDeviceCommandSetDevicePath(command, devicePath);
        QNRelease(devicePath);
    }
    return command;
}

// The instrument's commands and the keys each takes, as its GetCommands lists them; empty
// when it did not answer in `seconds` (the commands then go unchecked).
std::map<std::string, std::set<std::string>> ListedCommands(double seconds, const char* device,
                                                            const std::string& path)
{
    std::map<std::string, std::set<std::string>> listed;
    QNDeviceCenterRef center = Instruments::Center();
    struct Waiter
    {
        std::string ticket;
        QuenraDevice::Held<QNDeviceCommandResponseRef> response;
        static void Response(void* context, QNDeviceCommandResponseRef response)
        {
            auto* self = static_cast<Waiter*>(context);
            const char* ticket = QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(response));
            if (!self->response.get() && ticket && self->ticket == ticket)
                self->response = QuenraDevice::Held<QNDeviceCommandResponseRef>::Retain(response);
        }
    } waiter;
    const QuenraDevice::Held<QNDeviceCommandRef> command(MakeCommand("GetCommands", device, path));
    QNDeviceCenterRegisterResponseObserver(center, &waiter, nullptr, &Waiter::Response);
    Pace();
    __QNDeviceCenterSendCommand(center, command.get());
    if (const char* ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(command.get())))
        waiter.ticket = ticket;
    RunUntil(seconds, [&] { return waiter.response.get() != nullptr; });
    QNDeviceCenterUnregisterResponseObserver(center, &waiter, nullptr);
    QNDataRef data = waiter.response.get() ? QNDeviceCommandResponseGetData(waiter.response.get()) : nullptr;
    if (!data || QNDeviceCommandResponseGetCode(waiter.response.get()) != 0)
        return listed;
    const QuenraDevice::Held<QNTypeRef> decoded(QNCoderCopyDecodedRootObjectWithData(data));
    QNDictionaryRef table = QNDynamicCast(decoded.get(), QNDictionaryRef);
    if (!table)
        return listed;
    const QuenraDevice::Held<QNArrayRef> names(QNDictionaryCopyAllKeys(table));
    for (long i = 0; i < QNArrayGetCount(names.get()); ++i) {
        QNTypeRef name = QNArrayGetValueAtIndex(names.get(), i);
        std::set<std::string>& keys = listed[QuenraDevice::StringText(name)];
        if (auto arguments = QNDynamicCast(QNDictionaryGetObjectForKey(table, name), QNArrayRef))
            for (long k = 0; k < QNArrayGetCount(arguments); ++k)
                keys.insert(QuenraDevice::StringText(QNArrayGetValueAtIndex(arguments, k)));
    }
    return listed;
}

// Names on standard error each key of `arguments` that `name` does not take, by the
// instrument's list; the command still goes as given (an instrument may read more than it lists).
void SayUnlistedKeys(const std::map<std::string, std::set<std::string>>& listed, const char* name, int count,
                     char** arguments)
{
    const auto found = listed.find(name);
    if (found == listed.end())
        return; // not a command it lists: its answer names it
    std::set<std::string> takes = found->second;
    // The list names SetAttribute's key "Key", which the instrument reads as "key".
    if (takes.count("Key") != 0)
        takes.insert("key");
    std::string list;
    for (const std::string& key : found->second)
        list += (list.empty() ? "" : ", ") + key;
    for (int i = 0; i < count; ++i) {
        const std::string key(arguments[i], std::strchr(arguments[i], '='));
        if (takes.count(key) == 0 && key != kDeviceArgument)
            std::fprintf(stderr, "qnd: %s takes no argument \"%s\" (%s); sent as given\n", name, key.c_str(),
                         list.empty() ? "it takes none" : ("it takes " + list).c_str());
    }
}

int Send(double seconds, const std::string& path, const Transfer& transfer, const char* device,
         const char* name, int count, char** arguments, Instruments& instruments)
{
    QNDeviceCenterRef center = Instruments::Center();
    QNDeviceCommandRef command = MakeCommand(name, device, path);
    if (transfer.data) {
        QNDataRef blob = QNDataCreateWithBytes(transfer.data->data(), transfer.data->size());
        QNDeviceCommandSetData(command, blob);
        QNRelease(blob);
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
    Sending();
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
        if (StopSignal() != 0 && waiter.parts.empty()) {
            QNDeviceCenterUnregisterResponseObserver(center, &waiter, nullptr);
            instruments.watched.clear();
            SayStopped(name, 0, 1);
            return kExitSignalled + StopSignal();
        }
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
    // A long transfer shows that it goes on, on a terminal only (a script's log keeps the answer).
    const bool large =
        (transfer.data && transfer.data->size() >= kLargeTransferBytes) || std::strcmp(name, "Download") == 0;
    Progress progress(large && ::isatty(STDERR_FILENO) == 1, name,
                      transfer.data && large ? transfer.data->size() : 0);
    int status = kExitDone;
    for (int part = 1; part <= expected; ++part) {
        RunUntil(seconds, [&] {
            if (!waiter.parts.empty())
                return true;
            progress.show();
            return false;
        });
        progress.end();
        if (waiter.parts.empty() && StopSignal() != 0) {
            SayStopped(name, part - 1, expected);
            status = kExitSignalled + StopSignal();
            break;
        }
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

// What the service has, for a refusal: "NAME at PATH" lines; only those of `paths` when some
// are given (the instruments a name several share).
void PrintServed(const std::vector<Served>& served, const std::vector<std::string>& paths)
{
    if (served.empty())
        std::fprintf(stderr, "no instruments\n");
    for (const Served& instrument : served)
        if (paths.empty() || std::find(paths.begin(), paths.end(), instrument.path) != paths.end())
            std::fprintf(stderr, "  %s at %s\n", instrument.names.front().c_str(), instrument.path.c_str());
}

// A name an instrument has that differs from `device` in letter case only: what the user
// likely meant ("kl450" for "KL450"); empty when there is none.
std::string NameMeant(const std::vector<std::string>& names, const char* device)
{
    for (const std::string& name : names)
        if (name != device && strcasecmp(name.c_str(), device) == 0)
            return name;
    return std::string();
}

void SayMeant(const std::string& meant)
{
    if (!meant.empty())
        std::fprintf(stderr, "qnd: names are matched exactly: did you mean %s?\n", meant.c_str());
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
    const bool several = !path && paths.size() > 1;
    SayNoneChosen(device, path, several);
    PrintServed(served, several ? paths : std::vector<std::string>());
    if (paths.empty()) {
        std::vector<std::string> names;
        for (const Served& instrument : served)
            names.insert(names.end(), instrument.names.begin(), instrument.names.end());
        SayMeant(NameMeant(names, device));
    }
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
    const bool several = !path && named.size() > 1;
    SayNoneChosen(device, path, several);
    instruments.printAll(stderr, several ? named : std::vector<std::string>());
    if (named.empty()) {
        std::vector<std::string> names;
        for (const auto& [key, carried] : instruments.namesAt)
            names.insert(names.end(), carried.begin(), carried.end());
        SayMeant(NameMeant(names, device));
    }
    return std::string();
}

} // namespace

OutputFile::~OutputFile()
{
    abandon();
}

void OutputFile::abandon()
{
    if (mDescriptor >= 0 && mDescriptor != STDOUT_FILENO)
        ::close(mDescriptor);
    mDescriptor = -1;
    if (mCreated)
        ::unlink(mPath);
    mCreated = false;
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
    const bool stopped = status > kExitSignalled;
    if (mParts.empty()) {
        if (stopped)
            std::fprintf(stderr, "qnd: nothing written to %s: nothing had come\n", mPath);
        else
            std::fprintf(stderr,
                         "qnd: nothing written to %s: the answers carried no data and no measurement\n",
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
    if (stopped && mDescriptor != STDOUT_FILENO)
        std::fprintf(stderr, "qnd: what came before the stop is written to %s\n", mPath);
    return status;
}

int SendChain(double seconds, const char* device, const char* path, const Transfer& transfer,
              const std::vector<std::pair<int, int>>& commands, char** argv)
{
    gOutput = transfer.output;
    WatchStopSignals([] {
        if (gOutput)
            gOutput->abandon();
    });
    Instruments instruments;
    std::string target;
    const QuenraDevice::Held<QNStringRef> deviceName(QNStringCreateWithCString(device));
    const QuenraDevice::Held<QNStringRef> devicePath(path ? QNStringCreateWithCString(path) : nullptr);
    const double start = QuenraDevice::GetSeconds();
    if (QNDeviceCenterWaitUntilReadyFor(Instruments::Center(), std::max(seconds, kHubSeconds),
                                        deviceName.get(), devicePath.get())) {
        target = Resolve(instruments, device, path, seconds);
        if (target.empty())
            return kExitNoInstrument;
    } else {
        QuenraDevice::Held<QNStringRef> refusal(QNDeviceCenterCopyRefusalReason(Instruments::Center()));
        if (!refusal.get()) {
            SayNoHub(device, QuenraDevice::GetSeconds() - start);
            return kExitNoHub;
        }
        // Refused by the hub: nothing can be looked up, but the command is still sent, so that
        // its answer (the center's own error, with the hub's reason) is what the user sees.
        std::fprintf(stderr, "qnd: the hub refused this process: %s\n",
                     QuenraDevice::StringText(refusal.get()).c_str());
        target = path ? path : "";
    }
    int status = kExitDone;
    std::optional<std::map<std::string, std::set<std::string>>> listed;
    for (std::size_t c = 0; c < commands.size(); ++c) {
        const auto [first, end] = commands[c];
        if (end - first > 1) {
            if (!listed)
                listed = ListedCommands(seconds, device, target);
            SayUnlistedKeys(*listed, argv[first], end - first - 1, argv + first + 1);
        }
        const int result = Send(seconds, target, transfer, device, argv[first], end - first - 1,
                                argv + first + 1, instruments);
        status = std::max(status, result);
        if (result > kExitSignalled && c + 1 < commands.size())
            std::fprintf(stderr, "qnd: %zu command%s after it not sent\n", commands.size() - c - 1,
                         commands.size() - c - 1 == 1 ? "" : "s");
        if (result != kExitDone && result != kExitRefused)
            break;
    }
    return transfer.output ? transfer.output->finish(status) : status;
}

} // namespace qnd
