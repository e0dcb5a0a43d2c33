#include <string>

// Serving an instrument needs the device center; until then the plug-in ends at once
// as one whose instrument cannot be connected.
int TestPluginServe(const char*, const std::string&)
{
    return -1020;
}
