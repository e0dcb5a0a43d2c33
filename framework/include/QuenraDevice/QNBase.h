#pragma once

// The object model of the framework: opaque, reference-counted objects behind
// plain C functions.
//
// Ownership follows the function's name:
// - ...Create... and ...Copy... give a reference the caller owns and gives back
//   with QNRelease;
// - ...Get... lends an object that lives as long as its owner does;
// - ...With... gives an object that the calling thread's innermost autorelease
//   pool releases when it is drained;
// - QNConstStringCreateWithCString gives a constant that is never freed
//   (releasing it anyway does nothing).
//
// Threads: QNRetain and QNRelease are atomic, so one object may be shared by
// threads that each hold a reference. The mutable containers (arrays,
// dictionaries, data) are not locked: a container that one thread changes must
// not be used by another at the same time. Autorelease pools belong to the
// thread that created them.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
#define QN_EXTERN_C_BEGIN extern "C" {
#define QN_EXTERN_C_END }
#else
#define QN_EXTERN_C_BEGIN
#define QN_EXTERN_C_END
#endif

QN_EXTERN_C_BEGIN

// Any framework object.
typedef void* QNTypeRef;

typedef struct __QNString* QNStringRef;
typedef struct __QNNumber* QNNumberRef;
typedef struct __QNBoolean* QNBooleanRef;
typedef struct __QNArray* QNArrayRef;
typedef struct __QNDictionary* QNDictionaryRef;
typedef struct __QNData* QNDataRef;
typedef struct __QNAutoreleasePool* QNAutoreleasePoolRef;

// Adds a reference and returns the object; null-safe.
QNTypeRef QNRetain(QNTypeRef object);
// Gives a reference back and frees the object with the last one; null-safe.
void QNRelease(QNTypeRef object);
// Moves one reference of the caller into the calling thread's innermost
// autorelease pool (into the thread's default pool while none is open) and
// returns the object, which stays valid until that pool is drained.
QNTypeRef QNAutorelease(QNTypeRef object);

// Opens a pool on the calling thread; releasing the pool (QNRelease, on the same
// thread) drains it: every object autoreleased into it is released once.
QNAutoreleasePoolRef QNAutoreleasePoolCreate(void);
// Drains the calling thread's default pool, which takes the objects autoreleased
// while no pool is open. The run loop calls it after each turn; it is also
// drained when the thread ends.
void QNAutoreleasePoolDrainDefault(void);

// A copy the caller owns. Mutable objects (arrays, dictionaries, data) are copied
// all the way down, so that changing the copy never changes the original;
// immutable ones (strings, numbers, booleans) may answer the object itself.
QNTypeRef QNCopy(QNTypeRef object);
// Value equality for strings, numbers, booleans, data, arrays and dictionaries;
// identity for every other kind. Objects of different kinds are never equal,
// except that numbers compare by value whatever their kind (1 equals 1.0).
bool QNEqual(QNTypeRef a, QNTypeRef b);
// A hash that equal objects share, the same in every process and every build.
// For a string it is the fixed text hash of its UTF-8 bytes
// (QuenraDevice::HashText): lock-file names are derived from it.
int32_t QNHash(QNTypeRef object);

// The object's type name ("QNStringRef", "QNNumberRef", ...); null for null.
const char* QNGetTypeName(QNTypeRef object);
// The object when its type is `typeName`, else null (null for null).
QNTypeRef __QNDynamicCastHelper(QNTypeRef object, const char* typeName);
#define QNDynamicCast(object, type) ((type)__QNDynamicCastHelper((object), #type))

// A readable description (a string's text, a number's decimal text, a
// container's contents); the caller releases it.
QNStringRef QNCopyDescription(QNTypeRef object);
// Writes the description to the log at debug level.
void QNShow(QNTypeRef object);

// Test introspection: the object's current reference count (INT32_MAX for
// constants, 0 for null) and the number of live objects of a type (of all
// types for null); constants are not counted.
long QNDebugGetRetainCount(QNTypeRef object);
long QNDebugGetLiveObjectCount(const char* typeName);

QN_EXTERN_C_END
