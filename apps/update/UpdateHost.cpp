/*
 * Answers the updater's questions about the installed device service. The five update settings are
 * read from the held Settings copy, and every other key from the framework bundle's information,
 * which the constructor loads once through the QN library. Values come back as text. Booleans are
 * derived from that text, or, for update settings, from the switch kind. QN objects made here are
 * released by QNReleaser-owned unique_ptrs, except the framework, which the destructor releases.
 */
#include "UpdateHost.h"

#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace QuenraUpdate {

namespace {

// A deleter that lets a unique_ptr<void> own a QN object and release it on every return.
struct QNReleaser
{
    void operator()(QNTypeRef object) const { QNRelease(object); }
};

bool isRegularFile(const std::string& path)
{
    struct stat info
    {
    };
    // stat follows symbolic links, so a link to a regular file counts, while a directory with the
    // icon's name does not.
    return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// Information values as text: strings as they stand, numbers in the "C" locale,
// booleans as "true" and "false"; other kinds have no text.
std::optional<std::string> textOf(QNTypeRef value)
{
    // Kinds are tried in the order string, boolean, number; any other kind returns none, so that
    // key looks absent.
    if (auto string = QNDynamicCast(value, QNStringRef))
        return std::string(QNStringGetCString(string));
    if (auto boolean = QNDynamicCast(value, QNBooleanRef))
        return std::string(QNBooleanGetValue(boolean) ? "true" : "false");
    if (auto number = QNDynamicCast(value, QNNumberRef)) {
        return QNNumberIsFloatType(number) ? QuenraDevice::FormatDouble(QNNumberGetDouble(number))
                                           : QuenraDevice::FormatInteger(QNNumberGetInteger(number));
    }
    return std::nullopt;
}

// The boolean value of information text: true when, after blanks and a sign and
// leading zeros, it begins with "t", "y" (either case) or a digit other than 0.
bool boolOfText(const std::string& text)
{
    // Example: " -007" skips the blank, the sign and two zeros and meets '7', so it is true. "0"
    // and "+" reach the end and are false, and "No" meets 'n' and is false.
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    while (i < text.size() && text[i] == '0')
        ++i;
    if (i == text.size())
        return false;
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    return c == 't' || c == 'y' || (c >= '1' && c <= '9');
}

} // namespace

const QuenraDevice::SettingEntry* UpdateHost::updateSetting(const std::string& key)
{
    // A linear search of the five entries, matching on the settings table's names.
    const auto& settings = UpdateSettings();
    const auto found =
        std::find_if(settings.begin(), settings.end(),
                     [&key](const QuenraDevice::SettingEntry* setting) { return key == setting->name; });
    return found == settings.end() ? nullptr : *found;
}

const std::vector<const QuenraDevice::SettingEntry*>& UpdateHost::UpdateSettings()
{
    using namespace QuenraDevice;
    static const std::vector<const SettingEntry*> settings = {&kUpdateFeedUrl, &kUpdateShowReleaseNotes,
                                                              &kUpdateAutomatic, &kUpdatePublicKeyFile,
                                                              &kUpdateCheckInterval};
    return settings;
}

std::string UpdateHost::FrameworkBundlePath(const QuenraDevice::Settings& settings)
{
    return settings.value(QuenraDevice::kFrameworkBundle);
}

UpdateHost::UpdateHost(const std::string& frameworkBundlePath, QuenraDevice::Settings settings)
    : mBundlePath(frameworkBundlePath), mSettings(std::move(settings))
{
    // If the string cannot be made, mFramework stays null, and then only update settings have
    // values.
    std::unique_ptr<void, QNReleaser> path(QNStringCreateWithCString(frameworkBundlePath.c_str()));
    if (path)
        mFramework = QNLibraryCreate(static_cast<QNStringRef>(path.get()));
}

UpdateHost::~UpdateHost()
{
    if (mFramework)
        QNRelease(mFramework);
}

std::string UpdateHost::name() const
{
    return "Quenra Device Services";
}

std::string UpdateHost::version() const
{
    return infoValueForKey("CFBundleVersion").value_or(std::string());
}

std::string UpdateHost::displayVersion() const
{
    const auto shortVersion = infoValueForKey("CFBundleShortVersionString");
    return shortVersion ? *shortVersion : version();
}

std::optional<std::string> UpdateHost::iconFile() const
{
    const auto name = infoValueForKey("CFBundleIconFile");
    if (!name || name->empty())
        return std::nullopt;
    const std::string resources = mBundlePath + "/Contents/Resources/";
    // For CFBundleIconFile "App", Resources/App.icns is tried before Resources/App.
    for (const std::string& candidate : {resources + *name + ".icns", resources + *name}) {
        if (isRegularFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::optional<std::string> UpdateHost::infoValueForKey(const std::string& key) const
{
    // An update setting is answered only from the settings: an empty value is none and never falls
    // through to a framework key of the same name.
    if (const QuenraDevice::SettingEntry* setting = updateSetting(key)) {
        const std::string value = mSettings.text(*setting);
        return value.empty() ? std::nullopt : std::optional<std::string>(value);
    }
    if (!mFramework)
        return std::nullopt;
    std::unique_ptr<void, QNReleaser> name(QNStringCreateWithCString(key.c_str()));
    if (!name)
        return std::nullopt;
    // The copied property is owned here and released after textOf has turned it into a
    // std::string.
    std::unique_ptr<void, QNReleaser> value(
        QNLibraryCopyPropertyForKey(mFramework, static_cast<QNStringRef>(name.get())));
    return value ? textOf(value.get()) : std::nullopt;
}

bool UpdateHost::boolInfoValueForKey(const std::string& key) const
{
    // Update settings use the Settings switch parsing, not boolOfText, and only a setting of
    // Switch kind can be true.
    if (const QuenraDevice::SettingEntry* setting = updateSetting(key))
        return setting->kind == QuenraDevice::SettingKind::Switch &&
               QuenraDevice::Settings::SwitchOf(mSettings.text(*setting));
    const auto value = infoValueForKey(key);
    return value && boolOfText(*value);
}

} // namespace QuenraUpdate
