// qnd-notifier: shows one connect or disconnect notice for the daemon and ends.

#include "NFAppDelegate.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const auto launch = std::chrono::steady_clock::now();
    const std::vector<std::string> arguments(argv, argv + argc);
    // Asked by a person: the daemon always passes its three arguments.
    if (arguments.size() == 2 && (arguments[1] == "--help" || arguments[1] == "-h")) {
        std::printf("usage: qnd-notifier TITLE HARDWARE-NAME STATUS\n"
                    "  Shows one notice on the desktop of the user it runs as (its session bus), then\n"
                    "  ends, within 2 seconds. qndd starts it for every instrument that comes or goes\n"
                    "  (the program QND_NOTIFIER names), with STATUS \"Device Connected\" or\n"
                    "  \"Device Disconnected\". Its lines go to standard error.\n"
                    "exit status: 0 the notice was taken, 1 it was not shown\n");
        return 0;
    }
    if (arguments.size() == 2 && arguments[1] == "--version") {
        std::printf("qnd-notifier %s\n", QND_VERSION);
        return 0;
    }
    return QuenraNotifier::NFAppDelegate(launch).applicationDidFinishLaunching(arguments);
}
