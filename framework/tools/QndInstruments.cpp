// The instruments qnd hears of, and the pace of its commands under the hub's rate.

#include "Qnd.h"

#include "QuenraDevice/Held.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Settings.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>

namespace qnd {

namespace {

// The hub takes at most 51 command posts from one connection in a second of its own clock;
// the next is dropped and the connection's posts are discarded for QND_RATE_LIMIT_SECONDS,
// its commands answered 23 meanwhile. qnd sends no more than this many commands (polls
// included) in any second of its own, so that a chain of any length is answered whole.
// Counted over a sliding second, not the hub's whole seconds, which qnd cannot see: as each
// command of a chain goes only after the last one's answer, the hub's count in any of its
// seconds stays within one more than this, whatever the two clocks show.
constexpr std::size_t kCommandsPerSecond = 40;

int gStopSignal = 0;
bool gSending = false;

} // namespace

int StopSignal()
{
    return gStopSignal;
}

const char* SignalName(int signal)
{
    switch (signal) {
    case SIGINT:
        return "SIGINT";
    case SIGTERM:
        return "SIGTERM";
    case SIGHUP:
        return "SIGHUP";
    default:
        return "a signal";
    }
}

void WatchStopSignals(void (*abandon)())
{
    // Kept for the life of the process.
    static std::vector<std::shared_ptr<QuenraDevice::RunLoopSource>> sources;
    static void (*sAbandon)() = nullptr;
    sAbandon = abandon;
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        sources.push_back(QuenraDevice::RunLoop::Main().addSignalSource(number, [](int signal) {
            if (!gSending) {
                std::fprintf(stderr, "qnd: stopped by %s before anything was sent\n", SignalName(signal));
                if (sAbandon)
                    sAbandon();
                std::_Exit(kExitSignalled + signal);
            }
            if (gStopSignal == 0)
                gStopSignal = signal;
            QuenraDevice::RunLoop::Main().stop();
        }));
}

void Sending()
{
    gSending = true;
}

QNStringRef Make(const char* text)
{
    return QNConstStringCreateWithCString(text);
}

void Pace()
{
    using Clock = std::chrono::steady_clock;
    static std::deque<Clock::time_point> sent; // the commands of the last second, oldest first
    for (;;) {
        const Clock::time_point now = Clock::now();
        while (!sent.empty() && now - sent.front() >= std::chrono::seconds(1))
            sent.pop_front();
        if (sent.size() < kCommandsPerSecond || gStopSignal != 0) {
            sent.push_back(now);
            return;
        }
        const double wait =
            std::chrono::duration<double>(sent.front() + std::chrono::seconds(1) - now).count();
        QuenraDevice::RunLoop::Main().runFor(std::max(wait, 0.001), true);
    }
}

Instruments::Instruments()
{
    QNDeviceCenterRegisterDeviceObserver(Center(), this, nullptr, &Instruments::DeviceEvent);
}

Instruments::~Instruments()
{
    QNDeviceCenterUnregisterDeviceObserver(Center(), this, nullptr);
    for (auto& entry : devices)
        QNRelease(entry.second);
}

std::string Instruments::KeyOf(QNDeviceRef device)
{
    const std::string path = QuenraDevice::StringText(QNDeviceGetPath(device));
    return path.empty() ? QuenraDevice::StringText(QNDeviceGetName(device)) : path;
}

void Instruments::DeviceEvent(void* context, QNDeviceRef device, int event)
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
    // Not the daemon's record of an instrument it starts a plug-in for.
    if (!self->watched.empty() && key == self->watched && event == kQNDeviceEventStatus &&
        !QNDeviceGetIsProxy(device))
        ++self->watchedStatuses;
}

void Instruments::Poll()
{
    QNDeviceCommandRef poll = QNDeviceCommandCreate(Make("poll"));
    Pace();
    __QNDeviceCenterSendCommand(Center(), poll);
    QNRelease(poll);
}

bool Instruments::knownAs(const std::string& path, const std::string& name) const
{
    auto it = namesAt.find(path);
    return devices.count(path) != 0 && it != namesAt.end() && it->second.count(name) != 0;
}

std::vector<std::string> Instruments::named(const std::string& name) const
{
    std::vector<std::string> found;
    for (const auto& [key, device] : devices)
        if (QuenraDevice::StringText(QNDeviceGetName(device)) == name)
            found.push_back(key);
    return found;
}

void Instruments::printAll(std::FILE* out, const std::vector<std::string>& only) const
{
    if (devices.empty())
        std::fprintf(out, "no instruments\n");
    for (const auto& [key, device] : devices)
        if (only.empty() || std::find(only.begin(), only.end(), key) != only.end())
            std::fprintf(out, "  %s at %s\n", QuenraDevice::StringText(QNDeviceGetName(device)).c_str(),
                         key.c_str());
}

std::optional<std::vector<Served>> ServedInstruments()
{
    const QuenraDevice::Held<QNArrayRef> list(QNDeviceCenterCopyServedInstruments(Instruments::Center()));
    if (!list.get())
        return std::nullopt;
    std::vector<Served> served;
    for (long i = 0; i < QNArrayGetCount(list.get()); ++i) {
        auto entry = QNDynamicCast(QNArrayGetValueAtIndex(list.get(), i), QNDictionaryRef);
        if (!entry)
            continue;
        Served instrument;
        instrument.path = QuenraDevice::StringText(
            QNDynamicCast(QNDictionaryGetObjectForKey(entry, Make("DevicePath")), QNStringRef));
        if (auto names = QNDynamicCast(QNDictionaryGetObjectForKey(entry, Make("DeviceNames")), QNArrayRef))
            for (long n = 0; n < QNArrayGetCount(names); ++n)
                instrument.names.push_back(
                    QuenraDevice::StringText(QNDynamicCast(QNArrayGetValueAtIndex(names, n), QNStringRef)));
        instrument.restarting = QNNumberGetBool(QNDictionaryGetObjectForKey(entry, Make("Restarting")));
        if (!instrument.path.empty() && !instrument.names.empty())
            served.push_back(std::move(instrument));
    }
    return served;
}

void SayNoHub(const char* device, double waited)
{
    const QuenraDevice::Held<QNStringRef> problem(QNDeviceCenterCopyHubProblem(Instruments::Center()));
    const std::string why = problem.get() ? QuenraDevice::StringText(problem.get()) : std::string();
    const std::string on = device ? std::string(" (device ") + device + ")" : std::string();
    if (why.empty() && waited > 0) {
        // Nothing refused the connection, yet nothing came back: a hub that takes connections
        // but does not answer them (a stopped or overloaded qndd), not a missing one.
        const QuenraDevice::Settings& settings = QuenraDevice::Settings::Get();
        std::fprintf(stderr,
                     "qnd: the hub at %s port %d is not answering: no answer in %.1f s (a stopped or "
                     "overloaded qndd takes connections but does not answer them)%s\n",
                     settings.hubHost().c_str(), settings.hubPort(), waited, on.c_str());
        return;
    }
    const char* joint = why.empty() ? "" : why.rfind("at ", 0) == 0 ? " " : ": ";
    std::fprintf(stderr, "qnd: no hub to talk to%s%s%s\n", joint, why.c_str(), on.c_str());
}

} // namespace qnd
