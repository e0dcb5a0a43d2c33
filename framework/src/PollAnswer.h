#pragma once

// The daemon's answer to a client's "poll" that asks for it (the argument kPollCountArgument):
// how many instruments answer the poll with a status (the daemon for those whose plug-in does
// not run, each running plug-in for its own), so that the client knows its list is whole once
// it has heard that many, instead of waiting for a quiet moment. Carried as the answer's
// message, in decimal. The answer's data names the instruments themselves: each one's path,
// the names it goes by and who posts its status, so that a client knows an instrument is
// there before its status comes (a busy or stopped plug-in may never answer the poll), and
// does not wait on one to learn of another. A client that reads only the message is told
// what it always was. The answer is the poller's center's own: no observer is shown it. A
// poll without the argument is answered by statuses alone, as programs that never expect an
// answer to a poll (and other connections of their user, which see its answers) rely on.

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QuenraDevice {

constexpr const char* kPollCountArgument = "AnswerCount";

inline std::string PollAnswerText(std::size_t instruments)
{
    return std::to_string(instruments);
}

// The count in `text`; none when it is no count.
inline std::optional<std::size_t> PollAnswerCount(const std::string& text)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<std::size_t>(std::strtoul(text.c_str(), nullptr, 10));
}

// One instrument the service serves, as the poll's answer names it.
struct ServedInstrument
{
    std::string path;
    std::vector<std::string> names; // the bundle's name first, then any its plug-in's record gives
    bool pluginAnswers = false;     // its running plug-in posts its status, not the daemon
    bool restarting = false;        // its plug-in ended and is started again: commands wait for it
};

// The answer's data: a line an instrument, "PATH<TAB>WHO<TAB>NAME[<TAB>NAME...]", WHO being
// "plug-in", "service" or "restarting" (nobody posts its status until its next plug-in does;
// a reader that knows only the first two leaves it out). A path or name that holds a tab or a line end cannot
// be written so, and is left out (no instrument of this service has one).
inline std::string ServedListText(const std::vector<ServedInstrument>& served)
{
    const auto plain = [](const std::string& text) {
        return text.find_first_of("\t\n") == std::string::npos;
    };
    std::string text;
    for (const ServedInstrument& instrument : served) {
        if (instrument.path.empty() || !plain(instrument.path))
            continue;
        const char* who = instrument.restarting      ? "\trestarting"
                          : instrument.pluginAnswers ? "\tplug-in"
                                                     : "\tservice";
        std::string line = instrument.path + who;
        for (const std::string& name : instrument.names)
            if (!name.empty() && plain(name))
                line += "\t" + name;
        text += line + "\n";
    }
    return text;
}

// The instruments `text` names; lines that are not of the form above are skipped. Each byte is
// looked at once, within its own line, and an empty field costs nothing: the answer comes from
// the hub, and its size is what a poster made it.
inline std::vector<ServedInstrument> ParseServedList(const std::string& text)
{
    std::vector<ServedInstrument> served;
    const char* const begin = text.data();
    const char* const finish = begin + text.size();
    for (const char* line = begin; line < finish;) {
        const char* end = std::find(line, finish, '\n');
        // The fields of [line, end), one at a time.
        const char* at = line;
        bool more = true;
        const auto next = [&]() {
            const char* tab = std::find(at, end, '\t');
            std::string_view field(at, static_cast<std::size_t>(tab - at));
            more = tab != end;
            at = more ? tab + 1 : end;
            return field;
        };
        const std::string_view path = next();
        const std::string_view who = more ? next() : std::string_view();
        line = end == finish ? finish : end + 1;
        if (!more || path.empty() || (who != "plug-in" && who != "service" && who != "restarting"))
            continue;
        ServedInstrument instrument;
        instrument.path = std::string(path);
        instrument.pluginAnswers = who == "plug-in";
        instrument.restarting = who == "restarting";
        while (more) {
            const std::string_view name = next();
            if (!name.empty())
                instrument.names.emplace_back(name);
        }
        if (!instrument.names.empty())
            served.push_back(std::move(instrument));
    }
    return served;
}

} // namespace QuenraDevice
