#pragma once

// The framework's log functions: printf formats, one log file per process in the
// log folder (QND_LOG_DIR). Levels from the most to the least verbose:
// 0 runtime (trace), 1 debug, 2 info, 3 warning, 4 error. Lines below the threshold
// (QND_LOG_LEVEL: a name or a number; default info) are not written.
//
// Each line carries a UTC timestamp, the application name, the process id and the
// level. Control characters in a message (which may carry text from outside: device
// names, peers' strings) are written as \xNN, so no message can start a line of its own;
// the message's own trailing newline ends the line (a line without one gets one).
// When the log folder or file cannot be made or written, lines go to stderr: logging
// never fails its caller.

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

#define QN_LOG_FORMAT(index) __attribute__((format(printf, index, index + 1)))

enum
{
    kQNLogLevelRuntime = 0,
    kQNLogLevelDebug = 1,
    kQNLogLevelInfo = 2,
    kQNLogLevelWarning = 3,
    kQNLogLevelError = 4,
};

void QNLogRuntime(const char* format, ...) QN_LOG_FORMAT(1); // trace
void QNLogDebug(const char* format, ...) QN_LOG_FORMAT(1);
void QNLogInfo(const char* format, ...) QN_LOG_FORMAT(1);
void QNLogWarning(const char* format, ...) QN_LOG_FORMAT(1);
void QNLogError(const char* format, ...) QN_LOG_FORMAT(1);
// Unlevelled: written at the info level.
void QNLog(const char* format, ...) QN_LOG_FORMAT(1);
// Any level (values outside 0..4 are clamped).
void QNLogWithLevel(int level, const char* format, ...) QN_LOG_FORMAT(2);

// The threshold: lines of this level and above are written.
int QNLogGetLevel(void);
void QNLogSetLevel(int level);

// Sends the log to the file `name` in the log folder ("device_" plus a device name for
// a plug-in process; ".log" is appended, and a '/' inside the name becomes '_', so no
// name leaves the folder). A name starting with '/' is taken as a full path. Null
// returns to the process's default file: the application name plus ".log".
void QNLogSetOutputFile(const char* name);

// Names the application (the default log file and the name in each line). Until it is
// set, the program's own name is used. QUENRA_DEVICE_APP_NAME below is the usual way.
void QNLogSetApplicationName(const char* name);
// Copies the application name into `buffer` (always terminated, cut to fit).
void QNLogCopyApplicationName(char* buffer, unsigned long size);

// Logs the framework's version and build (bundle null), or that a plug-in bundle (a
// library reference of the bundle loader) is loaded.
void QNLogBuildInformationForPlatform(const void* bundle);

// Drops the cached settings (level, folder): read again on the next line. For tests.
void QNLogReloadSettings(void);

#ifdef __cplusplus
}

namespace QuenraDevice {

// How a program names itself: `QUENRA_DEVICE_APP_NAME = "qndd-server";` before its first
// log line. The name is copied; reading it gives the current name.
class ApplicationName
{
public:
    constexpr ApplicationName() = default;
    ApplicationName(const ApplicationName&) = delete;
    ApplicationName& operator=(const ApplicationName&) = delete;

    ApplicationName& operator=(const char* name)
    {
        QNLogSetApplicationName(name);
        return *this;
    }
    ApplicationName& operator=(const std::string& name) { return *this = name.c_str(); }
    std::string get() const;
    operator std::string() const { return get(); }
};

} // namespace QuenraDevice

extern QuenraDevice::ApplicationName QUENRA_DEVICE_APP_NAME;

#endif
