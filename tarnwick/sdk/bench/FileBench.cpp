// Transfers through the TW_File functions against the same work done without
// them, each comparison in the same run:
// - an 8 MiB ".fdk" file written with TW_FileOpen/TW_FileWrite/TW_FileClose,
//   and the same bytes as raw bulk transfers of chunk-size file commands;
// - a 3,000-colour CxF3 document uploaded end to end (open, writes, close),
//   and FandeckBuilder alone on the same text.
// The simulated device sits on the in-process bus, or with --bus=socket
// behind a simulation bus socket served in this process (as qnd-usbsim does).

#include "FandeckGenerator.h"

#include "kl450/DeviceConstants.h"
#include "qnd/sim/InProcessBus.h"
#include "qnd/sim/Kl450Model.h"
#include "qnd/sim/SimServer.h"
#include "tarnwick/fandeck/FandeckBuilder.h"
#include "tarnwick/sdk/Tarnwick.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// 8 << 20 is 8,388,608 bytes, sent once per iteration by both file benchmarks and reported as
// their bytes processed.
constexpr std::size_t kFileBytes = 8u << 20;
constexpr std::uint32_t kRawBuffer = 0x8000; // the model's own buffer size
// Each raw write carries 2 opcode bytes, 4 length bytes and at most 32,728 data bytes, so 32,734
// bytes in all, within the 32,768-byte buffer. The 8 MiB take 257 writes: 256 full ones and a last
// one of 8,388,608 − 256 × 32,728 = 10,240 bytes.
constexpr std::size_t kChunk = kRawBuffer - 40;
// Applies to each control and bulk transfer in RawCommand.
constexpr unsigned kTimeoutMs = 5000;

// Start fills it once, and every benchmark reads it. The socket field is set only in socket mode
// and bus only in in-process mode, so a null bus tells BM_RawFileCommands to connect its own
// client.
struct Setup
{
    std::string path;
    std::string socket;
    std::unique_ptr<qnd::sim::SimServer> server;
    qnd::sim::InProcessBus* bus = nullptr; // the SDK's bus, in-process mode
};

// Function-local static, so main and every benchmark share the one instance.
Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

// Byte i is (i × 31 + (i >> 12)) mod 256; for i = 4096 that is (126,976 + 1) mod 256 = 1. Raw and
// interface runs send identical contents.
std::vector<std::uint8_t> FileBytes()
{
    std::vector<std::uint8_t> bytes(kFileBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
    return bytes;
}

// Chooses the bus before the SDK first asks for it.
bool Start(bool overSocket)
{
    Setup& setup = TheSetup();
    auto model = std::make_unique<qnd::sim::Kl450Model>("BENCH-FILES");
    if (overSocket) {
        char folder[] = "/tmp/tw-file-bench-XXXXXX";
        if (::mkdtemp(folder) == nullptr)
            return false;
        setup.socket = std::string(folder) + "/bus.sock";
        ::setenv("QND_USB_SIM", setup.socket.c_str(), 1);
        setup.server = std::make_unique<qnd::sim::SimServer>(setup.socket);
        std::string error;
        if (!setup.server->start(error))
            return false;
        // The path returned here is the one BM_RawFileCommands opens.
        setup.path = setup.server->bus().attach(std::move(model));
        setup.server->bus().flush();
    } else {
        auto bus = std::make_unique<qnd::sim::InProcessBus>();
        setup.bus = bus.get();
        // Install takes ownership of the bus; setup.bus keeps only a non-owning pointer to it.
        qnd::usb::Bus::Install(std::move(bus));
        setup.path = setup.bus->attach(std::move(model));
        setup.bus->flush();
    }
    return true;
}

bool OpenInterface()
{
    // Runs once per process, and later benchmarks reuse the result. Success also demands handle 1,
    // because Upload passes 1 as its device handle.
    static const bool opened = [] {
        int handle = 0;
        return TW_OpenDevice(0, &handle) == 0 && handle == 1;
    }();
    return opened;
}

// One command as the device expects it: its length announced, the command
// on the command pipe, the answer from the answer pipe.
bool RawCommand(qnd::usb::Device& device, const std::vector<std::uint8_t>& command)
{
    // The length is split across the announce request: the high 16 bits go in the value, the low
    // 16 in the index. A 32,734-byte write gives 0 and 0x7FDE.
    const auto length = static_cast<std::uint32_t>(command.size());
    if (device.controlTransfer(
            kl450::kAnnounceRequestType, kl450::kAnnounceRequest, static_cast<std::uint16_t>(length >> 16),
            static_cast<std::uint16_t>(length & 0xFFFF), nullptr, 0, kTimeoutMs) != qnd::usb::kSuccess)
        return false;
    int done = 0;
    if (device.bulkTransfer(kl450::kCommandEndpoint, const_cast<std::uint8_t*>(command.data()),
                            static_cast<int>(command.size()), &done, kTimeoutMs) != qnd::usb::kSuccess)
        return false;
    // At least 4 bytes must arrive, since bytes 2 and 3 are checked.
    std::uint8_t answer[512];
    if (device.bulkTransfer(kl450::kAnswerEndpoint, answer, sizeof(answer), &done, kTimeoutMs) !=
            qnd::usb::kSuccess ||
        done < 4)
        return false;
    // Only these two bytes decide success; any other answer counts as a failed command.
    return answer[2] == 0x33 && answer[3] == 0x01;
}

std::vector<std::uint8_t> Command(std::uint16_t opcode)
{
    // Big-endian: 0x7723 becomes {0x77, 0x23}.
    return {static_cast<std::uint8_t>(opcode >> 8), static_cast<std::uint8_t>(opcode & 0xFF)};
}

void BM_RawFileCommands(benchmark::State& state)
{
    Setup& setup = TheSetup();
    std::unique_ptr<qnd::usb::Bus> client;
    // In-process mode uses the SDK's own bus; socket mode makes a second client connection to the
    // same server.
    qnd::usb::Bus* bus = setup.bus;
    if (bus == nullptr) {
        client = qnd::usb::CreateSimulationBus(setup.socket);
        bus = client.get();
    }
    std::unique_ptr<qnd::usb::Device> device;
    if (bus->open(setup.path, device) != qnd::usb::kSuccess) {
        state.SkipWithError("cannot open the simulated device");
        return;
    }
    const std::vector<std::uint8_t> bytes = FileBytes();
    // Opcode, a byte 2, the name's bytes and a zero terminator, built once outside the timing.
    std::vector<std::uint8_t> open = Command(0x7720);
    open.push_back(2);
    for (const char c : std::string("Bench.fdk"))
        open.push_back(static_cast<std::uint8_t>(c));
    open.push_back(0);
    for (auto _ : state) {
        bool ok = RawCommand(*device, open);
        // The loop stops at the first failed command.
        for (std::size_t offset = 0; ok && offset < bytes.size(); offset += kChunk) {
            const std::size_t n = std::min(kChunk, bytes.size() - offset);
            std::vector<std::uint8_t> write = Command(0x7723);
            // The chunk length goes in as 4 big-endian bytes: 32,728 becomes 00 00 7F D8.
            for (int shift = 24; shift >= 0; shift -= 8)
                write.push_back(static_cast<std::uint8_t>(n >> shift));
            write.insert(write.end(), bytes.begin() + offset, bytes.begin() + offset + n);
            ok = RawCommand(*device, write);
        }
        // Because of the short-circuit, the close command is sent only when the open and every
        // write succeeded.
        if (!ok || !RawCommand(*device, Command(0x7721)))
            state.SkipWithError("a raw file command failed");
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
}

// A template, so the same loop uploads both the byte vector and the std::string document.
template <typename Text> TW_ResultType Upload(const char* name, const Text& bytes)
{
    sFileObject object{};
    // The record is filled before the open, because TW_FileOpen takes the object with its record.
    std::strcpy(object.record.FileID, "BENCH");
    std::strcpy(object.record.SKU, "SKU3000");
    // TW_FileOpen sets this, and each write sends at most that many bytes.
    unsigned chunk = 0;
    // TW_FileOpen takes a non-const unsigned char*, so the name is copied into a mutable buffer.
    std::string copy = name;
    TW_ResultType result =
        TW_FileOpen(1, reinterpret_cast<unsigned char*>(copy.data()), eFileModeWrite, &chunk, &object);
    for (std::size_t offset = 0; result == 0 && offset < bytes.size(); offset += chunk) {
        unsigned n = static_cast<unsigned>(std::min<std::size_t>(chunk, bytes.size() - offset));
        result = TW_FileWrite(&object,
                              reinterpret_cast<unsigned char*>(
                                  const_cast<char*>(reinterpret_cast<const char*>(bytes.data()) + offset)),
                              &n);
    }
    // The close runs even after a failed open or write. The first failure's result wins over the
    // close's.
    const TW_ResultType closed = TW_FileClose(&object);
    return result != 0 ? result : closed;
}

void BM_InterfaceFileWrite(benchmark::State& state)
{
    if (!OpenInterface()) {
        state.SkipWithError("TW_OpenDevice failed");
        return;
    }
    const std::vector<std::uint8_t> bytes = FileBytes();
    for (auto _ : state)
        if (Upload("Bench.fdk", bytes) != 0)
            state.SkipWithError("the TW_File upload failed");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFileBytes));
}

const std::string& Document()
{
    // The 3,000-colour document is generated once and reused by both fandeck benchmarks.
    static const std::string document = [] {
        FandeckShape shape;
        shape.colours = 3000;
        return generateFandeck(shape);
    }();
    return document;
}

void BM_InterfaceFandeckUpload(benchmark::State& state)
{
    if (!OpenInterface()) {
        state.SkipWithError("TW_OpenDevice failed");
        return;
    }
    (void)Document();
    for (auto _ : state)
        if (Upload("SKU3000.cxf", Document()) != 0)
            state.SkipWithError("the fandeck upload failed");
    // Throughput is counted in bytes of the CxF text, the same measure BM_FandeckBuilderAlone
    // uses.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Document().size()));
}

void BM_FandeckBuilderAlone(benchmark::State& state)
{
    (void)Document(); // generated outside the timing
    for (auto _ : state) {
        // Same text and SKU as the upload, so the two timings compare like for like. An empty
        // image counts as failure.
        const auto image = FandeckBuilder(Document(), "SKU3000");
        if (image.empty())
            state.SkipWithError("no image");
        // Keeps the build from being optimised away.
        benchmark::DoNotOptimize(image.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(Document().size()));
}

} // namespace

// The raw commands run first: the interface keeps the device open once it has it.
BENCHMARK(BM_RawFileCommands)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterfaceFileWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FandeckBuilderAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InterfaceFandeckUpload)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    bool overSocket = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--bus=socket") == 0)
            overSocket = true;
    // The bus is installed before any benchmark can make the SDK's first call. A failure exits
    // with 1 before benchmarking.
    if (!Start(overSocket))
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
