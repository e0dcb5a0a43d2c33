/*
 * Defines every setting the program and its updater read as typed keys carrying a kind, a range
 * and a default, and gathers them into two tables. The table readers check a raw text value
 * against one definition. Passes picks the check by kind: Text accepts anything, Whole and Seconds
 * parse the text and compare it with the entry's least and most, and Switch and LogLevel defer to
 * ReadSwitch and ReadLogLevel. IsKnownName scans both tables and then a fixed list of names and
 * prefixes that are read elsewhere.
 */
#include "SettingsTable.h"

#include "QuenraDevice/NumberText.h"

#include <strings.h>

#include <cstdint>
#include <limits>

namespace QuenraDevice {

namespace {

using Kind = SettingKind;

// The longest wait a setting may ask for: a timer or deadline past it would be a
// mistake, and beyond the clocks' range it would overflow.
constexpr double kMostSeconds = 604800; // a week
// The ceiling for the std::size_t keys, held as a double because Passes compares every bound as a
// double.
constexpr double kMostWhole = static_cast<double>(std::numeric_limits<long>::max());
// The ceiling for the unsigned keys, such as the per-second counts.
constexpr double kMostCount = std::numeric_limits<unsigned>::max();

// Descriptions shared by several keys. The first is for seconds settings where 0 passes, and the
// second for those whose true flag makes Passes reject 0 itself. The third is for counts where 0
// is documented as no limit, and the fourth for connection counts starting at 1.
constexpr const char* kSecondsOrNone = "a number of seconds (0 to 604800)";
constexpr const char* kSecondsAbove0 = "a number of seconds above 0 (at most 604800)";
constexpr const char* kNoLimit = "a whole number (0: no limit)";
constexpr const char* kConnections = "a number of connections (1 or more)";

} // namespace

// One definition per setting, in the order of docs/settings.md: its name, kind, range, default
// (the one that page's settings table gives) and what a good value is. A definition's type is its
// key's (SettingKeys.h).
// clang-format off
constexpr SettingKey<int> kHubPort{
    "QND_HUB_PORT", Kind::Whole, 1, false, 65535, "5454", "a port number (1 to 65535)"};
// For a Text key the range values are zeros and are never read, because Passes accepts any text
// for this kind.
constexpr SettingKey<std::string> kHubHost{"QND_HUB_HOST", Kind::Text, 0, false, 0, "127.0.0.1", ""};
constexpr SettingKey<double> kStartDelay{
    "QND_START_DELAY", Kind::Seconds, 0, false, kMostSeconds, "5", kSecondsOrNone};
// A Switch's default "off" is one of ReadSwitch's off words, so it reads as false.
constexpr SettingKey<bool> kAdvertise{"QND_ADVERTISE", Kind::Switch, 0, false, 0, "off", "on or off"};
constexpr SettingKey<std::string> kPluginPath{
    "QND_PLUGIN_PATH", Kind::Text, 0, false, 0, QND_DEFAULT_PLUGIN_PATH, ""};
constexpr SettingKey<std::string> kLockDir{"QND_LOCK_DIR", Kind::Text, 0, false, 0, "/run/qnd/locks", ""};
constexpr SettingKey<std::string> kLogDir{"QND_LOG_DIR", Kind::Text, 0, false, 0, "/var/log/qnd", ""};
// An empty default for a Text key leaves the setting with no value unless it is set.
constexpr SettingKey<std::string> kUsbSim{"QND_USB_SIM", Kind::Text, 0, false, 0, "", ""};
constexpr SettingKey<std::string> kConsoleUser{"QND_CONSOLE_USER", Kind::Text, 0, false, 0, "", ""};
// Passes checks a LogLevel only through ReadLogLevel, not against these bounds. The default "info"
// reads as 2, the header's kInfoLevel.
constexpr SettingKey<int> kLogLevel{
    "QND_LOG_LEVEL", Kind::LogLevel, 0, false, 4, "info",
    "a log level (trace, debug, info, warning, error, or 0 to 4)"};
// The true flag turns the least into a strict bound: "0" fails here, while the same text passes
// kStartDelay, whose flag is false.
constexpr SettingKey<double> kCenterReconnect{
    "QND_CENTER_RECONNECT", Kind::Seconds, 0, true, kMostSeconds, "1", kSecondsAbove0};
constexpr SettingKey<double> kCenterStaleSeconds{
    "QND_CENTER_STALE_SECONDS", Kind::Seconds, 0, true, kMostSeconds, "5", kSecondsAbove0};
constexpr SettingKey<double> kPluginPollInterval{
    "QND_PLUGIN_POLL_INTERVAL", Kind::Seconds, 0, true, kMostSeconds, "3", kSecondsAbove0};
constexpr SettingKey<double> kPluginConnectRetryDelay{
    "QND_PLUGIN_CONNECT_RETRY_DELAY", Kind::Seconds, 0, false, kMostSeconds, "5", kSecondsOrNone};
constexpr SettingKey<double> kKl450MeasureTimeout{
    "QND_KL450_MEASURE_TIMEOUT", Kind::Seconds, 0, true, kMostSeconds, "30", kSecondsAbove0};
constexpr SettingKey<std::string> kNotifier{"QND_NOTIFIER", Kind::Text, 0, false, 0, "", ""};
constexpr SettingKey<double> kLaunchSettle{
    "QND_LAUNCH_SETTLE", Kind::Seconds, 0, false, kMostSeconds, "1", kSecondsOrNone};
constexpr SettingKey<double> kLaunchLockWait{
    "QND_LAUNCH_LOCK_WAIT", Kind::Seconds, 0, false, kMostSeconds, "30", kSecondsOrNone};
constexpr SettingKey<double> kLaunchVerify{
    "QND_LAUNCH_VERIFY", Kind::Seconds, 0, false, kMostSeconds, "3", kSecondsOrNone};
constexpr SettingKey<double> kPluginConnectTimeout{
    "QND_PLUGIN_CONNECT_TIMEOUT", Kind::Seconds, 0, false, kMostSeconds, "15", kSecondsOrNone};
constexpr SettingKey<double> kPluginStopTimeout{
    "QND_PLUGIN_STOP_TIMEOUT", Kind::Seconds, 0, false, kMostSeconds, "10", kSecondsOrNone};
constexpr SettingKey<double> kRestartDelay{
    "QND_RESTART_DELAY", Kind::Seconds, 0, false, kMostSeconds, "4", kSecondsOrNone};
constexpr SettingKey<double> kResumeDelay{
    "QND_RESUME_DELAY", Kind::Seconds, 0, false, kMostSeconds, "8", kSecondsOrNone};
constexpr SettingKey<std::string> kSystemBus{"QND_SYSTEM_BUS", Kind::Text, 0, false, 0, "", ""};
constexpr SettingKey<double> kRateLimitSeconds{
    "QND_RATE_LIMIT_SECONDS", Kind::Seconds, 0, true, kMostSeconds, "30", kSecondsAbove0};
constexpr SettingKey<double> kPacketStallSeconds{
    "QND_PACKET_STALL_SECONDS", Kind::Seconds, 0, true, kMostSeconds, "10", kSecondsAbove0};
// The least is 1 here, so "0" fails, while kHubQueueLimit below has a least of 0 that its
// description gives as no limit.
constexpr SettingKey<std::size_t> kClientQueueLimit{
    "QND_CLIENT_QUEUE_LIMIT", Kind::Whole, 1, false, kMostWhole, "67108864", "a number of bytes (1 or more)"};
constexpr SettingKey<std::size_t> kHubQueueLimit{
    "QND_HUB_QUEUE_LIMIT", Kind::Whole, 0, false, kMostWhole, "1073741824", kNoLimit};
constexpr SettingKey<std::size_t> kMaxClients{
    "QND_MAX_CLIENTS", Kind::Whole, 1, false, kMostWhole, "1024", kConnections};
constexpr SettingKey<std::size_t> kMaxClientsPerUser{
    "QND_MAX_CLIENTS_PER_USER", Kind::Whole, 1, false, kMostWhole, "256", kConnections};
constexpr SettingKey<std::size_t> kMaxRemoteClients{
    "QND_MAX_REMOTE_CLIENTS", Kind::Whole, 1, false, kMostWhole, "768", kConnections};
constexpr SettingKey<unsigned> kUserCommandsPerSecond{
    "QND_USER_COMMANDS_PER_SECOND", Kind::Whole, 0, false, kMostCount, "100", kNoLimit};
constexpr SettingKey<unsigned> kUserPostsPerSecond{
    "QND_USER_POSTS_PER_SECOND", Kind::Whole, 0, false, kMostCount, "1000", kNoLimit};
constexpr SettingKey<std::size_t> kUserPostBytesPerSecond{
    "QND_USER_POST_BYTES_PER_SECOND", Kind::Whole, 0, false, kMostWhole, "16777216", kNoLimit};
constexpr SettingKey<std::size_t> kUserQueueLimit{
    "QND_USER_QUEUE_LIMIT", Kind::Whole, 0, false, kMostWhole, "134217728", kNoLimit};
// Prefix lengths pass from 0 to 128, so "129" fails. The default 64 lies inside that range.
constexpr SettingKey<unsigned> kHostPrefixV6{
    "QND_HOST_PREFIX_V6", Kind::Whole, 0, false, 128, "64", "a prefix length (0 to 128)"};
constexpr SettingKey<unsigned> kSitePrefixV6{
    "QND_SITE_PREFIX_V6", Kind::Whole, 0, false, 128, "48", "a prefix length (0 to 128)"};
constexpr SettingKey<std::size_t> kUserCommandsWaiting{
    "QND_USER_COMMANDS_WAITING", Kind::Whole, 0, false, kMostWhole, "32", kNoLimit};

// The updater's: where the installed framework's information is, the five update settings,
// the feed's certificate authority and the installer. An update setting that is not set is
// none (an empty default, which a switch reads as off).
constexpr SettingKey<std::string> kFrameworkBundle{
    "QND_FRAMEWORK_BUNDLE", Kind::Text, 0, false, 0, QND_DEFAULT_FRAMEWORK_BUNDLE, ""};
constexpr SettingKey<std::string> kUpdateFeedUrl{"QND_UPDATE_FEED_URL", Kind::Text, 0, false, 0, "", ""};
// An empty default, which the comment above says a switch reads as off.
constexpr SettingKey<bool> kUpdateShowReleaseNotes{
    "QND_UPDATE_SHOW_RELEASE_NOTES", Kind::Switch, 0, false, 0, "", "on or off"};
constexpr SettingKey<bool> kUpdateAutomatic{"QND_UPDATE_AUTOMATIC", Kind::Switch, 0, false, 0, "", "on or off"};
constexpr SettingKey<std::string> kUpdatePublicKeyFile{
    "QND_UPDATE_PUBLIC_KEY_FILE", Kind::Text, 0, false, 0, "", ""};
// A Text key, so Passes does no range check on the interval; any text passes.
constexpr SettingKey<std::string> kUpdateCheckInterval{
    "QND_UPDATE_CHECK_INTERVAL", Kind::Text, 0, false, 0, "", ""};
constexpr SettingKey<std::string> kUpdateInstaller{
    "QND_UPDATE_INSTALLER", Kind::Text, 0, false, 0, "/usr/bin/apt-get install --yes", ""};
constexpr SettingKey<std::string> kUpdateCaFile{"QND_UPDATE_CA_FILE", Kind::Text, 0, false, 0, "", ""};
// clang-format on

const std::vector<SettingEntry>& Settings::Table()
{
    // A function-local static, built once on the first call and kept for the life of the program,
    // so callers may hold the returned reference. Its order follows the definitions above, and
    // IsKnownName scans it before UpdaterTable.
    static const std::vector<SettingEntry> kTable = {
        kHubPort,
        kHubHost,
        kStartDelay,
        kAdvertise,
        kPluginPath,
        kLockDir,
        kLogDir,
        kUsbSim,
        kConsoleUser,
        kLogLevel,
        kCenterReconnect,
        kCenterStaleSeconds,
        kPluginPollInterval,
        kPluginConnectRetryDelay,
        kKl450MeasureTimeout,
        kNotifier,
        kLaunchSettle,
        kLaunchLockWait,
        kLaunchVerify,
        kPluginConnectTimeout,
        kPluginStopTimeout,
        kRestartDelay,
        kResumeDelay,
        kSystemBus,
        kRateLimitSeconds,
        kPacketStallSeconds,
        kClientQueueLimit,
        kHubQueueLimit,
        kMaxClients,
        kMaxClientsPerUser,
        kMaxRemoteClients,
        kUserCommandsPerSecond,
        kUserPostsPerSecond,
        kUserPostBytesPerSecond,
        kUserQueueLimit,
        kHostPrefixV6,
        kSitePrefixV6,
        kUserCommandsWaiting,
    };
    return kTable;
}

// The updater's keys are kept in a table of their own, apart from Table, though IsKnownName
// accepts names from both.
const std::vector<SettingEntry>& Settings::UpdaterTable()
{
    static const std::vector<SettingEntry> kTable = {
        kFrameworkBundle,     kUpdateFeedUrl,       kUpdateShowReleaseNotes, kUpdateAutomatic,
        kUpdatePublicKeyFile, kUpdateCheckInterval, kUpdateInstaller,        kUpdateCaFile,
    };
    return kTable;
}

// Answers whether a name is one the program uses in any way, not only one of the table settings.
// It scans both tables, then the fixed names, then the prefixes.
bool Settings::IsKnownName(const std::string& name)
{
    // Read beside the tables: the config file's path, and what qndd hands its plug-ins.
    static const char* const kOthers[] = {
        "QND_CONFIG", "QND_LOCK_FDS", "QND_DEVICE_LOCK", "QND_LAUNCH_REPORT_FD",
        // Set by the build scripts, scripts/run and the tests around the programs they start.
        "QND_RUN_MODEL", "QND_FUZZ_SECONDS", "QND_SDKSIM_CHECK_CALLS", "QND_BENCH_QNDD", "QND_BENCH_QND",
        "QND_EXAMPLE_LOCK_TIMEOUT"};
    // The scripts' and tests' own families (QND_SKIP_TSAN, QND_TEST_BUILD_DIR, ...).
    static const char* const kOtherFamilies[] = {"QND_SKIP_", "QND_TEST_"};
    // A linear scan by exact, case-sensitive name: "qnd_hub_port" matches nothing.
    for (const auto* table : {&Table(), &UpdaterTable()})
        for (const SettingEntry& entry : *table)
            if (name == entry.name)
                return true;
    for (const char* other : kOthers)
        if (name == other)
            return true;
    // rfind with position 0 matches only at the start, so this is a prefix test.
    // "QND_TEST_BUILD_DIR" matches "QND_TEST_", but "QND_TESTS" does not, because the underscore
    // is part of the family.
    for (const char* family : kOtherFamilies)
        if (name.rfind(family, 0) == 0)
            return true;
    return false;
}

// Compares without regard to letter case, so "On", "YES" and "t" read as true. Anything else, such
// as "2" or an empty text, gives nothing, which Passes treats as a failing value.
std::optional<bool> ReadSwitch(const std::string& value)
{
    for (const char* on : {"1", "y", "yes", "t", "true", "on"})
        if (strcasecmp(value.c_str(), on) == 0)
            return true;
    for (const char* off : {"0", "n", "no", "f", "false", "off"})
        if (strcasecmp(value.c_str(), off) == 0)
            return false;
    return std::nullopt;
}

// Names are compared without regard to letter case, and several names share a level: "runtime"
// reads as trace and "warn" as warning.
std::optional<int> ReadLogLevel(const std::string& value)
{
    static const struct
    {
        const char* name;
        int level;
    } kNames[] = {{"trace", 0},   {"runtime", 0}, {"debug", 1}, {"info", 2},
                  {"warning", 3}, {"warn", 3},    {"error", 4}};
    for (const auto& entry : kNames)
        if (strcasecmp(value.c_str(), entry.name) == 0)
            return entry.level;
    // Only a single digit from 0 to 4 is taken: "3" gives 3, while "5" and "03" give nothing.
    if (value.size() == 1 && value[0] >= '0' && value[0] <= '4')
        return value[0] - '0';
    return std::nullopt;
}

// For Whole kinds, both the parsed integer and the bounds are compared as doubles. With
// QND_HUB_PORT (1 to 65535), "0" and "65536" fail and "80" passes.
bool Passes(const SettingEntry& entry, const std::string& value)
{
    switch (entry.kind) {
    case SettingKind::Text:
        return true;
    case SettingKind::Whole: {
        std::int64_t number = 0;
        return ParseWholeInteger(value, number) && static_cast<double>(number) >= entry.least &&
               static_cast<double>(number) <= entry.most;
    }
    // A Seconds value is checked against the same bounds, with the least treated as strict when
    // the entry's flag is set. With QND_RATE_LIMIT_SECONDS, "0" fails and "604800" passes, but
    // "604801" fails.
    case SettingKind::Seconds: {
        double number = 0;
        return ParseWholeFiniteDouble(value, number) &&
               (entry.aboveLeast ? number > entry.least : number >= entry.least) && number <= entry.most;
    }
    case SettingKind::Switch:
        return ReadSwitch(value).has_value();
    case SettingKind::LogLevel:
        return ReadLogLevel(value).has_value();
    }
    // Reached only when the kind holds a value outside the named cases; such an entry is rejected.
    return false;
}

} // namespace QuenraDevice
