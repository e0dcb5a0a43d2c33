#pragma once

// Which connections a status that repeats an instrument's last one goes to. A poll makes every
// instrument post its status again, to everyone; a connection that already has that status
// learns nothing from it. So a status whose bytes are those of the last one relayed for its
// instrument goes only to connections that may lack it: those acknowledged since, those that
// polled since (they count the statuses their poll brings), and those it was left out for. Any
// other status goes to everyone, as before. Marks are steps of one counter, so that "since"
// is a comparison.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

class StatusRepeats
{
public:
    // Past this many instruments the record starts afresh (each status then goes to everyone).
    static constexpr std::size_t kMaxInstruments = 256;

    // A mark for a connection that may lack the statuses relayed before now: it was
    // acknowledged, it polled, or a status was left out for it.
    std::uint64_t mark() { return ++mStep; }

    // The status for the instrument at `path` with `payload` is relayed: the mark of the last
    // relay of the same bytes (a receiver whose own mark is not above it has them already), or 0
    // when it differs from the last, or its instrument is not known (it goes to everyone).
    std::uint64_t relay(const std::string& path, std::string_view payload)
    {
        if (path.empty())
            return 0;
        const std::size_t hash = std::hash<std::string_view>()(payload);
        auto it = mLast.find(path);
        if (it == mLast.end()) {
            if (mLast.size() >= kMaxInstruments)
                mLast.clear();
            it = mLast.emplace(path, Last()).first;
        }
        Last& last = it->second;
        const bool repeat = last.step != 0 && last.hash == hash && last.length == payload.size();
        const std::uint64_t before = repeat ? last.step : 0;
        last = Last{hash, payload.size(), mark()};
        return before;
    }

private:
    struct Last
    {
        std::size_t hash = 0;
        std::size_t length = 0;
        std::uint64_t step = 0;
    };
    std::uint64_t mStep = 0;
    std::unordered_map<std::string, Last> mLast;
};
