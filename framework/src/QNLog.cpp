#include "QuenraDevice/QNLog.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

// Minimal log sink: writes to stderr, or to the file set with QNLogSetOutputFile.
namespace {

std::mutex gLogMutex;
FILE* gLogFile = nullptr;

void logv(const char* level, const char* format, va_list args)
{
    std::lock_guard<std::mutex> guard(gLogMutex);
    FILE* out = gLogFile ? gLogFile : stderr;
    std::fprintf(out, "%s: ", level);
    std::vfprintf(out, format, args);
    std::fflush(out);
}

} // namespace

#define QN_DEFINE_LOG(name, level)                                                                                     \
    void name(const char* format, ...)                                                                                 \
    {                                                                                                                  \
        va_list args;                                                                                                  \
        va_start(args, format);                                                                                        \
        logv(level, format, args);                                                                                     \
        va_end(args);                                                                                                  \
    }

QN_DEFINE_LOG(QNLogRuntime, "trace")
QN_DEFINE_LOG(QNLogDebug, "debug")
QN_DEFINE_LOG(QNLogInfo, "info")
QN_DEFINE_LOG(QNLogWarning, "warning")
QN_DEFINE_LOG(QNLogError, "error")

void QNLogSetOutputFile(const char* path)
{
    std::lock_guard<std::mutex> guard(gLogMutex);
    if (gLogFile)
        std::fclose(gLogFile);
    gLogFile = path ? std::fopen(path, "ae") : nullptr;
}
