#pragma once

// Mutable dictionaries from keys to values, in the order keys were first set.
// Keys are usually strings, but any object serves: keys match by QNEqual. A key is
// copied when it is set (a later change to the caller's object does not move the
// entry), a value is retained. Not locked: see QNBase.h.
// A container must not hold itself, directly or through others: such a graph is
// never freed, and copying, comparing or describing it does not end.

#include "QuenraDevice/QNBase.h"

QN_EXTERN_C_BEGIN

// A new, empty dictionary.
QNDictionaryRef QNDictionaryCreate(void);

long QNDictionaryGetCount(QNDictionaryRef dictionary);
// The value of `key`, lent; null when absent.
QNTypeRef QNDictionaryGetObjectForKey(QNDictionaryRef dictionary, QNTypeRef key);
bool QNDictionaryContainsKey(QNDictionaryRef dictionary, QNTypeRef key);

// Sets the value of `key`: the value first, then the key. Replacing a value keeps
// the key's place in the order; a null value removes the key; a null key does
// nothing.
void QNDictionarySetObjectForKey(QNDictionaryRef dictionary, QNTypeRef value, QNTypeRef key);
void QNDictionaryRemoveObjectForKey(QNDictionaryRef dictionary, QNTypeRef key);
void QNDictionaryRemoveAllObjects(QNDictionaryRef dictionary);

// New arrays of the keys and of the values, in the dictionary's order. The keys
// in the array are the dictionary's own: changing one breaks the dictionary.
QNArrayRef QNDictionaryCopyAllKeys(QNDictionaryRef dictionary);
QNArrayRef QNDictionaryCopyAllValues(QNDictionaryRef dictionary);

QN_EXTERN_C_END
