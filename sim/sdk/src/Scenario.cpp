/*
 * Checks the scenario words, each KEY=VALUE, that configure the simulated SDKs. ParseScenarioWord
 * splits a word at its first '=', refuses blanks, and checks the value against rules for its key
 * in CheckValue. It also marks event and fail words as once. ParseScenarioWords parses a list
 * all-or-nothing and leaves its output untouched on failure. ParseScenarioText reads a "G<number>"
 * generation line, then one word per line, skipping empty lines. Number and ParseNumberList are
 * the shared integer checks.
 */
#include "qnd/sdksim/Scenario.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace qnd::sdksim {

namespace {

// Functions of the four SDKs a `fail=` word may name (without their prefix).
const char* const kFunctions[] = {
    "RegisterTableExtensions",
    "GetDevices",
    "OpenDevice",
    "CloseDevice",
    "GetOption",
    "GetOptionD",
    "SetOption",
    "SetGlobalOption",
    "MoveToHomePosition",
    "SetPosition",
    "GetPosition",
    "Calibrate",
    "TriggerMeasurement",
    "GetNumberOfAvailableSamples",
    "GetSpectrum",
    "GetTriStimulus",
    "Scan",
    "ScanChart",
    "IsConnected",
    "GetSensorPosition",
};

// An exact, case-sensitive match against any of the choices.
bool OneOf(const std::string& value, std::initializer_list<const char*> choices)
{
    return std::any_of(choices.begin(), choices.end(), [&](const char* choice) { return value == choice; });
}

// Requiring a digit or '-' first rejects what strtol would otherwise skip or take: leading
// whitespace and '+'. Clearing errno lets an out-of-range value show up as ERANGE. The check on
// *end refuses trailing characters. A lone "-" converts nothing and leaves end on the '-', so it
// fails.
bool Number(const std::string& text, long minimum, long maximum, long& value)
{
    if (text.empty() || (text[0] != '-' && (text[0] < '0' || text[0] > '9')))
        return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= minimum && value <= maximum;
}

// Each branch reports its failure through the comma expression, which sets error and returns
// false. Numbers are only range-checked here, and the parsed values are discarded. Any key not
// listed falls to the final else and is refused.
bool CheckValue(const std::string& key, const std::string& value, std::string& error)
{
    long number = 0;
    std::vector<int> numbers;
    if (key == "head") {
        if (value.empty() || value.find(';') != std::string::npos)
            return error = "a head is a name without ';'", false;
    } else if (key == "sensor") {
        if (!OneOf(value, {"Substrate", "WhiteTile", "Projector", "Ambient"}))
            return error = "sensor is Substrate, WhiteTile, Projector or Ambient", false;
    } else if (key == "event") {
        if (!OneOf(value, {"button", "ready", "head", "lamp", "sensor"}))
            return error = "event is button, ready, head, lamp or sensor", false;
    } else if (key == "fail") {
        // The value is split on ':' into FUNCTION, RESULT and optional COUNT and AFTER, for
        // example "GetTriStimulus:4:1:1". An empty value gives no parts, so it counts as unknown.
        std::vector<std::string> parts;
        std::stringstream in(value);
        for (std::string part; std::getline(in, part, ':');)
            parts.push_back(part);
        const bool known = !parts.empty() && std::any_of(std::begin(kFunctions), std::end(kFunctions),
                                                         [&](const char* name) { return parts[0] == name; });
        if (parts.size() < 2 || parts.size() > 4 || !known)
            return error = "fail is FUNCTION:RESULT[:COUNT[:AFTER]] with a function of the SDKs", false;
        // The result, count and after must each be an integer from 0 to 1000000.
        if (!Number(parts[1], 0, 1000000, number) ||
            (parts.size() >= 3 && !Number(parts[2], 0, 1000000, number)) ||
            (parts.size() == 4 && !Number(parts[3], 0, 1000000, number)))
            return error = "fail takes a result, a count and an after from 0", false;
    } else if (key == "connected" || key == "scan.counts") {
        if (!ParseNumberList(value, numbers))
            return error = key + " is a list of numbers such as 5,0", false;
    } else if (key == "scan.maxspeed" || key == "delay" || key == "emission.count") {
        if (!Number(value, 0, 600000, number))
            return error = key + " is a number from 0", false;
    } else if (key == "chart.shortrow") {
        if (!Number(value, -1, 100000, number))
            return error = "chart.shortrow is a row from 0, or -1", false;
    } else if (key == "hold") {
        if (!Number(value, -1, 100000, number))
            return error = "hold is a count of rows from 0, or -1", false;
    } else if (key == "chart.pitch") {
        // strtod takes the rest of the value. The negated range test also refuses NaN, because
        // every comparison with NaN is false.
        char* end = nullptr;
        const double pitch = std::strtod(value.c_str(), &end);
        if (value.empty() || *end != '\0' || !(pitch >= 0.1 && pitch <= 1000))
            return error = "chart.pitch is a distance in millimetres from 0.1 to 1000", false;
    } else if (key == "chart.lastend") {
        if (!OneOf(value, {"returned", "ignored"}))
            return error = "chart.lastend is returned or ignored", false;
    } else if (key == "scan.fullres") {
        if (!OneOf(value, {"short", "ok"}))
            return error = "scan.fullres is short or ok", false;
    } else if (key == "calibration") {
        if (!OneOf(value, {"required", "optional"}))
            return error = "calibration is required or optional", false;
    } else if (key == "size" || key == "buffer") {
        if (!OneOf(value, {"terminator", "noterminator"}))
            return error = key + " is terminator or noterminator", false;
    } else if (key.rfind("option.", 0) == 0) {
        // Seven is the length of "option." alone, so only a missing key is refused; the value
        // after '=' is not checked.
        if (key.size() == 7)
            return error = "option.KEY needs a key", false;
    } else {
        return error = "unknown scenario word", false;
    }
    return true;
}

} // namespace

// Each comma-separated part must be an integer from 0 to 1000000. An empty part, as in "5,,0",
// fails Number. getline yields no empty last part after a trailing comma, so text.back() is
// checked explicitly. Empty text leaves numbers empty and returns false before back() is reached.
// On failure, numbers keeps the parts read so far.
bool ParseNumberList(const std::string& text, std::vector<int>& numbers)
{
    numbers.clear();
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        long number = 0;
        if (!Number(part, 0, 1000000, number))
            return false;
        numbers.push_back(static_cast<int>(number));
    }
    return !numbers.empty() && text.back() != ',';
}

bool ParseScenarioWord(const std::string& word, ScenarioWord& parsed, std::string& error)
{
    // Splitting at the first '=' lets a value contain further '=' characters. A word starting with
    // '=' has an empty key and is refused.
    const auto equals = word.find('=');
    if (equals == std::string::npos || equals == 0) {
        error = "'" + word + "': a scenario word is KEY=VALUE";
        return false;
    }
    if (std::any_of(word.begin(), word.end(),
                    [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; })) {
        error = "'" + word + "': a scenario word holds no blank";
        return false;
    }
    // The result is built separately so that `parsed` is only written when the word is valid.
    ScenarioWord result;
    result.key = word.substr(0, equals);
    result.value = word.substr(equals + 1);
    std::string reason;
    if (!CheckValue(result.key, result.value, reason)) {
        error = "'" + word + "': " + reason;
        return false;
    }
    // Only event and fail words are marked once; every other key is not.
    result.once = result.key == "event" || result.key == "fail";
    parsed = std::move(result);
    return true;
}

// All-or-nothing: the first bad word stops the parse, its message stays in error, and parsed keeps
// its previous contents.
bool ParseScenarioWords(const std::vector<std::string>& words, std::vector<ScenarioWord>& parsed,
                        std::string& error)
{
    std::vector<ScenarioWord> result;
    for (const auto& word : words) {
        ScenarioWord one;
        if (!ParseScenarioWord(word, one, error))
            return false;
        result.push_back(std::move(one));
    }
    parsed = std::move(result);
    return true;
}

// The first line must be 'G' followed by an integer from 0 to 0xFFFFFFFF, which becomes the
// generation. words is cleared first, so on a bad word it returns false with the words read before
// that one. The per-word error text is discarded. A line ending in '\r' is refused by the blank
// rule.
bool ParseScenarioText(const std::string& text, std::uint32_t& generation, std::vector<ScenarioWord>& words)
{
    words.clear();
    std::stringstream in(text);
    std::string line;
    long number = 0;
    if (!std::getline(in, line) || line.size() < 2 || line[0] != 'G' ||
        !Number(line.substr(1), 0, 0xFFFFFFFFL, number))
        return false;
    generation = static_cast<std::uint32_t>(number);
    std::string error;
    while (std::getline(in, line)) {
        if (line.empty())
            continue;
        ScenarioWord word;
        if (!ParseScenarioWord(line, word, error))
            return false;
        words.push_back(std::move(word));
    }
    return true;
}

} // namespace qnd::sdksim
