// Opens, types and initialises a simulated colorimeter whose version text and
// EEPROM come from the fuzzer, then reads it: everything the library parses
// from a device must be handled with bounds checks and without undefined behaviour.

#include "Pim/Pim.h"
#include "Pim/PimClock.h"
#include "qnd/sim/Colorimeter.h"
#include "qnd/sim/InProcessBus.h"
#include "qnd/usb/DeviceIds.h"

#include <cstring>
#include <memory>

namespace {

// nowSeconds advances one second every fourth call and sleeps return at once, so a library wait
// such as the seven-second PLL lock wait ends after about 28 clock reads.
class NoWaitClock : public pim::Clock
{
public:
    std::int64_t nowSeconds() override { return ++mCalls / 4; }
    void sleepMilliseconds(unsigned) override {}

private:
    std::int64_t mCalls = 0;
};

// The static initialiser runs once: every input shares one bus, and the clock, being static too,
// outlives the library's use of it.
qnd::sim::InProcessBus& Bus()
{
    static qnd::sim::InProcessBus* bus = [] {
        auto owned = std::make_unique<qnd::sim::InProcessBus>();
        auto* raw = owned.get();
        qnd::usb::Bus::Install(std::move(owned));
        static NoWaitClock clock;
        pim::SetClock(&clock);
        return raw;
    }();
    return *bus;
}

// data[0] picks one of these 21 types by modulo; 25 gives index 4, type 7.
constexpr std::uint32_t kTypes[] = {2,  4,  5,  6,  7,  8,  9,  10, 11, 13, 14,
                                    16, 19, 20, 21, 22, 23, 24, 25, 26, 27};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Byte 0 is the type and bytes 1..5 the version; EEPROM data starts at byte 6.
    if (size < 6)
        return 0;
    auto& bus = Bus();
    const std::uint32_t type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
    auto config = qnd::sim::MakeColorimeterConfig(type, "FUZZ");
    config.version.assign(reinterpret_cast<const char*>(data + 1), 5);
    // Cuts the text at its first NUL, so the version can be empty.
    config.version = config.version.c_str(); // up to the first NUL
    // Bytes past the EEPROM's size go to the extended area; anything shorter leaves the config's
    // default bytes in place.
    const std::size_t n = std::min(size - 6, config.eeprom.size());
    std::memcpy(config.eeprom.data(), data + 6, n);
    if (!config.extended.empty() && size > 6 + n)
        std::memcpy(config.extended.data(), data + 6 + n, std::min(size - 6 - n, config.extended.size()));
    // Byte 5 also sets the refresh rate, 0 to 255 Hz.
    config.light.refreshHz = data[5];
    // The path is kept so the device can be detached, leaving the bus empty for the next input.
    const std::string path = bus.attach(std::make_unique<qnd::sim::ColorimeterModel>(std::move(config)));

    piSetProductInfo(qnd::usb::ids::kQuenraVendorId, type == 27
                                                         ? qnd::usb::ids::kColorTintoDisplayLiteProductId
                                                         : qnd::usb::ids::kZ6d2ProductId);
    auto ctx = std::make_unique<DeviceContext>();
    // A context must be zero-filled before first use.
    std::memset(ctx.get(), 0, sizeof(DeviceContext));
    char version[8] = {};
    // Results are ignored: only the parsing path matters.
    if (ChromaOpenUSBAdapter_M(ctx.get(), version) == 0 && ChromaInitialize_M(ctx.get()) == 0) {
        double rgb[3];
        double xyz[3];
        double luminance = 0;
        std::uint64_t raw[3];
        (void)ChromaMeasureRawData_M(ctx.get(), raw);
        (void)ChromaMeasureXYZ_M(ctx.get(), xyz);
        (void)ChromaMeasureXYZbyPeriod_M(ctx.get(), xyz, 1, 2, 3);
        (void)ChromaMeasureLCDLumEdge_M(ctx.get(), &luminance);
        (void)ChromaDetermineEquivalentRGBValuesEx_M(ctx.get(), xyz, rgb);
    }
    // Runs even when the open failed.
    ChromaClose_M(ctx.get());
    bus.detach(path);
    return 0;
}
