// What the service adds to the KL450's commands, in one run. Each command is timed three
// ways, on three simulated devices holding the same records and files:
// - ThroughQndd: the command's round trip through qndd and the kl450 plug-in process, whose
//   device is served by a qnd-usbsim process over its socket;
// - SameTwCallsOverSocket: the TW_ calls the plug-in makes, made in this process on a
//   device served by a second qnd-usbsim process over its socket: the same simulated
//   transport, so the gap to ThroughQndd is what the service itself adds;
// - SameTwCallsInProcess: the same TW_ calls on a device on this process's in-process
//   bus, where every transfer is a function call: the gap to SameTwCallsOverSocket is
//   what the simulation bus's socket costs.
// The commands:
// - Measure: aperture, trigger, wait for "measurement complete", the multi-colour list
//   twice, Lab;
// - Download of a 4 MiB file: open, chunk reads until an empty one, close;
// - GetMeasurements of 1,000 stored records: the count, then each record (with its
//   20,000-byte image).

#include "Kl450TestSupport.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Testing/Pacer.h"
#include "QuenraDevice/Testing/PluginTesting.h"
#include "QuenraDevice/Testing/QnddProcess.h"
#include "QuenraDevice/Testing/UsbSimProcess.h"
#include "QuenraDevice/UsbBus.h"
#include "qnd/sim/InProcessBus.h"
#include "qnd/sim/Kl450Model.h"
#include "qnd/usb/Usb.h"
#include "tarnwick/sdk/Tarnwick.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace Kl450Test;
using QuenraDevice::Testing::Pacer;
using QuenraDevice::Testing::RunUntil;
using QuenraDevice::Testing::TestFolder;
using QuenraDevice::Testing::UsbSimProcess;

const Bytes kList = MultiColorPayload({{"deck-A", "1001"}, {"deck-A", "1002"}, {"deck-B", "7"}});
constexpr std::size_t kRecords = 1000;
constexpr std::size_t kFileBytes = 4u << 20;
// What one `qnd-usbsim act` may carry.
constexpr std::size_t kActPiece = 1u << 20;
const char* const kFileName = "Bench.csv";
// The SDK's handles of this process's two devices, in the order this process's bus lists
// them; the SDK has one of them open at a time.
constexpr TW_deviceHandleType kInProcess = 1;
constexpr TW_deviceHandleType kOverSocket = 2;

Bytes FileBytes()
{
    Bytes bytes(kFileBytes);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 31 + (i >> 12));
    return bytes;
}

// A stored record as the device sends it: its number (set by the model), the date, two
// colours, ten UTF-16 lines, the sound's name, the tail byte and the 20,000-byte image.
Bytes RecordBytes()
{
    Bytes out{0, 0, 0x07, 0xEA, 3, 14, 9, 26, 53, 200, 120, 40, 198, 118, 42};
    for (const char* text : {"Deck-1", "Colour 17", "", "", "", "", "", "", "", "Kitchen"}) {
        for (const char* c = text; *c != '\0'; ++c)
            out.insert(out.end(), {static_cast<std::uint8_t>(*c), 0});
        out.insert(out.end(), {0, 0});
    }
    out.insert(out.end(), {'n', 'o', 't', 'e', 0, 0x5C});
    for (std::size_t i = 0; i < 20000; ++i)
        out.push_back(static_cast<std::uint8_t>(i * 7));
    return out;
}

bool WriteFile(const std::string& path, const std::uint8_t* bytes, std::size_t length)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(length));
    return static_cast<bool>(out.flush());
}

// "Measurement complete" from the SDK's message thread (only the device in use measures).
struct Completion
{
    std::mutex mutex;
    std::condition_variable changed;
    int completed = 0;
    static void Handler(TW_DeviceMessage message, const char*, unsigned, void* user)
    {
        if (message != eMeasurementComplete)
            return;
        auto* self = static_cast<Completion*>(user);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->completed;
        self->changed.notify_all();
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return completed;
    }
    bool waitFor(int count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return completed >= count; });
    }
};

// This process's bus for the SDK: its own in-process bus, then what a qnd-usbsim serves
// over its socket. The two number their buses apart, so a hardware path names one device.
class InProcessAndSocketBus final : public qnd::usb::Bus
{
public:
    InProcessAndSocketBus(std::unique_ptr<qnd::usb::Bus> inProcess, std::unique_ptr<qnd::usb::Bus> socket)
        : mInProcess(std::move(inProcess)), mSocket(std::move(socket))
    {
    }

    std::vector<qnd::usb::DeviceInfo> enumerate() override
    {
        auto devices = mInProcess->enumerate();
        const auto served = mSocket->enumerate();
        devices.insert(devices.end(), served.begin(), served.end());
        return devices;
    }

    int open(const std::string& hardwarePath, std::unique_ptr<qnd::usb::Device>& device) override
    {
        return (mInProcess->find(hardwarePath) ? *mInProcess : *mSocket).open(hardwarePath, device);
    }

    int subscribe(qnd::usb::HotplugCallback callback) override
    {
        const int inProcess = mInProcess->subscribe(callback);
        if (inProcess <= 0)
            return inProcess;
        const int socket = mSocket->subscribe(std::move(callback));
        if (socket <= 0) {
            mInProcess->unsubscribe(inProcess);
            return socket;
        }
        std::lock_guard<std::mutex> lock(mMutex);
        mTokens[++mLastToken] = {inProcess, socket};
        return mLastToken;
    }

    void unsubscribe(int token) override
    {
        std::pair<int, int> tokens{0, 0};
        {
            std::lock_guard<std::mutex> lock(mMutex);
            const auto found = mTokens.find(token);
            if (found == mTokens.end())
                return;
            tokens = found->second;
            mTokens.erase(found);
        }
        mInProcess->unsubscribe(tokens.first);
        mSocket->unsubscribe(tokens.second);
    }

private:
    const std::unique_ptr<qnd::usb::Bus> mInProcess;
    const std::unique_ptr<qnd::usb::Bus> mSocket;
    std::mutex mMutex;
    std::map<int, std::pair<int, int>> mTokens;
    int mLastToken = 0;
};

// Gives the device at `path` on `usbsim` the list, the records and the file, with `folder`
// for the files the tool reads; what failed, or empty.
std::string Stock(const UsbSimProcess& usbsim, const std::string& path, const TestFolder& folder)
{
    const std::string list = folder / "list.bin";
    if (!WriteFile(list, kList.data(), kList.size()) ||
        usbsim.run({"act", path, "multicolor", "--data", list}).first != 0)
        return "qnd-usbsim did not take the list";
    const Bytes record = RecordBytes();
    const std::string recordPath = folder / "record.bin";
    if (!WriteFile(recordPath, record.data(), record.size()) ||
        usbsim.run({"act", path, "add-records", std::to_string(kRecords), "--data", recordPath}).first != 0)
        return "qnd-usbsim did not store the records";
    // The file in pieces a single action can carry.
    const Bytes file = FileBytes();
    const std::string piece = folder / "piece.bin";
    for (std::size_t at = 0; at < file.size(); at += kActPiece) {
        const std::size_t length = std::min(kActPiece, file.size() - at);
        std::vector<std::string> put = {"act", path, "put-file", kFileName};
        if (at != 0)
            put.push_back("append");
        put.insert(put.end(), {"--data", piece});
        if (!WriteFile(piece, file.data() + at, length) || usbsim.run(put).first != 0)
            return "qnd-usbsim did not store the file";
    }
    return std::string();
}

struct Service
{
    TestFolder folder{"qnd-kl450-bench"};
    std::string socket;
    std::unique_ptr<UsbSimProcess> usbsim;
    std::unique_ptr<QnddProcess> qndd;
    std::string servicePath;
    // The bus of this process's device over a socket: qndd knows nothing of it.
    TestFolder socketFolder{"qnd-kl450-bench-socket"};
    std::unique_ptr<UsbSimProcess> socketUsbsim;
    Completion completion;
    TW_deviceHandleType open = 0; // the SDK's open device
    std::string error;

    bool start()
    {
        ::chmod(folder.path().c_str(), 0755);
        // Plug-ins may run as another user and write their logs; the lock folder is the
        // daemon's alone (it refuses one that others may write).
        ::mkdir((folder.path() + "/log").c_str(), 0755);
        ::chmod((folder.path() + "/log").c_str(), 01777);
        ::mkdir((folder.path() + "/locks").c_str(), 0755);
        usbsim = std::make_unique<UsbSimProcess>(QND_USBSIM_PATH, folder.path());
        socket = usbsim->socket();
        ::chmod(socket.c_str(), 0777);
        auto [code, path] = usbsim->attach("kl450", "BENCH0450");
        if (code != 0 || path.empty())
            return fail("qnd-usbsim did not attach the device");
        servicePath = path;
        if (const std::string stocked = Stock(*usbsim, servicePath, folder); !stocked.empty())
            return fail(stocked);

        socketUsbsim = std::make_unique<UsbSimProcess>(QND_USBSIM_PATH, socketFolder.path());
        const auto [socketCode, socketPath] = socketUsbsim->attach("kl450", "SOCKET0450");
        if (socketCode != 0 || socketPath.empty())
            return fail("the second qnd-usbsim did not attach the device");
        if (const std::string stocked = Stock(*socketUsbsim, socketPath, socketFolder); !stocked.empty())
            return fail(stocked);

        const int port = FreeLoopbackPort();
        const bool root = geteuid() == 0;
        qndd = std::make_unique<QnddProcess>(
            QNDD_PATH, port,
            std::vector<std::string>{
                "QND_USB_SIM=" + socket, "QND_LOCK_DIR=" + folder / "locks", "QND_LOG_DIR=" + folder / "log",
                "QND_PLUGIN_PATH=" QND_PRODUCT_PLUGIN_DIR, "QND_LAUNCH_SETTLE=0.3", "QND_LAUNCH_VERIFY=0.7",
                std::string("QND_CONSOLE_USER=") + (root ? "nobody" : "")});
        if (!qndd->waitUntilListening(port))
            return fail("qndd did not listen");

        ::setenv("QND_HUB_PORT", std::to_string(port).c_str(), 1);
        ::setenv("QND_LOCK_DIR", (folder / "locks").c_str(), 1);
        ::setenv("QND_LOG_DIR", (folder / "log").c_str(), 1);
        ::setenv("QND_CONFIG", "/dev/null", 1);
        ::unsetenv("QND_USB_SIM");
        QuenraDevice::Settings::Reload();
        QNLogReloadSettings();
        // This process's own devices for the SDK alone: one on its own bus (numbered apart
        // from qnd-usbsim's), one on the second qnd-usbsim.
        auto bus = std::make_unique<qnd::sim::InProcessBus>(2);
        auto model = std::make_unique<qnd::sim::Kl450Model>("LOCAL0450");
        model->setMultiColor(kList);
        model->addRecords(RecordBytes(), kRecords);
        model->putFile(kFileName, FileBytes());
        bus->attach(std::move(model));
        bus->flush();
        QuenraDevice::UseUsbBus(std::make_unique<InProcessAndSocketBus>(
            std::move(bus), qnd::usb::CreateSimulationBus(socketUsbsim->socket())));
        if (TW_GetDeviceCount() < 2)
            return fail("the SDK does not see this process's two devices");
        if (!use(kOverSocket) || !use(kInProcess))
            return fail("the SDK did not open this process's devices");
        TW_AddDeviceMessageHandler(Completion::Handler, &completion);

        if (!QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), 15))
            return fail("no hub");
        // The first command starts qndd's plug-in process.
        if (Ask("KL450", "Calibrate", {}, servicePath, 60).code != 0)
            return fail("qndd's plug-in did not calibrate");
        return true;
    }

    // The SDK has one device open at a time: makes it the one of `handle`.
    bool use(TW_deviceHandleType handle)
    {
        if (handle == open)
            return true;
        if (open != 0)
            TW_CloseDevice(open);
        open = 0;
        int opened = 0;
        if (TW_OpenDevice(handle - 1, &opened) != 0 || opened != static_cast<int>(handle))
            return false;
        open = handle;
        TW_EnableDeviceInterrupt(handle, true);
        return true;
    }

    bool fail(const std::string& what)
    {
        error = what;
        return false;
    }

    ~Service()
    {
        TW_SetOption("Reset", "All");
        qndd.reset();
        usbsim.reset();
        socketUsbsim.reset();
    }
};

Service* gService = nullptr;

using Arguments = std::vector<std::pair<std::string, std::string>>;

// Round trips of one command through qndd, timed by hand. The hub passes at most 50
// commands a second from one client: round trips are spaced out, the wait left out of
// the time measured, and so is checking the answer.
template <typename Accepted>
void RoundTripsThroughQndd(benchmark::State& state, const std::string& name, const Arguments& arguments,
                           Accepted accepted, const char* failure)
{
    Pacer pacer;
    for (auto _ : state) {
        Answer answer;
        pacer.run(state, [&] { answer = Ask("KL450", name, arguments, gService->servicePath, 120); });
        if (!accepted(answer)) {
            state.SkipWithError(failure);
            break;
        }
    }
}

void BM_MeasureRoundTripThroughQndd(benchmark::State& state)
{
    RoundTripsThroughQndd(
        state, "Measure", {},
        [](const Answer& answer) { return answer.code == 0 && answer.measurements.size() == 3; },
        "qndd's plug-in did not measure");
}

// The plug-in's TW_ calls for Measure on one of this process's devices.
void SameTwCallsMeasure(benchmark::State& state, TW_deviceHandleType handle)
{
    if (!gService->use(handle)) {
        state.SkipWithError("the SDK did not open the device");
        return;
    }
    int completed = gService->completion.count();
    for (auto _ : state) {
        TW_ApertureType aperture = static_cast<TW_ApertureType>(0);
        TW_GetAperture(handle, &aperture);
        if (TW_TriggerMeasurement(handle, aperture) != 0 || !gService->completion.waitFor(++completed)) {
            state.SkipWithError("the device did not measure");
            break;
        }
        unsigned count = 0;
        TW_GetMultiColorData(handle, &count, nullptr);
        std::vector<sMultiColorData> entries(count);
        TW_GetMultiColorData(handle, &count, entries.data());
        float labA[3], labD65[3];
        TW_GetLab(handle, labA, labD65, &aperture);
        benchmark::DoNotOptimize(entries.data());
        benchmark::DoNotOptimize(labA);
    }
}

void BM_SameTwCallsOverSocket(benchmark::State& state)
{
    SameTwCallsMeasure(state, kOverSocket);
}

void BM_SameTwCallsInProcess(benchmark::State& state)
{
    SameTwCallsMeasure(state, kInProcess);
}

void BM_DownloadThroughQndd(benchmark::State& state)
{
    static const Bytes expected = FileBytes();
    RoundTripsThroughQndd(
        state, "Download", {{"filename", kFileName}},
        [](const Answer& answer) { return answer.code == 0 && answer.data == expected; },
        "qndd's plug-in did not download the file");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

// The plug-in's TW_ calls for Download on one of this process's devices.
void SameTwCallsDownload(benchmark::State& state, TW_deviceHandleType handle)
{
    if (!gService->use(handle)) {
        state.SkipWithError("the SDK did not open the device");
        return;
    }
    std::string name = kFileName;
    for (auto _ : state) {
        sFileObject file{};
        unsigned chunkSize = 0;
        if (TW_FileOpen(handle, reinterpret_cast<unsigned char*>(name.data()), eFileModeRead, &chunkSize,
                        &file) != 0) {
            state.SkipWithError("the device did not open the file");
            break;
        }
        std::vector<unsigned char> buffer(chunkSize == 0 ? 1 : chunkSize);
        Bytes content;
        TW_ResultType result = 0;
        for (;;) {
            unsigned n = static_cast<unsigned>(buffer.size());
            result = TW_FileRead(&file, buffer.data(), &n);
            if (result != 0 || n == 0 || n > buffer.size())
                break;
            content.insert(content.end(), buffer.begin(), buffer.begin() + n);
        }
        const TW_ResultType closed = TW_FileClose(&file);
        if (result != 0 || closed != 0 || content.size() != kFileBytes) {
            state.SkipWithError("the device did not read the file");
            break;
        }
        benchmark::DoNotOptimize(content.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes));
}

void BM_DownloadSameTwCallsOverSocket(benchmark::State& state)
{
    SameTwCallsDownload(state, kOverSocket);
}

void BM_DownloadSameTwCallsInProcess(benchmark::State& state)
{
    SameTwCallsDownload(state, kInProcess);
}

void BM_GetMeasurementsThroughQndd(benchmark::State& state)
{
    RoundTripsThroughQndd(
        state, "GetMeasurements", {},
        [](const Answer& answer) { return answer.code == 0 && answer.measurements.size() == kRecords; },
        "qndd's plug-in did not read the records");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}

// The plug-in's TW_ calls for GetMeasurements on one of this process's devices.
void SameTwCallsGetMeasurements(benchmark::State& state, TW_deviceHandleType handle)
{
    if (!gService->use(handle)) {
        state.SkipWithError("the SDK did not open the device");
        return;
    }
    for (auto _ : state) {
        unsigned char answer[32] = {};
        if (TW_GetInfoEx(handle, "GetNbrOfEntries", answer, sizeof(answer)) != 0 ||
            std::strtoul(reinterpret_cast<const char*>(answer), nullptr, 10) != kRecords) {
            state.SkipWithError("the device did not count its records");
            break;
        }
        for (unsigned index = 0; index < kRecords; ++index) {
            const auto record = std::make_unique<sRecordData>();
            if (TW_GetRecordData(handle, index, record.get()) != 0 || record->recordNumber != index) {
                state.SkipWithError("the device did not read a record");
                return;
            }
            benchmark::DoNotOptimize(record.get());
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRecords));
}

void BM_GetMeasurementsSameTwCallsOverSocket(benchmark::State& state)
{
    SameTwCallsGetMeasurements(state, kOverSocket);
}

void BM_GetMeasurementsSameTwCallsInProcess(benchmark::State& state)
{
    SameTwCallsGetMeasurements(state, kInProcess);
}

// Wall time throughout: both sides mostly wait for the device (and, through qndd, for the
// other processes), so processor time would stretch the in-process runs for nothing.
BENCHMARK(BM_MeasureRoundTripThroughQndd)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameTwCallsOverSocket)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SameTwCallsInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadThroughQndd)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadSameTwCallsOverSocket)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DownloadSameTwCallsInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetMeasurementsThroughQndd)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetMeasurementsSameTwCallsOverSocket)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetMeasurementsSameTwCallsInProcess)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    QNLogSetLevel(kQNLogLevelError);
    benchmark::Initialize(&argc, argv);
    Service service;
    if (!service.start()) {
        std::fprintf(stderr, "kl450 benchmark: %s\n%s\n", service.error.c_str(),
                     service.qndd ? service.qndd->log().c_str() : "");
        return 1;
    }
    gService = &service;
    benchmark::RunSpecifiedBenchmarks();
    gService = nullptr;
    return 0;
}
