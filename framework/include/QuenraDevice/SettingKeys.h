#pragma once

// Every setting of the system as a typed key: a misspelt key does not compile, and a read
// (Settings::value) gives the key's type. Each key's name, kind, range and default are
// written once, in the settings table (framework/src/SettingsTable.cpp), where its
// definition's type must match the one declared here.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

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

// One setting: its name, kind, range, default and what a good value is, as docs/settings.md's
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

// A setting read as `Value`. The table's definitions are constant expressions, so a kind
// that is no value of the type (seconds read as a whole number), or a range the type cannot
// hold, stops the build there.
template <typename Value> struct SettingKey : SettingEntry
{
    constexpr SettingKey(const char* name, SettingKind kind, double least, bool aboveLeast, double most,
                         const char* byDefault, const char* what)
        : SettingEntry{name, kind, least, aboveLeast, most, byDefault, what}
    {
        if (!KindFits(kind))
            throw std::logic_error("a setting's kind is no value of its key's type");
        if constexpr (std::is_integral_v<Value> && !std::is_same_v<Value, bool>) {
            if (least < static_cast<double>(std::numeric_limits<Value>::min()) ||
                most > static_cast<double>(std::numeric_limits<Value>::max()))
                throw std::logic_error("a setting's range does not fit its key's type");
        }
    }

private:
    static constexpr bool KindFits(SettingKind kind)
    {
        if constexpr (std::is_same_v<Value, std::string>)
            return kind == SettingKind::Text;
        else if constexpr (std::is_same_v<Value, bool>)
            return kind == SettingKind::Switch;
        else if constexpr (std::is_floating_point_v<Value>)
            return kind == SettingKind::Seconds;
        else if constexpr (std::is_integral_v<Value>)
            return kind == SettingKind::Whole || kind == SettingKind::LogLevel;
        else
            return false;
    }
};

// The settings, in the order of docs/settings.md; the table gives each its name (kMaxClients:
// QND_MAX_CLIENTS).
extern const SettingKey<int> kHubPort;
extern const SettingKey<std::string> kHubHost;
extern const SettingKey<double> kStartDelay;
extern const SettingKey<bool> kAdvertise;
extern const SettingKey<std::string> kPluginPath;
extern const SettingKey<std::string> kLockDir;
extern const SettingKey<std::string> kLogDir;
extern const SettingKey<std::string> kUsbSim;
extern const SettingKey<std::string> kConsoleUser;
extern const SettingKey<int> kLogLevel;
extern const SettingKey<double> kCenterReconnect;
extern const SettingKey<double> kCenterStaleSeconds;
extern const SettingKey<double> kPluginPollInterval;
extern const SettingKey<double> kPluginConnectRetryDelay;
extern const SettingKey<double> kKl450MeasureTimeout;
extern const SettingKey<std::string> kNotifier;
extern const SettingKey<double> kLaunchSettle;
extern const SettingKey<double> kLaunchLockWait;
extern const SettingKey<double> kLaunchVerify;
extern const SettingKey<double> kPluginConnectTimeout;
extern const SettingKey<double> kPluginStopTimeout;
extern const SettingKey<double> kRestartDelay;
extern const SettingKey<double> kResumeDelay;
extern const SettingKey<std::string> kSystemBus;
extern const SettingKey<double> kRateLimitSeconds;
extern const SettingKey<double> kPacketStallSeconds;
extern const SettingKey<std::size_t> kClientQueueLimit;
extern const SettingKey<std::size_t> kHubQueueLimit;
extern const SettingKey<std::size_t> kMaxClients;
extern const SettingKey<std::size_t> kMaxClientsPerUser;
extern const SettingKey<std::size_t> kMaxRemoteClients;
extern const SettingKey<unsigned> kUserCommandsPerSecond;
extern const SettingKey<unsigned> kUserPostsPerSecond;
extern const SettingKey<std::size_t> kUserPostBytesPerSecond;
extern const SettingKey<std::size_t> kUserQueueLimit;
extern const SettingKey<unsigned> kHostPrefixV6;
extern const SettingKey<unsigned> kSitePrefixV6;
extern const SettingKey<std::size_t> kUserCommandsWaiting;

// The updater's settings (qnd-software-update reads them; the daemon does not check them).
extern const SettingKey<std::string> kFrameworkBundle;
extern const SettingKey<std::string> kUpdateFeedUrl;
extern const SettingKey<bool> kUpdateShowReleaseNotes;
extern const SettingKey<bool> kUpdateAutomatic;
extern const SettingKey<std::string> kUpdatePublicKeyFile;
extern const SettingKey<std::string> kUpdateCheckInterval;
extern const SettingKey<std::string> kUpdateInstaller;
extern const SettingKey<std::string> kUpdateCaFile;

} // namespace QuenraDevice
