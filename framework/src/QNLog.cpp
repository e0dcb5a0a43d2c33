#include "QuenraDevice/QNLog.h"

#include "QuenraDevice/Settings.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

QuenraDevice::ApplicationName QUENRA_DEVICE_APP_NAME;

namespace {

constexpr int kLevelUnknown = -1;
const char* const kLevelNames[] = {"trace", "debug", "info", "warning", "error"};

std::atomic<int> gLevel{kLevelUnknown};

struct LogState
{
    std::mutex mutex;
    std::string applicationName; // empty: the program's own name
    std::string outputName;      // empty: the default file
    std::string logDir;
    bool logDirLoaded = false;
    int fd = -1;              // the open log file
    std::string path;         // its name
    bool failed = false;      // the file could not be opened: stderr until the output changes
    bool writeFailed = false; // the last line could not be written to it: said on stderr
};

LogState& State()
{
    // Never destroyed: threads may still log while static objects are torn down at exit.
    static LogState* const state = [] {
        auto* made = new LogState;
        // A child forked while another thread writes a line would inherit a held mutex and
        // hang on its first line (the daemon logs between fork and exec): fork waits for it.
        pthread_atfork([] { State().mutex.lock(); }, [] { State().mutex.unlock(); },
                       [] { State().mutex.unlock(); });
        return made;
    }();
    return *state;
}

int ClampLevel(int level)
{
    return level < kQNLogLevelRuntime ? kQNLogLevelRuntime
           : level > kQNLogLevelError ? kQNLogLevelError
                                      : level;
}

int CurrentLevel()
{
    int level = gLevel.load(std::memory_order_relaxed);
    if (level == kLevelUnknown) {
        level = QuenraDevice::Settings::Get().logLevel();
        int expected = kLevelUnknown;
        if (!gLevel.compare_exchange_strong(expected, level))
            level = expected;
    }
    return level;
}

// Writes `text` with every control character but the final newline as \xNN.
void AppendEscaped(std::string& out, const char* text, std::size_t length)
{
    static const char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < length; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        } else {
            out += static_cast<char>(c);
        }
    }
}

std::string ApplicationNameLocked(const LogState& state)
{
    if (!state.applicationName.empty())
        return state.applicationName;
    return program_invocation_short_name ? program_invocation_short_name : "qnd";
}

// A log file name stays inside the log folder whatever the name holds.
std::string SafeFileName(const std::string& name)
{
    std::string safe;
    for (char c : name)
        safe += (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '_' : c;
    if (safe.empty())
        safe = "qnd";
    return safe + ".log";
}

bool MakeFolders(const std::string& path)
{
    for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        const std::string part = path.substr(0, slash);
        if (!part.empty()) {
            if (::mkdir(part.c_str(), 0755) == 0)
                ::chmod(part.c_str(), 0755); // readable by all whatever the umask
            else if (errno != EEXIST)
                return false;
        }
        if (slash == std::string::npos)
            return true;
    }
}

// "YYYY-MM-DDThh:mm:ss.mmmZ " in UTC. Computed here rather than with gmtime_r, which
// takes the C library's time-zone lock: a child forked while another thread holds it
// would hang on its first line.
void FormatTimestamp(char* buffer, std::size_t size)
{
    timespec now = {};
    clock_gettime(CLOCK_REALTIME, &now);
    const long long seconds = now.tv_sec;
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long monthIndex = (5 * dayOfYear + 2) / 153;
    const long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
    const long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
    const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
    std::snprintf(buffer, size, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03ldZ ", year, month, day,
                  rest / 3600, (rest / 60) % 60, rest % 60, static_cast<long>(now.tv_nsec / 1000000) % 1000);
}

void CloseLocked(LogState& state)
{
    if (state.fd >= 0)
        ::close(state.fd);
    state.fd = -1;
    state.failed = false;
    state.writeFailed = false;
}

// 0, or the errno of the write that failed.
int WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return written < 0 ? errno : EIO;
        done += static_cast<std::size_t>(written);
    }
    return 0;
}

// The descriptor lines go to: the log file, opened on first use, else stderr.
int OutputLocked(LogState& state)
{
    if (state.fd >= 0)
        return state.fd;
    if (state.failed)
        return STDERR_FILENO;
    if (!state.logDirLoaded) {
        state.logDir = QuenraDevice::Settings::Get().logDir();
        state.logDirLoaded = true;
    }
    std::string path;
    if (!state.outputName.empty() && state.outputName[0] == '/') {
        path = state.outputName;
    } else {
        MakeFolders(state.logDir);
        const std::string name = state.outputName.empty() ? ApplicationNameLocked(state) : state.outputName;
        path = state.logDir + "/" + SafeFileName(name);
    }
    state.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    state.path = path;
    if (state.fd < 0) {
        state.failed = true;
        std::string note = "log file '";
        AppendEscaped(note, path.data(), path.size());
        note += "' cannot be opened (";
        note += std::strerror(errno);
        note += "), logging to stderr\n";
        (void)WriteAll(STDERR_FILENO, note);
        return STDERR_FILENO;
    }
    return state.fd;
}

// A log file that stops taking lines (its disk full) would lose them unseen: the lines
// go to stderr while it does, and the first of a run of failures says why.
void WriteLineLocked(LogState& state, const std::string& line)
{
    const int fd = OutputLocked(state);
    const int error = WriteAll(fd, line);
    if (fd == STDERR_FILENO || error == 0) {
        if (fd != STDERR_FILENO)
            state.writeFailed = false;
        return;
    }
    if (!state.writeFailed) {
        state.writeFailed = true;
        std::string note = "log file '";
        AppendEscaped(note, state.path.data(), state.path.size());
        note += "' cannot be written (";
        note += std::strerror(error);
        note += "), logging to stderr until it can be\n";
        (void)WriteAll(STDERR_FILENO, note);
    }
    (void)WriteAll(STDERR_FILENO, line);
}

void Logv(int level, const char* format, va_list args)
{
    level = ClampLevel(level);
    if (level < CurrentLevel() || !format)
        return;

    char small[1024];
    std::string large;
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (needed < 0)
        return;
    const char* message = small;
    std::size_t length = static_cast<std::size_t>(needed);
    if (length >= sizeof small) {
        large.resize(length + 1);
        std::vsnprintf(&large[0], large.size(), format, args);
        message = large.data();
    }
    // The message's own trailing newline ends the line; any other is escaped.
    if (length > 0 && message[length - 1] == '\n')
        --length;

    char stamp[96];
    FormatTimestamp(stamp, sizeof stamp);

    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    std::string line = stamp;
    const std::string name = ApplicationNameLocked(state);
    AppendEscaped(line, name.data(), name.size());
    line += '[';
    line += std::to_string(::getpid());
    line += "] ";
    line += kLevelNames[level];
    line += ": ";
    AppendEscaped(line, message, length);
    line += '\n';
    // One write per line: with O_APPEND, lines of processes sharing a file do not mix.
    WriteLineLocked(state, line);
}

} // namespace

#define QN_DEFINE_LOG(name, level)                                                                           \
    void name(const char* format, ...)                                                                       \
    {                                                                                                        \
        va_list args;                                                                                        \
        va_start(args, format);                                                                              \
        Logv(level, format, args);                                                                           \
        va_end(args);                                                                                        \
    }

QN_DEFINE_LOG(QNLogRuntime, kQNLogLevelRuntime)
QN_DEFINE_LOG(QNLogDebug, kQNLogLevelDebug)
QN_DEFINE_LOG(QNLogInfo, kQNLogLevelInfo)
QN_DEFINE_LOG(QNLogWarning, kQNLogLevelWarning)
QN_DEFINE_LOG(QNLogError, kQNLogLevelError)
QN_DEFINE_LOG(QNLog, kQNLogLevelInfo)

void QNLogWithLevel(int level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    Logv(level, format, args);
    va_end(args);
}

int QNLogGetLevel(void)
{
    return CurrentLevel();
}

void QNLogSetLevel(int level)
{
    gLevel = ClampLevel(level);
}

void QNLogSetOutputFile(const char* name)
{
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    CloseLocked(state);
    state.outputName = name ? name : "";
}

void QNLogSetApplicationName(const char* name)
{
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    const std::string newName = name ? name : "";
    if (newName == state.applicationName)
        return;
    state.applicationName = newName;
    // The default file is named after the application: the next line opens the new one.
    if (state.outputName.empty())
        CloseLocked(state);
}

void QNLogCopyApplicationName(char* buffer, unsigned long size)
{
    if (!buffer || size == 0)
        return;
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    const std::string name = ApplicationNameLocked(state);
    const std::size_t count = name.size() < size - 1 ? name.size() : size - 1;
    std::memcpy(buffer, name.data(), count);
    buffer[count] = '\0';
}

void QNLogBuildInformationForPlatform(const void* bundle)
{
#ifndef QND_VERSION
#define QND_VERSION "unknown"
#endif
    if (bundle)
        QNLogInfo("[QuenraDevice] - plug-in bundle {%p} loaded into framework %s\n", bundle, QND_VERSION);
    else
        QNLogInfo("[QuenraDevice] - framework %s, Linux\n", QND_VERSION);
}

void QNLogReloadSettings(void)
{
    gLevel = kLevelUnknown;
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    state.logDirLoaded = false;
    CloseLocked(state);
}

namespace QuenraDevice {

std::string ApplicationName::get() const
{
    LogState& state = State();
    std::lock_guard<std::mutex> guard(state.mutex);
    return ApplicationNameLocked(state);
}

} // namespace QuenraDevice
