#pragma once

// Immutable numbers, either integers (64-bit) or floating (double), and the two
// boolean constants.

#include "QuenraDevice/QNBase.h"

QN_EXTERN_C_BEGIN

QNNumberRef QNNumberCreateWithInteger(int64_t value);
QNNumberRef QNNumberCreateWithDouble(double value);

// True when the number holds a double.
bool QNNumberIsFloatType(QNNumberRef number);
// The value as an integer: a double is truncated toward zero and clamped to the
// 64-bit range (NaN gives 0). 0 for null or for an object that is no number.
int64_t QNNumberGetInteger(QNNumberRef number);
// The value as a double; 0 for null or for an object that is no number.
double QNNumberGetDouble(QNNumberRef number);
// The truth of a boolean or of a number (not zero); false for anything else,
// null included. Settings and bundle keys hold either kind.
bool QNNumberGetBool(QNTypeRef numberOrBoolean);

// The boolean constants (never freed; retaining and releasing them does nothing).
QNBooleanRef QNBooleanGetConstant(bool value);
#define kQNBooleanTrue (QNBooleanGetConstant(true))
#define kQNBooleanFalse (QNBooleanGetConstant(false))
// The constant of `value`; owned like any Create result, releasing it is harmless.
QNBooleanRef QNBooleanCreate(bool value);
bool QNBooleanGetValue(QNBooleanRef boolean);

QN_EXTERN_C_END
