// Cost of one control request (a colorimeter command byte) and of one 64-byte
// bulk write plus read (a short device command) on the in-process bus and
// through the simulation bus socket.
#include "qnd/sim/LoopbackModel.h"
#include "qnd/sim/SimServer.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <unistd.h>

using namespace qnd;

namespace {

// Makes a fresh temporary folder and starts a SimServer on a socket inside it. It attaches a
// loopback model with serial B1 and keeps the path that attach returned. It then connects a client
// bus through the same socket, so the socket benchmarks open that path over it.
struct SocketFixture
{
    SocketFixture()
    {
        char name[] = "/tmp/qnd-usbsim-bench-XXXXXX";
        folder = mkdtemp(name);
        server = std::make_unique<sim::SimServer>(folder + "/bus.sock");
        std::string error;
        server->start(error);
        path = server->attach("loopback", "B1", "", error);
        client = usb::CreateSimulationBus(folder + "/bus.sock");
    }
    ~SocketFixture()
    {
        // The client is released before the server it is connected to, and only then is the folder
        // removed.
        client.reset();
        server.reset();
        rmdir(folder.c_str());
    }
    std::string folder;
    std::string path;
    std::unique_ptr<sim::SimServer> server;
    std::unique_ptr<usb::Bus> client;
};

std::unique_ptr<usb::Device> OpenInProcess(sim::InProcessBus& bus)
{
    const std::string path =
        bus.attach(std::make_unique<sim::LoopbackModel>(sim::LoopbackModel::DefaultInfo("B1")));
    std::unique_ptr<usb::Device> device;
    bus.open(path, device);
    return device;
}

// Each iteration makes one control request with bit 0x80 of the request type set, so up to 8 reply
// bytes are read into reply. The call has a 1000 ms time-out.
void Control(benchmark::State& state, usb::Device& device)
{
    std::uint8_t reply[8];
    for (auto _ : state)
        benchmark::DoNotOptimize(device.controlTransfer(0xC2, 1, 0, 1, reply, 8, 1000));
}

// Each iteration writes 64 bytes to endpoint 0x02 and reads up to 64 back from 0x82, the same
// endpoint number in the IN direction; done receives the byte count.
void Command(benchmark::State& state, usb::Device& device)
{
    std::uint8_t buffer[64] = {};
    int done = 0;
    for (auto _ : state) {
        device.bulkTransfer(0x02, buffer, 64, &done, 1000);
        benchmark::DoNotOptimize(device.bulkTransfer(0x82, buffer, 64, &done, 1000));
    }
}

// Setup happens outside the state loop, so only the transfers are timed; the in-process and socket
// variants differ only in how the device was opened.
void BM_InProcessControl(benchmark::State& state)
{
    sim::InProcessBus bus;
    auto device = OpenInProcess(bus);
    Control(state, *device);
}

void BM_SocketControl(benchmark::State& state)
{
    SocketFixture fixture;
    std::unique_ptr<usb::Device> device;
    fixture.client->open(fixture.path, device);
    Control(state, *device);
}

void BM_InProcessCommand(benchmark::State& state)
{
    sim::InProcessBus bus;
    auto device = OpenInProcess(bus);
    Command(state, *device);
}

void BM_SocketCommand(benchmark::State& state)
{
    SocketFixture fixture;
    std::unique_ptr<usb::Device> device;
    fixture.client->open(fixture.path, device);
    Command(state, *device);
}

} // namespace

BENCHMARK(BM_InProcessControl);
BENCHMARK(BM_SocketControl);
BENCHMARK(BM_InProcessCommand);
BENCHMARK(BM_SocketCommand);
BENCHMARK_MAIN();
