#pragma once

// Names that hub clients hand the interface for files on the device: their
// file type, and whether they may reach the device at all. A name never
// becomes a path there: only plain base names are sent.

#include "tarnwick/sdk/Tarnwick.h"

#include <string>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

// The type TW_FileOpen gives a name: by its last three characters (ASCII
// letters in any case: CSV, CXF, WAV, FDK), overridden by the fixed names
// (case-sensitive); 0 when neither matches. Names under 3 bytes are 0.
TW_FileType ClassifyFileName(const std::string& name);

// A plain base name of 3 to 255 bytes: no '/', '\', control bytes, and
// neither "." nor "..".
bool IsPlainDeviceName(const std::string& name);

// The last three characters, ASCII letters upper-cased, equal `ending`.
bool HasEnding(const std::string& name, const char* ending);

// Why a fandeck name (UTF-8 already checked) cannot be sent, or empty: over
// 255 bytes, '/', '\' or control bytes.
std::string FandeckNameProblem(const std::string& name);

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
