#pragma once

// qnd-usbsim serving a socket in a test's folder for the life of the object: the
// simulation bus that qndd and its plug-in processes use in end-to-end tests and
// benchmarks. Its output goes to usbsim.log in the folder.
//
//     UsbSimProcess usbsim(QND_USBSIM_PATH, folder);   // started; ready() once it listens
//     auto [code, path] = usbsim.attach("kl450", "SERIAL");

#include "QuenraDevice/Testing/RunProgram.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace QuenraDevice::Testing {

class UsbSimProcess
{
public:
    // `program`: the qnd-usbsim program (the build's QND_USBSIM_PATH).
    UsbSimProcess(std::string program, const std::string& folder)
        : mProgram(std::move(program)), mSocket(folder + "/usb.sock")
    {
        const std::string log = folder + "/usbsim.log";
        // One left by a bus that was killed would read as ready before this one listens.
        ::unlink(mSocket.c_str());
        mPid = fork();
        if (mPid == 0) {
            // Appended to: a bus started again in the same folder keeps the last one's log.
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            execl(mProgram.c_str(), "qnd-usbsim", "--socket", mSocket.c_str(), "serve",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && !ready(); ++i)
            ::usleep(10000);
    }
    ~UsbSimProcess() { stop(); }
    UsbSimProcess(const UsbSimProcess&) = delete;
    UsbSimProcess& operator=(const UsbSimProcess&) = delete;

    // True once the bus listens on its socket.
    bool ready() const { return ::access(mSocket.c_str(), F_OK) == 0; }
    const std::string& socket() const { return mSocket; }

    // A tool command against this bus ("attach", "detach", "act", "scenario"...): its exit
    // code and output.
    std::pair<int, std::string> run(const std::vector<std::string>& args) const
    {
        std::vector<std::string> all{"--socket", mSocket};
        all.insert(all.end(), args.begin(), args.end());
        return RunProgram(mProgram, all);
    }

    // Attaches a device of `model` (with `serial` when given; under the simulated hub
    // `parent` when given, as a scanning table and its docked instrument share one): the
    // exit code and the device's hardware path, or what the tool said instead.
    std::pair<int, std::string> attach(const std::string& model, const std::string& serial = {},
                                       const std::string& parent = {}) const
    {
        std::vector<std::string> args = {"attach", model};
        if (!serial.empty()) {
            args.push_back("--serial");
            args.push_back(serial);
        }
        if (!parent.empty()) {
            args.push_back("--parent");
            args.push_back(parent);
        }
        auto [code, output] = run(args);
        while (!output.empty() && (output.back() == '\n' || output.back() == ' '))
            output.pop_back();
        return {code, output};
    }

    // Ends the bus (the destructor does it too); with SIGKILL as a crash would, its socket
    // file left behind.
    void stop(int signal = SIGTERM)
    {
        if (mPid > 0) {
            ::kill(mPid, signal);
            ::waitpid(mPid, nullptr, 0);
        }
        mPid = -1;
    }

private:
    std::string mProgram;
    std::string mSocket;
    pid_t mPid = -1;
};

} // namespace QuenraDevice::Testing
