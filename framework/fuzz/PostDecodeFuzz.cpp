// Feeds arbitrary payloads to the post decoder, as a hub client could send them. The first
// byte picks the packet's notification. Whatever the decoder accepts must read through every
// accessor the center uses and must encode and decode again to the same post.

#include "../src/PostCoder.h"

#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNMeasurement.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace QuenraDevice;

namespace {

void Touch(const Post& post)
{
    QNReceiptGetProcessIdentifier(QNDeviceCommandGetReceipt(post.command.get()));
    QNDeviceCommandGetDeviceName(post.command.get());
    QNDeviceCommandGetArgument(post.command.get(), QNConstStringCreateWithCString("Device"));
    QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(post.response.get()));
    QNMeasurementSetRef set = QNDeviceCommandResponseGetMeasurementSet(post.response.get());
    for (long m = 0; m < QNMeasurementSetGetCount(set); ++m) {
        QNMeasurementRef measurement = QNMeasurementSetGetMeasurementAtIndex(set, static_cast<unsigned>(m));
        for (long c = 0; c < QNMeasurementGetColorCount(measurement); ++c) {
            QNArrayRef values = QNMeasurementColorCopyValues(
                QNMeasurementGetColorAtIndex(measurement, static_cast<unsigned>(c)));
            QNRelease(values);
        }
    }
    QNDeviceRef device = post.device.get();
    QNDeviceGetName(device);
    QNDeviceGetPath(device);
    QNDeviceGetCalibrationStatus(device);
    QNDeviceGetAvailable(device);
    QNDictionaryRef attributes = QNDeviceGetAttributes(device);
    QNArrayRef keys = attributes ? QNDictionaryCopyAllKeys(attributes) : nullptr;
    for (long i = 0; keys && i < QNArrayGetCount(keys); ++i)
        QNDeviceGetAttributeForKeyAsString(device, static_cast<QNStringRef>(QNArrayGetValueAtIndex(keys, i)));
    QNRelease(keys);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const unsigned notification = data[0] % 7;
    std::optional<Post> post = DecodePost(notification, data + 1, size - 1, nullptr);
    if (!post)
        return 0;
    Touch(*post);
    HeldData encoded = EncodePost(*post);
    if (!encoded)
        std::abort();
    std::optional<Post> again =
        DecodePost(notification, QNDataGetBytes(encoded.get()), QNDataGetLength(encoded.get()), nullptr);
    if (!again || again->sender != post->sender || again->kind != post->kind)
        std::abort();
    // Equal graphs, not equal bytes: the coder may share equal objects differently.
    HeldData encodedAgain = EncodePost(*again);
    HeldObject graph =
        HeldObject::Adopt(encoded ? QNCoderCopyDecodedRootObjectWithData(encoded.get()) : nullptr);
    HeldObject graphAgain =
        HeldObject::Adopt(encodedAgain ? QNCoderCopyDecodedRootObjectWithData(encodedAgain.get()) : nullptr);
    if (!graph || !graphAgain || !QNEqual(graph.get(), graphAgain.get()))
        std::abort();
    QNAutoreleasePoolDrainDefault();
    return 0;
}
