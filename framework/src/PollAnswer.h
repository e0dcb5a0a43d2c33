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

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>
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

// The instruments `text` names; lines that are not of the form above are skipped.
inline std::vector<ServedInstrument> ParseServedList(const std::string& text)
{
    std::vector<ServedInstrument> served;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::vector<std::string> fields;
        for (std::size_t at = start; at <= end;) {
            std::size_t tab = text.find('\t', at);
            if (tab == std::string::npos || tab > end)
                tab = end;
            fields.push_back(text.substr(at, tab - at));
            at = tab + 1;
        }
        start = end + 1;
        if (fields.size() < 3 || fields[0].empty() ||
            (fields[1] != "plug-in" && fields[1] != "service" && fields[1] != "restarting"))
            continue;
        ServedInstrument instrument;
        instrument.path = fields[0];
        instrument.pluginAnswers = fields[1] == "plug-in";
        instrument.restarting = fields[1] == "restarting";
        for (std::size_t i = 2; i < fields.size(); ++i)
            if (!fields[i].empty())
                instrument.names.push_back(fields[i]);
        if (!instrument.names.empty())
            served.push_back(std::move(instrument));
    }
    return served;
}

} // namespace QuenraDevice
