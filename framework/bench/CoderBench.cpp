// Speed of the coder on a post the size of a measurement answer: a dictionary
// with a measurement set of 20 measurements, each with two colours of 31
// spectral values as decimal texts.

#include "QuenraDevice/QuenraDevice.h"

#include <benchmark/benchmark.h>

namespace {

void SetString(QNDictionaryRef dictionary, const char* key, QNStringRef value)
{
    QNDictionarySetObjectForKey(dictionary, value, QNConstStringCreateWithCString(key));
    QNRelease(value);
}

QNDictionaryRef MakeMeasurementPost()
{
    QNDictionaryRef post = QNDictionaryCreate();
    SetString(post, "Command", QNStringCreateWithCString("Measure"));
    QNArrayRef measurements = QNArrayCreate();
    for (int m = 0; m < 20; ++m) {
        QNDictionaryRef measurement = QNDictionaryCreate();
        SetString(measurement, "Mode", QNStringCreateWithCString("Reflective"));
        QNArrayRef colors = QNArrayCreate();
        for (const char* space : {"Spectral", "Lab"}) {
            QNDictionaryRef color = QNDictionaryCreate();
            SetString(color, "ColorSpace", QNStringCreateWithCString(space));
            QNArrayRef values = QNArrayCreate();
            for (int i = 0; i < 31; ++i) {
                QNStringRef value = QNStringCreateWithDouble(0.01 * (m + 1) * (i + 1) / 3.0);
                QNArrayAppendValue(values, value);
                QNRelease(value);
            }
            QNDictionarySetObjectForKey(color, values, QNConstStringCreateWithCString("Values"));
            QNRelease(values);
            QNArrayAppendValue(colors, color);
            QNRelease(color);
        }
        QNDictionarySetObjectForKey(measurement, colors, QNConstStringCreateWithCString("Colors"));
        QNRelease(colors);
        QNArrayAppendValue(measurements, measurement);
        QNRelease(measurement);
    }
    QNDictionarySetObjectForKey(post, measurements, QNConstStringCreateWithCString("Measurements"));
    QNRelease(measurements);
    return post;
}

void BM_EncodeMeasurementPost(benchmark::State& state)
{
    QNDictionaryRef post = MakeMeasurementPost();
    for (auto _ : state) {
        QNDataRef data = QNCoderCopyEncodedDataWithRootObject(post);
        benchmark::DoNotOptimize(data);
        QNRelease(data);
    }
    QNRelease(post);
}
BENCHMARK(BM_EncodeMeasurementPost);

void BM_DecodeMeasurementPost(benchmark::State& state)
{
    QNDictionaryRef post = MakeMeasurementPost();
    QNDataRef data = QNCoderCopyEncodedDataWithRootObject(post);
    state.counters["bytes"] = static_cast<double>(QNDataGetLength(data));
    for (auto _ : state) {
        QNTypeRef decoded = QNCoderCopyDecodedRootObjectWithData(data);
        benchmark::DoNotOptimize(decoded);
        QNRelease(decoded);
    }
    QNRelease(data);
    QNRelease(post);
}
BENCHMARK(BM_DecodeMeasurementPost);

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
