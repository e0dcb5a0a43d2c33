// The generated udev rule: every line is one udev accepts (the machines that build
// this have no `udevadm verify`), and every instrument of the ids header gets its
// line, so that the console user's plug-ins can open it.

#include "qnd/usb/DeviceIds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

// One item of a rule line; attribute stays empty for keys written without braces, and op is the
// raw run of operator characters, checked afterwards against kOperators.
struct Token
{
    std::string key;
    std::string attribute; // inside the braces, for ATTR{...} and ENV{...}
    std::string op;
    std::string value;
};

// The operators udev takes for each key this rule uses.
const std::map<std::string, std::set<std::string>> kOperators = {
    {"ACTION", {"==", "!="}},
    {"SUBSYSTEM", {"==", "!="}},
    {"ATTR", {"==", "!=", "="}},
    {"ENV", {"==", "!=", "=", "+="}},
    {"TAG", {"==", "!=", "=", "+=", "-="}},
    {"GOTO", {"="}},
    {"LABEL", {"="}},
};

// One rule line as udev reads it: tokens KEY[{attribute}]OP"value", separated by a
// comma and optional blanks. Anything else is an error (udev would skip the line).
std::optional<std::vector<Token>> ParseLine(const std::string& line, std::string& error)
{
    std::vector<Token> tokens;
    std::size_t at = 0;
    // Only spaces and tabs count as blanks between tokens.
    const auto skipBlanks = [&] {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
    };
    while (true) {
        skipBlanks();
        Token token;
        // A key is a run of uppercase letters and underscores, so a lowercase word, or nothing
        // after a comma, leaves it empty and it fails as unknown key ''.
        while (at < line.size() && (std::isupper(static_cast<unsigned char>(line[at])) || line[at] == '_'))
            token.key += line[at++];
        const auto known = kOperators.find(token.key);
        if (known == kOperators.end()) {
            error = "unknown key '" + token.key + "'";
            return std::nullopt;
        }
        const bool takesAttribute = token.key == "ATTR" || token.key == "ENV";
        if (at < line.size() && line[at] == '{') {
            const auto close = line.find('}', at);
            // Both an unclosed brace and empty braces fail here.
            if (close == std::string::npos || close == at + 1) {
                error = "bad attribute of " + token.key;
                return std::nullopt;
            }
            token.attribute = line.substr(at + 1, close - at - 1);
            at = close + 1;
        }
        // One comparison covers both mistakes: ATTR or ENV without braces, and any other key with
        // them.
        if (takesAttribute == token.attribute.empty()) {
            error = token.key + (takesAttribute ? " needs an attribute" : " takes no attribute");
            return std::nullopt;
        }
        // Operator characters are taken greedily, so TAG=~ takes '=' as its operator, which TAG
        // allows, and then fails because '~' is not a quote.
        while (at < line.size() && std::string("=!+-:").find(line[at]) != std::string::npos)
            token.op += line[at++];
        if (known->second.count(token.op) == 0) {
            error = "operator '" + token.op + "' not valid for " + token.key;
            return std::nullopt;
        }
        if (at >= line.size() || line[at] != '"') {
            error = "value of " + token.key + " not quoted";
            return std::nullopt;
        }
        // The value ends at the very next quote, with no escapes: in ATTR{idVendor}=="f5a1,
        // TAG+="uaccess" the value is f5a1, TAG+= and the line then fails at the u that follows,
        // where a comma is wanted.
        const auto close = line.find('"', at + 1);
        if (close == std::string::npos) {
            error = "value of " + token.key + " not closed";
            return std::nullopt;
        }
        token.value = line.substr(at + 1, close - at - 1);
        at = close + 1;
        tokens.push_back(token);
        skipBlanks();
        // Success comes only where the line ends right after a value; after a comma the loop
        // starts a new token, so a trailing comma fails on the empty key.
        if (at == line.size())
            return tokens;
        if (line[at] != ',') {
            error = "expected ',' at column " + std::to_string(at + 1);
            return std::nullopt;
        }
        ++at;
    }
}

// Parsed lines in file order, and one message for each line that failed, prefixed with its 1-based
// line number.
struct Rule
{
    std::vector<std::vector<Token>> lines;
    std::vector<std::string> errors;
};

Rule ReadRule(const std::string& text)
{
    Rule rule;
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        // Blank lines and lines whose first non-blank character is '#' are skipped but still
        // counted, so the numbers in the errors match the file.
        if (line.find_first_not_of(" \t") == std::string::npos || line[line.find_first_not_of(" \t")] == '#')
            continue;
        std::string error;
        if (auto tokens = ParseLine(line, error))
            rule.lines.push_back(std::move(*tokens));
        else
            rule.errors.push_back("line " + std::to_string(number) + ": " + error);
    }
    return rule;
}

std::string ReadFile(const char* path)
{
    // A file that cannot be opened yields empty text, which the rule test checks for before
    // parsing.
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string Hex(std::uint16_t id)
{
    // Five chars hold four zero-padded lowercase hex digits and the terminator: 0xa1 gives 00a1,
    // the string form in which ids are compared with the rule's values.
    char text[5];
    std::snprintf(text, sizeof text, "%04x", id);
    return text;
}

// Returns the first token with this key and attribute, or null; without an attribute argument it
// matches only keys written without braces.
const Token* Find(const std::vector<Token>& line, const std::string& key, const std::string& attribute = "")
{
    for (const Token& token : line)
        if (token.key == key && token.attribute == attribute)
            return &token;
    return nullptr;
}

} // namespace

TEST(UdevRule, ParserRefusesWhatUdevWouldSkip)
{
    const std::vector<std::string> bad = {
        R"(ATTR{idVendor}=="f5a1" TAG+="uaccess")", // no comma
        R"(ATTR{idVendor}=="f5a1, TAG+="uaccess")", // quote not closed before the next key
        R"(ATTR{idVendor}==f5a1)",                  // unquoted value
        R"(ATTR=="f5a1")",                          // ATTR without its attribute
        R"(GOTO=="end")",                           // GOTO only assigns
        R"(TAG=~"uaccess")",                        // no such operator
        R"(SYSTEM=="usb")",                         // no such key
        R"(ENV{COLOR_MEASUREMENT_DEVICE}="1",)",    // dangling comma
    };
    for (const std::string& line : bad) {
        std::string error;
        EXPECT_FALSE(ParseLine(line, error)) << line;
    }
    std::string error;
    // A line with blanks after a comma and three different keys must still parse; the error is
    // printed only if it does not.
    EXPECT_TRUE(ParseLine(R"(ATTR{idVendor}=="f5a1",  ENV{X}="1",TAG+="uaccess")", error)) << error;
}

TEST(UdevRule, EveryLineParsesAndEveryJumpHasItsLabel)
{
    const std::string text = ReadFile(QND_UDEV_RULE);
    ASSERT_FALSE(text.empty()) << "no rule at " << QND_UDEV_RULE;
    const Rule rule = ReadRule(text);
    // Each parse error is reported on its own without stopping the test, so every bad line of the
    // file gets listed.
    for (const std::string& error : rule.errors)
        ADD_FAILURE() << QND_UDEV_RULE << ": " << error;

    std::set<std::string> labels;
    // GOTO targets still waiting for their label; a LABEL removes every pending jump to it, and
    // since the label is handled before a GOTO on the same line, a jump to its own line's label
    // stays pending.
    std::vector<std::string> jumps;
    for (const auto& line : rule.lines) {
        if (const Token* label = Find(line, "LABEL")) {
            EXPECT_TRUE(labels.insert(label->value).second) << "label twice: " << label->value;
            // udev goes forward only: a jump needs its label further down.
            jumps.erase(std::remove(jumps.begin(), jumps.end(), label->value), jumps.end());
        }
        if (const Token* jump = Find(line, "GOTO"))
            jumps.push_back(jump->value);
    }
    // jumps.front() is streamed only when the expectation fails, that is, only when the list is
    // not empty.
    EXPECT_TRUE(jumps.empty()) << "GOTO without a label after it: " << jumps.front();
}

TEST(UdevRule, EveryInstrumentIsTaggedForTheConsoleUser)
{
    using namespace qnd::usb::ids;
    // Every instrument of the ids header as a vendor and product pair; the rule must list exactly
    // these.
    const std::set<std::pair<std::string, std::string>> instruments = {
        {Hex(kQuenraVendorId), Hex(kZ6Pro3ProductId)},
        {Hex(kQuenraVendorId), Hex(kZ6iO3ProductId)},
        {Hex(kQuenraVendorId), Hex(kZ6ProProductId)},
        {Hex(kQuenraVendorId), Hex(kZ6iOProductId)},
        {Hex(kQuenraVendorId), Hex(kZ6StudioProductId)},
        {Hex(kQuenraVendorId), Hex(kColorTintoProductId)},
        {Hex(kQuenraVendorId), Hex(kZ6d2ProductId)},
        {Hex(kQuenraVendorId), Hex(kColorTintoDisplayLiteProductId)},
        {Hex(kKL450VendorId), Hex(kKL450ProductId)},
        {Hex(kKL450VendorId), Hex(kKL450BootLoaderProductId)},
    };

    std::set<std::pair<std::string, std::string>> tagged;
    for (const auto& line : ReadRule(ReadFile(QND_UDEV_RULE)).lines) {
        const Token* vendor = Find(line, "ATTR", "idVendor");
        const Token* product = Find(line, "ATTR", "idProduct");
        // Lines naming neither id are not instrument lines.
        if (!vendor && !product)
            continue;
        ASSERT_TRUE(vendor && product) << "a line matches only half an id";
        const std::pair<std::string, std::string> ids{vendor->value, product->value};
        EXPECT_EQ(vendor->op, "==");
        EXPECT_EQ(product->op, "==");
        const Token* marker = Find(line, "ENV", "COLOR_MEASUREMENT_DEVICE");
        ASSERT_NE(marker, nullptr) << ids.first << ":" << ids.second;
        EXPECT_EQ(marker->op, "=");
        EXPECT_EQ(marker->value, "1");
        const Token* tag = Find(line, "TAG");
        ASSERT_NE(tag, nullptr) << ids.first << ":" << ids.second;
        EXPECT_EQ(tag->op, "+=");
        EXPECT_EQ(tag->value, "uaccess");
        // A pair listed twice fails here; the comparison below then fails both for an instrument
        // missing from the rule and for one the header does not have.
        EXPECT_TRUE(tagged.insert(ids).second) << "listed twice: " << ids.first << ":" << ids.second;
    }
    EXPECT_EQ(tagged, instruments);
}
