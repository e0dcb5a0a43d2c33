#pragma once

// Mutable, ordered arrays of objects. An array holds a reference to each of its
// values. Not locked: see QNBase.h.
// A container must not hold itself, directly or through others: such a graph is
// never freed, and copying, comparing or describing it does not end.

#include "QuenraDevice/QNBase.h"

QN_EXTERN_C_BEGIN

// A new, empty array.
QNArrayRef QNArrayCreate(void);

long QNArrayGetCount(QNArrayRef array);
// The value at `index`, lent; null when the index is out of range.
QNTypeRef QNArrayGetValueAtIndex(QNArrayRef array, long index);
// The index of the first value equal (QNEqual) to `value`, or -1.
long QNArrayGetFirstIndexOfValue(QNArrayRef array, QNTypeRef value);

// Appends `value` (retained); a null value is ignored.
void QNArrayAppendValue(QNArrayRef array, QNTypeRef value);
// Inserts `value` before `index` (0 to count); out of range or null: nothing.
void QNArrayInsertValueAtIndex(QNArrayRef array, long index, QNTypeRef value);
// Replaces the value at `index`; out of range or null: nothing.
void QNArraySetValueAtIndex(QNArrayRef array, long index, QNTypeRef value);
// Removes the value at `index`; out of range: nothing.
void QNArrayRemoveValueAtIndex(QNArrayRef array, long index);
void QNArrayRemoveAllValues(QNArrayRef array);

QN_EXTERN_C_END
