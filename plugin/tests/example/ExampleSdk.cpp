/*
 * Implements the scripted SDK. A single process-wide ExampleScript is built lazily from the
 * environment. Each EX_ call counts itself in the script's atomic counters and returns its
 * scripted result. Only EX_Open and EX_Close touch the USB bus, under gMutex, keeping the opened
 * loopback device in gDevice.
 */
#include "ExampleSdk.h"

#include "qnd/usb/DeviceIds.h"
#include "qnd/usb/Usb.h"

#include <cstdlib>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace {

std::string Env(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

std::mutex gMutex;
std::unique_ptr<qnd::usb::Device> gDevice;

} // namespace

ExampleScript& ExampleSdkScript()
{
    // The static is initialised once, so the environment is read only on first use and later
    // changes to it are ignored. In-process tests change the returned object instead.
    static ExampleScript* script = [] {
        static ExampleScript fresh;
        // A value such as "3,0" splits into "3" and "0". An empty value yields no items, which
        // EX_Open treats as always "0".
        std::stringstream results(Env("QND_EXAMPLE_CONNECT", "0"));
        for (std::string item; std::getline(results, item, ',');)
            fresh.openResults.push_back(item);
        fresh.calibrateResult = std::atoi(Env("QND_EXAMPLE_CALIBRATE", "0").c_str());
        fresh.measureResult = std::atoi(Env("QND_EXAMPLE_MEASURE", "0").c_str());
        fresh.setModeResult = std::atoi(Env("QND_EXAMPLE_SET_MODE", "0").c_str());
        return &fresh;
    }();
    return *script;
}

int EX_Open(std::string& path)
{
    ExampleScript& script = ExampleSdkScript();
    // Every attempt is counted, including busy, failing and throwing ones. Past the end of the
    // list the last entry repeats: with "3,0", attempts 0, 1 and 5 read "3", "0" and "0".
    const int attempt = script.opens++;
    const std::string result =
        script.openResults.empty()
            ? "0"
            : script.openResults[std::min<std::size_t>(attempt, script.openResults.size() - 1)];
    if (result == "throw")
        throw std::runtime_error("example SDK: open failed");
    // Any entry other than "throw" that is not a number converts to 0, which equals EX_OK, and so
    // proceeds to open.
    if (std::atoi(result.c_str()) != EX_OK)
        return std::atoi(result.c_str());
    std::lock_guard<std::mutex> lock(gMutex);
    // The first matching test device that opens wins; if none opens, the result is
    // EX_NO_INSTRUMENT.
    for (const auto& info : qnd::usb::Bus::Get().enumerate()) {
        if (info.vendorId != qnd::usb::ids::kTestVendorId ||
            info.productId != qnd::usb::ids::kLoopbackProductId)
            continue;
        if (qnd::usb::Bus::Get().open(info.hardwarePath, gDevice) == qnd::usb::kSuccess) {
            path = info.hardwarePath;
            return EX_OK;
        }
    }
    return EX_NO_INSTRUMENT;
}

int EX_Close()
{
    ++ExampleSdkScript().closes;
    std::lock_guard<std::mutex> lock(gMutex);
    gDevice.reset();
    return EX_OK;
}

int EX_Calibrate()
{
    ++ExampleSdkScript().calibrations;
    return ExampleSdkScript().calibrateResult;
}

int EX_Measure(double lab[3])
{
    ++ExampleSdkScript().measurements;
    // These fixed values are written whatever result the script returns.
    lab[0] = 52.5;
    lab[1] = -3.25;
    lab[2] = 0.1;
    return ExampleSdkScript().measureResult;
}

int EX_SetMode(const std::string&)
{
    return ExampleSdkScript().setModeResult;
}

const char* EX_GetLastError()
{
    return "example SDK error";
}
