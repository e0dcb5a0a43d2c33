#include "DaemonEntry.h"

#include "qnd/usb/Usb.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    // Asked by a person: the plug-in host form always has more arguments.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        // The file this install reads, not a guess at where installs keep it.
        const char* named = std::getenv("QND_CONFIG");
        const std::string config = qnd::usb::ConfigFilePath();
        const std::string source = named != nullptr && *named != '\0'
                                       ? "the config file QND_CONFIG names (" + config + ")"
                                       : "the config file " + config + " (or the file QND_CONFIG names)";
        std::printf("usage: qndd [--help | --version]\n"
                    "  Runs the device service: the hub clients meet at, USB watching and one plug-in\n"
                    "  process per instrument. Usually started by systemd (qndd.service).\n"
                    "  Settings come from %s\n"
                    "  and the QND_* environment variables; man qndd lists them.\n",
                    source.c_str());
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("qndd %s\n", QND_VERSION);
        return 0;
    }
    return qndd::Main(argc, argv);
}
