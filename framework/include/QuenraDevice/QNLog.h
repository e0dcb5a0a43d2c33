#pragma once

// The framework's log functions: printf formats, one log file per process in the
// log folder (QND_LOG_DIR). Levels from the most to the least verbose.

#ifdef __cplusplus
extern "C" {
#endif

#define QN_LOG_FORMAT __attribute__((format(printf, 1, 2)))

void QNLogRuntime(const char* format, ...) QN_LOG_FORMAT; // trace
void QNLogDebug(const char* format, ...) QN_LOG_FORMAT;
void QNLogInfo(const char* format, ...) QN_LOG_FORMAT;
void QNLogWarning(const char* format, ...) QN_LOG_FORMAT;
void QNLogError(const char* format, ...) QN_LOG_FORMAT;

// Sends the log to `path`; null returns to the process's default file.
void QNLogSetOutputFile(const char* path);

#ifdef __cplusplus
}
#endif
