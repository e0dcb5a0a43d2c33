// Whatever a client sends to the simulation bus server: each input is the
// byte stream of one connection. The server must answer or close, and keep
// serving the next connection.
#include "qnd/sim/LoopbackModel.h"
#include "qnd/sim/SimServer.h"
#include "qnd/usb/SimProtocol.h"

#include <cstdlib>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct Fixture
{
    Fixture()
    {
        char name[] = "/tmp/qnd-usbsim-fuzz-XXXXXX";
        folder = mkdtemp(name);
        server = std::make_unique<qnd::sim::SimServer>(folder + "/bus.sock");
        std::string error;
        if (!server->start(error))
            std::abort();
        server->attach("loopback", "F1", "", error);
        // Models with test actions (Act requests), where the fuzzer links them.
        server->attach("kl450", "K1", "", error);
    }
    ~Fixture()
    {
        server.reset();
        rmdir(folder.c_str());
    }
    std::string folder;
    std::unique_ptr<qnd::sim::SimServer> server;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static Fixture fixture;
    const qnd::UniqueFd connection = qnd::usb::simproto::ConnectUnix(fixture.folder + "/bus.sock");
    if (!connection)
        std::abort();
    const int fd = connection.get();
    if (size > 0)
        (void)!send(fd, data, size, MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    // Drain what the server answers until it closes; a read with no time-out
    // (fault injection aside) may legitimately wait, so give up after a while.
    std::uint8_t sink[4096];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, 200) <= 0)
            break;
        if (recv(fd, sink, sizeof sink, 0) <= 0)
            break;
    }
    return 0;
}
