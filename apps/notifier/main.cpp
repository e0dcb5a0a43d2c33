// qnd-notifier: shows one connect or disconnect notice for the daemon and ends.

#include "NFAppDelegate.h"

#include <chrono>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const auto launch = std::chrono::steady_clock::now();
    const std::vector<std::string> arguments(argv, argv + argc);
    return QuenraNotifier::NFAppDelegate(launch).applicationDidFinishLaunching(arguments);
}
