#pragma once

// Texts made to share one hash of the stable kind (32-bit FNV-1a), as someone flooding a
// table keyed by it would send them; and random texts of the same length to compare.

#include <cstdint>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace CoderTestKeys {

inline const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Strings all of one 32-bit FNV-1a hash: every `stage` of a string is one of two blocks that
// lead from the same hash to the same hash, so `stages` stages give 2^stages strings.
inline std::vector<std::string> CollidingKeys(unsigned stages)
{
    std::mt19937_64 random(7);
    const auto step = [](std::uint32_t hash, const std::string& block) {
        for (const char c : block)
            hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
        return hash;
    };
    std::vector<std::pair<std::string, std::string>> pairs;
    std::uint32_t hash = 2166136261u;
    while (pairs.size() < stages) {
        std::unordered_map<std::uint32_t, std::string> seen;
        for (;;) {
            std::string block(5, ' ');
            for (char& c : block)
                c = kLetters[random() % (sizeof kLetters - 1)];
            const std::uint32_t next = step(hash, block);
            auto [it, added] = seen.emplace(next, block);
            if (!added && it->second != block) {
                pairs.emplace_back(it->second, block);
                hash = next;
                break;
            }
        }
    }
    std::vector<std::string> keys;
    for (std::uint32_t choice = 0; choice < (1u << stages); ++choice) {
        std::string key;
        for (unsigned s = 0; s < stages; ++s)
            key += (choice >> s & 1) ? pairs[s].second : pairs[s].first;
        keys.push_back(key);
    }
    return keys;
}

// `count` random texts of `length` letters.
inline std::vector<std::string> RandomKeys(std::size_t count, std::size_t length)
{
    std::mt19937_64 random(11);
    std::vector<std::string> keys(count, std::string(length, ' '));
    for (std::string& key : keys)
        for (char& c : key)
            c = kLetters[random() % (sizeof kLetters - 1)];
    return keys;
}

} // namespace CoderTestKeys
