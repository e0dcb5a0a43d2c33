#pragma once

// The whole service on a private port and folders: the simulation bus (qnd-usbsim),
// qndd in server mode with the test plug-in, a fake notification program that records
// its arguments, and this process as a client of the hub.

#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Testing/CommandSender.h"
#include "QuenraDevice/Testing/QnddProcess.h"
#include "QuenraDevice/Testing/RunProgram.h"
#include "QuenraDevice/Testing/RunUntil.h"
#include "QuenraDevice/Testing/TestPluginReport.h"
#include "QuenraDevice/Testing/UsbSimProcess.h"
#include "QuenraDevice/Utilities.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

struct CommandAnswer
{
    int code = 0;
    std::string message;
};

using QuenraDevice::Testing::RunProgram;

class ServiceFixture : public ::testing::Test
{
protected:
    // Extra QND_* settings for qndd, in place of the defaults of the same names.
    void startService(std::vector<std::string> settings = {})
    {
        char folder[] = "/tmp/qnd-service-XXXXXX";
        ASSERT_TRUE(mkdtemp(folder));
        mFolder = folder;
        // The plug-in may run as another user: it must reach its lock and log folders.
        ::chmod(mFolder.c_str(), 0755);
        mReports = mFolder + "/reports";
        ::mkdir(mReports.c_str(), 0755);
        ::chmod(mReports.c_str(), 01777);
        const std::string notifier = mFolder + "/notifier";
        {
            std::ofstream script(notifier);
            script << "#!/bin/sh\necho \"$@\" >> " << mReports << "/notices.txt\n";
        }
        ::chmod(notifier.c_str(), 0755);
        mUsbSim = std::make_unique<QuenraDevice::Testing::UsbSimProcess>(QND_USBSIM_PATH, mFolder);
        mSocket = mUsbSim->socket();
        ASSERT_TRUE(mUsbSim->ready()) << "the simulation bus did not start";

        mPort = FreeLoopbackPort();
        const bool root = geteuid() == 0;
        std::vector<std::string> environment = std::move(settings);
        for (const std::string& entry : std::vector<std::string>{
                 "QND_USB_SIM=" + mSocket, "QND_LOCK_DIR=" + mFolder + "/locks",
                 "QND_LOG_DIR=" + mFolder + "/log", "QND_PLUGIN_PATH=" QND_TEST_PLUGIN_DIR,
                 "QND_TEST_PLUGIN_REPORT=" + mReports, "QND_NOTIFIER=" + notifier, "QND_LAUNCH_SETTLE=0.3",
                 "QND_LAUNCH_VERIFY=0.7", "QND_LOG_LEVEL=debug",
                 "QND_SDKSIM_CHECK_CALLS=" + concurrentCallsFile(),
                 std::string("QND_CONSOLE_USER=") + (root ? "nobody" : "")}) {
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool given = false;
            for (const std::string& setting : environment)
                given = given || setting.rfind(name, 0) == 0;
            if (!given)
                environment.push_back(entry);
        }
        mEnvironment = environment;
        mQndd = std::make_unique<QnddProcess>(mQnddProgram, mPort, environment);
        ASSERT_TRUE(mQndd->waitUntilListening(mPort)) << mQndd->log();

        // This process is a client of the hub too.
        ::setenv("QND_HUB_PORT", std::to_string(mPort).c_str(), 1);
        ::setenv("QND_CONFIG", "/dev/null", 1);
        ::setenv("QND_LOG_DIR", (mFolder + "/client-log").c_str(), 1);
        QuenraDevice::Settings::Reload();
        // The center may still be on the last test's hub: what the test posts must reach this one.
        QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
        const std::string ours = "pid: " + std::to_string(getpid()) + ",";
        ASSERT_TRUE(runUntil(20, [&] {
            return QNDeviceCenterIsConnected(center) && qnddLog().find(ours) != std::string::npos;
        })) << "this process did not reach the test's hub";
    }

    void TearDown() override
    {
        // The stand-in SDKs in the plug-ins record two threads calling into them at once.
        if (!mFolder.empty()) {
            std::ifstream faults(concurrentCallsFile());
            std::stringstream text;
            text << faults.rdbuf();
            EXPECT_EQ(text.str(), "") << "calls into a stand-in SDK at once";
        }
        // Every change of an instrument's state is one its table has.
        if (mQndd) {
            EXPECT_EQ(qnddLog().find("refused state change"), std::string::npos)
                << "qndd refused a state change";
        }
        if (HasFailure() && mQndd) {
            // Without the lines every command and poll writes, which would fill the end a
            // failure is read from.
            std::string log;
            std::istringstream lines(qnddLog());
            for (std::string line; std::getline(lines, line);)
                if (line.find("[DeviceClient::rateLimit]") == std::string::npos &&
                    line.find("receivedCommand] - name: poll,") == std::string::npos)
                    log += line + "\n";
            std::cerr << "qndd log (end, without rate counts and polls):\n" << TailOf(log, 16000) << "\n";
            // A daemon that died or hung leaves its log short: which of the two it was.
            const std::string errors = mQndd->errorOutput();
            std::cerr << (mQndd->exited(0)
                              ? "qndd had ended, status " + std::to_string(mQndd->exitCode())
                              : "qndd was still running; its threads wait in:\n" + mQndd->threadWaits())
                      << "\nqndd standard error (end):\n"
                      << TailOf(errors, 4000) << "\n";
            // The plug-ins' side of the same story.
            if (DIR* folder = ::opendir((mFolder + "/log").c_str())) {
                while (const dirent* entry = ::readdir(folder)) {
                    const std::string name = entry->d_name;
                    if (name == "." || name == ".." || name == "qndd-server.log")
                        continue;
                    std::cerr << name << " (end):\n"
                              << TailOf(ReadWholeFile(mFolder + "/log/" + name), 3000) << "\n";
                }
                ::closedir(folder);
            }
        }
        mQndd.reset();
        mUsbSim.reset();
        RemoveFolder(mFolder);
    }

    std::pair<int, std::string> usbsim(const std::vector<std::string>& args) { return mUsbSim->run(args); }
    std::string concurrentCallsFile() const { return mReports + "/sdk-concurrent-calls.txt"; }

    // The path of the device the simulation bus attached.
    // `parent` names a simulated hub: devices attached with the same one share it,
    // as a scanning table and its docked instrument do.
    // Returns once a running qndd has taken the arrival in: the bus tells its watchers on
    // their own time, and a command for a path the daemon does not know yet reaches no one.
    std::string attach(const std::string& model, const std::string& serial, const std::string& parent = {})
    {
        const std::size_t logged = qnddLog().size();
        auto [code, output] = mUsbSim->attach(model, serial, parent);
        EXPECT_EQ(code, 0) << output;
        if (code == 0 && mQndd && !mQndd->exited(0)) {
            const std::string& path = output; // a structured binding cannot be captured (C++17)
            EXPECT_TRUE(runUntil(30, [&] { return ArrivalLogged(qnddLog(), logged, path); }))
                << "qndd did not take in the arrival of " << path;
        }
        return output;
    }

    std::pair<int, std::string> qnd(const std::vector<std::string>& args)
    {
        return RunProgram(QND_CLIENT_PATH, args,
                          {"QND_HUB_PORT=" + std::to_string(mPort), "QND_CONFIG=/dev/null",
                           "QND_LOG_DIR=" + mFolder + "/client-log"});
    }
    // The qnd client with its standard error in its output.
    std::pair<int, std::string> qndAll(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" 2>&1", QND_CLIENT_PATH});
        return RunProgram("/bin/sh", args,
                          {"QND_HUB_PORT=" + std::to_string(mPort), "QND_CONFIG=/dev/null",
                           "QND_LOG_DIR=" + mFolder + "/client-log"});
    }

    // Sends `name` for the device at `path` from this process; its answer, if one came. The
    // wait covers a plug-in's launch on a loaded machine or under a sanitizer.
    std::optional<CommandAnswer> send(const std::string& path, const std::string& name, double seconds = 30)
    {
        return send(std::string(), path, name, {}, seconds);
    }
    // The same for the instrument named `device`, with `arguments`.
    std::optional<CommandAnswer> send(const std::string& device, const std::string& path,
                                      const std::string& name,
                                      const QuenraDevice::Testing::Arguments& arguments, double seconds = 30)
    {
        struct State
        {
            std::string ticket;
            std::optional<CommandAnswer> answer;
            static void Response(void* context, QNDeviceCommandResponseRef response)
            {
                auto* state = static_cast<State*>(context);
                const char* ticket = QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(response));
                if (state->answer || !ticket || state->ticket != ticket)
                    return;
                QNStringRef message = QNDeviceCommandResponseGetMessage(response);
                const char* text = message ? QNStringGetCString(message) : nullptr;
                state->answer = CommandAnswer{QNDeviceCommandResponseGetCode(response), text ? text : ""};
            }
        } state;
        QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
        QNDeviceCommandRef command = QuenraDevice::Testing::CreateCommand(device, name, arguments, path);
        QNDeviceCenterRegisterResponseObserver(center, &state, nullptr, &State::Response);
        __QNDeviceCenterSendCommand(center, command);
        state.ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(command));
        QNRelease(command);
        runUntil(seconds, [&] { return state.answer.has_value(); });
        QNDeviceCenterUnregisterResponseObserver(center, &state, nullptr);
        return state.answer;
    }

    template <class Done> bool runUntil(double seconds, Done done)
    {
        return QuenraDevice::Testing::RunUntil(done, seconds);
    }

    // Waits (serving this process's loop) until qndd's log holds `text`.
    bool waitForLog(const std::string& text, double seconds = kEventSeconds)
    {
        return runUntil(seconds, [&] { return qnddLog().find(text) != std::string::npos; });
    }

    std::string qnddLog() const { return ReadWholeFile(mFolder + "/log/qndd-server.log"); }

    // Whether `log`, from `from` on, has the hardware manager's arrival line of `path`
    // ("[QNHardwareManager] - arrival <name> (<ids>) at <path>").
    static bool ArrivalLogged(const std::string& log, std::size_t from, const std::string& path)
    {
        std::istringstream lines(log.substr(std::min(from, log.size())));
        const std::string ending = " at " + path;
        for (std::string line; std::getline(lines, line);)
            if (line.find("] - arrival ") != std::string::npos && line.size() >= ending.size() &&
                line.compare(line.size() - ending.size(), ending.size(), ending) == 0)
                return true;
        return false;
    }

    std::vector<std::string> notices() const
    {
        std::vector<std::string> lines;
        std::ifstream file(mReports + "/notices.txt");
        for (std::string line; std::getline(file, line);)
            lines.push_back(line);
        return lines;
    }

    bool waitForNotices(std::size_t count, double seconds = kEventSeconds)
    {
        return runUntil(seconds, [&] { return notices().size() >= count; });
    }

    static bool processGone(pid_t pid)
    {
        if (::kill(pid, 0) != 0)
            return true;
        // A zombie has ended too.
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        return close == std::string::npos || text.substr(close + 2, 1) == "Z";
    }

    std::string mFolder;
    std::string mReports;
    std::string mSocket;
    std::vector<std::string> mEnvironment;
    int mPort = 0;
    std::unique_ptr<QuenraDevice::Testing::UsbSimProcess> mUsbSim;
    std::unique_ptr<QnddProcess> mQndd;
    // The daemon's program (a test may start another copy of it).
    std::string mQnddProgram = QNDD_PATH;
};
