// qnd: the device service's command-line client. Its usage text (qnd --help) lists the
// verbs, options and exit statuses.
//
// The hub is found at QND_HUB_HOST (127.0.0.1; a host name or address, for a hub on another
// computer that advertises itself) on QND_HUB_PORT (5454).

#include "Qnd.h"

#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Settings.h"

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using namespace qnd;

const char kSynopsis[] =
    "usage: qnd list [-w SECONDS]\n"
    "       qnd send [-t SECONDS] [-p PATH] [-d FILE] [-o FILE] DEVICE COMMAND [KEY=VALUE ...]\n"
    "                [+ COMMAND [KEY=VALUE ...]]...\n"
    "       qnd watch [-w SECONDS]\n"
    "       qnd --help | --version\n";
const char kUsage[] =
    "\n"
    "  list   every instrument the service has, one per path: name, serial number, path,\n"
    "         state and attributes (-w: how long to collect them; without it, until the\n"
    "         service has said every instrument it has, 1 s at most)\n"
    "  send   sends COMMAND to the instrument named DEVICE and prints the response; -p PATH\n"
    "         picks one of several instruments of that name (a name only one has needs\n"
    "         none). A command answered in parts (a whole chart: one response a row) prints\n"
    "         each part as it comes, until the last; Status prints the instrument's status.\n"
    "         Commands joined by \"+\" go in turn from one client, so the plug-in keeps\n"
    "         its state between them; at most 40 go in any second (the hub takes about 50\n"
    "         a second from one client), so that a chain of any length is answered whole.\n"
    "         -t: seconds to wait for each response (10; more than 0); -d: FILE's bytes\n"
    "         (\"-\": standard input) go as each command's data; -o: FILE (checked before\n"
    "         anything is sent) gets what the answers carried: one answer's data, or the\n"
    "         measurements as printed; more than one thing as parts, each a line\n"
    "         \"qnd-part KIND COMMAND LENGTH\", LENGTH bytes and a line end; nothing: not\n"
    "         written (74).\n"
    "         A key the command does not take (by the instrument's GetCommands) is named on\n"
    "         standard error; the command goes as given.\n"
    "         Coded answers (a list, a text) are printed decoded. Numbers are printed with\n"
    "         the digits their type holds; a spectrum with its first wavelength and step.\n"
    "  watch  prints the posts this client sees (-w: for how long; 0 or none: until stopped\n"
    "         by SIGINT or SIGTERM), not other programs' answers (those reach their asker\n"
    "         only); when the hub drops its connection it says so at once and goes on, and\n"
    "         ends with 75: posts are missing\n"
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
    "      before its last row (cancelled, failed)\n"
    "  64  usage\n"
    "  65  the data of -d is larger than a command can carry\n"
    "  66  the file of -d cannot be read\n"
    "  68  no such instrument (those there are listed), or a name several share without -p\n"
    "  69  no hub to talk to, or one that does not answer (named, with how long qnd waited)\n"
    "  74  the file of -o cannot be written (nothing sent), or the answers carried nothing\n"
    "      to write to it\n"
    "  75  no response in time, or the instrument or the service went before the whole\n"
    "      answer came (a chart whose table went, -1020, too); watch: the hub dropped it\n"
    "      while it watched\n"
    "  78  a setting is no value of its kind (QND_HUB_PORT=abc): named on standard error,\n"
    "      nothing sent\n"
    " 130  send stopped by SIGINT (143: SIGTERM, 129: SIGHUP): what came is written to -o's\n"
    "      file as at the end, and standard error says what was not waited for\n";

// What was wrong with the command line, then how it goes.
int Usage(const std::string& problem)
{
    std::fprintf(stderr, "qnd: %s\n%s(qnd --help tells more)\n", problem.c_str(), kSynopsis);
    return kExitUsage;
}

// The bytes of `path` ("-": standard input); false, with why in `why`, when it cannot be read.
bool ReadFile(const char* path, std::vector<unsigned char>& bytes, std::string& why)
{
    std::FILE* file = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
    if (!file) {
        why = std::strerror(errno);
        return false;
    }
    unsigned char buffer[65536];
    std::size_t got;
    errno = 0;
    while ((got = std::fread(buffer, 1, sizeof(buffer), file)) > 0)
        bytes.insert(bytes.end(), buffer, buffer + got);
    // A folder opens, and says so at the first read.
    const bool ok = !std::ferror(file);
    if (!ok)
        why = std::strerror(errno != 0 ? errno : EIO);
    if (file != stdin)
        std::fclose(file);
    return ok;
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
    if (!QuenraDevice::Settings::Get().isSet(QuenraDevice::kLogLevel))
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
    // Before any thread starts: a watch stopped by the user ends with its status.
    if (verb == "watch")
        QuenraDevice::RunLoop::BlockSignals({SIGINT, SIGTERM});
    // A send stopped by the user keeps what came (written to -o) and says what it did not wait for.
    if (verb == "send")
        QuenraDevice::RunLoop::BlockSignals({SIGINT, SIGTERM, SIGHUP});
    // A list without -w is collected until the service's list is whole (see List).
    double seconds = verb == "send" ? 10.0 : verb == "list" ? -1.0 : 0.0;
    const char* path = nullptr;
    const char* input = nullptr;
    const char* output = nullptr;
    int i = 2;
    for (; i < argc && argv[i][0] == '-'; i += 2) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kSynopsis, stdout);
            std::fputs(kUsage, stdout);
            return 0;
        }
        const bool known = option == "-w" || option == "-t" ||
                           ((option == "-p" || option == "-d" || option == "-o") && verb == "send");
        if (!known)
            return Usage("unknown option " + option + " for " + verb);
        if (i + 1 == argc)
            return Usage("option " + option + " needs a value");
        if (option == "-t") {
            // A response cannot come in no time: 0 would only ever end in "no response".
            if (!ReadSeconds(argv[i + 1], seconds) || seconds <= 0)
                return Usage("option -t takes seconds (more than 0), not \"" + std::string(argv[i + 1]) +
                             "\"");
        } else if (option == "-w") {
            if (!ReadSeconds(argv[i + 1], seconds))
                return Usage("option -w takes seconds (0 or more), not \"" + std::string(argv[i + 1]) + "\"");
        } else if (std::strcmp(argv[i], "-p") == 0 && verb == "send") {
            path = argv[i + 1];
        } else if (std::strcmp(argv[i], "-d") == 0 && verb == "send") {
            input = argv[i + 1];
        } else if (std::strcmp(argv[i], "-o") == 0 && verb == "send") {
            output = argv[i + 1];
        }
    }
    if (verb != "send" && i < argc)
        return Usage(verb + " takes no argument \"" + argv[i] + "\"");
    // Checked before the hub is looked for: a port that is no port would otherwise reach
    // whatever listens at the default one.
    QuenraDevice::Settings::Get().warnOfUnread("qnd");
    std::vector<std::string> problems = QuenraDevice::Settings::Get().hubSettingProblems();
    // Refused as qndd refuses it: a level that is none would leave the default unseen.
    if (std::string level = QuenraDevice::Settings::Get().problemOf(QuenraDevice::kLogLevel); !level.empty())
        problems.push_back(std::move(level));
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
    Transfer transfer;
    std::vector<unsigned char> data;
    if (input) {
        std::string why;
        if (!ReadFile(input, data, why)) {
            std::fprintf(stderr, "qnd: cannot read %s: %s; nothing sent\n", input, why.c_str());
            return kExitNoInput;
        }
        // Refused here: the hub would drop the post, and the wait would be for nothing.
        if (data.size() > kMaxCommandData) {
            std::fprintf(stderr, "qnd: %s holds %zu bytes; a command carries at most %zu\n", input,
                         data.size(), kMaxCommandData);
            return kExitDataTooLarge;
        }
        transfer.data = &data;
    }
    // Checked before anything is sent: a command that cannot keep its answer is not run.
    OutputFile outputFile;
    if (output) {
        if (!outputFile.open(output))
            return kExitCannotWrite;
        transfer.output = &outputFile;
    }
    return SendChain(seconds, device, path, transfer, commands, argv);
}
