// Units that leave, through the whole service (qndd, the plug-ins, the simulation bus): a
// plug-in serves the unit it was started for and no other, and what is sent for a unit that
// has gone is answered as gone, whichever family it is and whenever it goes.

#include "QuenraDevice/Testing/ServiceFixture.h"

#include <chrono>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <ostream>
#include <vector>

namespace {

using QuenraDevice::Testing::Arguments;

// Generous: plug-in processes start through the daemon on a machine that may be loaded.
constexpr double kWait = 90.0;
constexpr int kDeparted = -1020;
const char* const kDepartedMessage = "the instrument was disconnected";

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// One family that allows several units on one computer, as a test attaches a unit of it.
struct Family
{
    const char* what;
    const char* device; // the plug-in's device name
    const char* model;  // the unit whose path the plug-in serves
    const char* docked; // the head docked in that table, or none
    // A command that reaches the unit itself (no calibration needed before it).
    const char* touch;
    // The record carries the unit's own USB serial number.
    bool unitSerial;
};

const Family kFamilies[] = {
    {"z6d2", "z6d2", "colorimeter-t20", nullptr, "Measure", false},
    {"ColorTintoDisplayLite", "ColorTintoDisplayLite", "colorimeter-t27", nullptr, "Measure", false},
    {"z6Pro3", "z6Pro3", "z6Pro3", nullptr, "Calibrate", true},
    {"z6iO3", "z6Pro3", "z6iO3", "z6Pro3", "GoHome", true},
    {"z6Pro", "z6Pro", "z6Pro", nullptr, "Calibrate", true},
    {"z6iO", "z6Pro", "z6iO", "z6Pro", "GoHome", true},
    {"z6Studio", "z6Studio", "z6Studio", nullptr, "Calibrate", true},
    {"ColorTinto", "ColorTinto", "ColorTinto", nullptr, "Calibrate", true},
};

// The family's name stands for it in the test's name and messages.
void PrintTo(const Family& family, std::ostream* out)
{
    *out << family.what;
}

class Departures : public ServiceFixture, public ::testing::WithParamInterface<Family>
{
protected:
    void start(std::vector<std::string> settings = {})
    {
        for (const char* setting : {"QND_PLUGIN_CONNECT_RETRY_DELAY=0.1", "QND_PLUGIN_CONNECT_TIMEOUT=90",
                                    "QND_LAUNCH_LOCK_WAIT=90"})
            settings.emplace_back(setting);
        startService(settings);
        // Plug-ins may run as the console user, who reaches the bus's socket as a udev rule
        // lets them reach real instruments.
        ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
        ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kWait));
    }

    // A unit of `family` (a table with its head docked, where it has one): the path its
    // plug-in serves.
    std::string attachUnit(const Family& family, const std::string& serial)
    {
        const std::string hub = family.docked ? "hub-" + serial : std::string();
        const std::string path = attach(family.model, serial, hub);
        if (family.docked)
            mDocked[path] = attach(family.docked, serial + "-HEAD", hub);
        return path;
    }

    // The unit leaves as its cable is pulled: a table with the head docked in it.
    void detachUnit(const std::string& path)
    {
        auto [code, output] = usbsim({"detach", path});
        EXPECT_EQ(code, 0) << output;
        const auto docked = mDocked.find(path);
        if (docked != mDocked.end()) {
            auto [headCode, headOutput] = usbsim({"detach", docked->second});
            EXPECT_EQ(headCode, 0) << headOutput;
        }
    }

    // `name` for `device` at `path` from this process; an unanswered command fails the test.
    CommandAnswer ask(const std::string& device, const std::string& path, const std::string& name,
                      const Arguments& arguments = {}, double seconds = kWait)
    {
        const std::optional<CommandAnswer> answer = send(device, path, name, arguments, seconds);
        EXPECT_TRUE(answer.has_value()) << name << " was not answered";
        return answer.value_or(CommandAnswer{-99999, ""});
    }

    // Whether qnd's list has an instrument at `path`; its line of states in `states`.
    bool listed(const std::string& path, std::string* states = nullptr)
    {
        auto [code, list] = qnd({"list", "-w", "3"});
        EXPECT_EQ(code, 0) << list;
        const std::size_t at = list.find("  path: " + path + "\n");
        if (at == std::string::npos)
            return false;
        if (states) {
            const std::size_t from = list.find('\n', at + 1) + 1;
            *states = list.substr(from, list.find('\n', from) - from);
        }
        return true;
    }

    std::map<std::string, std::string> mDocked; // table path to its docked head's
};

// Two units; this process keeps the first's plug-in running; the first leaves. What is sent
// to its path is answered as departed (by the plug-in while it lives, by the daemon once it
// has ended) and never reaches the other unit; the second is served at its own path by a plug-in of its
// own; the list holds what is there.
TEST_P(Departures, TheUnitLeftBehindIsServedAndTheDepartedOnesPathReachesNoOtherUnit)
{
    const Family& family = GetParam();
    // A plug-in that ended as its unit left is not started again before the answers are in:
    // whichever came first, the removal or the plug-in's end, nothing waits for the restart.
    start({"QND_RESTART_DELAY=600"});
    const std::string first = attachUnit(family, "ONE-1");
    const std::string second = attachUnit(family, "ONE-2");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    ASSERT_EQ(ask(family.device, first, "GetCommands").code, 0) << qnddLog();

    detachUnit(first);
    const auto left = std::chrono::steady_clock::now();
    for (const char* name : {family.touch, "GetCommands", family.touch}) {
        SCOPED_TRACE(name);
        const CommandAnswer answer = ask(family.device, first, name, {}, kWait / 2);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - left).count();
        EXPECT_EQ(answer.code, kDeparted) << answer.message;
        EXPECT_EQ(answer.message, kDepartedMessage);
        std::cout << family.what << ": " << name << " at the departed path answered " << answer.code << " \""
                  << answer.message << "\" " << seconds << " s after the departure\n";
    }

    // The unit left behind, at its own path, by a plug-in of its own.
    const CommandAnswer served = ask(family.device, second, family.touch);
    EXPECT_EQ(served.code, 0) << served.message;
    EXPECT_EQ(ask(family.device, second, "GetCommands").code, 0);

    // The list: the departed unit gone, the other there and available.
    EXPECT_TRUE(runUntil(kWait, [&] { return !listed(first); })) << qnd({"list", "-w", "3"}).second;
    std::string states;
    EXPECT_TRUE(listed(second, &states)) << qnd({"list", "-w", "3"}).second;
    EXPECT_TRUE(Contains(states, "available: yes, connected: yes")) << states;
    // Its record is the second unit's own (a table's or its docked head's), where the family
    // publishes the unit's serial number.
    if (family.unitSerial) {
        const std::string list = qnd({"list", "-w", "3"}).second;
        const std::size_t path = list.find("\n  path: " + second + "\n");
        ASSERT_NE(path, std::string::npos) << list;
        const std::size_t serial = list.rfind("\n  serial: ", path);
        ASSERT_NE(serial, std::string::npos) << list;
        EXPECT_EQ(list.substr(serial + 11, 5), "ONE-2") << list;
    }
}

// The only unit leaves while the plug-in that a name-only command started is being launched:
// the command is answered as a departure, not as a plug-in that could not open its unit.
using LaunchDepartures = Departures;

TEST_P(LaunchDepartures, AUnitThatLeavesDuringItsPluginsLaunchIsAnsweredAsDeparted)
{
    const Family& family = GetParam();
    // The launch settles long enough for the unit to leave in the midst of it.
    start({"QND_LAUNCH_SETTLE=4"});
    const std::string path = attachUnit(family, "LAUNCH-1");
    ASSERT_FALSE(path.empty());
    const std::size_t logged = qnddLog().size();
    auto sent = std::async(std::launch::async, [&] {
        return qnd({"send", "-t", "90", family.device, family.touch});
    });
    // The plug-in process has started: the unit leaves a moment later, as a hand pulls it.
    const std::string started = "[DevicePluginInstance::setProcessIdentifier] - ";
    ASSERT_TRUE(runUntil(kWait, [&] { return qnddLog().find(started, logged) != std::string::npos; }))
        << qnddLog();
    runUntil(1.0, [] { return false; });
    detachUnit(path);
    ASSERT_TRUE(
        runUntil(kWait, [&] { return sent.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    const auto [status, printed] = sent.get();
    EXPECT_NE(status, 0) << printed;
    EXPECT_TRUE(Contains(printed, "code: " + std::to_string(kDeparted) + "\nmessage: " + kDepartedMessage))
        << printed;
    EXPECT_FALSE(Contains(printed, "could not open")) << printed;
}

std::string FamilyName(const ::testing::TestParamInfo<Family>& info)
{
    return info.param.what;
}

INSTANTIATE_TEST_SUITE_P(EveryFamilyOfSeveralUnits, Departures, ::testing::ValuesIn(kFamilies), FamilyName);

// The launch is the daemon's, the same for every plug-in; the KL450's keeps its process when
// its unit leaves, which the daemon must not take for a plug-in that could not open it.
std::vector<Family> EveryPlugin()
{
    std::vector<Family> families(std::begin(kFamilies), std::end(kFamilies));
    families.push_back({"KL450", "KL450", "kl450", nullptr, "GetCommands", false});
    return families;
}

INSTANTIATE_TEST_SUITE_P(EveryPlugin, LaunchDepartures, ::testing::ValuesIn(EveryPlugin()), FamilyName);

} // namespace
