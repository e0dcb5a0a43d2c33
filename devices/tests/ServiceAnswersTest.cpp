// What a user is told, through the whole service (qndd, the plug-ins, the qnd client, the
// simulation bus): every refusal says why, a success after a refusal carries no leftover
// text, and the qnd client tells the shell the truth.

#include "QuenraDevice/Testing/ServiceFixture.h"

#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/Testing/TestFolder.h"

#include <sys/stat.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace {

using QuenraDevice::Testing::Arguments;
using QuenraDevice::Testing::CreateCommand;

// Generous: plug-in processes start through the daemon on a machine that may be loaded.
constexpr double kWait = 90.0;

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The process that wrote the last line of `log` holding `part` ("name[pid] level: ..."); 0 none.
pid_t WriterOfLastLine(const std::string& log, const std::string& part)
{
    const std::size_t at = log.rfind(part);
    if (at == std::string::npos)
        return 0;
    const std::size_t newline = log.rfind('\n', at);
    const std::size_t start = newline == std::string::npos ? 0 : newline + 1;
    const std::string line = log.substr(start, at - start);
    const std::size_t open = line.find('[');
    return open == std::string::npos ? 0 : static_cast<pid_t>(std::atoi(line.c_str() + open + 1));
}

// qnd's arguments for an 8 by 6 chart on the z6Pro3 docked in `table`, calibrated first.
std::vector<std::string> ChartOf(const std::string& table)
{
    return {"send",
            "-t",
            "60",
            "-p",
            table,
            "z6Pro3",
            "Calibrate",
            "+",
            "SetMode",
            "Mode=ScanningReflectance",
            "+",
            "Measure",
            "Rows=8",
            "Columns=6",
            "TopLeftX=50",
            "TopLeftY=40",
            "BotLeftX=50",
            "BotLeftY=75",
            "BotRightX=100",
            "BotRightY=75"};
}

std::size_t Count(const std::string& text, const std::string& part)
{
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++count;
    return count;
}

std::string FileText(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ServiceAnswers : public ServiceFixture
{
protected:
    void SetUp() override
    {
        startService({"QND_PLUGIN_CONNECT_RETRY_DELAY=0.1", "QND_PLUGIN_CONNECT_TIMEOUT=90",
                      "QND_LAUNCH_LOCK_WAIT=90"});
        // Plug-ins may run as the console user, who reaches the bus's socket as a udev rule
        // lets them reach real instruments.
        ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
        ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kWait));
    }

    // `name` with `arguments` for the instrument named `device` at `path`, from this process.
    CommandAnswer ask(const std::string& device, const std::string& path, const std::string& name,
                      const Arguments& arguments = {})
    {
        const std::optional<CommandAnswer> answer = send(device, path, name, arguments, kWait);
        EXPECT_TRUE(answer.has_value()) << name << " was not answered";
        return answer.value_or(CommandAnswer{-99999, ""});
    }
};

TEST_F(ServiceAnswers, EveryRefusalSaysWhyAndASuccessCarriesNoLeftoverText)
{
    const std::string screen = attach("colorimeter-t20", "ANS-T20");
    const std::string table = attach("z6iO3", "ANS-T3", "dock");
    ASSERT_FALSE(attach("z6Pro3", "ANS-I3", "dock").empty());
    const std::string kl450 = attach("kl450", "ANS-KL");
    ASSERT_TRUE(waitForNotices(3, kWait)) << qnddLog();
    const std::string self = std::to_string(getpid());

    struct Case
    {
        const char* what;
        std::function<void()> before; // what leads up to it, from this process
        const char* device;
        const std::string* path;
        const char* command;
        Arguments arguments;
        int code;
        std::vector<std::string> says; // parts of the message; none: no message at all
    };
    const Case cases[] = {
        {"a mode the colorimeter does not offer",
         nullptr,
         "z6d2",
         &screen,
         "SetMode",
         {{"Mode", "Infrared"}},
         7,
         {"\"Infrared\"", "SingleAmbientLight", "SingleEmission"}},
        {"a mode given under a name that is not Mode",
         nullptr,
         "z6d2",
         &screen,
         "SetMode",
         {{"mode", "SingleEmission"}},
         7,
         {"needs the argument Mode", "Mode is one of: ", "SingleEmission"}},
        {"a success after that refusal",
         nullptr,
         "z6d2",
         &screen,
         "SetMode",
         {{"Mode", "SingleEmission"}},
         0,
         {}},
        {"a coordinate that is no number",
         nullptr,
         "z6Pro3",
         &table,
         "SetDevicePosition",
         {{"x", "abc"}, {"y", "5"}},
         22,
         {"x=\"abc\""}},
        {"a position the SDK refuses",
         nullptr,
         "z6Pro3",
         &table,
         "SetDevicePosition",
         {{"x", "-5"}, {"y", "5"}},
         -1,
         {"position outside the table"}},
        {"GoHome after the SDK's refusal", nullptr, "z6Pro3", &table, "GoHome", {}, 0, {}},
        {"a stored measurement that is not there",
         nullptr,
         "KL450",
         &kl450,
         "DeleteMeasurementAtIndex",
         {{"index", "abc"}},
         10,
         {"No stored measurement"}},
        {"SetMode after the device's own refusal",
         nullptr,
         "KL450",
         &kl450,
         "SetMode",
         {{"Mode", "SingleReflectance"}},
         4,
         {"one measurement mode"}},
        {"a success after two refusals", nullptr, "KL450", &kl450, "GetMeasurements", {}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.before)
            c.before();
        const CommandAnswer answer = ask(c.device, *c.path, c.command, c.arguments);
        if (c.code != -1) {
            EXPECT_EQ(answer.code, c.code) << answer.message;
        } else {
            EXPECT_NE(answer.code, 0) << answer.message;
        }
        if (c.says.empty()) {
            EXPECT_EQ(answer.message, "");
        }
        for (const std::string& part : c.says)
            EXPECT_TRUE(Contains(answer.message, part)) << answer.message;
        // Never the message of another command.
        if (std::string(c.command) != "DeleteMeasurementAtIndex") {
            EXPECT_FALSE(Contains(answer.message, "No stored measurement")) << answer.message;
        }
    }

    // Held by this process: another client is refused with the holder's name and process.
    ASSERT_EQ(ask("z6d2", screen, "Lock").code, 0);
    auto [exit, printed] = qndAll({"send", "-t", "60", "-p", screen, "z6d2", "Measure"});
    EXPECT_EQ(exit, 1) << printed;
    EXPECT_TRUE(Contains(printed, "code: -1022\nmessage: The device is locked by ")) << printed;
    EXPECT_TRUE(Contains(printed, "(process " + self + ")")) << printed;
    EXPECT_EQ(ask("z6d2", screen, "Unlock").code, 0);
}

TEST_F(ServiceAnswers, AColorimeterOfATypeThePluginDoesNotServeIsRefusedWithItsReason)
{
    const std::string unserved = attach("colorimeter-t21", "ANS-T21");
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    const CommandAnswer answer = ask("z6d2", unserved, "Measure");
    EXPECT_EQ(answer.code, 23);
    // The plug-in's reason, which it hands the daemon for its answer.
    const std::string reason =
        "cannot serve the instrument at " + unserved +
        ": the colorimeter is a model this plug-in does not serve (calibrator type 21)";
    EXPECT_TRUE(runUntil(kWait, [&] { return Contains(FileText(mFolder + "/log/device_z6d2.log"), reason); }))
        << FileText(mFolder + "/log/device_z6d2.log");
}

// The daemon puts the plug-in's reason into its answer: it reads the report descriptor
// (kLaunchReportVariable) it hands a starting plug-in.
TEST_F(ServiceAnswers, TheAnswerForAnUnservedColorimeterCarriesThePluginsReason)
{
    const std::string unserved = attach("colorimeter-t21", "ANS-T21");
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    const CommandAnswer answer = ask("z6d2", unserved, "Measure");
    EXPECT_EQ(answer.code, 23);
    EXPECT_TRUE(Contains(answer.message, "a model this plug-in does not serve (calibrator type 21)"))
        << answer.message;
}

// A command for an instrument the daemon does not have is answered at once, whoever sent it.
TEST_F(ServiceAnswers, ACommandForAnInstrumentThatIsNotThereIsAnsweredAtOnce)
{
    attach("colorimeter-t20", "ANS-NONE");
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    struct Case
    {
        const char* device;
        const char* path;
        const char* says;
    };
    const Case cases[] = {
        {"z6d2", "/sys/devices/no-such-instrument",
         "the service serves none at /sys/devices/no-such-instrument"},
        {"NoSuchDevice", "", "the service serves none named NoSuchDevice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const auto start = std::chrono::steady_clock::now();
        const std::optional<CommandAnswer> answer = send(c.device, c.path, "Measure", {}, kWait);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(answer.has_value()) << qnddLog();
        EXPECT_EQ(answer->code, 23);
        EXPECT_TRUE(Contains(answer->message, "no such instrument")) << answer->message;
        EXPECT_TRUE(Contains(answer->message, c.says)) << answer->message;
        // At once, not at a time-out (a guard only: the machine may be loaded).
        EXPECT_LT(seconds, 30.0);
        std::cout << "answered in " << seconds << " s\n";
    }
}

// A client need not name the instrument when it gives its path (raw and third-party clients do
// not): the command is answered as a named one would be, for three families; under a name its
// plug-in does not take, it is answered at once with why. Forty of them in a row hold none of
// the user's places for waiting commands: the named command after them is answered too.
TEST_F(ServiceAnswers, ACommandThatGivesOnlyItsInstrumentsPathIsAnswered)
{
    struct Case
    {
        const char* model;
        const char* device;
        const char* command;
    };
    const Case cases[] = {
        {"ColorTinto", "ColorTinto", "GetCommands"},
        {"colorimeter-t20", "z6d2", "GetCommands"},
        {"kl450", "KL450", "GetFiles"},
    };
    std::map<std::string, std::string> paths;
    for (const Case& c : cases)
        paths[c.model] = attach(c.model, std::string("PATH-") + c.device);
    ASSERT_TRUE(waitForNotices(3, kWait)) << qnddLog();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device);
        const CommandAnswer answer = ask("", paths[c.model], c.command);
        EXPECT_EQ(answer.code, 0) << answer.message << "\n" << qnddLog();
        EXPECT_EQ(ask(c.device, paths[c.model], c.command).code, 0);
        // The path with a name its plug-in does not take: told so, not left waiting.
        const CommandAnswer misnamed = ask("NoSuchName", paths[c.model], c.command);
        EXPECT_EQ(misnamed.code, 23);
        EXPECT_TRUE(Contains(misnamed.message, "no part of its plug-in takes commands for NoSuchName"))
            << misnamed.message;
    }
    // One after another, as a program that waits for each answer sends them: none keeps a place
    // among the user's waiting commands, so the named one after them is not refused as busy.
    for (int i = 0; i < 40; ++i) {
        const CommandAnswer answer = ask("", paths["colorimeter-t20"], "GetCommands");
        ASSERT_EQ(answer.code, 0) << "command " << i << ": " << answer.message;
    }
    const CommandAnswer named = ask("z6d2", paths["colorimeter-t20"], "GetCommands");
    EXPECT_EQ(named.code, 0) << named.message;
}

// ---- The qnd client ----

using QndClient = ServiceAnswers;

TEST_F(QndClient, ListsEveryInstrumentAndTellsTheShellHowACommandEnded)
{
    const std::string first = attach("colorimeter-t20", "QND-A");
    const std::string second = attach("colorimeter-t20", "QND-B");
    ASSERT_TRUE(waitForNotices(2, kWait)) << qnddLog();

    // Two instruments of one name: both listed, each with its name, serial number and path.
    auto [listed, list] = qnd({"list", "-w", "3"});
    EXPECT_EQ(listed, 0);
    for (const std::string& path : {first, second})
        EXPECT_TRUE(Contains(list, "z6d2\n  serial: \n  path: " + path + "\n")) << list;

    // A name two instruments share needs -p; each path answers on its own.
    auto [shared, sharedText] = qndAll({"send", "-t", "60", "z6d2", "GetCommands"});
    EXPECT_EQ(shared, 68) << sharedText;
    EXPECT_TRUE(Contains(sharedText, "several instruments are named z6d2")) << sharedText;
    EXPECT_TRUE(Contains(sharedText, "z6d2 at " + first)) << sharedText;

    struct Exit
    {
        std::vector<std::string> args;
        int status;
        const char* printed;
    };
    const Exit exits[] = {
        {{"send", "-t", "60", "-p", first, "z6d2", "Measure"}, 0, "code: 0\nmessage: \nmeasurement 0: "},
        {{"send", "-t", "60", "-p", first, "z6d2", "SetMode", "Mode=Infrared"},
         1,
         "code: 7\nmessage: The mode"},
        // One refusal in a sequence is told too; every command was sent.
        {{"send", "-t", "60", "-p", second, "z6d2", "SetMode", "Mode=Infrared", "+", "Measure"},
         1,
         "code: 0\nmessage: \nmeasurement 0: "},
    };
    for (const Exit& e : exits) {
        SCOPED_TRACE(e.args[5] + " " + e.args[6]);
        auto [status, printed] = qnd(e.args);
        EXPECT_EQ(status, e.status) << printed;
        EXPECT_TRUE(Contains(printed, e.printed)) << printed;
    }

    // A status request is answered with the instrument's record, and the chain goes on.
    auto [chained, chain] =
        qnd({"send", "-t", "60", "-p", first, "z6d2", "Status", "+", "SetMode", "Mode=Infrared"});
    EXPECT_EQ(chained, 1) << chain;
    EXPECT_TRUE(Contains(chain, "z6d2\n  serial: ")) << chain;
    EXPECT_TRUE(Contains(chain, "  path: " + first + "\n")) << chain;
    EXPECT_TRUE(Contains(chain, "code: 7\nmessage: The mode")) << chain;
}

TEST_F(QndClient, AnInstrumentThatIsNotThereIsToldAtOnceWithWhatIsThere)
{
    const std::string screen = attach("colorimeter-t20", "QND-C");
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    // A name only one instrument has needs no path.
    auto [unique, uniqueText] = qnd({"send", "-t", "60", "z6d2", "GetCommands"});
    EXPECT_EQ(unique, 0) << uniqueText;

    const std::vector<std::vector<std::string>> unknown = {
        {"send", "-t", "60", "NoSuchDevice", "Measure"},
        {"send", "-t", "60", "-p", "/sys/devices/none", "z6d2", "Measure"},
        {"send", "-t", "60", "-p", screen, "OtherName", "Measure"},
    };
    for (const auto& args : unknown) {
        SCOPED_TRACE(args[3]);
        const auto start = std::chrono::steady_clock::now();
        auto [status, printed] = qndAll(args);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(status, 68) << printed;
        EXPECT_TRUE(Contains(printed, "no such instrument")) << printed;
        EXPECT_TRUE(Contains(printed, "z6d2 at " + screen)) << printed;
        // Not the whole -t: the instrument is looked for, not waited on (a loose bound).
        EXPECT_LT(seconds, 30.0);
    }

    // A blob larger than a command carries is refused before anything is sent.
    const std::string big = mFolder + "/big.bin";
    {
        std::ofstream made(big);
    }
    ASSERT_EQ(::truncate(big.c_str(), 64LL * 1024 * 1024 + 1), 0);
    auto [refused, refusedText] = qndAll({"send", "-t", "60", "-d", big, "z6d2", "Measure"});
    EXPECT_EQ(refused, 65) << refusedText;
    EXPECT_TRUE(Contains(refusedText, "a command carries at most")) << refusedText;
}

// A chart through qnd: every row is printed as it comes, and the status tells the shell
// whether the whole chart came (0) or how it ended: cancelled, its plug-in killed, the service
// stopped.
TEST_F(QndClient, AChartIsPrintedRowByRowAndTheStatusSaysHowItEnded)
{
    const std::string table = attach("z6iO3", "QND-T3", "dock");
    ASSERT_FALSE(attach("z6Pro3", "QND-I3", "dock").empty());
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    const std::vector<std::string> chart = ChartOf(table);
    auto [whole, printed] = qndAll(chart);
    EXPECT_EQ(whole, 0) << printed;
    for (int row = 1; row <= 8; ++row)
        EXPECT_TRUE(Contains(printed, "part " + std::to_string(row) + " of 8\ncode: 0\n")) << printed;
    EXPECT_TRUE(Contains(printed, " Row=7 Column=5\n")) << printed;

    // Refused before its first row: the refusal is the whole answer, not a part of it.
    std::vector<std::string> unreadable = chart;
    std::replace(unreadable.begin(), unreadable.end(), std::string("TopLeftX=50"),
                 std::string("TopLeftX=left"));
    auto [refused, said] = qndAll(unreadable);
    EXPECT_EQ(refused, 1) << said;
    EXPECT_TRUE(Contains(said, "code: 22\n")) << said;
    EXPECT_FALSE(Contains(said, "part 1 of")) << said;

    // Each row now takes a while: the chart is still running when it is ended.
    ASSERT_EQ(usbsim({"scenario", "QND-T3", "delay=400"}).first, 0);
    const std::string pluginLog = mFolder + "/log/device_z6Pro3.log";
    struct Ending
    {
        const char* what;
        std::function<void()> end;
        std::vector<const char*> says; // one of them
    };
    const Ending endings[] = {
        {"cancelled", [&] { EXPECT_EQ(ask("z6Pro3", table, "CancelMeasure").code, 0); }, {"code: -1023"}},
        {"its plug-in killed",
         [&] {
             const pid_t scanning = WriterOfLastLine(FileText(pluginLog), "ScanRowEndCallback, scanned");
             ASSERT_GT(scanning, 0);
             ASSERT_EQ(::kill(scanning, SIGKILL), 0);
         },
         // The instrument stays (its plug-in is started again a moment later): qnd waits for
         // the daemon, which answers for the plug-in with why.
         {"code: 23"}},
        {"the service stopped", [&] { ::kill(mQndd->pid(), SIGTERM); }, {"code: 23"}},
    };
    for (const Ending& e : endings) {
        SCOPED_TRACE(e.what);
        // A killed plug-in takes its instrument with it for a moment: a qnd started before it
        // is back is told at once that there is no such instrument, and no chart would run.
        ASSERT_TRUE(runUntil(kWait, [&] { return Contains(qndAll({"list"}).second, "path: " + table); }))
            << qnddLog();
        const std::size_t rows = Count(FileText(pluginLog), "ScanRowEndCallback, scanned");
        auto running = std::async(std::launch::async, [&] { return qndAll(chart); });
        // A row of this chart came: the chart runs.
        ASSERT_TRUE(runUntil(kWait, [&] {
            return Count(FileText(pluginLog), "ScanRowEndCallback, scanned") > rows;
        })) << FileText(pluginLog);
        const auto ended = std::chrono::steady_clock::now();
        e.end();
        ASSERT_TRUE(runUntil(
            kWait, [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
        const std::pair<int, std::string> result = running.get();
        const std::string& text = result.second; // a structured binding cannot be captured (C++17)
        EXPECT_NE(result.first, 0) << text;
        EXPECT_TRUE(std::any_of(e.says.begin(), e.says.end(), [&](const char* part) {
            return Contains(text, part);
        })) << text;
        EXPECT_FALSE(Contains(text, "part 8 of 8")) << text;
        EXPECT_LT(seconds, 10.0) << text;
    }
}

// A chain longer than the hub takes from one client in a second is paced, not cut: every
// command is answered, in order.
TEST_F(QndClient, AChainOfTwoHundredCommandsIsAnsweredWhole)
{
    const std::string screen = attach("colorimeter-t20", "QND-CHAIN");
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    constexpr int kCommands = 200;
    std::vector<std::string> chain = {"send", "-t", "60", "-p", screen, "z6d2", "GetCommands"};
    for (int i = 1; i < kCommands; ++i)
        chain.insert(chain.end(), {"+", "GetCommands"});
    const auto start = std::chrono::steady_clock::now();
    auto [status, printed] = qndAll(chain);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(status, 0) << TailOf(printed, 4000);
    EXPECT_EQ(Count(printed, "code: 0\n"), static_cast<std::size_t>(kCommands)) << TailOf(printed, 4000);
    EXPECT_EQ(Count(printed, "code: "), static_cast<std::size_t>(kCommands)) << TailOf(printed, 4000);
    EXPECT_EQ(qnddLog().find("due to rate limiting"), std::string::npos);
    std::cout << Count(printed, "code: 0\n") << " of " << kCommands << " answered 0 in " << seconds << " s\n";
}

// A colour program polls status for as long as it runs: status requests are released by the
// status that answers them, so a chain of them never takes its user's share of commands
// waiting at the instrument (QND_USER_COMMANDS_WAITING, 32).
TEST_F(QndClient, StatusRequestsNeverUseUpTheUsersShareOfWaitingCommands)
{
    const std::string screen = attach("colorimeter-t20", "QND-POLL");
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    struct Chain
    {
        int statuses;
        const char* last;
    };
    for (const Chain& chain : {Chain{40, "GetCommands"}, Chain{1000, "Measure"}}) {
        SCOPED_TRACE(chain.statuses);
        std::vector<std::string> args = {"send", "-t", "60", "-p", screen, "z6d2", "GetCommands"};
        for (int i = 0; i < chain.statuses; ++i)
            args.insert(args.end(), {"+", "Status"});
        args.insert(args.end(), {"+", chain.last});
        auto [status, printed] = qndAll(args);
        EXPECT_EQ(status, 0) << TailOf(printed, 4000);
        EXPECT_EQ(Count(printed, "code: 23"), 0u) << TailOf(printed, 4000);
        EXPECT_EQ(Count(printed, "code: 0\n"), 2u) << TailOf(printed, 4000);
    }
}

// The measurement lines of qnd's output ("measurement N: ..." and the colour lines under it).
std::string MeasurementLines(const std::string& printed)
{
    std::string lines;
    std::istringstream text(printed);
    bool in = false;
    for (std::string line; std::getline(text, line);) {
        in = line.rfind("measurement ", 0) == 0 || (in && line.rfind("  ", 0) == 0);
        if (in)
            lines += line + "\n";
    }
    return lines;
}

// Values as measured: no float noise (a float holds at most 9 significant digits), a spectrum
// with its wavelengths, each row of a patch named; -o gets the same measurement lines.
TEST_F(QndClient, MeasurementsArePrintedAsMeasuredAndWrittenToTheOutputFile)
{
    const std::string tinto = attach("ColorTinto", "QND-CT");
    const std::string pro3 = attach("z6Pro3", "QND-P3");
    ASSERT_TRUE(waitForNotices(2, kWait)) << qnddLog();
    const std::string output = mFolder + "/measured.txt";
    auto [status, printed] =
        qndAll({"send", "-t", "60", "-o", output, "-p", tinto, "ColorTinto", "Calibrate", "+", "Measure"});
    ASSERT_EQ(status, 0) << printed;
    const std::string measured = MeasurementLines(printed);
    EXPECT_TRUE(Contains(measured, "  Spectral 380-730 nm every 10 nm: ")) << measured;
    EXPECT_TRUE(Contains(measured, "  Lab (Ill=D50, Obs=2): ")) << measured;
    std::size_t numbers = 0;
    std::string noisy; // numbers with more digits than a float holds
    std::istringstream words(measured);
    for (std::string word; words >> word;) {
        if (word.find_first_of("0123456789") != 0 && word[0] != '-')
            continue;
        ++numbers;
        std::string mantissa = word.substr(0, word.find_first_of("eE"));
        mantissa.erase(
            std::remove_if(mantissa.begin(), mantissa.end(), [](char c) { return c < '0' || c > '9'; }),
            mantissa.end());
        mantissa.erase(0, mantissa.find_first_not_of('0'));
        if (mantissa.size() > 9)
            noisy += " " + word;
    }
    EXPECT_EQ(noisy, "") << measured;
    EXPECT_GE(numbers, 39u) << measured; // 36 spectral values and a Lab
    EXPECT_EQ(FileText(output), measured);

    // A z6Pro3 measures a patch under several illuminations: each Lab row says which.
    auto [pro3Status, pro3Printed] =
        qndAll({"send", "-t", "60", "-p", pro3, "z6Pro3", "Calibrate", "+", "Measure"});
    ASSERT_EQ(pro3Status, 0) << pro3Printed;
    std::set<std::string> labs;
    std::istringstream lines(MeasurementLines(pro3Printed));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  Lab (Illumination=", 0) == 0)
            labs.insert(line.substr(0, line.find(':')));
    EXPECT_GE(labs.size(), 2u) << pro3Printed;
}

// A table that goes mid-chart ends the chart with the code of an instrument that is not
// there and says so; nobody cancelled it.
TEST_F(QndClient, ATableThatGoesMidChartEndsTheChartSayingItWent)
{
    const std::string table = attach("z6iO3", "QND-T4", "dock4");
    ASSERT_FALSE(attach("z6Pro3", "QND-I4", "dock4").empty());
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    // Each row takes a while: the chart is still running when the table goes.
    ASSERT_EQ(usbsim({"scenario", "QND-T4", "delay=400"}).first, 0);
    const std::string pluginLog = mFolder + "/log/device_z6Pro3.log";
    auto running = std::async(std::launch::async, [&] { return qndAll(ChartOf(table)); });
    ASSERT_TRUE(runUntil(kWait, [&] { return Contains(FileText(pluginLog), "ScanRowEndCallback, scanned"); }))
        << FileText(pluginLog);
    ASSERT_EQ(usbsim({"detach", table}).first, 0);
    ASSERT_TRUE(runUntil(
        kWait, [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const auto [status, printed] = running.get();
    // As for any instrument that went before the whole answer came, a chain's included.
    EXPECT_EQ(status, 75) << printed;
    EXPECT_TRUE(Contains(printed, "went before the whole answer came")) << printed;
    EXPECT_TRUE(
        Contains(printed, "code: -1020\nmessage: The scan stopped: the instrument was disconnected\n"))
        << printed << FileText(pluginLog);
    EXPECT_FALSE(Contains(printed, "Measure Cancelled")) << printed;
    EXPECT_FALSE(Contains(printed, "part 8 of 8")) << printed;
}

// A send stopped by the user (SIGINT mid-chart) keeps what came: the rows already printed
// are in the -o file, and standard error says what was not waited for.
TEST_F(QndClient, AStoppedSendKeepsWhatCameInTheOutputFile)
{
    const std::string table = attach("z6iO3", "QND-T5", "dock5");
    ASSERT_FALSE(attach("z6Pro3", "QND-I5", "dock5").empty());
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    // Each row takes a while: the chart is still running when it is stopped.
    ASSERT_EQ(usbsim({"scenario", "QND-T5", "delay=400"}).first, 0);
    const std::string output = mFolder + "/chart.out";
    const std::string printedPath = mFolder + "/printed.txt";
    const std::string pidPath = mFolder + "/qnd.pid";
    std::vector<std::string> args = ChartOf(table);
    args.insert(args.begin() + 1, {"-o", output});
    args.insert(
        args.begin(),
        {"-c", "echo $$ > " + pidPath + "; exec \"$0\" \"$@\" > " + printedPath + " 2>&1", QND_CLIENT_PATH});
    const std::vector<std::string> environment = {"QND_HUB_PORT=" + std::to_string(mPort),
                                                  "QND_CONFIG=/dev/null",
                                                  "QND_LOG_DIR=" + mFolder + "/client-log"};
    auto running = std::async(std::launch::async, [&] { return RunProgram("/bin/sh", args, environment); });
    ASSERT_TRUE(runUntil(kWait, [&] { return Contains(FileText(printedPath), "part 3 of 8\n"); }))
        << FileText(printedPath) << qnddLog();
    const pid_t qndPid = static_cast<pid_t>(std::atoi(FileText(pidPath).c_str()));
    ASSERT_GT(qndPid, 0);
    ASSERT_EQ(::kill(qndPid, SIGINT), 0);
    ASSERT_TRUE(runUntil(
        kWait, [&] { return running.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(running.get().first, 130);
    const std::string printed = FileText(printedPath);
    EXPECT_FALSE(Contains(printed, "part 8 of 8")) << printed;
    EXPECT_TRUE(Contains(printed, "qnd: stopped by SIGINT after part ")) << printed;
    EXPECT_TRUE(Contains(printed, "of 8 of Measure; the rest was not waited for\n")) << printed;
    EXPECT_TRUE(Contains(printed, "qnd: what came before the stop is written to " + output + "\n"))
        << printed;
    // Every row that came, and only those, as printed.
    const std::string kept = FileText(output);
    for (int row = 0; row < 3; ++row)
        EXPECT_TRUE(Contains(kept, " Row=" + std::to_string(row) + " Column=5\n")) << kept;
    EXPECT_EQ(kept, MeasurementLines(printed));
}

// The table says which commands and keys it takes, and names what it does not: an unknown
// command with the one nearest it, a key a command does not list; a reading is labelled as
// what it is; a Measure that lost its calibration says how to keep one.
TEST_F(QndClient, TheTableNamesWhatItTakesAndEachReadingWhatItIs)
{
    const std::string table = attach("z6iO3", "QND-T6", "dock6");
    ASSERT_FALSE(attach("z6Pro3", "QND-I6", "dock6").empty());
    const std::string alone = attach("z6Pro3", "QND-P6");
    ASSERT_TRUE(waitForNotices(2, kWait)) << qnddLog();

    auto [listed, commands] = qndAll({"send", "-t", "60", "-p", table, "z6Pro3", "GetCommands"});
    EXPECT_EQ(listed, 0) << commands;
    for (const char* command : {"SetDevicePosition", "GoHome", "CancelMeasure", "Lock", "Unlock", "Rows"})
        EXPECT_TRUE(Contains(commands, command)) << command << "\n" << commands;

    struct Case
    {
        const char* what;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> says;
        std::vector<std::string> never;
    };
    const Case cases[] = {
        {"an unknown command",
         {"-p", table, "z6Pro3", "Measur"},
         1,
         {"code: 15\n", "no command \"Measur\" (did you mean Measure?); GetCommands lists"},
         {}},
        {"a key the command does not list",
         {"-p", table, "z6Pro3", "SetDevicePosition", "X=1", "y=2"},
         0,
         {"qnd: SetDevicePosition takes no argument \"X\" (it takes x, y); sent as given\n", "code: 0\n"},
         {"argument \"y\""}},
        {"a spot reading on the table",
         {"-p", table, "z6Pro3", "Calibrate", "+", "SetMode", "Mode=SingleReflectance", "+", "Measure"},
         0,
         {"measurement 0: position of the head\n  Position: x="},
         {"Spectral: x=", "Spectral:"}},
        {"a Measure that no calibration came before",
         {"-p", alone, "z6Pro3", "Measure"},
         1,
         {"code: 47\n", "send Calibrate first", "Calibrate + Measure"},
         {}},
        {"an emission reading",
         {"-p", alone, "z6Pro3", "Calibrate", "+", "SetMode", "Mode=SingleEmission", "+", "Measure"},
         0,
         {"measurement 0: Emissive\n  Spectral 380-730 nm every 10 nm: ", "\n  Lab (Ill=D50, Obs=2): "},
         {"Illumination=", "Geometry="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"send", "-t", "60"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto [status, printed] = qndAll(args);
        EXPECT_EQ(status, c.status) << printed;
        for (const std::string& part : c.says)
            EXPECT_TRUE(Contains(printed, part)) << part << "\n" << printed;
        for (const std::string& part : c.never)
            EXPECT_FALSE(Contains(printed, part)) << part << "\n" << printed;
    }
}

// What list and watch print is what a user reads: no center's own markers, polls or run
// identifiers; a hub that takes connections but does not answer is named as such, with where.
TEST_F(QndClient, ListAndWatchSayWhatAUserReads)
{
    const std::string screen = attach("colorimeter-t20", "QND-W");
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    auto watching = std::async(std::launch::async, [&] { return qndAll({"watch", "-w", "6"}); });
    // The watch has seen the hub once its own poll's statuses came; others' markers follow.
    ASSERT_TRUE(runUntil(kWait, [&] { return Contains(qndAll({"list"}).second, "path: " + screen); }));
    auto [listed, list] = qndAll({"list"});
    EXPECT_EQ(listed, 0) << list;
    EXPECT_FALSE(Contains(list, "_sid_")) << list;
    EXPECT_EQ(qndAll({"send", "-t", "60", "-p", screen, "z6d2", "Status"}).first, 0);
    ASSERT_TRUE(runUntil(
        kWait, [&] { return watching.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const std::string watched = watching.get().second;
    EXPECT_TRUE(Contains(watched, "status z6d2\n")) << watched;
    for (const char* bookkeeping : {"__records__", "__ready__", "command poll ", "_sid_"})
        EXPECT_FALSE(Contains(watched, bookkeeping)) << bookkeeping << "\n" << watched;

    // A stopped qndd takes connections (the kernel does) but answers none.
    ASSERT_EQ(::kill(mQndd->pid(), SIGSTOP), 0);
    auto [silent, said] = qndAll({"list"});
    ::kill(mQndd->pid(), SIGCONT);
    EXPECT_EQ(silent, 69) << said;
    EXPECT_TRUE(Contains(said, "qnd: the hub at 127.0.0.1 port " + std::to_string(mPort) +
                                   " is not answering: no answer in "))
        << said;
    EXPECT_FALSE(Contains(said, "no hub to talk to")) << said;
}

// A hub setting that is no value of its kind is refused before the hub is looked for, as
// qndd refuses it: the setting named on standard error, status 78, nothing on standard output.
TEST(Programs, QndRefusesAHubPortThatIsNoPort)
{
    const QuenraDevice::Testing::TestFolder folder("qnd-settings");
    ASSERT_FALSE(folder.path().empty());
    const std::string config = folder / "qnd.conf";
    {
        std::ofstream file(config);
        file << "QND_HUB_PORT=http\n";
    }
    struct Case
    {
        std::vector<std::string> settings;
        const char* says;
    };
    const Case cases[] = {
        {{"QND_HUB_PORT=abc"}, "qnd: QND_HUB_PORT=\"abc\" is not a port number (1 to 65535)\n"},
        {{"QND_HUB_PORT=99999"}, "qnd: QND_HUB_PORT=\"99999\" is not a port number (1 to 65535)\n"},
        {{"QND_HUB_PORT=0"}, "qnd: QND_HUB_PORT=\"0\" is not a port number (1 to 65535)\n"},
        {{"QND_HUB_PORT=-5454"}, "qnd: QND_HUB_PORT=\"-5454\" is not a port number (1 to 65535)\n"},
        {{"QND_CONFIG=" + config}, "qnd: QND_HUB_PORT=\"http\" is not a port number (1 to 65535)\n"},
    };
    const std::vector<std::vector<std::string>> verbs = {
        {"list"}, {"send", "-t", "1", "z6d2", "GetCommands"}, {"watch", "-w", "1"}};
    for (const Case& c : cases) {
        for (const std::vector<std::string>& verb : verbs) {
            SCOPED_TRACE(c.settings.front() + " " + verb.front());
            std::vector<std::string> environment = c.settings;
            environment.push_back("QND_LOG_DIR=" + folder.path());
            const bool fromFile = c.settings.front().rfind("QND_CONFIG=", 0) == 0;
            if (!fromFile)
                environment.push_back("QND_CONFIG=/dev/null");
            // The file's value counts only where the environment sets none (a fixture of this
            // process may have set one).
            std::vector<std::string> args = {"-c",
                                             std::string(fromFile ? "unset QND_HUB_PORT; " : "") +
                                                 "exec \"$0\" \"$@\" 2>&1 >/dev/null",
                                             QND_CLIENT_PATH};
            args.insert(args.end(), verb.begin(), verb.end());
            auto [status, said] = RunProgram("/bin/sh", args, environment);
            EXPECT_EQ(status, 78);
            EXPECT_EQ(said, c.says);
        }
    }
}

// What qnd cannot read or does not read is said with why, and what it can goes on.
TEST(Programs, QndSaysWhatItCannotReadAndWhatNoProgramReads)
{
    const QuenraDevice::Testing::TestFolder folder("qnd-unread");
    ASSERT_FALSE(folder.path().empty());
    const std::string config = folder / "qnd.conf";
    std::ofstream(config) << "bogus line\nQND_HUB_PORT=abc\n";
    struct Case
    {
        std::vector<std::string> settings;
        std::vector<std::string> args;
        int status;
        std::string says; // standard error
    };
    const Case cases[] = {
        {{"QND_HUB_PROT=6000", "QND_HUB_PORT=abc"},
         {"list"},
         78,
         "qnd: warning: QND_HUB_PROT in the environment is no setting and is not read\n"
         "qnd: QND_HUB_PORT=\"abc\" is not a port number (1 to 65535)\n"},
        {{"QND_CONFIG=" + config, "QND_HUB_PORT="},
         {"list"},
         78,
         "qnd: warning: line 1 of " + config +
             " is no QND_NAME=value setting and is not read: \"bogus line\"\n"
             "qnd: QND_HUB_PORT=\"abc\" is not a port number (1 to 65535)\n"},
        // A config file that cannot be read is named with why; its settings would be missed.
        {{"QND_CONFIG=" + folder / "missing.conf", "QND_HUB_PORT=abc"},
         {"list"},
         78,
         "qnd: warning: the config file " + folder / "missing.conf" +
             " (named by QND_CONFIG) cannot be read: No such file or directory; none of its settings are "
             "read\n"
             "qnd: QND_HUB_PORT=\"abc\" is not a port number (1 to 65535)\n"},
        {{"QND_CONFIG=" + folder.path(), "QND_HUB_PORT=abc"},
         {"list"},
         78,
         "qnd: warning: the config file " + folder.path() +
             " (named by QND_CONFIG) cannot be read: Is a directory; none of its settings are read\n"
             "qnd: QND_HUB_PORT=\"abc\" is not a port number (1 to 65535)\n"},
        // Refused as qndd refuses it.
        {{"QND_LOG_LEVEL=loud"},
         {"list"},
         78,
         "qnd: QND_LOG_LEVEL=\"loud\" is not a log level (trace, debug, info, warning, error, or 0 to 4)\n"},
        {{},
         {"send", "-d", folder.path(), "z6d2", "Upload"},
         66,
         "qnd: cannot read " + folder.path() + ": Is a directory; nothing sent\n"},
        {{},
         {"send", "-d", folder / "missing", "z6d2", "Upload"},
         66,
         "qnd: cannot read " + folder / "missing" + ": No such file or directory; nothing sent\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + " " + c.says);
        std::vector<std::string> environment = c.settings;
        environment.push_back("QND_LOG_DIR=" + folder.path());
        if (c.settings.empty() || c.settings.front().rfind("QND_CONFIG=", 0) != 0)
            environment.push_back("QND_CONFIG=/dev/null");
        std::vector<std::string> args = {"-c", "exec \"$0\" \"$@\" 2>&1 >/dev/null", QND_CLIENT_PATH};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto [status, said] = RunProgram("/bin/sh", args, environment);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(said, c.says);
    }
    // Help for a verb is help, not a usage error.
    auto [helped, help] = RunProgram(QND_CLIENT_PATH, {"send", "--help"});
    EXPECT_EQ(helped, 0);
    EXPECT_EQ(help.rfind("usage: qnd list", 0), 0u) << help;
}

TEST(Programs, HelpOnStandardOutputAndVersion)
{
    struct Program
    {
        const char* path;
        const char* name;
        const char* usage;
    };
    const Program programs[] = {
        {QND_CLIENT_PATH, "qnd", "usage: qnd list"},
        {QNDD_PATH, "qndd", "usage: qndd"},
        {QND_USBSIM_PATH, "qnd-usbsim", "usage: qnd-usbsim"},
        {QND_UPDATE_PATH, "qnd-software-update", "usage: qnd-software-update"},
    };
    for (const Program& program : programs) {
        SCOPED_TRACE(program.name);
        auto [helped, help] = RunProgram(program.path, {"--help"});
        EXPECT_EQ(helped, 0);
        EXPECT_EQ(help.rfind(program.usage, 0), 0u) << help;
        auto [versioned, version] = RunProgram(program.path, {"--version"});
        EXPECT_EQ(versioned, 0);
        EXPECT_EQ(version, std::string(program.name) + " " + QND_VERSION + "\n");
    }
    // The client's usage names its exit statuses.
    auto [helped, help] = RunProgram(QND_CLIENT_PATH, {"--help"});
    EXPECT_TRUE(Contains(help, "exit status:")) << help;
    EXPECT_TRUE(Contains(help, "68  no such instrument")) << help;
    EXPECT_TRUE(Contains(help, "78  a setting is no value of its kind")) << help;
    // A chart scan with its arguments, not learnt one refusal at a time.
    for (const char* argument : {"Rows=", "Columns=", "TopLeftX=", "BotLeftY=", "BotRightX=",
                                 "LastRowColumns", "RowToScan", "SpotMeasureCount"})
        EXPECT_TRUE(Contains(help, argument)) << argument;
}

} // namespace
