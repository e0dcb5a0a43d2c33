#pragma once

// What the coder reaches inside the object model: the kinds of the values it carries, their
// contents without copies, and the makers of new objects that take over references the coder
// owns (so that decoding makes no retain and release pairs and no temporary objects).
// Private to the framework; every other user goes through the C functions.

#include "QuenraDevice/RefObject.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace QuenraDevice {

const ObjectType& StringObjectType();
const ObjectType& NumberObjectType();
const ObjectType& BooleanObjectType();
const ObjectType& DataObjectType();
const ObjectType& ArrayObjectType();
const ObjectType& DictionaryObjectType();

// Strings. The text must be UTF-8 without NUL (the caller has checked it).
std::string_view StringText(const RefObject& string);
RefObject* NewCheckedString(const char* text, std::size_t length);

// Numbers and booleans.
bool NumberIsFloat(const RefObject& number);
std::int64_t NumberInteger(const RefObject& number);
double NumberDouble(const RefObject& number);
RefObject* NewInteger(std::int64_t value);
RefObject* NewDouble(double value);
bool BooleanValue(const RefObject& boolean);
RefObject* BooleanConstantObject(bool value); // a constant: no reference to give back

// Data.
const std::vector<unsigned char>& DataBytes(const RefObject& data);
RefObject* NewData(const unsigned char* bytes, std::size_t length);
RefObject* NewDataTaking(std::vector<unsigned char>&& bytes);

// Arrays: the array takes over the reference `value` whatever happens.
const std::vector<RefObject*>& ArrayValues(const RefObject& array);
RefObject* NewArray(std::size_t capacity);
void ArrayAppendTaking(RefObject& array, RefObject* value);

// Dictionaries, in the order their keys were first set.
struct DictionaryEntry
{
    RefObject* key;
    RefObject* value;
    std::int32_t hash; // of the key (the index of a large dictionary hashes it with a key)
};
const std::vector<DictionaryEntry>& DictionaryEntries(const RefObject& dictionary);
RefObject* NewDictionary(std::size_t capacity);
// Adds a key the dictionary does not hold yet; false when it holds the key already. Takes over
// both references whatever happens (an immutable key is kept as it is).
bool DictionaryAddTaking(RefObject& dictionary, RefObject* key, RefObject* value);

} // namespace QuenraDevice
