#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace QuenraDevice {

// What kind of value a setting holds: how it is read, and what passes its check.
enum class SettingKind
{
    Text,     // any text (a path, a host, a program)
    Whole,    // a decimal integer within [least, most]
    Seconds,  // a real number of seconds within [least, most] ("0.5")
    Switch,   // on or off (1, yes, true, on / 0, no, false, off)
    LogLevel, // trace, debug, info, warning, error, or 0 to 4
};

// One setting: its name, kind, range, default and what a good value is, as the README's
// settings table gives it.
struct SettingEntry
{
    const char* name;
    SettingKind kind;
    double least;          // Whole and Seconds: the smallest value taken
    bool aboveLeast;       // Seconds: `least` itself is refused ("above 0")
    double most;           // Whole and Seconds: the largest value taken
    const char* byDefault; // the value when no source sets it (or sets it empty)
    const char* what;      // the refusal's end: NAME="value" is not <what>
};

// The one settings module of every process. A value comes from, in rising order:
// the built-in default, the config file (qnd/qnd.conf in the configuration folder of
// the install, /etc/qnd/qnd.conf for a /usr install, or the file QND_CONFIG names), and
// the process environment (QND_* variables). Tests set environment variables so that
// each runs on its own port and folders.
class Settings
{
public:
    // The process-wide settings, loaded on first use.
    static const Settings& Get();
    // Loads the settings again (tests change the environment between cases).
    static void Reload();

    // Builds settings from explicit sources, for tests of the module itself; `configName`
    // names the config text in what `warnings` says. An empty value in `env` is an unset one.
    static Settings FromSources(const std::string& configText, const std::map<std::string, std::string>& env,
                                const std::string& configName = "the config file");

    // Every setting of the system, in the README's order: the one place a setting's kind,
    // range and default are written.
    static const std::vector<SettingEntry>& Table();
    // The entry of `name`; a name not in the table is a fault of the caller (it aborts).
    static const SettingEntry& Entry(const std::string& name);
    // Whether a program of this system reads `name`: a setting of the table, the updater's,
    // the config file's own path, a hand-over between its processes, or a name its build
    // scripts and tests set around the programs they run.
    static bool IsKnownName(const std::string& name);

    // A setting's value by its table entry: the value set when it passes the entry's check,
    // else the default (a program that checks its settings has refused a bad value before).
    std::string text(const std::string& name) const;
    std::int64_t whole(const std::string& name) const;
    template <typename Number> Number whole(const std::string& name) const
    {
        return static_cast<Number>(whole(name));
    }
    double seconds(const std::string& name) const;
    bool isOn(const std::string& name) const;
    int logLevel() const; // QND_LOG_LEVEL as 0 (trace) to 4 (error)
    // True when a source sets `name` to a value that is not empty.
    bool isSet(const std::string& name) const;

    // Raw lookup of any name (the updater's own keys); `fallback` when no source sets it.
    std::string getString(const std::string& name, const std::string& fallback = std::string()) const;
    bool getBool(const std::string& name, bool fallback) const;

    // The settings every part of the system shares.
    int hubPort() const;                         // QND_HUB_PORT, 5454
    std::string hubHost() const;                 // QND_HUB_HOST, 127.0.0.1 (address or host name)
    double startDelay() const;                   // QND_START_DELAY, 5 seconds
    bool advertise() const;                      // QND_ADVERTISE, off
    std::vector<std::string> pluginPath() const; // QND_PLUGIN_PATH, colon-separated
    std::string lockDir() const;                 // QND_LOCK_DIR, /run/qnd/locks
    std::string logDir() const;                  // QND_LOG_DIR, /var/log/qnd
    std::string usbSimSocket() const;            // QND_USB_SIM, empty: real USB through libusb
    std::string consoleUser() const;             // QND_CONSOLE_USER, empty: ask logind

    // What is wrong with the settings every process reads to reach the hub (a QND_HUB_PORT
    // that is no port number), one line each, naming the setting and its value. A program
    // refuses to start on any (kBadSettingsExitCode) rather than reach whatever listens at
    // the default; a center in a program that runs on does not connect.
    std::vector<std::string> hubSettingProblems() const;
    // What is wrong with every setting qndd and its plug-ins read, one line each, in the
    // table's order: the daemon refuses to start on any.
    std::vector<std::string> daemonSettingProblems() const;
    // What is wrong with the value of `entry`'s setting (NAME="value" is not ...), or empty.
    std::string problemOf(const SettingEntry& entry) const;
    // What the sources hold that no program reads, one line each naming where: a QND_* name
    // of the environment or the config file that is no setting (a misspelt one is taken by
    // nothing), and a config line that cannot be read. Warnings: the program goes on.
    const std::vector<std::string>& warnings() const { return mWarnings; }
    // Says the warnings on standard error ("PROGRAM: warning: ...") and in the log.
    void warnOfUnread(const char* program) const;

    // The exit status of a program that refuses its settings (EX_CONFIG).
    static constexpr int kBadSettingsExitCode = 78;

private:
    std::map<std::string, std::string> mValues;
    std::vector<std::string> mWarnings;
};

} // namespace QuenraDevice
