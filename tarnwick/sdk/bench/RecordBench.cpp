// Reading 200 stored records with 20,000-byte images through TW_GetRecordData
// and, in the same run, through the core's TarnwickDevice::GetRecordData: the
// interface's own cost (frame, decoding) is the ratio of the two.

#include "qnd/sim/InProcessBus.h"
#include "qnd/sim/Kl450Model.h"
#include "tarnwick/core/TarnwickDeviceManager.h"
#include "tarnwick/sdk/Tarnwick.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

using Orvesta::DeviceDriver::Tarnwick::SDK::TarnwickDeviceManager;
// Every iteration reads all 200 records, and items processed is iterations × 200.
constexpr int kRecords = 200;

// Two bytes of record number (high byte first) and thirteen fixed bytes come first. Ten texts
// follow, each character followed by a zero byte and each text ended by two zero bytes, so "Tag"
// takes 8 bytes. Then "audio" with its terminator, a 0x5C byte, and 20,000 image bytes counting i
// mod 256.
std::vector<std::uint8_t> RecordPayload(int number)
{
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(number >> 8),
                                  static_cast<std::uint8_t>(number),
                                  0x07,
                                  0xE9,
                                  5,
                                  6,
                                  7,
                                  8,
                                  9,
                                  1,
                                  2,
                                  3,
                                  4,
                                  5,
                                  6};
    for (const char* text : {"Deck-1", "Colour", "t3", "t4", "t5", "t6", "t7", "t8", "t9", "Tag"}) {
        for (const char* c = text; *c != '\0'; ++c)
            out.insert(out.end(), {static_cast<std::uint8_t>(*c), 0});
        out.insert(out.end(), {0, 0});
    }
    out.insert(out.end(), {'a', 'u', 'd', 'i', 'o', 0, 0x5C});
    for (int i = 0; i < 20000; ++i)
        out.push_back(static_cast<std::uint8_t>(i));
    return out;
}

// One simulated device with 200 records, opened through the interface.
void Setup()
{
    // The static lambda runs once however many benchmarks call Setup.
    static bool done = [] {
        auto bus = std::make_unique<qnd::sim::InProcessBus>();
        auto* raw = bus.get();
        qnd::usb::Bus::Install(std::move(bus));
        auto model = std::make_unique<qnd::sim::Kl450Model>("BENCH-1");
        for (int i = 0; i < kRecords; ++i)
            model->addRecord(RecordPayload(i));
        raw->attach(std::move(model));
        raw->flush();
        int handle = 0;
        // The handle is not checked, because the benchmarks pass 1.
        return TW_OpenDevice(0, &handle) == 0;
    }();
    // Neither benchmark can run without the device, so the process stops.
    if (!done)
        std::abort();
}

void BM_InterfaceGetRecordData(benchmark::State& state)
{
    Setup();
    // Held on the heap because the record is 21,064 bytes.
    auto record = std::make_unique<sRecordData>();
    for (auto _ : state)
        for (unsigned i = 0; i < kRecords; ++i)
            if (TW_GetRecordData(1, i, record.get()) != 0)
                state.SkipWithError("TW_GetRecordData failed");
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_InterfaceGetRecordData)->Unit(benchmark::kMillisecond);

void BM_CoreGetRecordData(benchmark::State& state)
{
    Setup();
    // This path calls the manager's active device directly, bypassing the interface's frame and
    // decoding.
    auto device = TarnwickDeviceManager::Instance()->ActiveDevice();
    for (auto _ : state)
        for (std::uint16_t i = 0; i < kRecords; ++i) {
            // A fresh zeroed 32,768-byte buffer for each record, so its allocation is part of the
            // timing.
            std::vector<std::uint8_t> buffer(32768, 0);
            if (device->GetRecordData(i, buffer) != 0)
                state.SkipWithError("GetRecordData failed");
            benchmark::DoNotOptimize(buffer.data());
        }
    state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(BM_CoreGetRecordData)->Unit(benchmark::kMillisecond);

} // namespace

// No custom main: the first benchmark's Setup call installs the bus, before its timing loop.
BENCHMARK_MAIN();
