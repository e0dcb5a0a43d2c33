#pragma once

// What the updater asks about the software it updates. The software is the installed
// device service, described by the information of the installed device framework
// bundle (QND_FRAMEWORK_BUNDLE/Contents/Info.plist); the five update settings come
// from the settings, even where the framework's information has keys of those names.

#include "QuenraDevice/QNLibrary.h"
#include "QuenraDevice/Settings.h"

#include <optional>
#include <string>
#include <vector>

namespace QuenraUpdate {

class UpdateHost
{
public:
    // The five update settings, asked for by their names (the settings table's).
    static const std::vector<const QuenraDevice::SettingEntry*>& UpdateSettings();
    // Where the framework bundle is installed: QND_FRAMEWORK_BUNDLE, else the install
    // location the build was made for.
    static std::string FrameworkBundlePath(const QuenraDevice::Settings& settings);

    // Reads the framework bundle once; a missing or unreadable bundle answers nothing.
    UpdateHost(const std::string& frameworkBundlePath, QuenraDevice::Settings settings);
    ~UpdateHost();
    UpdateHost(const UpdateHost&) = delete;
    UpdateHost& operator=(const UpdateHost&) = delete;

    std::string name() const;           // "Quenra Device Services"
    std::string version() const;        // CFBundleVersion, else empty
    std::string displayVersion() const; // CFBundleShortVersionString, else the version
    // The icon file CFBundleIconFile names among the bundle's resources (first with
    // ".icns", then as it stands), else none.
    std::optional<std::string> iconFile() const;
    bool isBackgroundApplication() const { return false; }

    // The information value for `key` as text: the update settings from the settings,
    // every other key from the framework's information; none when there is none.
    std::optional<std::string> infoValueForKey(const std::string& key) const;
    // The boolean value of that (false when there is none).
    bool boolInfoValueForKey(const std::string& key) const;

private:
    // The update setting named `key`, or none.
    static const QuenraDevice::SettingEntry* updateSetting(const std::string& key);

    std::string mBundlePath;
    QNLibraryRef mFramework = nullptr;
    QuenraDevice::Settings mSettings;
};

} // namespace QuenraUpdate
