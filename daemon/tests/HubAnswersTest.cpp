// No legitimate client waits out its time-out unanswered: clients that connect while the
// daemon restarts, and a client the hub refuses, through qndd, qnd-usbsim and the test
// plug-in.

#include "QuenraDevice/Testing/ServiceFixture.h"

#include <future>

namespace {

double Now()
{
    return QuenraDevice::GetSeconds();
}

// How long a command may take to be answered, beyond any moment of a loaded machine: every
// wait between a command and its answer is bounded (the hub's hold until the daemon's own
// connection, a launch's settling, its lock, its check and its plug-in's connection), and past
// each the daemon answers with an error. On a machine loaded past its CPUs a sanitizer build
// takes 15-25 s from a restart to the answer, most of it the plug-in's start, and a busier one
// more: a command still unanswered after all of those bounds is lost; one answered after 30 s
// is not.
constexpr double kAnswerSeconds = 120;

struct Answered
{
    bool answered = false;
    double seconds = 0; // from sending until the answer (or the give-up)
    std::string output;
    // Started while nothing listened: told so ("no hub", 69) at once, instead of an answer.
    bool toldNoHub = false;
};

} // namespace

class RestartFixture : public ServiceFixture
{
protected:
    // `qnd send` of a command the plug-in answers, its center trying the hub again every 50 ms.
    Answered qndPing(const std::string& path)
    {
        const double sent = Now();
        auto [code, output] =
            RunProgram(QND_CLIENT_PATH,
                       {"send", "-t", std::to_string(int(kAnswerSeconds)), "-p", path, "TestTinto", "Ping"},
                       {"QND_HUB_PORT=" + std::to_string(mPort), "QND_CONFIG=/dev/null",
                        "QND_LOG_DIR=" + mFolder + "/client-log", "QND_CENTER_RECONNECT=0.05"});
        return {code == 0 && output.find("answered by ") != std::string::npos, Now() - sent, output,
                code == 69};
    }
};

// Twenty restarts, as an administrator makes them: a client started while no daemon runs,
// one started as soon as the new daemon listens, and this process, whose connection went
// with the old daemon while its loop was not running. Every command is answered, but for one
// sent while nothing listened: that client is told so at once, never left to its time-out.
TEST_F(RestartFixture, ClientsOfARestartingDaemonGetEveryCommandAnswered)
{
    startService();
    ::setenv("QND_CENTER_RECONNECT", "0.05", 1);
    QuenraDevice::Settings::Reload();
    const std::string path = attach("ColorTinto", "RESTART1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(send(path, "Status", 30)) << qnddLog();

    constexpr int kRestarts = 20;
    int sent = 0;
    int answered = 0;
    double longest = 0;
    for (int restart = 0; restart < kRestarts; ++restart) {
        ASSERT_EQ(::kill(mQndd->pid(), SIGTERM), 0);
        ASSERT_TRUE(mQndd->exited(60)) << qnddLog();
        auto during = std::async(std::launch::async, [&] { return qndPing(path); });
        mQndd = std::make_unique<QnddProcess>(QNDD_PATH, mPort, mEnvironment);
        ASSERT_TRUE(mQndd->waitUntilListening(mPort)) << mQndd->log();
        auto after = std::async(std::launch::async, [&] { return qndPing(path); });

        const double mine = Now();
        const bool ours = send(path, "Status", kAnswerSeconds).has_value();
        const double ourSeconds = Now() - mine;
        std::vector<Answered> results = {after.get(), Answered{ours, ourSeconds, "this process"}};
        const Answered whileDown = during.get();
        if (!whileDown.toldNoHub)
            results.push_back(whileDown);
        for (const Answered& result : results) {
            ++sent;
            answered += result.answered ? 1 : 0;
            longest = std::max(longest, result.seconds);
            EXPECT_TRUE(result.answered) << "restart " << restart << ": " << result.output;
        }
        if (HasFailure())
            break;
    }
    // The path a command was lost on: the hub gave up waiting for the daemon's own connection
    // while the daemon was still starting, and relayed what it held to no one.
    EXPECT_EQ(qnddLog().find("posts are relayed without it"), std::string::npos)
        << "a restarted daemon relayed its clients' commands before its own connection";
    std::cout << "restarts: " << kRestarts << ", commands sent: " << sent << ", answered: " << answered
              << ", longest silence a client saw: " << longest << " s\n";
    EXPECT_EQ(answered, sent);
}

// A client that starts while the instrument's plug-in runs finds the instrument: the proxy
// is silent then, and the plug-in answers the client's poll with its record.
TEST_F(RestartFixture, AClientStartedWhileThePluginRunsFindsTheInstrument)
{
    startService();
    const std::string path = attach("ColorTinto", "LATE1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(send(path, "Status", 30)) << qnddLog();

    const Answered late = qndPing(path);
    EXPECT_TRUE(late.answered) << late.output << qnddLog();
}

// A client over its user's connection limit is refused, and told so: its command fails with
// an error at once instead of waiting out its time-out.
TEST_F(RestartFixture, ARefusedClientIsToldAndItsCommandFailsAtOnce)
{
    startService({"QND_MAX_CLIENTS_PER_USER=2"});
    const std::string path = attach("ColorTinto", "REFUSED1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    RawClient first(mPort), second(mPort);
    first.sendAck(1, "first", "first");
    second.sendAck(1, "second", "second");
    first.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage, "sync");
    ASSERT_TRUE(second.receive(30)) << "both connections are served";

    const Answered result = qndPing(path);
    EXPECT_FALSE(result.answered);
    EXPECT_NE(result.output.find("code: 23"), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("QND_MAX_CLIENTS_PER_USER"), std::string::npos) << result.output;
    EXPECT_LT(result.seconds, 20.0) << "waited out its time-out";
}
