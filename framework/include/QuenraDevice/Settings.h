#pragma once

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

    // Builds settings from explicit sources, for tests of the module itself.
    static Settings FromSources(const std::string& configText, const std::map<std::string, std::string>& env);

    // Raw lookup of any QND_* name; `fallback` when no source sets it.
    std::string getString(const std::string& name, const std::string& fallback = std::string()) const;
    long getInteger(const std::string& name, long fallback) const;
    double getDouble(const std::string& name, double fallback) const;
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
    // The exit status of a program that refuses its settings (EX_CONFIG).
    static constexpr int kBadSettingsExitCode = 78;

private:
    std::map<std::string, std::string> mValues;
};

} // namespace QuenraDevice
