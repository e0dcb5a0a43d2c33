// The service under faults: commands sent while a plug-in stops slowly or starts, a client
// that leaves during a stop, and a plug-in whose hub connection is dropped. One plug-in at a
// time serves an instrument and each command is answered once, in the order it came.

#include "OtherUser.h"
#include "RawPosts.h"
#include "ServiceUnderFaults.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>

// A command sent while the daemon stops a plug-in that is slow to end: the stopping plug-in
// never sees it; the next plug-in answers it, once.
TEST_F(ServiceUnderFaults, ACommandSentDuringASlowStopIsAnsweredOnceByOneProcess)
{
    startService();
    const std::string path = attach("ColorTinto", "ONCE1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    // Another client starts the plug-in, tells it to end slowly, and leaves: the stop begins.
    const pid_t client = spawnSend(path, "TestLinger", "20");
    // It ends by its own time-out at the latest; a loaded machine adds its start and launch.
    ASSERT_TRUE(reap(client, 120)) << qnddLog();
    ASSERT_EQ(pluginProcesses().size(), 1u);
    const pid_t stopping = pluginProcesses()[0];
    ASSERT_TRUE(waitForLog("connected clients is empty, need to shut down instance")) << qnddLog();
    ASSERT_FALSE(processGone(stopping));

    const std::string ticket = sendAsync(path, "Status", {{"Tag", "during-stop"}});
    ASSERT_TRUE(runUntil(30, [&] { return answers().count(ticket) != 0; })) << qnddLog();
    // Longer than the stopping plug-in lingers: a second answer would have come by now.
    ASSERT_TRUE(runUntil(10, [&] { return processGone(stopping); }));
    runUntil(1, [] { return false; });
    ASSERT_EQ(answers().count(ticket), 1u) << qnddLog();
    const CommandAnswer answer = answers().byTicket[ticket][0];
    EXPECT_EQ(answer.code, 0) << answer.message;
    EXPECT_NE(AnsweringProcess(answer.message), stopping);
    EXPECT_TRUE(commandsRun(stopping) == std::vector<std::string>{""});
}

// A client that sends while the plug-in stops and leaves before it is answered starts nothing:
// its command is dropped, and no plug-in runs a stop time-out later.
TEST_F(ServiceUnderFaults, AClientThatSendsDuringAStopAndLeavesLeavesNoPluginRunning)
{
    startService({"QND_PLUGIN_STOP_TIMEOUT=3"});
    const std::string path = attach("ColorTinto", "ONCE2");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    const pid_t first = spawnSend(path, "TestLinger", "20");
    // It ends by its own time-out at the latest; a loaded machine adds its start and launch.
    ASSERT_TRUE(reap(first, 120)) << qnddLog();
    ASSERT_TRUE(waitForLog("connected clients is empty, need to shut down instance")) << qnddLog();
    // A client that sends at once, with no look-up first, and is gone once the daemon has its
    // command: before the stopping plug-in has ended.
    const pid_t leaving = spawn(QND_REMOTE_PEER_PATH, {"remote_peer", "early", "TestTinto", path, "Status"},
                                clientEnvironment(), mFolder + "/leaving.txt");
    ASSERT_TRUE(waitForLog("'Status' cmd came in")) << qnddLog();
    ::kill(leaving, SIGKILL);
    ASSERT_TRUE(reap(leaving, 20));
    ASSERT_TRUE(runUntil(20, [&] { return livePluginProcesses() == 0; })) << qnddLog();
    runUntil(4, [&] { return livePluginProcesses() != 0; });
    EXPECT_EQ(livePluginProcesses(), 0u) << qnddLog();
    EXPECT_EQ(pluginProcesses().size(), 1u);
}

// The hub drops the connection of a plug-in that stopped reading: the daemon ends that
// plug-in before the instrument gets another, so no two ever serve it at once. What fills the
// stopped plug-in's queue is posted as its own user (another user's posts to everyone would be
// left out for it, never queued past its limit), so the drop depends on that limit alone.
TEST_F(ServiceUnderFaults, APluginWhoseConnectionIsDroppedIsEndedBeforeAnotherStarts)
{
    const passwd* pluginUser = ::getpwnam("nobody");
    if (::geteuid() != 0 || !pluginUser)
        GTEST_SKIP() << "posting as the plug-ins' user needs root and a user 'nobody'";
    startService({"QND_CLIENT_QUEUE_LIMIT=1000000", "QND_PLUGIN_STOP_TIMEOUT=2", "QND_RESTART_DELAY=1"});
    const std::string path = attach("ColorTinto", "ONCE3");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    QNDeviceCenterRef center = QNDeviceCenterGetDistributedCenter();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(center, kEventSeconds));
    auto first = send(path, "Status", 20);
    ASSERT_TRUE(first) << qnddLog();
    const pid_t stuck = AnsweringProcess(first->message);
    ASSERT_GT(stuck, 0);
    ASSERT_EQ(::kill(stuck, SIGSTOP), 0);

    std::size_t mostAlive = 0;
    auto watch = [&] {
        mostAlive = std::max(mostAlive, livePluginProcesses());
        return false;
    };
    const int port = mPort;
    // 16 KB messages until told to stop, reading its own copies back.
    OtherUser filler(
        [port](OtherUser& self) {
            std::unique_ptr<RawClient> client = Connect(port, std::to_string(getpid()) + "-filler");
            if (!client)
                return 3;
            const std::string text(16000, 'x');
            self.tell("filling");
            while (!self.stopRequested()) {
                client->sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage,
                                   text);
                char chunk[65536];
                while (::recv(client->fd(), chunk, sizeof chunk, MSG_DONTWAIT) > 0) {
                }
                ::poll(nullptr, 0, 5);
            }
            return 0;
        },
        pluginUser->pw_uid, pluginUser->pw_gid);
    ASSERT_TRUE(filler.started());
    ASSERT_EQ(filler.readLine(60), "filling");
    ASSERT_TRUE(runUntil(120, [&] {
        watch();
        return Contains(qnddLog(), "dropping client");
    })) << qnddLog();
    filler.stop();

    // A command meanwhile waits for the next plug-in, which starts only once the stuck one ended.
    const std::string ticket = sendAsync(path, "Status");
    ASSERT_TRUE(runUntil(40, [&] {
        watch();
        return answers().count(ticket) != 0;
    })) << qnddLog();
    ::kill(stuck, SIGCONT);
    EXPECT_TRUE(processGone(stuck));
    EXPECT_EQ(mostAlive, 1u);
    const CommandAnswer answer = answers().byTicket[ticket][0];
    EXPECT_EQ(answer.code, 0) << answer.message;
    EXPECT_NE(AnsweringProcess(answer.message), stuck);
}

// Two clients' commands for an instrument whose plug-in is starting run in the order the hub
// received them, the one that started the launch first.
TEST_F(ServiceUnderFaults, TwoClientsCommandsDuringALaunchRunInSendOrder)
{
    startService({"QND_LAUNCH_VERIFY=3"});
    const std::string path = attach("ColorTinto", "ONCE4");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    const std::string first = sendAsync(path, "Status", {{"Tag", "first"}});
    // The plug-in is up and on the hub, its launch not over yet: the other client sends at once
    // (no look-up first, which a loaded machine could make last beyond the launch).
    ASSERT_TRUE(waitForLog("[DeviceServiceManager::pluginSocketConnected]")) << qnddLog();
    const pid_t second =
        spawn(QND_REMOTE_PEER_PATH, {"remote_peer", "early", "TestTinto", path, "Status", "Tag=second"},
              clientEnvironment(), mFolder + "/second.txt");
    ASSERT_TRUE(reap(second, 120)) << qnddLog();
    EXPECT_TRUE(Contains(ReadWholeFile(mFolder + "/second.txt"), "response Status 0"))
        << ReadWholeFile(mFolder + "/second.txt");
    ASSERT_TRUE(runUntil(20, [&] { return answers().count(first) != 0; })) << qnddLog();
    ASSERT_EQ(pluginProcesses().size(), 1u);
    EXPECT_EQ(commandsRun(pluginProcesses()[0]), (std::vector<std::string>{"first", "second"}));
}

// A local process the daemon did not launch announces itself as the plug-in of an instrument
// whose plug-in has stopped: it is an ordinary client, so the readiness answer still names
// every instrument. A command for the stopped plug-in is told it is not answering (not that
// there is no such instrument), and the list is whole.
TEST_F(ServiceUnderFaults, AClaimToBeAPluginHoldsNothingOfTheDaemonsListBack)
{
    startService();
    const std::string path = attach("ColorTinto", "CLAIM1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    auto first = send(path, "Status", 20);
    ASSERT_TRUE(first) << qnddLog();
    const pid_t stopped = AnsweringProcess(first->message);
    ASSERT_GT(stopped, 0);
    ASSERT_EQ(::kill(stopped, SIGSTOP), 0);

    RawClient claimer(mPort);
    const std::string identifier = std::to_string(getpid()) + "-claimer";
    claimer.sendAck(2, identifier, path);
    claimer.sendPacket(3, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage, "claimed");
    for (std::unique_ptr<Protocol> packet;;) {
        packet = claimer.receive(kEventSeconds);
        ASSERT_TRUE(packet) << "the claimer's own message did not come back\n" << qnddLog();
        if (Payload(*packet) == "claimed")
            break;
    }

    const auto [sent, said] = qndAll({"send", "-t", "1", "TestTinto", "Status"});
    EXPECT_EQ(sent, 75) << said;
    EXPECT_TRUE(Contains(said, "is not answering")) << said;
    const auto [listed, list] = qnd({"list"});
    EXPECT_EQ(listed, 0) << list;
    EXPECT_TRUE(Contains(list, path)) << list;
    ::kill(stopped, SIGCONT);
}

// A `qnd send` interrupted before its answer came leaves as any client may: the plug-in's
// answer that comes after goes to no one, and the daemon says so as information, not as an
// error about the plug-in's post.
TEST_F(ServiceUnderFaults, AnAnswerToAnInterruptedClientIsNoError)
{
    startService();
    const std::string path = attach("ColorTinto", "LEFT1");
    ASSERT_TRUE(waitForNotices(1)) << qnddLog();
    ASSERT_TRUE(send(path, "Status", 20)) << qnddLog();
    const pid_t client = spawnSend(path, "TestSlow", "20");
    ASSERT_TRUE(waitForLog("'TestSlow' cmd came in")) << qnddLog();
    ::kill(client, SIGINT);
    ASSERT_TRUE(reap(client, 20));
    ASSERT_TRUE(waitForLog("the client it answers has left")) << qnddLog();
    EXPECT_FALSE(Contains(qnddLog(), "Dropping kProtocolNotificationResponse")) << qnddLog();
}
