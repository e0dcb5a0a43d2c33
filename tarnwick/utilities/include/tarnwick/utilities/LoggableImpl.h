#pragma once

// The binary interface of the optional logging library ("logging.framework"),
// which the SDK looks for at run time and which ships separately. A logger
// instance begins with this record; the library may keep more behind it.

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Loggable_Impl Loggable_Impl;
struct Loggable_Impl
{
    void (*log)(Loggable_Impl* self, int level, const char* text);
};

typedef Loggable_Impl* (*Loggable_ImplNewInstanceFunction)(const char* loggerName);
typedef void (*Loggable_ImplReleaseInstanceFunction)(Loggable_Impl* instance);
typedef void (*Loggable_ImplSetLogLevelFunction)(int level, const char* loggerName);
typedef void (*Loggable_ImplCallback)(const char* text);
typedef void (*Loggable_ImplSetCallbackFunctionFunction)(Loggable_ImplCallback callback);

#ifdef __cplusplus
}
#endif
