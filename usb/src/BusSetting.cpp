// The config file's reader, which the framework's settings use too, and the bus setting as a
// process without the framework reads it (a program of its own on Pim or tarnwick: every
// process of the framework chooses through its settings table): the environment (when not
// empty), else the config file, as the framework's Settings reads them.

#include "qnd/usb/Usb.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace qnd::usb {

namespace {

// The build passes the install's config file (<sysconfdir>/qnd/qnd.conf).
constexpr const char* kDefaultConfigFile = QND_DEFAULT_CONFIG_FILE;

std::string Trim(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

} // namespace

std::map<std::string, std::string> ParseSettingsText(const std::string& text,
                                                     std::vector<SettingsLine>* lines)
{
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        const auto eq = line.find('=');
        const std::string name = eq == std::string::npos ? std::string() : Trim(line.substr(0, eq));
        const bool setting = name.rfind("QND_", 0) == 0;
        if (lines)
            lines->push_back({number, line, setting ? name : std::string()});
        if (setting)
            values[name] = Trim(line.substr(eq + 1));
    }
    return values;
}

std::string SimulationSocket(const std::string& configText, const char* environmentSocket)
{
    // An empty variable is an unset one: the config file's value holds.
    if (environmentSocket != nullptr && *environmentSocket != '\0')
        return environmentSocket;
    const auto values = ParseSettingsText(configText);
    const auto found = values.find("QND_USB_SIM");
    return found == values.end() ? std::string() : found->second;
}

std::string ConfigFilePath()
{
    const char* configPath = std::getenv("QND_CONFIG");
    return configPath != nullptr && *configPath != '\0' ? configPath : kDefaultConfigFile;
}

std::string ConfiguredSimulationSocket()
{
    std::ifstream file(ConfigFilePath());
    std::ostringstream text;
    if (file)
        text << file.rdbuf();
    return SimulationSocket(text.str(), std::getenv("QND_USB_SIM"));
}

} // namespace qnd::usb
