// The direct coder against the property-list library's coder, which it replaced and which is
// kept as the reference: the same bytes given to both decoders must give equal graphs or be
// refused by both, and what either encoder writes for an accepted graph must decode, by both
// decoders, to that same graph.

#include "PlistReferenceCoder.h"

#include "QuenraDevice/Held.h"
#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNData.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using QuenraDevice::Held;

namespace {

using HeldObject = Held<QNTypeRef>;
using HeldData = Held<QNDataRef>;

[[noreturn]] void Differ(const char* what, const std::string& direct, const std::string& reference)
{
    std::fprintf(stderr, "coders differ: %s (direct: \"%s\", reference: \"%s\")\n", what, direct.c_str(),
                 reference.c_str());
    std::abort();
}

// Both decoders on bytes an encoder wrote for `graph`: each must give `graph` back.
void CheckEncoded(QNDataRef encoded, QNTypeRef graph, const char* encoder)
{
    if (!encoded)
        Differ(encoder, "no bytes for an accepted graph", "");
    std::string directProblem, referenceProblem;
    HeldObject direct = HeldObject::Adopt(QuenraDevice::CopyDecodedRootObject(
        QNDataGetBytes(encoded), QNDataGetLength(encoded), &directProblem));
    HeldObject reference = HeldObject::Adopt(QuenraDevice::ReferenceCopyDecodedRootObject(
        QNDataGetBytes(encoded), QNDataGetLength(encoded), &referenceProblem));
    if (!direct || !QNEqual(direct.get(), graph) || QNHash(direct.get()) != QNHash(graph))
        Differ(encoder, "direct decoder: not the graph", directProblem);
    if (!reference || !QNEqual(reference.get(), graph))
        Differ(encoder, "reference decoder: not the graph", referenceProblem);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string directProblem, referenceProblem;
    HeldObject direct = HeldObject::Adopt(QuenraDevice::CopyDecodedRootObject(data, size, &directProblem));
    HeldObject reference =
        HeldObject::Adopt(QuenraDevice::ReferenceCopyDecodedRootObject(data, size, &referenceProblem));
    if (!direct != !reference)
        Differ(direct ? "only the direct decoder accepts" : "only the reference decoder accepts",
               directProblem, referenceProblem);
    if (!direct)
        return 0;
    if (!QNEqual(direct.get(), reference.get()) || QNHash(direct.get()) != QNHash(reference.get()))
        Differ("decoded graphs are not equal", "", "");
    HeldData directBytes = HeldData::Adopt(QNCoderCopyEncodedDataWithRootObject(direct.get()));
    HeldData referenceBytes = HeldData::Adopt(QuenraDevice::ReferenceCopyEncodedData(reference.get()));
    CheckEncoded(directBytes.get(), direct.get(), "direct encoder");
    CheckEncoded(referenceBytes.get(), direct.get(), "reference encoder");
    return 0;
}
