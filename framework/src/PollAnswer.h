#pragma once

// The daemon's answer to a client's "poll" that asks for it (the argument kPollCountArgument):
// how many instruments answer the poll with a status (the daemon for those whose plug-in does
// not run, each running plug-in for its own), so that the client knows its list is whole once
// it has heard that many, instead of waiting for a quiet moment. Carried as the answer's
// message, in decimal. The answer is the poller's center's own: no observer is shown it. A
// poll without the argument is answered by statuses alone, as programs that never expect an
// answer to a poll (and other connections of their user, which see its answers) rely on.

#include <cstddef>
#include <cstdlib>
#include <optional>
#include <string>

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

} // namespace QuenraDevice
