#include "QuenraDevice/Settings.h"

#include "QuenraDevice/NumberText.h"
#include "qnd/usb/Usb.h"

#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

extern char** environ;

namespace QuenraDevice {

namespace {

std::mutex gMutex;
std::unique_ptr<Settings> gSettings;

Settings loadFromProcess()
{
    std::map<std::string, std::string> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        const auto eq = text.find('=');
        if (eq != std::string::npos && text.rfind("QND_", 0) == 0)
            env[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // One config file for every layer: the USB layer's choice.
    std::string configText;
    std::ifstream file(qnd::usb::ConfigFilePath());
    if (file) {
        std::ostringstream buffer;
        buffer << file.rdbuf();
        configText = buffer.str();
    }
    return Settings::FromSources(configText, env);
}

} // namespace

const Settings& Settings::Get()
{
    std::lock_guard<std::mutex> guard(gMutex);
    if (!gSettings)
        gSettings = std::make_unique<Settings>(loadFromProcess());
    return *gSettings;
}

void Settings::Reload()
{
    std::lock_guard<std::mutex> guard(gMutex);
    gSettings = std::make_unique<Settings>(loadFromProcess());
}

Settings Settings::FromSources(const std::string& configText, const std::map<std::string, std::string>& env)
{
    Settings settings;
    // One reader of the file for the whole system: the USB layer chooses its bus with it.
    settings.mValues = qnd::usb::ParseSettingsText(configText);
    for (const auto& [name, value] : env)
        settings.mValues[name] = value;
    return settings;
}

std::string Settings::getString(const std::string& name, const std::string& fallback) const
{
    const auto it = mValues.find(name);
    return it == mValues.end() ? fallback : it->second;
}

long Settings::getInteger(const std::string& name, long fallback) const
{
    const auto it = mValues.find(name);
    if (it == mValues.end() || it->second.empty())
        return fallback;
    char* end = nullptr;
    const long value = std::strtol(it->second.c_str(), &end, 10);
    return (end && *end == '\0') ? value : fallback;
}

double Settings::getDouble(const std::string& name, double fallback) const
{
    const auto it = mValues.find(name);
    if (it == mValues.end() || it->second.empty())
        return fallback;
    // Settings are written with a '.' whatever the process locale says.
    std::istringstream in(it->second);
    in.imbue(std::locale::classic());
    double value = 0;
    in >> value;
    return (in && in.peek() == std::char_traits<char>::eof()) ? value : fallback;
}

bool Settings::getBool(const std::string& name, bool fallback) const
{
    const auto it = mValues.find(name);
    if (it == mValues.end() || it->second.empty())
        return fallback;
    const char c = it->second[0];
    if (c == '1' || c == 'y' || c == 'Y' || c == 't' || c == 'T' || it->second == "on")
        return true;
    if (c == '0' || c == 'n' || c == 'N' || c == 'f' || c == 'F' || it->second == "off")
        return false;
    return fallback;
}

int Settings::hubPort() const
{
    const long port = getInteger("QND_HUB_PORT", 5454);
    return (port > 0 && port < 65536) ? static_cast<int>(port) : 5454;
}

std::vector<std::string> Settings::hubSettingProblems() const
{
    std::vector<std::string> problems;
    // An empty value reads as unset, as it does for every setting.
    const std::string port = getString("QND_HUB_PORT");
    std::int64_t value = 0;
    if (!port.empty() && (!ParseWholeInteger(port, value) || value < 1 || value > 65535))
        problems.push_back("QND_HUB_PORT=\"" + port + "\" is not a port number (1 to 65535)");
    return problems;
}

std::string Settings::hubHost() const
{
    return getString("QND_HUB_HOST", "127.0.0.1");
}

double Settings::startDelay() const
{
    const double delay = getDouble("QND_START_DELAY", 5.0);
    return delay >= 0 ? delay : 5.0;
}

bool Settings::advertise() const
{
    return getBool("QND_ADVERTISE", false);
}

std::vector<std::string> Settings::pluginPath() const
{
    const std::string text = getString("QND_PLUGIN_PATH", QND_DEFAULT_PLUGIN_PATH);
    std::vector<std::string> folders;
    std::string::size_type start = 0;
    while (start <= text.size()) {
        const auto colon = text.find(':', start);
        const std::string folder =
            text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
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
    return getString("QND_LOCK_DIR", "/run/qnd/locks");
}
std::string Settings::logDir() const
{
    return getString("QND_LOG_DIR", "/var/log/qnd");
}
std::string Settings::usbSimSocket() const
{
    return getString("QND_USB_SIM");
}
std::string Settings::consoleUser() const
{
    return getString("QND_CONSOLE_USER");
}

} // namespace QuenraDevice
