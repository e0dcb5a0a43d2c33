#pragma once

// Test helpers shared by the system-service tests: a private temporary folder and a
// private message bus, both gone with their objects.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace QuenraDeviceTest {

class TempFolder
{
public:
    TempFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qnd-services-XXXXXX").string();
        mPath = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempFolder()
    {
        std::error_code ignored;
        if (!mPath.empty())
            std::filesystem::remove_all(mPath, ignored);
    }
    const std::string& path() const { return mPath; }

private:
    std::string mPath;
};

// A private message bus (dbus-daemon) in a temporary folder, gone with the object.
class PrivateBus
{
public:
    PrivateBus()
    {
        if (access("/usr/bin/dbus-daemon", X_OK) != 0 || mFolder.path().empty())
            return;
        int addressPipe[2];
        if (pipe2(addressPipe, O_CLOEXEC) != 0)
            return;
        const std::string listen = "--address=unix:path=" + mFolder.path() + "/bus";
        const std::string printAddress = "--print-address=" + std::to_string(addressPipe[1]);
        const char* argv[] = {"dbus-daemon",  "--session",          "--nofork", "--nopidfile",
                              listen.c_str(), printAddress.c_str(), nullptr};
        mPid = fork();
        if (mPid == 0) {
            // Gone with the test process, even when a test aborts: an orphan would keep
            // the test's output pipe open.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            fcntl(addressPipe[1], F_SETFD, 0);
            execv("/usr/bin/dbus-daemon", const_cast<char* const*>(argv));
            _exit(127);
        }
        close(addressPipe[1]);
        if (mPid < 0) {
            close(addressPipe[0]);
            return;
        }
        // The daemon prints its address once it listens.
        char buffer[512];
        std::string line;
        ssize_t got = 0;
        while (line.find('\n') == std::string::npos &&
               (got = read(addressPipe[0], buffer, sizeof(buffer))) > 0)
            line.append(buffer, static_cast<size_t>(got));
        close(addressPipe[0]);
        if (const auto end = line.find('\n'); end != std::string::npos)
            mAddress = line.substr(0, end);
    }
    ~PrivateBus()
    {
        if (mPid > 0) {
            kill(mPid, SIGTERM);
            waitpid(mPid, nullptr, 0);
        }
    }
    const std::string& address() const { return mAddress; }

private:
    TempFolder mFolder;
    pid_t mPid = -1;
    std::string mAddress;
};

} // namespace QuenraDeviceTest
