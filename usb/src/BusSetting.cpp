// Which bus the process uses comes from the settings, read here because this library
// stands below the framework: the environment, else the config file, as the framework's
// Settings reads them (it parses the file with ParseSettingsText too).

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

std::map<std::string, std::string> ParseSettingsText(const std::string& text)
{
    std::map<std::string, std::string> values;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string name = Trim(line.substr(0, eq));
        if (name.rfind("QND_", 0) != 0)
            continue;
        values[name] = Trim(line.substr(eq + 1));
    }
    return values;
}

std::string SimulationSocket(const std::string& configText, const char* environmentSocket)
{
    if (environmentSocket != nullptr)
        return environmentSocket;
    const auto values = ParseSettingsText(configText);
    const auto found = values.find("QND_USB_SIM");
    return found == values.end() ? std::string() : found->second;
}

std::string ConfigFilePath()
{
    const char* configPath = std::getenv("QND_CONFIG");
    return configPath != nullptr ? configPath : kDefaultConfigFile;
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
