#pragma once

// qnd's parts, shared by its verbs: qnd.cpp (the command line), QndPrinting.cpp (how what
// the service says is shown), QndInstruments.cpp (the instruments this client hears of and
// the pace of its commands), QndSend.cpp (send, with -o's file), QndWatch.cpp (list and
// watch).

#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Utilities.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qnd {

// The exit statuses, for scripts (the usage text and the README list them).
enum ExitStatus
{
    kExitDone = 0,
    kExitRefused = 1, // a response's code was not 0
    kExitUsage = 64,
    kExitDataTooLarge = 65,
    kExitNoInput = 66,
    kExitNoInstrument = 68,
    kExitNoHub = 69,
    kExitCannotWrite = 74,
    kExitWent = 75,       // no response in time, or the instrument, the service or the hub went
    kExitSignalled = 128, // stopped by a signal: this plus its number (SIGINT 130)
};

// How long qnd looks for the hub before it says there is none.
constexpr double kHubSeconds = 5.0;

// ---- Printing (QndPrinting.cpp) ----

std::string Text(QNTypeRef value);
// A number in the shortest form that reads back to the same value of the type it was
// measured in: a value a float holds exactly as that float ("70.68479", not
// "70.6847915649414"), any other as a double.
std::string NumberText(double value);
// A colour value or attribute: numbers as NumberText, a text of a number written as a double
// in the shortest form (what a reading's numbers travel as) likewise, other texts as they are.
std::string ValueText(QNTypeRef value);
void PrintDevice(QNDeviceRef device);
// The measurements of a set as qnd prints them: "measurement N: MODE", then one line a
// colour: its space and what it is, its values, where it was measured.
std::string MeasurementsText(QNMeasurementSetRef set);
void PrintResponse(QNDeviceCommandResponseRef response);

// ---- Waiting and pacing (QndInstruments.cpp) ----

QNStringRef Make(const char* text);
// ---- Stopping (QndInstruments.cpp) ----

// The signal (SIGINT, SIGTERM, SIGHUP) that asked qnd to stop, 0 while none has.
int StopSignal();
// Takes the stopping signals on the main loop (main blocked them before any thread started),
// so that what already came is kept. Until `Sending()` nothing has been asked of anyone:
// `abandon` then runs and qnd ends at once.
void WatchStopSignals(void (*abandon)());
void Sending();
// "SIGINT" for SIGINT.
const char* SignalName(int signal);

// Runs the loop until `done`, the time is up or qnd is asked to stop; answers whether `done`
// came true.
template <class Done> bool RunUntil(double seconds, Done done)
{
    const double deadline = QuenraDevice::GetSeconds() + seconds;
    while (!done()) {
        if (StopSignal() != 0)
            return false;
        const double left = deadline - QuenraDevice::GetSeconds();
        if (left <= 0)
            return false;
        QuenraDevice::RunLoop::Main().runFor(std::min(left, 0.05), true);
    }
    return true;
}
// Waits, serving the loop, until one more command keeps to the pace qnd keeps under the
// hub's rate; call before each command sent.
void Pace();
// Says on standard error that no hub answered: where the center tried and what failed, when
// it knows; a hub that was reached but did not answer in `waited` seconds as such (`device`,
// when given, the instrument the command was for).
void SayNoHub(const char* device = nullptr, double waited = 0);

// The instruments this client has heard of, one per path (a record without a path under
// its name), as their latest status shows them.
struct Instruments
{
    std::map<std::string, QNDeviceRef> devices; // copies
    // Every name a record at a path has carried: the daemon's record of an instrument and
    // its running plug-in's may name it differently.
    std::map<std::string, std::set<std::string>> namesAt;
    // The instrument a command waits on.
    std::string watched;
    int watchedStatuses = 0; // statuses of the watched instrument's plug-in that came

    Instruments();
    ~Instruments();
    Instruments(const Instruments&) = delete;
    Instruments& operator=(const Instruments&) = delete;

    static QNDeviceCenterRef Center() { return QNDeviceCenterGetDistributedCenter(); }
    static std::string KeyOf(QNDeviceRef device);
    static void DeviceEvent(void* context, QNDeviceRef device, int event);
    // Everyone answers "poll" with a status: the daemon for its proxies, device processes
    // for themselves.
    static void Poll();
    bool knownAs(const std::string& path, const std::string& name) const;
    // The paths of the instruments named `name`.
    std::vector<std::string> named(const std::string& name) const;
    // What is there, for a refusal: "NAME at PATH" lines (only those at the paths of `only`
    // when some are given).
    void printAll(std::FILE* out, const std::vector<std::string>& only = {}) const;
};

// An instrument the service has, as it says.
struct Served
{
    std::string path;
    std::vector<std::string> names; // the first is its bundle's name for it
    bool restarting = false;        // its plug-in ended and is started again
};
// The instruments the service said it has, whether or not each one's status came (a busy or
// stopped plug-in may post none); none from a service that does not say.
std::optional<std::vector<Served>> ServedInstruments();

// ---- The verbs ----

// Where the answers' data goes (-o), checked before anything is sent. One thing carried is
// written as it came: one answer's data, or the measurements as qnd prints them (a chart's
// rows together). More (a file list and measurements, two Downloads) are written as parts a
// script can split, each "qnd-part KIND COMMAND LENGTH" on a line of its own (KIND "data" or
// "measurements"), then LENGTH bytes and a line end. With nothing, nothing is written (a file
// made for it is removed) and qnd says so.
class OutputFile
{
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Opens `path` ("-": standard output) for writing without changing it; false, with the
    // reason on standard error, when it cannot be written.
    bool open(const char* path);
    // Leaves the file as it was: one made by open is removed.
    void abandon();
    bool wanted() const { return mPath != nullptr; }
    // What the answer to `command` carried.
    void addData(const std::string& command, const void* bytes, std::size_t length);
    void addMeasurements(const std::string& command, const std::string& text);
    // Writes what came; answers `status`, or kExitCannotWrite when nothing could be written
    // and `status` said nothing went wrong.
    int finish(int status);

private:
    struct Part
    {
        const char* kind;
        std::string command;
        std::string bytes;
    };
    const char* mPath = nullptr;
    int mDescriptor = -1;
    bool mCreated = false; // made by open: removed when nothing is written to it
    std::vector<Part> mParts;
    std::optional<std::size_t> mMeasurements; // the index of the measurements' part
};

struct Transfer
{
    const std::vector<unsigned char>* data = nullptr; // each command's data blob
    OutputFile* output = nullptr;                     // where the answers' data goes
};

// Sends each command of a chain ([first, end) of `argv`) to the instrument named `device`
// (at `path` when given) and prints the answers; the exit status.
int SendChain(double seconds, const char* device, const char* path, const Transfer& transfer,
              const std::vector<std::pair<int, int>>& commands, char** argv);
int List(double seconds);
int Watch(double seconds);

} // namespace qnd
