// Feeds arbitrary bytes to the coder's decoder. Whatever it accepts must encode
// again and decode to an equal graph; nothing it is given may crash it.

#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNData.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QNTypeRef decoded = QNCoderCopyDecodedRootObjectWithBytes(data, size);
    if (!decoded)
        return 0;
    QNDataRef encoded = QNCoderCopyEncodedDataWithRootObject(decoded);
    if (!encoded)
        std::abort();
    QNTypeRef again = QNCoderCopyDecodedRootObjectWithData(encoded);
    if (!again || !QNEqual(decoded, again) || QNHash(decoded) != QNHash(again))
        std::abort();
    QNRelease(again);
    QNRelease(encoded);
    QNRelease(decoded);
    return 0;
}
