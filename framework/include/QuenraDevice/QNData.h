#pragma once

// Mutable byte buffers. Not locked: see QNBase.h.

#include "QuenraDevice/QNBase.h"

QN_EXTERN_C_BEGIN

// A new, empty data object.
QNDataRef QNDataCreate(void);
// A new data object with a copy of `length` bytes; null when `bytes` is null and
// `length` is not 0, or when the memory cannot be had.
QNDataRef QNDataCreateWithBytes(const void* bytes, unsigned long length);

// The bytes, lent until the data object changes or dies; never null.
const void* QNDataGetBytes(QNDataRef data);
unsigned long QNDataGetLength(QNDataRef data);

// Appends a copy of `length` bytes (nothing for null bytes).
void QNDataAppendBytes(QNDataRef data, const void* bytes, unsigned long length);
// Removes every byte.
void QNDataRemoveAllBytes(QNDataRef data);

QN_EXTERN_C_END
