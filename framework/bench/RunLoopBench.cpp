#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Settings.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using QuenraDevice::RunLoop;

// Work performed from another thread until it has run on the loop: the path every
// instrument callback takes to the main thread.
static void BM_CrossThreadPerform(benchmark::State& state)
{
    RunLoop* loop = nullptr;
    std::atomic<bool> ready{false};
    std::thread runner([&] {
        loop = &RunLoop::Current();
        auto keepAlive = loop->addTimer(1e6, 0.0, [] {});
        ready = true;
        loop->run();
    });
    while (!ready)
        std::this_thread::yield();
    for (auto _ : state) {
        std::atomic<bool> done{false};
        loop->perform([&] { done = true; });
        while (!done)
            std::this_thread::yield();
    }
    loop->perform([loop] { loop->stop(); });
    runner.join();
}
BENCHMARK(BM_CrossThreadPerform);

// Adding a one-shot timer and running the loop until it fired.
static void BM_OneShotTimer(benchmark::State& state)
{
    RunLoop& loop = RunLoop::Main();
    for (auto _ : state) {
        bool fired = false;
        auto timer = loop.addTimer(0.0, 0.0, [&] { fired = true; });
        while (!fired)
            loop.runFor(1.0, true);
    }
}
BENCHMARK(BM_OneShotTimer);

// One log line with a peer's text that needs escaping, written to a file.
static void BM_LogLine(benchmark::State& state)
{
    char pattern[] = "/tmp/qndbench-XXXXXX";
    if (!::mkdtemp(pattern)) {
        state.SkipWithError("no temp folder");
        return;
    }
    ::setenv("QND_LOG_DIR", pattern, 1);
    QuenraDevice::Settings::Reload();
    QNLogReloadSettings();
    QUENRA_DEVICE_APP_NAME = "bench";
    for (auto _ : state)
        QNLogInfo("[DeviceClient] - received Ack { type: %d, name: %s, pid: %d }\n", 2, "z6Pro3\r\nforged",
                  1234);
    QNLogSetOutputFile(nullptr);
    std::system((std::string("rm -rf '") + pattern + "'").c_str());
}
BENCHMARK(BM_LogLine);

BENCHMARK_MAIN();
