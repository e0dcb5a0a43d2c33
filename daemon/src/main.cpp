#include "DaemonEntry.h"

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    // Asked by a person: the plug-in host form always has more arguments.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::printf("usage: qndd [--help | --version]\n"
                    "  Runs the device service: the hub clients meet at, USB watching and one plug-in\n"
                    "  process per instrument. Usually started by systemd (qndd.service). Settings come\n"
                    "  from the config file (/etc/qnd/qnd.conf, or the file QND_CONFIG names) and the\n"
                    "  QND_* environment variables; the README lists them.\n");
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("qndd %s\n", QND_VERSION);
        return 0;
    }
    return qndd::Main(argc, argv);
}
