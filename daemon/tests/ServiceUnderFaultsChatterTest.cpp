// The service under faults: an instrument that posts its status without pause, beside a
// client that wants the whole list of instruments as it starts.

#include "ServiceUnderFaults.h"

// A client's list is whole when the daemon's answer says so: it counts the instruments that
// answer the first poll (a running plug-in for its own, the daemon for one whose plug-in does
// not run) and the client's readiness wait ends once each has. A wait that ended on a quiet
// moment never ended beside this instrument, and one that counted statuses instead of
// instruments would end before the quiet ones had answered.
TEST_F(ServiceUnderFaults, AClientKnowsItsListIsWholeBesideAnInstrumentThatNeverPauses)
{
    startService();
    const std::string chatty = attach("ColorTinto", "CHATTY1");
    const std::string quiet = attach("ColorTinto", "QUIET1");
    const std::string idle = attach("ColorTinto", "IDLE1");
    ASSERT_TRUE(waitForNotices(3)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kEventSeconds));
    for (const std::string& path : {chatty, quiet})
        ASSERT_TRUE(send(path, "Status", kEventSeconds)) << qnddLog();
    ASSERT_TRUE(send(chatty, "TestChatter", kEventSeconds)) << qnddLog();

    for (int client = 0; client < 3; ++client) {
        SCOPED_TRACE("client " + std::to_string(client));
        const std::string output = mFolder + "/records-" + std::to_string(client) + ".txt";
        const pid_t peer =
            spawn(QND_REMOTE_PEER_PATH, {"remote_peer", "records"}, clientEnvironment(), output);
        ASSERT_TRUE(reap(peer, 60)) << ReadWholeFile(output);
        const std::string text = ReadWholeFile(output);
        EXPECT_EQ(text.rfind("records whole\n", 0), 0u) << text;
        for (const std::string& path : {chatty, quiet, idle})
            EXPECT_EQ(Count(text, "record " + path + "\n"), 1u) << path << " in\n" << text;
    }

    // A one-shot command to the instrument that never pauses is answered.
    auto [code, output] = qnd({"send", "-t", "30", "-p", chatty, "TestTinto", "Ping"});
    EXPECT_EQ(code, 0) << output;
    EXPECT_TRUE(Contains(output, "answered by ")) << output;
}
