// Speed of the coder, side by side in one run with what bounds it:
// - a measurement post (a response with 20 measurements, each a spectral and a Lab colour, as
//   a plug-in answers a scan; the graph the post coder builds), encoded and decoded again;
// - a 4 MiB data blob, encoded and decoded again;
// each beside msgpack-c packing the same graph and unpacking it (into its own zone), beside the
// property-list library's coder that the framework used before (the reference), and the blob
// beside one memcpy of it;
// - a dictionary of 65,536 keys that share one stable (FNV-1a) hash, decoded, beside one of
//   as many random keys of the same length: the flood a table keyed by that hash would suffer.

#include "../src/CoderObjects.h"
#include "PlistReferenceCoder.h"
#include "../src/PostCoder.h"
#include "../tests/CollidingKeys.h"
#include "MeasurementPost.h"

#include "QuenraDevice/QuenraDevice.h"

#include <benchmark/benchmark.h>
#include <msgpack.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

using namespace QuenraDevice;

namespace {

// The payload of a measurement response as the post coder writes it, decoded into its graph.
HeldObject MeasurementPostGraph()
{
    HeldData payload =
        EncodePost(BenchPosts::MeasurementResponse("4f1c2a9e-7b3d-4c61-9a0e-5d2b8c7e1f30", ""));
    return HeldObject::Adopt(QNCoderCopyDecodedRootObjectWithData(payload.get()));
}

HeldObject Blob()
{
    std::vector<unsigned char> bytes(4u << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
    return HeldObject::Adopt(QNDataCreateWithBytes(bytes.data(), bytes.size()));
}

const HeldObject& Graph(int which)
{
    static const HeldObject post = MeasurementPostGraph();
    static const HeldObject blob = Blob();
    return which == 0 ? post : blob;
}

const char* const kGraphNames[] = {"MeasurementPost", "Blob4MiB"};

// On a shared machine the fastest of several repetitions says most about the code itself.
double Fastest(const std::vector<double>& values)
{
    return *std::min_element(values.begin(), values.end());
}

void BM_Coder(benchmark::State& state)
{
    const HeldObject& graph = Graph(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        HeldData encoded = HeldData::Adopt(QNCoderCopyEncodedDataWithRootObject(graph.get()));
        HeldObject decoded = HeldObject::Adopt(QNCoderCopyDecodedRootObjectWithData(encoded.get()));
        if (!decoded) {
            state.SkipWithError("no round trip");
            break;
        }
        bytes = QNDataGetLength(encoded.get());
    }
    state.SetLabel(kGraphNames[state.range(0)]);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Coder)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Fastest);

// The same, into a buffer kept from one graph to the next (as a sender that encodes posts
// straight onto its connection does).
void BM_CoderIntoBuffer(benchmark::State& state)
{
    const HeldObject& graph = Graph(static_cast<int>(state.range(0)));
    std::vector<unsigned char> buffer;
    for (auto _ : state) {
        EncodeRootObject(graph.get(), buffer, nullptr);
        HeldObject decoded = HeldObject::Adopt(CopyDecodedRootObject(buffer.data(), buffer.size(), nullptr));
        if (!decoded) {
            state.SkipWithError("no round trip");
            break;
        }
    }
    state.SetLabel(kGraphNames[state.range(0)]);
}
BENCHMARK(BM_CoderIntoBuffer)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);

// Each half alone.
void BM_CoderEncode(benchmark::State& state)
{
    const HeldObject& graph = Graph(static_cast<int>(state.range(0)));
    std::vector<unsigned char> buffer;
    for (auto _ : state)
        EncodeRootObject(graph.get(), buffer, nullptr);
    state.SetLabel(kGraphNames[state.range(0)]);
}
BENCHMARK(BM_CoderEncode)->Arg(0)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Fastest);

void BM_CoderDecode(benchmark::State& state)
{
    const HeldObject& graph = Graph(static_cast<int>(state.range(0)));
    std::vector<unsigned char> buffer;
    EncodeRootObject(graph.get(), buffer, nullptr);
    for (auto _ : state)
        HeldObject::Adopt(CopyDecodedRootObject(buffer.data(), buffer.size(), nullptr));
    state.SetLabel(kGraphNames[state.range(0)]);
}
BENCHMARK(BM_CoderDecode)->Arg(0)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Fastest);

// Encoded dictionaries of 65,536 keys, each holding true: random keys (0), keys of one stable
// hash (1).
const std::vector<unsigned char>& ManyKeys(int which)
{
    static const auto encode = [](const std::vector<std::string>& keys) {
        HeldDictionary dictionary = HeldDictionary::Adopt(QNDictionaryCreate());
        for (const std::string& key : keys) {
            HeldString text = MakeString(key);
            QNDictionarySetObjectForKey(dictionary.get(), QNBooleanGetConstant(true), text.get());
        }
        std::vector<unsigned char> bytes;
        EncodeRootObject(dictionary.get(), bytes, nullptr);
        return bytes;
    };
    static const std::vector<std::string> colliding = CoderTestKeys::CollidingKeys(16);
    static const std::vector<unsigned char> random =
        encode(CoderTestKeys::RandomKeys(colliding.size(), colliding.front().size()));
    static const std::vector<unsigned char> flood = encode(colliding);
    return which == 0 ? random : flood;
}

void BM_CoderDecodeManyKeys(benchmark::State& state)
{
    const std::vector<unsigned char>& bytes = ManyKeys(static_cast<int>(state.range(0)));
    for (auto _ : state)
        HeldObject::Adopt(CopyDecodedRootObject(bytes.data(), bytes.size(), nullptr));
    state.SetLabel(state.range(0) == 0 ? "RandomKeys" : "KeysOfOneStableHash");
    state.SetBytesProcessed(state.iterations() * std::int64_t(bytes.size()));
}
BENCHMARK(BM_CoderDecodeManyKeys)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", Fastest);

void BM_ReferenceCoder(benchmark::State& state)
{
    const HeldObject& graph = Graph(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        HeldData encoded = HeldData::Adopt(ReferenceCopyEncodedData(graph.get()));
        HeldObject decoded = HeldObject::Adopt(ReferenceCopyDecodedRootObject(
            QNDataGetBytes(encoded.get()), QNDataGetLength(encoded.get()), nullptr));
        if (!decoded) {
            state.SkipWithError("no round trip");
            break;
        }
    }
    state.SetLabel(kGraphNames[state.range(0)]);
}
BENCHMARK(BM_ReferenceCoder)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->ComputeStatistics("min", Fastest);

void Pack(msgpack_packer& packer, const RefObject& object)
{
    const ObjectType* type = &object.type();
    if (type == &StringObjectType()) {
        const std::string_view text = StringText(object);
        msgpack_pack_str_with_body(&packer, text.data(), text.size());
    } else if (type == &NumberObjectType()) {
        if (NumberIsFloat(object))
            msgpack_pack_double(&packer, NumberDouble(object));
        else
            msgpack_pack_int64(&packer, NumberInteger(object));
    } else if (type == &BooleanObjectType()) {
        BooleanValue(object) ? msgpack_pack_true(&packer) : msgpack_pack_false(&packer);
    } else if (type == &DataObjectType()) {
        const std::vector<unsigned char>& bytes = DataBytes(object);
        msgpack_pack_bin_with_body(&packer, bytes.data(), bytes.size());
    } else if (type == &ArrayObjectType()) {
        const std::vector<RefObject*>& values = ArrayValues(object);
        msgpack_pack_array(&packer, values.size());
        for (const RefObject* value : values)
            Pack(packer, *value);
    } else {
        const std::vector<DictionaryEntry>& entries = DictionaryEntries(object);
        msgpack_pack_map(&packer, entries.size());
        for (const DictionaryEntry& entry : entries) {
            Pack(packer, *entry.key);
            Pack(packer, *entry.value);
        }
    }
}

void BM_Msgpack(benchmark::State& state)
{
    const HeldObject& graph = Graph(static_cast<int>(state.range(0)));
    std::size_t bytes = 0;
    for (auto _ : state) {
        msgpack_sbuffer buffer;
        msgpack_sbuffer_init(&buffer);
        msgpack_packer packer;
        msgpack_packer_init(&packer, &buffer, msgpack_sbuffer_write);
        Pack(packer, *FromRef(graph.get()));
        msgpack_unpacked unpacked;
        msgpack_unpacked_init(&unpacked);
        if (msgpack_unpack_next(&unpacked, buffer.data, buffer.size, nullptr) != MSGPACK_UNPACK_SUCCESS) {
            state.SkipWithError("no round trip");
            break;
        }
        benchmark::DoNotOptimize(unpacked.data);
        bytes = buffer.size;
        msgpack_unpacked_destroy(&unpacked);
        msgpack_sbuffer_destroy(&buffer);
    }
    state.SetLabel(kGraphNames[state.range(0)]);
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Msgpack)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Fastest);

void BM_MemcpyBlob(benchmark::State& state)
{
    const HeldObject& blob = Graph(1);
    std::vector<unsigned char> copy(QNDataGetLength(static_cast<QNDataRef>(blob.get())));
    for (auto _ : state) {
        std::memcpy(copy.data(), QNDataGetBytes(static_cast<QNDataRef>(blob.get())), copy.size());
        benchmark::ClobberMemory();
    }
    state.SetLabel(kGraphNames[1]);
}
BENCHMARK(BM_MemcpyBlob)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Fastest);

// The same copy into memory fresh from the allocator each time: what a blob decoded into a new
// data object (or encoded into a new buffer) costs at least, page faults included.
void BM_MemcpyBlobFresh(benchmark::State& state)
{
    const HeldObject& blob = Graph(1);
    const std::size_t length = QNDataGetLength(static_cast<QNDataRef>(blob.get()));
    for (auto _ : state) {
        std::unique_ptr<unsigned char[]> copy(new unsigned char[length]);
        std::memcpy(copy.get(), QNDataGetBytes(static_cast<QNDataRef>(blob.get())), length);
        benchmark::DoNotOptimize(copy.get());
    }
    state.SetLabel(kGraphNames[1]);
}
BENCHMARK(BM_MemcpyBlobFresh)->Unit(benchmark::kMicrosecond)->ComputeStatistics("min", Fastest);

void BM_DoubleToTextAndBack(benchmark::State& state)
{
    double value = 0.123456789;
    for (auto _ : state) {
        QNStringRef text = QNStringCreateWithDouble(value);
        value = QNStringGetDoubleValue(text) + 1e-9;
        QNRelease(text);
    }
    benchmark::DoNotOptimize(value);
}
BENCHMARK(BM_DoubleToTextAndBack);

} // namespace

BENCHMARK_MAIN();
