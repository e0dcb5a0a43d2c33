/*
 * Builds the process's settings from two sources: the config file whose path the USB layer gives,
 * and environment variables that begin with QND_. A non-empty environment value overrides the
 * file's value. Warnings are gathered for an unreadable file, malformed lines and unknown names,
 * and warnOfUnread prints them. Get loads once under a mutex and caches the result; Reload
 * rebuilds it. Typed accessors use a setting's default when its value is empty or fails Passes;
 * problemOf reports such failures.
 */
#include "QuenraDevice/Settings.h"

#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/QNLog.h"
#include "SettingsTable.h"
#include "qnd/usb/Usb.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

extern char** environ;

namespace QuenraDevice {

namespace {

// Guards gSettings, the cache shared by Get and Reload.
std::mutex gMutex;
std::unique_ptr<Settings> gSettings;

// The whole of the file at `path` into `text`: 0, or the errno of what failed (a folder
// opens but does not read).
int ReadWholeFile(const std::string& path, std::string& text)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    char buffer[8192];
    int error = 0;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof(buffer));
        // A read interrupted by a signal is retried rather than treated as a failure.
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            error = errno;
        // 0 means end of file. A negative result has recorded its errno above.
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // A read that fails partway leaves nothing, so a half-read file is never parsed.
    if (error != 0)
        text.clear();
    return error;
}

} // namespace

Settings Settings::LoadFromProcess()
{
    std::map<std::string, std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto eq = text.find('=');
        // rfind at position 0 is a prefix test. "QND_X=1" gives key "QND_X" and value "1"; an
        // entry without '=' is skipped.
        if (eq != std::string::npos && text.rfind("QND_", 0) == 0)
            env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // One config file for every layer: the USB layer's choice.
    const std::string path = qnd::usb::ConfigFilePath();
    const auto named = env.find("QND_CONFIG");
    // QND_CONFIG here only decides whether a read failure is reported. The path read is whatever
    // ConfigFilePath returns.
    const bool chosen = named != env.end() && !named->second.empty();
    std::string configText;
    std::string problem;
    const int error = ReadWholeFile(path, configText);
    // The install's own file may well be absent; one a person named, or one that is there
    // and cannot be read, would silently leave every setting of it unread.
    if (error != 0 && (chosen || error != ENOENT))
        problem = "the config file " + path + (chosen ? " (named by QND_CONFIG)" : "") +
                  " cannot be read: " + std::strerror(error) + "; none of its settings are read";
    Settings settings = Settings::FromSources(configText, env, path);
    if (!problem.empty())
        settings.mWarnings.insert(settings.mWarnings.begin(), problem);
    return settings;
}

const Settings& Settings::Get()
{
    std::lock_guard<std::mutex> guard(gMutex);
    if (!gSettings)
        gSettings = std::make_unique<Settings>(LoadFromProcess());
    return *gSettings;
}

void Settings::Reload()
{
    std::lock_guard<std::mutex> guard(gMutex);
    gSettings = std::make_unique<Settings>(LoadFromProcess());
}

Settings Settings::FromSources(const std::string& configText, const std::map<std::string, std::string>& env,
                               const std::string& configName)
{
    Settings settings;
    // One reader of the file for the whole system: the USB layer chooses its bus with it.
    std::vector<qnd::usb::SettingsLine> lines;
    // The parser returns the values and fills `lines`. Lines with an empty name are the ones it
    // could not read as settings.
    settings.mValues = qnd::usb::ParseSettingsText(configText, &lines);
    for (const qnd::usb::SettingsLine& line : lines) {
        const std::string where = "line " + std::to_string(line.number) + " of " + configName;
        if (line.name.empty())
            settings.mWarnings.push_back(where + " is no QND_NAME=value setting and is not read: \"" +
                                         line.text + "\"");
        else if (!IsKnownName(line.name))
            settings.mWarnings.push_back(where + " sets " + line.name + ", which is no setting: \"" +
                                         line.text + "\" is not read");
    }
    // Unknown names are warned about but are still stored when non-empty.
    for (const auto& [name, value] : env) {
        if (!IsKnownName(name))
            settings.mWarnings.push_back(name + " in the environment is no setting and is not read");
        // An empty variable reads as unset: the config file's value holds.
        if (!value.empty())
            settings.mValues[name] = value;
    }
    return settings;
}

void Settings::warnOfUnread(const char* program) const
{
    for (const std::string& warning : mWarnings) {
        std::fprintf(stderr, "%s: warning: %s\n", program, warning.c_str());
        // Each warning goes both to stderr and to the log.
        QNLogWarning("[%s] - %s\n", program, warning.c_str());
    }
}

std::string Settings::rawValue(const std::string& name) const
{
    const auto it = mValues.find(name);
    // A missing name reads as an empty string, which every accessor below treats as unset.
    return it == mValues.end() ? std::string() : it->second;
}

bool Settings::isSet(const SettingEntry& entry) const
{
    return !rawValue(entry.name).empty();
}

// An empty value reads as unset, as it does for every setting.
std::string Settings::problemOf(const SettingEntry& entry) const
{
    const std::string value = rawValue(entry.name);
    // For example, a value "abc" that fails Passes gives NAME="abc" is not followed by the entry's
    // `what`.
    if (value.empty() || Passes(entry, value))
        return {};
    return std::string(entry.name) + "=\"" + value + "\" is not " + entry.what;
}

std::string Settings::text(const SettingEntry& entry) const
{
    const std::string value = rawValue(entry.name);
    // An invalid value silently falls back to the default. problemOf is how callers learn of it.
    return value.empty() || !Passes(entry, value) ? entry.byDefault : value;
}

std::int64_t Settings::WholeOf(const std::string& text)
{
    std::int64_t value = 0;
    // The parse result is unchecked. What ParseWholeInteger leaves in `value`, which starts at 0,
    // is returned.
    QuenraDevice::ParseWholeInteger(text, value);
    return value;
}

double Settings::SecondsOf(const std::string& text)
{
    double value = 0;
    QuenraDevice::ParseWholeFiniteDouble(text, value);
    return value;
}

bool Settings::SwitchOf(const std::string& text)
{
    // Text that is not a recognised switch reads as off.
    return ReadSwitch(text).value_or(false);
}

int Settings::LogLevelOf(const std::string& text)
{
    // An unrecognised level reads as kInfoLevel.
    return ReadLogLevel(text).value_or(kInfoLevel);
}

int Settings::logLevel() const
{
    return value(kLogLevel);
}

std::vector<std::string> Settings::hubSettingProblems() const
{
    std::vector<std::string> problems;
    // Only the hub port is checked here; daemonSettingProblems checks the whole table.
    if (std::string problem = problemOf(kHubPort); !problem.empty())
        problems.push_back(std::move(problem));
    return problems;
}

std::vector<std::string> Settings::daemonSettingProblems() const
{
    std::vector<std::string> problems;
    for (const SettingEntry& entry : Table())
        if (std::string problem = problemOf(entry); !problem.empty())
            problems.push_back(std::move(problem));
    return problems;
}

int Settings::hubPort() const
{
    return value(kHubPort);
}

std::string Settings::hubHost() const
{
    return value(kHubHost);
}

double Settings::startDelay() const
{
    return value(kStartDelay);
}

bool Settings::advertise() const
{
    return value(kAdvertise);
}

std::vector<std::string> Settings::pluginPath() const
{
    const std::string path = value(kPluginPath);
    std::vector<std::string> folders;
    std::string::size_type start = 0;
    // Empty pieces are dropped. "a::b:" gives "a" and "b", and an empty path gives no folders. The
    // `<=` lets a final piece after the last colon be read.
    while (start <= path.size()) {
        const auto colon = path.find(':', start);
        const std::string folder =
            path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        if (!folder.empty())
            folders.push_back(folder);
        if (colon == std::string::npos)
            break;
        start = colon + 1;
    }
    return folders;
}

std::string Settings::lockDir() const
{
    return value(kLockDir);
}
std::string Settings::logDir() const
{
    return value(kLogDir);
}
std::string Settings::usbSimSocket() const
{
    return value(kUsbSim);
}
std::string Settings::consoleUser() const
{
    return value(kConsoleUser);
}

} // namespace QuenraDevice
