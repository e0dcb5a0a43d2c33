#pragma once

// The service under faults, end to end: the whole service on a private port (ServiceFixture),
// with this process's own answers by ticket, qnd clients started in the background, the
// daemon killed and started again, and the plug-in processes' reports. Its tests stand in
// files by the fault they bring: ServiceUnderFaults*Test.cpp.

#include "QuenraDevice/Testing/ServiceFixture.h"

#include <dirent.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class ServiceUnderFaults : public ServiceFixture
{
protected:
    static bool Contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }

    static pid_t AnsweringProcess(const std::string& message)
    {
        return message.rfind("answered by ", 0) == 0 ? std::stoi(message.substr(12)) : 0;
    }

    static std::size_t Count(const std::string& text, const std::string& part)
    {
        std::size_t count = 0;
        for (std::size_t at = text.find(part); at != std::string::npos;
             at = text.find(part, at + part.size()))
            ++count;
        return count;
    }

    // Every response that reaches this process, by the ticket of the command it answers.
    struct Answers
    {
        std::map<std::string, std::vector<CommandAnswer>> byTicket;

        static void Response(void* context, QNDeviceCommandResponseRef response)
        {
            const char* ticket = QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(response));
            QNStringRef message = QNDeviceCommandResponseGetMessage(response);
            const char* text = message ? QNStringGetCString(message) : nullptr;
            static_cast<Answers*>(context)->byTicket[ticket ? ticket : ""].push_back(
                CommandAnswer{QNDeviceCommandResponseGetCode(response), text ? text : ""});
        }
        std::size_t count(const std::string& ticket) const
        {
            auto it = byTicket.find(ticket);
            return it == byTicket.end() ? 0 : it->second.size();
        }
    };

    void TearDown() override
    {
        for (pid_t child : mChildren) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        if (mAnswers)
            QNDeviceCenterUnregisterResponseObserver(QNDeviceCenterGetDistributedCenter(), mAnswers.get(),
                                                     nullptr);
        ServiceFixture::TearDown();
    }

    // Starts `program` in the background with standard output to `output`.
    pid_t spawn(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& environment, const std::string& output)
    {
        // Made before fork: the child of a process with other threads must not allocate.
        // The given entries come first, so they win over this process's own.
        std::vector<char*> envp;
        for (const std::string& entry : environment)
            envp.push_back(const_cast<char*>(entry.c_str()));
        for (char** entry = environ; *entry; ++entry)
            envp.push_back(*entry);
        envp.push_back(nullptr);
        std::vector<char*> argv;
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        mChildren.push_back(child);
        return child;
    }

    std::vector<std::string> clientEnvironment() const
    {
        return {"QND_HUB_PORT=" + std::to_string(mPort), "QND_CONFIG=/dev/null",
                "QND_LOG_DIR=" + mFolder + "/client-log", "QND_CENTER_RECONNECT=0.1"};
    }

    Answers& answers()
    {
        if (!mAnswers) {
            mAnswers = std::make_unique<Answers>();
            QNDeviceCenterRegisterResponseObserver(QNDeviceCenterGetDistributedCenter(), mAnswers.get(),
                                                   nullptr, &Answers::Response);
        }
        return *mAnswers;
    }

    // Sends `name` for `path` without waiting; its ticket.
    std::string sendAsync(const std::string& path, const std::string& name,
                          const std::map<std::string, std::string>& arguments = {})
    {
        answers();
        QNDeviceCommandRef command = QNDeviceCommandCreate(QNConstStringCreateWithCString(name.c_str()));
        QNStringRef devicePath = QNStringCreateWithCString(path.c_str());
        QNDeviceCommandSetDevicePath(command, devicePath);
        QNRelease(devicePath);
        for (const auto& [key, value] : arguments) {
            QNStringRef keyText = QNStringCreateWithCString(key.c_str());
            QNStringRef valueText = QNStringCreateWithCString(value.c_str());
            QNDeviceCommandSetArgument(command, keyText, valueText);
            QNRelease(keyText);
            QNRelease(valueText);
        }
        __QNDeviceCenterSendCommand(QNDeviceCenterGetDistributedCenter(), command);
        const std::string ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(command));
        QNRelease(command);
        return ticket;
    }

    // Sends `name` for the instrument named `device`, giving no path, without waiting; its ticket.
    std::string sendByName(const std::string& device, const std::string& name, const std::string& tag)
    {
        answers();
        QNDeviceCommandRef command =
            QuenraDevice::Testing::CreateCommand(device, name, {{"Tag", tag}}, std::string());
        __QNDeviceCenterSendCommand(QNDeviceCenterGetDistributedCenter(), command);
        const std::string ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(command));
        QNRelease(command);
        return ticket;
    }

    bool waitForLogCount(const std::string& text, std::size_t count, double seconds = kEventSeconds)
    {
        return runUntil(seconds, [&] { return Count(qnddLog(), text) >= count; });
    }

    // qndd ends as a crash would and a new one serves the same port.
    void restartDaemon(const std::function<void()>& whileAway = {})
    {
        mQndd.reset();
        if (whileAway)
            whileAway();
        mQndd = std::make_unique<QnddProcess>(QNDD_PATH, mPort, mEnvironment);
        ASSERT_TRUE(mQndd->waitUntilListening(mPort)) << mQndd->log();
    }

    // Every plug-in process started so far (each writes a report as it starts).
    std::vector<pid_t> pluginProcesses() const
    {
        std::vector<pid_t> pids;
        if (DIR* dir = opendir(mReports.c_str())) {
            while (const dirent* entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.rfind("report-", 0) == 0)
                    pids.push_back(std::stoi(name.substr(7)));
            }
            closedir(dir);
        }
        return pids;
    }

    std::size_t livePluginProcesses() const
    {
        const std::vector<pid_t> pids = pluginProcesses();
        return static_cast<std::size_t>(
            std::count_if(pids.begin(), pids.end(), [](pid_t pid) { return !processGone(pid); }));
    }

    // The "Tag" arguments of the commands plug-in `pid` ran, in the order it ran them.
    std::vector<std::string> commandsRun(pid_t pid) const
    {
        std::vector<std::string> tags;
        std::ifstream file(mReports + "/commands-" + std::to_string(pid) + ".txt");
        for (std::string line; std::getline(file, line);)
            tags.push_back(line);
        return tags;
    }

    // A qnd client that leaves once it has sent: exits after its time-out, unanswered or not.
    pid_t spawnSend(const std::string& path, const std::string& name, const std::string& seconds,
                    const std::vector<std::string>& arguments = {})
    {
        std::vector<std::string> args = {"qnd", "send", "-t", seconds, "-p", path, "TestTinto", name};
        args.insert(args.end(), arguments.begin(), arguments.end());
        return spawn(QND_CLIENT_PATH, args, clientEnvironment(),
                     mFolder + "/send-" + std::to_string(mChildren.size()) + ".txt");
    }

    bool reap(pid_t child, double seconds)
    {
        int status = 0;
        const bool done = runUntil(seconds, [&] { return ::waitpid(child, &status, WNOHANG) == child; });
        if (done)
            mChildren.erase(std::find(mChildren.begin(), mChildren.end(), child));
        return done;
    }

    std::vector<pid_t> mChildren;
    std::unique_ptr<Answers> mAnswers;
};
