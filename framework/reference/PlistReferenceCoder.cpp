/*
 * Encodes a framework object graph (strings, numbers, booleans, data, arrays and string-keyed
 * dictionaries) into binary property-list bytes by building a libplist tree and serializing it,
 * and decodes bytes back into framework objects. Encoding walks the graph with EncodeObject, which
 * sends containers to EncodeArray and EncodeDictionary with the depth carried along. Decoding
 * first passes the bytes through CheckBinaryPropertyList, then lets plist_from_bin build the tree,
 * then maps it with DecodeNode. Any failure anywhere answers null, and the partly built tree or
 * object is released by its owning pointer on the way out.
 */
#include "PlistReferenceCoder.h"

#include "BinaryPlistCheck.h"
#include "QuenraDevice/Held.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"

#include <plist/plist.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>

namespace {

using QuenraDevice::Held;

// Deleters for what libplist hands back: tree nodes go to plist_free, and iterators and copied
// strings or bytes go to free, so each early return releases them.
struct PlistFree
{
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

struct MallocFree
{
    void operator()(void* memory) const { std::free(memory); }
};
template <class T> using MallocPtr = std::unique_ptr<T, MallocFree>;

plist_t EncodeObject(QNTypeRef object, unsigned depth);

plist_t EncodeArray(QNArrayRef array, unsigned depth)
{
    // The array is owned by PlistPtr until the end, so an element that cannot be encoded drops the
    // partly built array.
    PlistPtr node(plist_new_array());
    const long count = QNArrayGetCount(array);
    for (long i = 0; i < count; ++i) {
        plist_t item = EncodeObject(QNArrayGetValueAtIndex(array, i), depth + 1);
        if (!item)
            return nullptr;
        plist_array_append_item(node.get(), item);
    }
    return node.release();
}

plist_t EncodeDictionary(QNDictionaryRef dictionary, unsigned depth)
{
    PlistPtr node(plist_new_dict());
    // Keys are copied into an array that is held for the loop; each must be a framework string,
    // because property-list dictionary keys are text.
    Held<QNTypeRef> keys(QNDictionaryCopyAllKeys(dictionary));
    const auto keyArray = static_cast<QNArrayRef>(keys.get());
    const long count = QNArrayGetCount(keyArray);
    for (long i = 0; i < count; ++i) {
        QNTypeRef key = QNArrayGetValueAtIndex(keyArray, i);
        QNStringRef keyString = QNDynamicCast(key, QNStringRef);
        if (!keyString) {
            QNLogError("[ReferenceCoder] - cannot encode a dictionary key of type %s\n", QNGetTypeName(key));
            return nullptr;
        }
        plist_t item = EncodeObject(QNDictionaryGetObjectForKey(dictionary, key), depth + 1);
        if (!item)
            return nullptr;
        plist_dict_set_item(node.get(), QNStringGetCString(keyString), item);
    }
    return node.release();
}

plist_t EncodeObject(QNTypeRef object, unsigned depth)
{
    // The root comes in at depth 0 and each container passes depth + 1 to its elements, so
    // kQNCoderMaxDepth levels of nesting below the root pass and one more is refused.
    if (depth > kQNCoderMaxDepth) {
        QNLogError("[ReferenceCoder] - cannot encode objects nested deeper than %d\n", kQNCoderMaxDepth);
        return nullptr;
    }
    if (QNStringRef string = QNDynamicCast(object, QNStringRef))
        return plist_new_string(QNStringGetCString(string));
    if (QNNumberRef number = QNDynamicCast(object, QNNumberRef)) {
        if (QNNumberIsFloatType(number))
            return plist_new_real(QNNumberGetDouble(number));
        // The property list integer is 64 bits wide; negative values travel as their
        // two's complement and read back the same.
        return plist_new_uint(static_cast<uint64_t>(QNNumberGetInteger(number)));
    }
    if (QNBooleanRef boolean = QNDynamicCast(object, QNBooleanRef))
        return plist_new_bool(QNBooleanGetValue(boolean) ? 1 : 0);
    if (QNDataRef data = QNDynamicCast(object, QNDataRef)) {
        // Data longer than the whole encoding limit could never fit, so it is refused before its
        // bytes are copied into the tree.
        if (QNDataGetLength(data) > kQNCoderMaxEncodedLength) {
            QNLogError("[ReferenceCoder] - cannot encode data of %lu bytes\n", QNDataGetLength(data));
            return nullptr;
        }
        return plist_new_data(static_cast<const char*>(QNDataGetBytes(data)), QNDataGetLength(data));
    }
    if (QNArrayRef array = QNDynamicCast(object, QNArrayRef))
        return EncodeArray(array, depth);
    if (QNDictionaryRef dictionary = QNDynamicCast(object, QNDictionaryRef))
        return EncodeDictionary(dictionary, depth);
    // A null object also ends here, logged as "(null)".
    QNLogError("[ReferenceCoder] - cannot encode an object of type %s\n",
               object ? QNGetTypeName(object) : "(null)");
    return nullptr;
}

QNTypeRef DecodeNode(plist_t node);

QNTypeRef DecodeArray(plist_t node)
{
    Held<QNTypeRef> array(QNArrayCreate());
    plist_array_iter rawIterator = nullptr;
    // The iterator comes from libplist's allocator and is given back to free by MallocPtr.
    plist_array_new_iter(node, &rawIterator);
    MallocPtr<void> iterator(rawIterator);
    for (;;) {
        plist_t item = nullptr;
        plist_array_next_item(node, iterator.get(), &item);
        // A null item marks the end of the array.
        if (!item)
            break;
        Held<QNTypeRef> value(DecodeNode(item));
        // One element without a framework object fails the whole array; Held releases the partial
        // array.
        if (!value.get())
            return nullptr;
        QNArrayAppendValue(static_cast<QNArrayRef>(array.get()), value.get());
    }
    return array.take();
}

QNTypeRef DecodeDictionary(plist_t node)
{
    Held<QNTypeRef> dictionary(QNDictionaryCreate());
    const auto dictionaryRef = static_cast<QNDictionaryRef>(dictionary.get());
    plist_dict_iter rawIterator = nullptr;
    plist_dict_new_iter(node, &rawIterator);
    MallocPtr<void> iterator(rawIterator);
    for (;;) {
        char* rawKey = nullptr;
        plist_t item = nullptr;
        // The key text is malloc'ed; keyText frees it on every turn, including the last one, where
        // no item comes back.
        plist_dict_next_item(node, iterator.get(), &rawKey, &item);
        MallocPtr<char> keyText(rawKey);
        if (!item)
            break;
        Held<QNTypeRef> key(keyText ? QNStringCreateWithCString(keyText.get()) : nullptr);
        // Decoding refuses a key repeated in one dictionary rather than letting the later value
        // replace the earlier one.
        if (!key.get() || QNDictionaryContainsKey(dictionaryRef, key.get()))
            return nullptr; // a key that is no text, or one key twice
        Held<QNTypeRef> value(DecodeNode(item));
        if (!value.get())
            return nullptr;
        // The value comes before the key in this call.
        QNDictionarySetObjectForKey(dictionaryRef, value.get(), key.get());
    }
    return dictionary.take();
}

QNTypeRef DecodeNode(plist_t node)
{
    // Kinds with no case here, such as dates, answer null, and the container above then fails too.
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return QNBooleanCreate(value != 0);
    }
    case PLIST_UINT: {
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // The 64-bit value is read back as signed, so a negative integer written as its two's
        // complement returns unchanged: 0xFFFFFFFFFFFFFFFF comes back as -1.
        return QNNumberCreateWithInteger(static_cast<int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return QNNumberCreateWithDouble(value);
    }
    case PLIST_STRING: {
        char* raw = nullptr;
        plist_get_string_val(node, &raw);
        MallocPtr<char> text(raw);
        // A string the framework cannot make answers null.
        return text ? QNStringCreateWithCString(text.get()) : nullptr;
    }
    case PLIST_DATA: {
        char* raw = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &raw, &length);
        MallocPtr<char> bytes(raw);
        // No buffer is accepted only for empty data; a missing buffer with a nonzero length fails.
        if (!bytes && length)
            return nullptr;
        return QNDataCreateWithBytes(bytes.get(), static_cast<unsigned long>(length));
    }
    case PLIST_ARRAY:
        return DecodeArray(node);
    case PLIST_DICT:
        return DecodeDictionary(node);
    default:
        return nullptr;
    }
}

} // namespace

QNDataRef QuenraDevice::ReferenceCopyEncodedData(QNTypeRef root)
{
    // Only running out of memory is caught; the tree held by node is freed as the exception
    // leaves.
    try {
        PlistPtr node(EncodeObject(root, 0));
        if (!node)
            return nullptr;
        char* rawBytes = nullptr;
        uint32_t length = 0;
        plist_to_bin(node.get(), &rawBytes, &length);
        // The serialized buffer is released with libplist's own free function.
        std::unique_ptr<char, void (*)(char*)> bytes(rawBytes, plist_to_bin_free);
        // Output that is missing or empty counts as a failure.
        if (!bytes || length == 0)
            return nullptr;
        // The length is known only once the tree is serialized, so the limit is checked here as
        // well as for each data object.
        if (length > kQNCoderMaxEncodedLength) {
            QNLogError("[ReferenceCoder] - encoded graph of %u bytes is longer than the limit\n", length);
            return nullptr;
        }
        return QNDataCreateWithBytes(bytes.get(), length);
    } catch (const std::bad_alloc&) {
        QNLogError("[ReferenceCoder] - out of memory while encoding\n");
        return nullptr;
    }
}

QNTypeRef QuenraDevice::ReferenceCopyDecodedRootObject(const void* bytes, std::size_t length,
                                                       std::string* problem)
{
    std::string ignored;
    // Without a caller's string, why writes into a local, so each path can set a reason the same
    // way; clearing it first leaves an empty reason on success.
    std::string& why = problem ? *problem : ignored;
    why.clear();
    if (!bytes || length == 0) {
        why = "no bytes";
        return nullptr;
    }
    // Lengths over the limit are refused before any byte is read.
    if (length > kQNCoderMaxEncodedLength) {
        why = "longer than " + std::to_string(kQNCoderMaxEncodedLength) + " bytes";
        return nullptr;
    }
    try {
        // The library parser recurses and expands shared objects on its own, so the checker's
        // depth and layout rules run first and the parser sees only bytes that passed.
        why = CheckBinaryPropertyList(static_cast<const unsigned char*>(bytes), length, kQNCoderMaxDepth);
        if (!why.empty())
            return nullptr;
        plist_t rawRoot = nullptr;
        plist_from_bin(static_cast<const char*>(bytes), static_cast<uint32_t>(length), &rawRoot);
        PlistPtr root(rawRoot);
        if (!root) {
            why = "not a property list";
            return nullptr;
        }
        QNTypeRef object = DecodeNode(root.get());
        // DecodeNode answers null for any node it cannot map, so this one reason covers every such
        // case.
        if (!object)
            why = "a value without a framework object (a string that is no UTF-8, a key set twice)";
        return object;
    } catch (const std::bad_alloc&) {
        why = "out of memory";
        return nullptr;
    }
}
