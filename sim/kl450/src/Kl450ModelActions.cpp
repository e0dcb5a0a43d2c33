// The simulated colour-matching device's test actions by name, as `qnd-usbsim act`
// sends them: what a person does with the device in hand, and the faults tests inject.

#include "qnd/sim/Kl450Model.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace qnd::sim {

namespace {

using Bytes = Kl450Model::Bytes;
using Words = std::vector<std::string>;

// A whole number in decimal or with a 0x prefix, within `limit`.
bool Number(const std::string& text, unsigned long limit, unsigned long& value)
{
    // strtoul accepts a leading minus and negates the result, so signs are refused here; base 0
    // also reads a leading 0 as octal, so "010" is 8.
    if (text.empty() || text[0] == '-' || text[0] == '+')
        return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtoul(text.c_str(), &end, 0);
    // Out-of-range input sets errno and trailing characters leave end short of the terminator;
    // both fail, as does a value above limit.
    return errno == 0 && end && *end == '\0' && value <= limit;
}

// Accepts 1, on, true and 0, off, false only; anything else fails and leaves value as it was.
bool Flag(const std::string& text, bool& value)
{
    if (text == "1" || text == "on" || text == "true") {
        value = true;
        return true;
    }
    if (text == "0" || text == "off" || text == "false") {
        value = false;
        return true;
    }
    return false;
}

// The device's match list for a sample: two bytes, the count, then per match six colour
// bytes, five UTF-16LE lines (the fandeck's file id, the colour id, name, page, note) and a
// tail byte.
Bytes MatchList(const Words& pairs)
{
    // Writes each char as a byte and a zero, which is only UTF-16LE for ASCII; act checks the
    // words with Ascii first.
    auto utf16 = [](Bytes& out, const std::string& text) {
        for (char c : text) {
            out.push_back(static_cast<std::uint8_t>(c));
            out.push_back(0);
        }
        out.push_back(0);
        out.push_back(0);
    };
    // An odd trailing word would be ignored; act refuses odd counts before calling this. The count
    // goes big-endian into bytes 2 and 3.
    const std::size_t count = pairs.size() / 2;
    Bytes out{0, 0, static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(count)};
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        // Every match gets the same six colour bytes.
        for (std::uint8_t b : {128, 64, 32, 128, 64, 32})
            out.push_back(b);
        utf16(out, pairs[i]);
        // The colour id is written twice, as colour id and as name, then page "1" and an empty
        // note.
        utf16(out, pairs[i + 1]);
        utf16(out, pairs[i + 1]);
        utf16(out, "1");
        utf16(out, "");
        out.push_back(1);
    }
    return out;
}

// Printable ASCII without spaces: bytes 0x21 to 0x7E.
bool Ascii(const Words& words)
{
    return std::all_of(words.begin(), words.end(), [](const std::string& word) {
        return std::all_of(word.begin(), word.end(), [](char c) { return c > 0x20 && c < 0x7F; });
    });
}

// Empty text fails even though strtof stops at its start.
bool Real(const std::string& text, float& value)
{
    char* end = nullptr;
    value = std::strtof(text.c_str(), &end);
    return !text.empty() && end && *end == '\0';
}

// "opcode-fault OPCODE [status=N] [silent] [no-answer] [oversize=N] [truncate=N] [payload]":
// with "payload" the request's bytes become the answer's payload.
bool ParseOpcodeFault(const Words& words, const Bytes& data, std::uint16_t& opcode, Kl450Model::Fault& fault,
                      std::string& error)
{
    // The fault starts from defaults, so every flag not named stays off; setFault then replaces
    // any earlier fault for that opcode whole.
    unsigned long number = 0;
    if (words.empty() || !Number(words[0], 0xFFFF, number)) {
        error = "opcode-fault needs an opcode (0x0000 to 0xFFFF)";
        return false;
    }
    opcode = static_cast<std::uint16_t>(number);
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        const auto equals = word.find('=');
        const std::string key = word.substr(0, equals);
        const std::string value = equals == std::string::npos ? std::string() : word.substr(equals + 1);
        // Bare words match whole; key=value words match by the text before '='. A known key with a
        // bad value, such as truncate=0 or truncate=4, falls through to the error.
        if (word == "silent")
            fault.silent = true;
        else if (word == "no-answer")
            fault.noAnswer = true;
        else if (word == "payload")
            fault.payload = data;
        else if (key == "status" && Number(value, 0xFFFF, number))
            fault.status = static_cast<std::uint16_t>(number);
        else if (key == "oversize" && Number(value, 1u << 20, number))
            fault.oversize = number;
        else if (key == "truncate" && Number(value, 3, number) && number > 0)
            fault.truncate = number;
        else {
            error = "opcode-fault: cannot use \"" + word + "\"";
            return false;
        }
    }
    return true;
}

} // namespace

void Kl450Model::forceMode(std::uint8_t mode)
{
    Lock lock(mMutex);
    mMode = mode;
}

int Kl450Model::act(const std::string& verb, const Words& words, const Bytes& data, Bytes& out,
                    std::string& text)
{
    // Every refusal returns kErrorInvalidParam with the reason in text.
    auto refuse = [&](const std::string& why) {
        text = why;
        return usb::kErrorInvalidParam;
    };
    auto count = [&](std::size_t n) { return words.size() == n; };
    unsigned long number = 0;
    bool flag = false;

    // Each branch checks its word count and parses its numbers in its own condition; a branch
    // whose checks fail falls through to the usage message at the end.
    if (verb == "button" && count(0)) {
        pressButton();
    } else if (verb == "event" && count(1) && Number(words[0], 0xFFFF, number)) {
        raiseEvent(static_cast<std::uint16_t>(number));
    } else if (verb == "calibrated" && count(1) && Flag(words[0], flag)) {
        setCalibrated(flag);
    } else if (verb == "calibration-fails" && count(1) && Flag(words[0], flag)) {
        setCalibrationFails(flag);
    } else if (verb == "expire-calibration" && count(0)) {
        expireCalibration();
    } else if (verb == "add-record" && count(0)) {
        addRecord(data);
    } else if (verb == "add-records" && count(1) && Number(words[0], 0xFFFF, number)) {
        if (!addRecords(data, number))
            return refuse("add-records needs a record of two bytes or more, and room for " + words[0] +
                          " more records (65,535 at most)");
    } else if (verb == "multicolor" && count(0)) {
        setMultiColor(data);
    } else if (verb == "multicolor") {
        // The matches as words, for scripts that hold no binary list.
        if (words.size() % 2 != 0 || words.size() / 2 > 0xFFFF || !Ascii(words))
            return refuse("multicolor needs pairs of fandeck file id and colour id (printable ASCII)");
        setMultiColor(MatchList(words));
    } else if (verb == "lab" && count(6)) {
        float values[6];
        for (std::size_t i = 0; i < 6; ++i)
            if (!Real(words[i], values[i]))
                return refuse("lab needs six numbers: L a b under A, then under D65");
        setLab(values, values + 3);
    } else if (verb == "put-file" && (count(1) || (count(2) && words[1] == "append"))) {
        if (words[0].empty() || words[0].find('/') != std::string::npos)
            return refuse("put-file needs a device file name without '/'");
        Bytes content = data;
        // With append the existing content, stored or built-in, goes before the new bytes; with no
        // existing file the inserted range is empty and the data stands alone.
        if (count(2)) {
            const auto old = file(words[0]);
            content.insert(content.begin(), old ? old->begin() : content.end(),
                           old ? old->end() : content.end());
        }
        putFile(words[0], content);
    } else if (verb == "get-file" && count(1)) {
        const auto content = file(words[0]);
        if (!content)
            return refuse("no file " + words[0] + " on the device");
        out = *content;
    } else if (verb == "flashed" && count(1) && Number(words[0], 0xFF, number)) {
        // What the boot loader last flashed as that image type (1, 2 or 6).
        out = flashedImage(static_cast<std::uint8_t>(number));
        // An empty result counts as nothing flashed.
        if (out.empty())
            return refuse("nothing flashed as type " + words[0]);
    } else if (verb == "opcode-fault") {
        std::uint16_t opcode = 0;
        Fault fault;
        std::string error;
        if (!ParseOpcodeFault(words, data, opcode, fault, error))
            return refuse(error);
        setFault(opcode, fault);
    } else if (verb == "clear-opcode-faults" && count(0)) {
        clearFaults();
    } else if (verb == "mode" && count(1) && Number(words[0], 0xFF, number)) {
        // Unlike opcode 0x7829 this takes any value up to 255 and queues no event.
        forceMode(static_cast<std::uint8_t>(number));
    } else {
        return refuse(
            "unknown action \"" + verb +
            "\" or wrong arguments; actions: button, event WORD, calibrated 0|1, calibration-fails 0|1, "
            "expire-calibration, add-record, add-records COUNT, multicolor [DECK COLOUR]..., "
            "lab L a b L a b, put-file NAME [append], get-file NAME, flashed TYPE, "
            "opcode-fault OPCODE [status=N] [silent] [no-answer] [oversize=N] "
            "[truncate=N] [payload], clear-opcode-faults, mode N");
    }
    return usb::kSuccess;
}

} // namespace qnd::sim
