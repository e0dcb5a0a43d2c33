// Fandeck build time beside libxml2's bare parse of the same document, in the same run. The ratio of the two
// is the builder's overhead over the unavoidable parse; both should grow linearly from 3,000 to 30,000
// colours. BM_BuildOnePage is the layout that quadratic lookups would hurt most: every sample on one page and
// every colour excluded from matching.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <limits>
#include <malloc.h>
#include <map>

#include "../tests/FandeckGenerator.h"
#include "tarnwick/cxf/CxF.h"
#include "tarnwick/fandeck/FandeckBuilder.h"

namespace {

const std::string& documentFor(std::size_t colours, bool onePage)
{
    static std::map<std::pair<std::size_t, bool>, std::string> cache;
    auto found = cache.find({colours, onePage});
    if (found == cache.end()) {
        FandeckShape shape;
        shape.colours = colours;
        if (onePage) {
            shape.coloursPerPage = 0;
            shape.excludeAll = true;
        }
        found = cache.emplace(std::make_pair(colours, onePage), generateFandeck(shape)).first;
        // Grow the heap once, outside the timings: whichever benchmark comes first would pay for it.
        const std::string& text = found->second;
        xmlFreeDoc(
            xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET));
    }
    return found->second;
}

void setCounters(benchmark::State& state, const std::string& text)
{
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["MB"] = static_cast<double>(text.size()) / 1e6;
}

void BM_BareParse(benchmark::State& state)
{
    const std::string& text = documentFor(static_cast<std::size_t>(state.range(0)), false);
    for (auto _ : state) {
        xmlParserCtxtPtr context = xmlNewParserCtxt();
        xmlDocPtr doc =
            xmlCtxtReadMemory(context, text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING | XML_PARSE_NOCDATA);
        benchmark::DoNotOptimize(doc);
        xmlFreeDoc(doc);
        xmlFreeParserCtxt(context);
    }
    setCounters(state, text);
}

void BM_CoreLoad(benchmark::State& state)
{
    const std::string& text = documentFor(static_cast<std::size_t>(state.range(0)), false);
    for (auto _ : state) {
        lmx::elmx_error error = lmx::ELMX_OK;
        cc::CxF document(text, &error);
        if (error != lmx::ELMX_OK)
            state.SkipWithError("document does not read");
        benchmark::DoNotOptimize(document);
    }
    setCounters(state, text);
}

void build(benchmark::State& state, bool onePage)
{
    const std::string& text = documentFor(static_cast<std::size_t>(state.range(0)), onePage);
    std::size_t imageBytes = 0;
    for (auto _ : state) {
        std::string reason;
        const std::vector<unsigned char> image = FandeckBuilder(text, "BENCH", &reason);
        if (image.empty())
            state.SkipWithError(reason.c_str());
        imageBytes = image.size();
        benchmark::DoNotOptimize(image.data());
    }
    setCounters(state, text);
    state.counters["imageKB"] = static_cast<double>(imageBytes) / 1e3;
}

void BM_Build(benchmark::State& state)
{
    build(state, false);
}

void BM_BuildOnePage(benchmark::State& state)
{
    build(state, true);
}

} // namespace

// Each size runs several seconds so that the 30,000-colour cases repeat a few times.
BENCHMARK(BM_BareParse)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_CoreLoad)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Build)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_BuildOnePage)->Arg(3000)->Arg(30000)->Unit(benchmark::kMillisecond)->MinTime(3.0);

int main(int argc, char** argv)
{
    // A parsed 30,000-colour tree takes a few hundred megabytes. Keep freed memory in the process, so that
    // every iteration measures parsing and building rather than the kernel handing the pages back again.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
