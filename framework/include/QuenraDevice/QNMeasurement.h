#pragma once

// Measurements: a set holds measurements in order, a measurement holds its mode and its
// colour representations (one per colour space), and a colour holds its colour space, its
// values (decimal texts) and named attributes.

#include "QuenraDevice/QNDeviceTypes.h"

QN_EXTERN_C_BEGIN

QNMeasurementRef QNMeasurementCreate(void);
void QNMeasurementSetMode(QNMeasurementRef measurement, QNStringRef mode);
QNStringRef QNMeasurementGetMode(QNMeasurementRef measurement);
// Appends the colour (retained).
void QNMeasurementAddColor(QNMeasurementRef measurement, QNMeasurementColorRef color);
long QNMeasurementGetColorCount(QNMeasurementRef measurement);
// Lent; null when the index is out of range.
QNMeasurementColorRef QNMeasurementGetColorAtIndex(QNMeasurementRef measurement, unsigned index);
// The first colour of that space, lent; null when none.
QNMeasurementColorRef QNMeasurementGetColorForColorSpace(QNMeasurementRef measurement, QNStringRef space);

QNMeasurementSetRef QNMeasurementSetCreate(void);
void QNMeasurementSetAddMeasurement(QNMeasurementSetRef set, QNMeasurementRef measurement);
long QNMeasurementSetGetCount(QNMeasurementSetRef set);
QNMeasurementRef QNMeasurementSetGetMeasurementAtIndex(QNMeasurementSetRef set, unsigned index);

QNMeasurementColorRef QNMeasurementColorCreate(void);
void QNMeasurementColorSetColorSpace(QNMeasurementColorRef color, QNStringRef space);
QNStringRef QNMeasurementColorGetColorSpace(QNMeasurementColorRef color);
// (object, key, value); a null value removes the attribute.
void QNMeasurementColorSetAttribute(QNMeasurementColorRef color, QNStringRef key, QNTypeRef value);
QNTypeRef QNMeasurementColorGetAttribute(QNMeasurementColorRef color, QNStringRef key);
// A new array of the attributes' keys, in the order they were first set; released by the
// caller.
QNArrayRef QNMeasurementColorCopyAttributeKeys(QNMeasurementColorRef color);
// The values: an array of strings (decimal texts), copied.
void QNMeasurementColorSetValues(QNMeasurementColorRef color, QNArrayRef values);
// The values as the texts QNStringCreateWithDouble makes of `count` numbers, in order: the
// same as setting an array of those texts, without making one to copy.
void QNMeasurementColorSetValuesFromDoubles(QNMeasurementColorRef color, const double* values, long count);
QNArrayRef QNMeasurementColorCopyValues(QNMeasurementColorRef color);

QN_EXTERN_C_END
