#pragma once

// The coder turns a graph of strings, numbers, booleans, data, arrays and
// dictionaries with string keys into bytes and back: a binary property list.
// Posts between processes and the data blobs of some answers travel this way.
//
// Decoding takes bytes from other processes and from the network: it accepts
// only what the encoder can produce (within the limits below) and answers null
// for anything else, never crashing on malformed input.

#include "QuenraDevice/QNBase.h"

QN_EXTERN_C_BEGIN

enum
{
    kQNCoderMaxEncodedLength = 64 * 1024 * 1024, // bytes of one encoded graph
    kQNCoderMaxDepth = 64,                       // containers inside containers
};

// The encoded graph, owned by the caller; null when the graph holds an object
// the coder cannot carry (another kind of object, a dictionary key that is no
// string), nests deeper than kQNCoderMaxDepth or encodes longer than
// kQNCoderMaxEncodedLength.
QNDataRef QNCoderCopyEncodedDataWithRootObject(QNTypeRef root);
// The decoded graph, owned by the caller; null for bytes that are no such graph.
QNTypeRef QNCoderCopyDecodedRootObjectWithData(QNDataRef data);
QNTypeRef QNCoderCopyDecodedRootObjectWithBytes(const void* bytes, unsigned long length);

QN_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
#include <string>
#include <vector>

namespace QuenraDevice {

// The decoder, telling why it refused: null and `problem` set (when given) for
// bytes that are no encoded graph. The decoder logs nothing itself, so that a peer
// sending junk cannot fill the log; the caller logs with what it knows of the sender.
QNTypeRef CopyDecodedRootObject(const void* bytes, std::size_t length, std::string* problem);
// The encoder, into a buffer of the caller's that is kept from one graph to the next: replaces
// `out` with the encoded graph. False (and `problem` set, when given) where
// QNCoderCopyEncodedDataWithRootObject answers null; logs nothing itself.
bool EncodeRootObject(QNTypeRef root, std::vector<unsigned char>& out, std::string* problem);

} // namespace QuenraDevice
#endif
