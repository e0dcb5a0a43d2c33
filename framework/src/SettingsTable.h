#pragma once

// The settings table's readers, shared by Settings.cpp and the logger.

#include "QuenraDevice/Settings.h"

#include <optional>
#include <string>

namespace QuenraDevice {

constexpr int kInfoLevel = 2;

// True when `value` (not empty) is a value of `entry`'s kind within its range.
bool Passes(const SettingEntry& entry, const std::string& value);
// "on", "yes", "true", "1" and the like (any letter case), or nothing.
std::optional<bool> ReadSwitch(const std::string& value);
// A log level's name or digit as 0 (trace) to 4 (error), or nothing.
std::optional<int> ReadLogLevel(const std::string& value);

} // namespace QuenraDevice
