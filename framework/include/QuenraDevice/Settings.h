#pragma once

#include "QuenraDevice/SettingKeys.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace QuenraDevice {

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

    // Every setting of the system, in the order of docs/settings.md: the one place a setting's kind,
    // range and default are written.
    static const std::vector<SettingEntry>& Table();
    // The updater's settings (qnd-software-update's), which the daemon does not check.
    static const std::vector<SettingEntry>& UpdaterTable();
    // Whether a program of this system reads `name`: a setting of the table, the updater's,
    // the config file's own path, a hand-over between its processes, or a name its build
    // scripts and tests set around the programs they run.
    static bool IsKnownName(const std::string& name);

    // A setting's value as its key's type: the value set when it passes the table's check,
    // else the default (a program that checks its settings has refused a bad value before).
    template <typename Value> Value value(const SettingKey<Value>& key) const
    {
        return Read<Value>(key, text(key));
    }
    // A setting's default as its key's type: where an options structure starts from.
    template <typename Value> static Value DefaultOf(const SettingKey<Value>& key)
    {
        return Read<Value>(key, key.byDefault);
    }
    // The text of `entry`'s value: as set when it passes the entry's check, else the default.
    std::string text(const SettingEntry& entry) const;
    // True when a source sets `entry`'s setting to a value that is not empty.
    bool isSet(const SettingEntry& entry) const;

    // On or off, as a switch setting reads `text` (anything else is off).
    static bool SwitchOf(const std::string& text);

    // The settings every part of the system shares.
    int hubPort() const;                         // kHubPort
    std::string hubHost() const;                 // kHubHost (address or host name)
    double startDelay() const;                   // kStartDelay
    bool advertise() const;                      // kAdvertise
    std::vector<std::string> pluginPath() const; // kPluginPath, colon-separated
    std::string lockDir() const;                 // kLockDir
    std::string logDir() const;                  // kLogDir
    std::string usbSimSocket() const;            // kUsbSim, empty: real USB through libusb
    std::string consoleUser() const;             // kConsoleUser, empty: ask logind
    int logLevel() const;                        // kLogLevel as 0 (trace) to 4 (error)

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
    // `text` as `Value`, by `entry`'s kind: `text` is its default, or a value that passed its
    // check.
    template <typename Value> static Value Read(const SettingEntry& entry, const std::string& text)
    {
        if constexpr (std::is_same_v<Value, std::string>)
            return text;
        else if constexpr (std::is_same_v<Value, bool>)
            return SwitchOf(text);
        else if constexpr (std::is_floating_point_v<Value>)
            return static_cast<Value>(SecondsOf(text));
        else
            return static_cast<Value>(entry.kind == SettingKind::LogLevel ? LogLevelOf(text) : WholeOf(text));
    }
    static std::int64_t WholeOf(const std::string& text);
    static double SecondsOf(const std::string& text);
    static int LogLevelOf(const std::string& text);

    // The process's environment and config file; a config file that cannot be read is the
    // first warning.
    static Settings LoadFromProcess();
    // What a source sets `name` to, as it stands; empty when none does.
    std::string rawValue(const std::string& name) const;

    std::map<std::string, std::string> mValues;
    std::vector<std::string> mWarnings;
};

} // namespace QuenraDevice
