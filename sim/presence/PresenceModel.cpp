/*
 * Registers six instruments that only need to appear on the bus, each a PresenceModel carrying the
 * vendor id, its own product id and a default serial. A model keeps scenario words: scenario()
 * parses and stores them, bumps the generation and wakes the bus. readPipe on the scenario
 * endpoint then reports each new generation once, and the read-scenario control request returns
 * the text and drops the one-shot words. Apart from that, only ClearFeature and GetStatus are
 * answered.
 */
#include "PresenceModel.h"

#include "qnd/usb/DeviceIds.h"

#include <algorithm>

namespace qnd::sim {

namespace {

// Bits 5 and 6 of the request type give its kind; zero there means a standard request.
constexpr std::uint8_t kRequestTypeStandardMask = 0x60;
constexpr std::uint8_t kClearFeature = 0x01;
constexpr std::uint8_t kGetStatus = 0x00;

struct Presence
{
    const char* name; // as `qnd-usbsim attach NAME` takes it, and the product string
    std::uint16_t productId;
    const char* defaultSerial;
};

// A table and the instrument docked on it are attached with one parent name
// (`--parent`), which puts both on one hub, as the table's own hub does.
constexpr Presence kPresences[] = {
    {"z6Pro3", usb::ids::kZ6Pro3ProductId, "Z6P3-000001"},
    {"z6iO3", usb::ids::kZ6iO3ProductId, "Z6IO3-000001"},
    {"z6Pro", usb::ids::kZ6ProProductId, "Z6P-000001"},
    {"z6iO", usb::ids::kZ6iOProductId, "Z6IO-000001"},
    {"z6Studio", usb::ids::kZ6StudioProductId, "Z6S-000001"},
    {"ColorTinto", usb::ids::kColorTintoProductId, "CT-000001"},
};

// Runs during static initialisation and registers one factory per table entry.
const bool kRegistered = [] {
    for (const auto& presence : kPresences) {
        RegisterModel(presence.name, [presence](const std::string& serial) {
            usb::DeviceInfo info;
            info.vendorId = usb::ids::kQuenraVendorId;
            info.productId = presence.productId;
            info.release = 0x0100;
            info.deviceClass = 0xFF; // vendor specific
            // An empty serial falls back to the entry's default.
            info.serial = serial.empty() ? presence.defaultSerial : serial;
            info.product = presence.name;
            info.manufacturer = "Quenra";
            return std::make_unique<PresenceModel>(std::move(info));
        });
    }
    return true;
}();

} // namespace

std::string PresenceModel::scenarioText(const std::vector<Held>& settings,
                                        const std::vector<Held>& once) const
{
    std::vector<Held> all = settings;
    all.insert(all.end(), once.begin(), once.end());
    // Settings and one-shot words are merged back into the order they came in, so a one-shot word
    // given between two settings is read between them.
    std::sort(all.begin(), all.end(), [](const Held& a, const Held& b) { return a.order < b.order; });
    // The text starts with "G" and the generation, then holds one word per line.
    std::string text = "G" + std::to_string(mGeneration) + "\n";
    for (const auto& held : all)
        text += held.word.text() + "\n";
    return text;
}

int PresenceModel::scenario(const std::vector<std::string>& words, std::string& error)
{
    std::vector<sdksim::ScenarioWord> parsed;
    // Empty input and parse errors are refused before anything held changes.
    if (words.empty()) {
        error = "no scenario words";
        return usb::kErrorInvalidParam;
    }
    if (!sdksim::ParseScenarioWords(words, parsed, error))
        return usb::kErrorInvalidParam;
    // The work is done on copies, so a refused request leaves the held words as they were.
    auto settings = mSettings;
    auto once = mOnce;
    std::uint64_t order = mOrder;
    for (const auto& word : parsed) {
        if (word.once) {
            once.push_back(Held{++order, word});
            continue;
        }
        // A new setting replaces any earlier one with its key and takes a fresh order number,
        // moving it to the end; one-shot words simply accumulate.
        settings.erase(std::remove_if(settings.begin(), settings.end(),
                                      [&](const Held& old) { return old.word.key == word.key; }),
                       settings.end());
        settings.push_back(Held{++order, word});
    }
    // The SDK reads them in one control request.
    if (scenarioText(settings, once).size() + 16 > sdksim::presence::kMaxScenarioText) {
        error = "too many scenario words for one device";
        return usb::kErrorOverflow;
    }
    mSettings = std::move(settings);
    mOnce = std::move(once);
    mOrder = order;
    ++mGeneration;
    wake();
    return usb::kSuccess;
}

int PresenceModel::readPipe(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& data)
{
    if (endpoint != sdksim::presence::kScenarioEndpoint || maxLength < 4)
        return usb::kErrorPipe;
    // Each generation is signalled once. opened() marks the current one as seen, so a fresh open
    // reports only words that arrive after it.
    if (mSignalled == mGeneration)
        return usb::kErrorTimeout; // nothing new: the bus waits for wake()
    mSignalled = mGeneration;
    // The generation as four bytes, low byte first.
    data = {static_cast<std::uint8_t>(mGeneration), static_cast<std::uint8_t>(mGeneration >> 8),
            static_cast<std::uint8_t>(mGeneration >> 16), static_cast<std::uint8_t>(mGeneration >> 24)};
    return usb::kSuccess;
}

int PresenceModel::control(const ControlSetup& setup, std::vector<std::uint8_t>& data)
{
    if (setup.requestType == sdksim::presence::kReadScenarioRequestType &&
        setup.request == sdksim::presence::kReadScenarioRequest) {
        const std::string text = scenarioText(mSettings, mOnce);
        // Text longer than the host asked for is refused, and the one-shot words are then kept.
        if (text.size() > setup.length)
            return usb::kErrorOverflow;
        data.assign(text.begin(), text.end());
        mOnce.clear(); // handed out
        return usb::kSuccess;
    }
    if ((setup.requestType & kRequestTypeStandardMask) == 0) {
        if (setup.request == kClearFeature)
            return usb::kSuccess;
        // GetStatus must be device-to-host (bit 7); it answers two zero bytes, or fewer if the
        // host asked for less.
        if (setup.request == kGetStatus && (setup.requestType & 0x80) != 0) {
            data.assign(std::min<std::size_t>(2, setup.length), 0);
            return usb::kSuccess;
        }
    }
    return usb::kErrorPipe; // no vendor protocol to speak
}

} // namespace qnd::sim
