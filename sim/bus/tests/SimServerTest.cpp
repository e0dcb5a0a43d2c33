/*
 * Tests the bus served over a Unix socket by SimServer. It is driven in three ways: through the
 * client from usb::CreateSimulationBus, through raw frames, and through the usbsim tool run as a
 * separate process. Each fixture test starts its own server on a socket in a temporary folder.
 * Devices are attached through the server, which wraps each model in a FaultModel. Checks cover
 * matching paths on both back ends, notices crossing the socket, exclusive open across connections
 * and processes, large and cancelled transfers, faults set by the tool, rejection of malformed
 * frames, and the tool's serve lifecycle.
 */
#include "qnd/sim/SimServer.h"
#include "UsbsimTool.h"
#include "qnd/sim/FaultModel.h"
#include "qnd/sim/LoopbackModel.h"
#include "qnd/usb/SimProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace qnd;
using namespace qnd::sim;

namespace {

// Records notices as "+serial" or "-serial" strings, so a whole sequence can be compared in one
// expectation.
class Notices
{
public:
    // The callback captures this, so the Notices object must outlive any subscription that can
    // still fire it.
    usb::HotplugCallback callback()
    {
        return [this](bool arrived, const usb::DeviceInfo& info) {
            std::lock_guard<std::mutex> lock(mMutex);
            mSeen.push_back((arrived ? "+" : "-") + info.serial);
            mChanged.notify_all();
        };
    }
    // Bounded at ten seconds; callers compare the returned list, so a missing notice fails instead
    // of hanging.
    std::vector<std::string> wait(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::seconds(10), [&] { return mSeen.size() >= count; });
        return mSeen;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mSeen;
};

// Runs the tool binary at QND_USBSIM_PATH and returns its exit status. When background is given,
// its pid is written there; the serve test later kills and reaps that pid.
int RunTool(const std::vector<std::string>& args, pid_t* background = nullptr)
{
    return sim::usbsimtest::RunTool(QND_USBSIM_PATH, args, background);
}

using sim::usbsimtest::TempFolder;
using sim::usbsimtest::WaitForServer;

class SimServerTest : public ::testing::Test
{
protected:
    // An assertion failure in SetUp stops the test before it uses a server that did not start.
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mServer.start(error)) << error;
    }

    // An empty path means the attach failed. The error is reported, but the test goes on with the
    // empty path.
    std::string attachLoopback(const std::string& serial, const std::string& parent = {})
    {
        std::string error;
        const std::string path = mServer.attach("loopback", serial, parent, error);
        EXPECT_FALSE(path.empty()) << error;
        return path;
    }

    // The server wraps each model in a FaultModel, so the inner LoopbackModel is reached through
    // inner(). The reference dynamic_cast throws std::bad_cast for any other model. The pointer is
    // kept after withModel returns.
    LoopbackModel* loopback(const std::string& serial)
    {
        LoopbackModel* found = nullptr;
        mServer.bus().withModel(serial, [&](DeviceModel& model) {
            found = dynamic_cast<LoopbackModel*>(&dynamic_cast<FaultModel&>(model).inner());
        });
        return found;
    }

    // Declared before mServer so the folder exists when the server is built on its socket path,
    // and outlives it.
    TempFolder mFolder;
    SimServer mServer{mFolder.socket()};
};

} // namespace

// With the dock as the first parent, T1 and I1 sit at 1-1.1 and 1-1.2. The remote and local
// enumerations must agree field by field, in the same order.
TEST_F(SimServerTest, OneDeviceHasOneHardwarePathOnBothBackEnds)
{
    const std::string table = attachLoopback("T1", "dock");
    const std::string instrument = attachLoopback("I1", "dock");
    auto client = usb::CreateSimulationBus(mFolder.socket());
    const auto remote = client->enumerate();
    const auto local = mServer.bus().enumerate();
    ASSERT_EQ(remote.size(), 2u);
    ASSERT_EQ(local.size(), 2u);
    for (std::size_t i = 0; i < remote.size(); ++i) {
        EXPECT_EQ(remote[i].hardwarePath, local[i].hardwarePath);
        EXPECT_EQ(remote[i].parentPath, local[i].parentPath);
        EXPECT_EQ(remote[i].serial, local[i].serial);
        EXPECT_EQ(remote[i].vendorId, local[i].vendorId);
        EXPECT_EQ(remote[i].productId, local[i].productId);
        EXPECT_EQ(remote[i].product, local[i].product);
    }
    EXPECT_EQ(remote[0].hardwarePath, table);
    EXPECT_EQ(remote[0].hardwarePath, usb::HardwarePath(1, {1, 1}, true));
    EXPECT_EQ(remote[1].hardwarePath, instrument);
    EXPECT_EQ(remote[0].parentPath, remote[1].parentPath);

    std::unique_ptr<usb::Device> device;
    ASSERT_EQ(client->open(instrument, device), usb::kSuccess);
    EXPECT_EQ(device->info().hardwarePath, instrument);
}

TEST_F(SimServerTest, HotplugNoticesCrossTheSocketInOrder)
{
    auto client = usb::CreateSimulationBus(mFolder.socket());
    attachLoopback("OLD"); // present before subscribing: not announced
    // Its notice goes out on the bus's own thread: let it go before subscribing,
    // or a slow dispatcher would hand it to the new subscriber too.
    mServer.bus().flush();
    Notices notices;
    const int token = client->subscribe(notices.callback());
    ASSERT_GT(token, 0);
    attachLoopback("A");
    attachLoopback("B");
    ASSERT_TRUE(mServer.bus().detach("A"));
    EXPECT_EQ(notices.wait(3), (std::vector<std::string>{"+A", "+B", "-A"}));

    // After unsubscribe, C's arrival must not reach the client. flush() only empties the server
    // bus's queue, so the short sleep gives a stray notice time to cross the socket before the
    // count is read.
    client->unsubscribe(token);
    attachLoopback("C");
    mServer.bus().flush();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(notices.wait(3).size(), 3u);
}

// Stopping the server must look like unplugging everything: the client reports -A, the open handle
// fails with kErrorNoDevice, and enumeration comes back empty.
TEST_F(SimServerTest, LosingTheServerReportsItsDevicesRemoved)
{
    auto client = usb::CreateSimulationBus(mFolder.socket());
    Notices notices;
    client->subscribe(notices.callback());
    attachLoopback("A");
    std::unique_ptr<usb::Device> device;
    ASSERT_EQ(notices.wait(1).size(), 1u);
    ASSERT_EQ(client->open(mServer.bus().enumerate()[0].hardwarePath, device), usb::kSuccess);
    mServer.stop();
    EXPECT_EQ(notices.wait(2), (std::vector<std::string>{"+A", "-A"}));
    std::uint8_t byte = 0;
    EXPECT_EQ(device->controlTransfer(0xC2, 0, 0, 0, &byte, 1, 100), usb::kErrorNoDevice);
    EXPECT_TRUE(client->enumerate().empty());
}

// One device can be open on only one connection at a time, including the tool's connection in
// another process, which exits with 3 when refused.
TEST_F(SimServerTest, OpenIsExclusiveAcrossConnectionsAndProcesses)
{
    const std::string path = attachLoopback("A");
    auto first = usb::CreateSimulationBus(mFolder.socket());
    auto second = usb::CreateSimulationBus(mFolder.socket());
    std::unique_ptr<usb::Device> held, refused;
    ASSERT_EQ(first->open(path, held), usb::kSuccess);
    EXPECT_EQ(second->open(path, refused), usb::kErrorBusy);
    EXPECT_EQ(RunTool({"--socket", mFolder.socket(), "open", path}), 3);

    // The server closes the device once it has seen the connection end.
    const auto waitUntilClosed = [this] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (mServer.bus().list()[0].open && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };
    held.reset(); // closing the connection frees the device
    waitUntilClosed();
    EXPECT_EQ(RunTool({"--socket", mFolder.socket(), "open", path}), 0);
    // The tool's process has ended; its connection's end may not have reached the server yet.
    waitUntilClosed();
    EXPECT_EQ(second->open(path, refused), usb::kSuccess);
    EXPECT_EQ(second->open("/sys/devices/qnd-sim/usb1/1-7", held), usb::kErrorNoDevice);
}

// Control, bulk and interrupt transfers go through the socket to the model. This includes an OUT
// control request with no data stage, and a 70000-byte bulk transfer, above 65535 bytes.
TEST_F(SimServerTest, TransfersCrossTheSocket)
{
    const std::string path = attachLoopback("A");
    LoopbackModel* model = loopback("A");
    ASSERT_NE(model, nullptr);
    model->setControlReply({0, 2, 0x41, 0x42, 0, 0, 0, 0});
    auto client = usb::CreateSimulationBus(mFolder.socket());
    std::unique_ptr<usb::Device> device;
    ASSERT_EQ(client->open(path, device), usb::kSuccess);

    std::uint8_t reply[8] = {};
    int done = 0;
    ASSERT_EQ(device->controlTransfer(0xC2, 3, 0, 3, reply, 8, 1000, &done), usb::kSuccess);
    EXPECT_EQ(done, 8);
    EXPECT_EQ(reply[2], 0x41);
    std::uint8_t announce = 0;
    ASSERT_EQ(device->controlTransfer(0x40, 0x97, 0, 2, nullptr, 0, 1000, &done), usb::kSuccess);
    (void)announce;
    EXPECT_EQ(model->controlLog().back().request, 0x97);

    std::vector<std::uint8_t> command(70000, 0x5A);
    ASSERT_EQ(device->bulkTransfer(0x02, command.data(), static_cast<int>(command.size()), &done, 1000),
              usb::kSuccess);
    EXPECT_EQ(done, 70000);
    // The read buffer is larger than the data, so the read returns exactly the 70000 bytes that
    // were written; with nothing left, the next read times out.
    std::vector<std::uint8_t> answer(131072);
    ASSERT_EQ(device->bulkTransfer(0x82, answer.data(), static_cast<int>(answer.size()), &done, 1000),
              usb::kSuccess);
    EXPECT_EQ(done, 70000);
    EXPECT_EQ(answer[69999], 0x5A);
    EXPECT_EQ(device->bulkTransfer(0x82, answer.data(), 64, &done, 20), usb::kErrorTimeout);

    // An event read without time-out, ended by a cancel from another thread
    // while commands go on on the same device.
    auto events = std::async(std::launch::async, [&] {
        std::uint8_t word[2];
        int got = 0;
        return device->interruptTransfer(0x83, word, 2, &got, 0);
    });
    EXPECT_EQ(events.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
    ASSERT_EQ(device->controlTransfer(0xC2, 3, 0, 3, reply, 8, 1000, &done), usb::kSuccess);
    // A cancel that reaches the device before the read has started (a loaded
    // machine: the reader's thread, or the server's worker, not yet running)
    // rightly leaves that read alone, so it is repeated until the read ends.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        device->cancelTransfers(0x83);
        device->resumeTransfers(0x83);
    } while (events.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
             std::chrono::steady_clock::now() < deadline);
    if (events.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        ADD_FAILURE() << "the cancelled read did not end";
        mServer.bus().detach(path); // releases the reader instead of hanging the test
    }
    EXPECT_EQ(events.get(), usb::kErrorInterrupted);
    // After the cancel and resume, the endpoint reads normally again.
    model->push(0x83, {0x01, 0x00});
    std::uint8_t word[2] = {};
    EXPECT_EQ(device->interruptTransfer(0x83, word, 2, &done, 1000), usb::kSuccess);
    EXPECT_EQ(word[0], 1);
}

// Faults set by the tool reach an already open client handle. The tool names the device by serial
// or by path. A request=3 stall leaves request 2 alone. A status fault with count 0 repeats until
// clear-faults. A bad kind or an unknown device makes the tool exit with 1.
TEST_F(SimServerTest, FaultsFromTheCommandLineReachTheCaller)
{
    const std::string path = attachLoopback("A");
    auto client = usb::CreateSimulationBus(mFolder.socket());
    std::unique_ptr<usb::Device> device;
    ASSERT_EQ(client->open(path, device), usb::kSuccess);
    const std::string socket = mFolder.socket();
    std::uint8_t reply[8];
    int done = 0;

    ASSERT_EQ(RunTool({"--socket", socket, "fault", "A", "stall", "on=control", "request=3"}), 0);
    EXPECT_EQ(device->controlTransfer(0xC2, 2, 0, 0, reply, 8, 100, &done), usb::kSuccess);
    const int stalled = device->controlTransfer(0xC2, 3, 0, 0, reply, 8, 100, &done);
    EXPECT_EQ(stalled, usb::kErrorPipe);
    EXPECT_EQ(static_cast<std::uint32_t>(usb::ToPlatformStatus(stalled)), 0xE000404Fu);

    ASSERT_EQ(RunTool({"--socket", socket, "fault", path, "status", "status=io", "count=0"}), 0);
    EXPECT_EQ(device->controlTransfer(0xC2, 1, 0, 0, reply, 8, 100, &done), usb::kErrorIo);
    EXPECT_EQ(device->controlTransfer(0xC2, 1, 0, 0, reply, 8, 100, &done), usb::kErrorIo);
    ASSERT_EQ(RunTool({"--socket", socket, "clear-faults", "A"}), 0);
    EXPECT_EQ(device->controlTransfer(0xC2, 1, 0, 0, reply, 8, 100, &done), usb::kSuccess);

    EXPECT_EQ(RunTool({"--socket", socket, "fault", "A", "melt"}), 1);
    EXPECT_EQ(RunTool({"--socket", socket, "fault", "nobody", "stall"}), 1);

    ASSERT_EQ(RunTool({"--socket", socket, "fault", "A", "disconnect", "on=write"}), 0);
    std::uint8_t byte = 1;
    EXPECT_EQ(device->bulkTransfer(0x01, &byte, 1, &done, 100), usb::kErrorNoDevice);
}

// Each bad frame is sent on its own fresh connection, and the server must close that connection
// without replying. The client's separate connection keeps working throughout.
TEST_F(SimServerTest, MalformedFrameClosesOnlyItsConnection)
{
    attachLoopback("A");
    auto client = usb::CreateSimulationBus(mFolder.socket());
    ASSERT_EQ(client->enumerate().size(), 1u);

    const std::vector<std::vector<std::uint8_t>> bad = {
        {0xFF, 0xFF, 0xFF, 0xFF},                               // longer than any frame may be
        {0x00, 0x00, 0x00, 0x00},                               // empty
        {0x05, 0x00, 0x00, 0x00, 0x63, 0x01, 0x00, 0x00, 0x00}, // unknown type
        {0x09, 0x00, 0x00, 0x00, 0x03, 0x01, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0x00,
         0x00},                                                       // Open, string past the end
        {0x06, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00}, // Enumerate with a stray byte
    };
    for (const auto& frame : bad) {
        const UniqueFd fd = usb::simproto::ConnectUnix(mFolder.socket());
        ASSERT_TRUE(fd);
        // MSG_NOSIGNAL stops a send to a connection the server has already closed from raising
        // SIGPIPE in the test process.
        ASSERT_EQ(send(fd.get(), frame.data(), frame.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(frame.size()));
        std::uint8_t sink[16];
        EXPECT_EQ(recv(fd.get(), sink, sizeof sink, 0), 0); // closed without an answer
    }
    EXPECT_EQ(client->enumerate().size(), 1u);
}

// Starts the tool as a background server with one docked device. It then drives attach, list and
// detach as separate tool runs, and checks that a second serve on the same socket fails. Finally
// it stops the server with SIGTERM and expects a clean exit 0 and an empty bus for the client.
TEST(SimServerTool, ServesAndTakesCommands)
{
    TempFolder folder;
    const std::string socket = folder.socket();
    pid_t server = 0;
    // A failed assertion must not leave the server running (and holding the
    // test's output open): it is killed and reaped on the way out.
    struct Reaper
    {
        // Holds a reference to server, so setting server to 0 after a normal reap stops the
        // destructor from killing or waiting on that pid again.
        pid_t& pid;
        ~Reaper()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } reaper{server};
    ASSERT_EQ(RunTool({"--socket", socket, "serve", "--attach", "loopback:L1:dock"}, &server), 0);
    ASSERT_TRUE(WaitForServer(socket));
    EXPECT_EQ(RunTool({"--socket", socket, "attach", "loopback", "--serial", "L2", "--parent", "dock"}), 0);
    EXPECT_EQ(RunTool({"--socket", socket, "attach", "no-such-model"}), 1);
    EXPECT_EQ(RunTool({"--socket", socket, "list"}), 0);

    auto client = usb::CreateSimulationBus(socket);
    const auto devices = client->enumerate();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].serial, "L1");
    EXPECT_EQ(devices[1].serial, "L2");
    EXPECT_EQ(devices[0].parentPath, devices[1].parentPath);
    EXPECT_EQ(RunTool({"--socket", socket, "detach", "L1"}), 0);
    EXPECT_EQ(RunTool({"--socket", socket, "detach", "L1"}), 1);
    EXPECT_EQ(client->enumerate().size(), 1u);

    // A second server on the same socket is refused; the first keeps serving.
    EXPECT_EQ(RunTool({"--socket", socket, "serve"}), 1);
    EXPECT_EQ(client->enumerate().size(), 1u);

    // Waits with WNOHANG, polling for up to 30 seconds, so a server that ignores SIGTERM fails the
    // test instead of blocking it; the Reaper then kills it.
    kill(server, SIGTERM);
    int status = 0;
    pid_t reaped = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((reaped = waitpid(server, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(reaped, server) << "the server did not end on SIGTERM";
    server = 0;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(client->enumerate().empty());
}
