/*
 * Answers and stores option strings for simulated devices. lookup reads a key from the unit's
 * overrides first, then its stored values. Failing those, it uses answers computed from the unit
 * (path, serial, mode, modes, calibration age) and then the variant's default table. Keys that
 * start with the variant's table prefix go to the table unit instead. store checks each key
 * against its own rule, writes the value into the unit's values and erases any override so the new
 * value shows. optionText, option and setOption are the entry points: each refreshes the device,
 * then takes the engine mutex before lookup or store.
 */
#include "Engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace qnd::sdksim {

namespace {

// Splits on ';' and drops empty pieces, so "A;;B;" gives {"A","B"} and an empty string gives no
// pieces at all.
std::vector<std::string> Pieces(const std::string& text)
{
    std::vector<std::string> pieces;
    std::stringstream in(text);
    for (std::string piece; std::getline(in, piece, ';');) {
        if (!piece.empty())
            pieces.push_back(piece);
    }
    return pieces;
}

// Puts ';' only between pieces, so {"A","B"} gives "A;B" and an empty list gives "".
std::string Join(const std::vector<std::string>& pieces)
{
    std::string text;
    for (const auto& piece : pieces)
        text += (text.empty() ? "" : ";") + piece;
    return text;
}

// Accepts only a whole base-10 string within [minimum, 1000000]: "12x" fails the end check, ""
// fails at once and an out-of-range strtol result fails through errno. value is written even when
// the answer is false.
bool Integer(const std::string& text, long minimum, long& value)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return errno == 0 && *end == '\0' && value >= minimum && value <= 1000000;
}

// An override shadows the stored value for the same key, until store erases that override.
std::optional<std::string> UnitValue(const Unit& unit, const std::string& key)
{
    const auto overridden = unit.overrides.find(key);
    if (overridden != unit.overrides.end())
        return overridden->second;
    const auto set = unit.values.find(key);
    if (set != unit.values.end())
        return set->second;
    return std::nullopt;
}

bool HasUnitValue(const Unit& unit, const std::string& key)
{
    return unit.overrides.count(key) != 0 || unit.values.count(key) != 0;
}

// Linear scan; when a key appears twice, the first entry wins.
std::optional<std::string> Default(const std::vector<std::pair<std::string, std::string>>& table,
                                   const std::string& key)
{
    for (const auto& entry : table) {
        if (entry.first == key)
            return entry.second;
    }
    return std::nullopt;
}

} // namespace

// Accepts a key only if it is strictly longer than the prefix, so the bare prefix alone is not a
// table key, and an empty prefix turns table keys off. A key of prefix + "ScanSpeed" gives bare
// "ScanSpeed".
bool Engine::tableKey(const std::string& key, std::string& bare) const
{
    const std::string& prefix = mVariant.tablePrefix;
    if (prefix.empty() || key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0)
        return false;
    bare = key.substr(prefix.size());
    return true;
}

std::string Engine::currentMode(const Unit& unit) const
{
    // A MeasurementMode held on the unit wins over the variant default, even when it is empty.
    if (HasUnitValue(unit, "MeasurementMode"))
        return UnitValue(unit, "MeasurementMode").value_or(std::string());
    return mVariant.defaultMode;
}

// Order of precedence: an explicit unit list, then the sensor position in variants with sensors,
// then the variant's modes, with m3Modes appended when "M3" is one of the heads.
std::vector<std::string> Engine::availableModes(const Unit& unit) const
{
    if (HasUnitValue(unit, "AvailableMeasurementModes"))
        return Pieces(UnitValue(unit, "AvailableMeasurementModes").value_or(std::string()));
    if (mVariant.sensors) {
        if (unit.sensor == "Substrate")
            return {"SingleReflectance", "ScanningReflectance", "SingleEmission"};
        if (unit.sensor == "Projector")
            return {"SingleEmission"};
        if (unit.sensor == "Ambient")
            return {"SingleAmbientLight"};
        return mVariant.modes; // the white tile, where every mode calibrates
    }
    std::vector<std::string> modes = mVariant.modes;
    // The head text may name several heads separated by ';'.
    const auto heads = Pieces(unit.head);
    if (mVariant.heads && std::find(heads.begin(), heads.end(), "M3") != heads.end())
        modes.insert(modes.end(), mVariant.m3Modes.begin(), mVariant.m3Modes.end());
    return modes;
}

// Order of precedence: a unit-held list, then the default table, then "M0". Example: a default of
// "M0;M1;M2" with mode SingleEmission is trimmed to {"M0"}.
std::vector<std::string> Engine::resultIndexes(const Unit& unit) const
{
    if (!mVariant.handles)
        return {"M0"};
    if (HasUnitValue(unit, "AvailableResultIndexesKey"))
        return Pieces(UnitValue(unit, "AvailableResultIndexesKey").value_or(std::string()));
    std::vector<std::string> indexes =
        Pieces(Default(mVariant.options, "AvailableResultIndexesKey").value_or("M0"));
    // The illuminations are the instrument's own light on a sample: a display or the room's
    // light is read once, whatever illuminations reflectance offers.
    const std::string mode = currentMode(unit);
    if (indexes.size() > 1 &&
        (mode.find("Emission") != std::string::npos || mode.find("Ambient") != std::string::npos))
        indexes.resize(1);
    return indexes;
}

// device may be null, as singleOption passes for the last-error keys. Then instrument and table
// are null, and only the SDK-wide last error can answer. A value held on the unit is checked
// before any computed answer, so a scenario can replace even the path or serial.
std::optional<std::string> Engine::lookup(Device* device, const std::string& key)
{
    Unit* instrument = device != nullptr ? findUnit(device->instrumentPath) : nullptr;
    Unit* table = device != nullptr ? findUnit(device->tablePath) : nullptr;
    std::string bare;
    if (tableKey(key, bare)) {
        if (!mTableExtensions)
            return std::nullopt;
        // Off the table the instrument keeps what the plug-in sets there (the visor switch).
        Unit* owner = table != nullptr ? table : instrument;
        if (owner != nullptr && HasUnitValue(*owner, key))
            return UnitValue(*owner, key);
        if (bare == "DevicePath")
            return table != nullptr ? std::optional<std::string>(table->path) : std::nullopt;
        if (bare == "SerialNumber")
            return table != nullptr ? std::optional<std::string>(table->serial) : std::nullopt;
        if (bare == "SuggestedMaxScanSpeed" || bare == "SuggestedMinScanSpeed") {
            // Speeds in millimetres per second that fit the patch length.
            const int length = intOption(device, mVariant.tablePrefix + "PatchLength", 8);
            // Example: a patch length of 8 gives max "80" and min "16"; a length of 0 or below
            // counts as 1, giving "10" and "2".
            return std::to_string((bare == "SuggestedMaxScanSpeed" ? 10 : 2) * std::max(1, length));
        }
        return Default(mVariant.tableOptions, bare);
    }
    // Only without handles is the SDK-wide last error answered, and this happens before the
    // instrument check, so it works with no device.
    if (!mVariant.handles) {
        if (key == "LastErrorText")
            return mLastErrorText;
        if (key == "LastErrorNumber")
            return std::to_string(mLastErrorNumber);
    }
    if (instrument == nullptr)
        return std::nullopt;
    if (HasUnitValue(*instrument, key))
        return UnitValue(*instrument, key);
    if (key == "DevicePath" || key == "VantorDeviceIdentifier")
        return instrument->path;
    if (key == "SerialNumber")
        return instrument->serial;
    if (key == "MeasurementMode")
        return currentMode(*instrument);
    if (key == "AvailableMeasurementModes")
        return Join(availableModes(*instrument));
    // Returns "-1" when the current mode has no calibration record, else the whole seconds since
    // that record, truncated.
    if (key == "TimeSinceLastCalibration") {
        const auto found = instrument->calibrated.find(currentMode(*instrument));
        if (found == instrument->calibrated.end())
            return std::string("-1");
        const auto age = std::chrono::steady_clock::now() - found->second;
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count());
    }
    if (mVariant.heads && key == "DeviceHeadSensorKey")
        return instrument->head;
    if (mVariant.sensors && key == "SensorPosition")
        return instrument->sensor;
    // device is non-null here, because instrument could only be found through it.
    if (mVariant.handles && key == "EmissionScanPositions")
        return device->emissionPositions;
    if (mVariant.handles && key == "AvailableResultIndexesKey")
        return Join(resultIndexes(*instrument));
    return Default(mVariant.options, key);
}

// Returns fallback when the option is missing or is not an integer in [-1000000, 1000000]; for
// example, "abc" gives fallback.
int Engine::intOption(Device* device, const std::string& key, int fallback)
{
    long value = 0;
    const auto text = lookup(device, key);
    return text && Integer(*text, -1000000, value) ? static_cast<int>(value) : fallback;
}

// device must not be null. Table keys belong to the table unit, or to the instrument when no table
// is found; every other key belongs to the instrument. Returns kOk or the code from fail.
int Engine::store(Device* device, const std::string& key, const std::string& value)
{
    std::string bare;
    const bool isTable = tableKey(key, bare);
    Unit* instrument = findUnit(device->instrumentPath);
    Unit* table = findUnit(device->tablePath);
    Unit* owner = isTable ? (table != nullptr ? table : instrument) : instrument;
    if (isTable && !mTableExtensions)
        return fail(kErrorBadValue, "table options need the table extension: " + key);
    if (owner == nullptr)
        return fail(kErrorNoDevice, "no instrument for " + key);
    long number = 0;
    // Reset is never stored. All drops every calibration record and MeasurementMode drops only the
    // current mode's. Tinto, offered only without handles, also clears stored values but leaves
    // overrides in place.
    if (key == "Reset") {
        if (value == "All")
            owner->calibrated.clear();
        else if (value == "MeasurementMode")
            owner->calibrated.erase(currentMode(*owner));
        else if (!mVariant.handles && value == "Tinto")
            owner->values.clear(), owner->calibrated.clear();
        else
            return fail(kErrorBadValue, "Reset takes All or MeasurementMode, not " + value);
        return kOk;
    }
    // Only keys that pass their check reach the store. A generic key counts as known if it has a
    // default or the unit already holds it.
    if (key == "MeasurementMode") {
        const auto modes = availableModes(*owner);
        if (std::find(modes.begin(), modes.end(), value) == modes.end())
            return fail(kErrorBadValue, "mode " + value + " is not offered");
    } else if (key == "ResultIndexKey") {
        const auto indexes = resultIndexes(*owner);
        if (std::find(indexes.begin(), indexes.end(), value) == indexes.end())
            return fail(kErrorBadValue, "no result index " + value);
    } else if (key == "PatchesPerLine") {
        if (!Integer(value, 1, number))
            return fail(kErrorBadValue, "PatchesPerLine takes a count from 1, not " + value);
    } else if (key == "LowResolution") {
        if (value != "0" && value != "1")
            return fail(kErrorBadValue, "LowResolution takes 1 or 0, not " + value);
    } else if (isTable && (bare == "PatchLength" || bare == "ScanSpeed" || bare == "ScanChartScanSpeed")) {
        if (!Integer(value, 0, number))
            return fail(kErrorBadValue, key + " takes a number, not " + value);
    } else if (isTable && (bare == "DevicePath" || bare == "SerialNumber" ||
                           bare == "SuggestedMaxScanSpeed" || bare == "SuggestedMinScanSpeed")) {
        // These table keys are computed in lookup, so a stored value could only hide them.
        return fail(kErrorBadValue, key + " cannot be set");
    } else if (isTable) {
        if (!Default(mVariant.tableOptions, bare) && !HasUnitValue(*owner, key))
            return fail(kErrorBadValue, "unknown option " + key);
    } else if (!Default(mVariant.options, key) && !HasUnitValue(*owner, key)) {
        return fail(kErrorBadValue, "unknown option " + key);
    }
    // Without this erase, UnitValue would keep returning the old override instead of the new
    // value.
    owner->overrides.erase(key);
    owner->values[key] = value;
    return kOk;
}

// Inserting the text into device->texts keeps the returned pointer valid after the local text is
// gone, and an equal text reuses its existing entry.
const char* Engine::optionText(Device* device, const std::string& key)
{
    refresh(device);
    Lock lock(mMutex);
    logCall("GetOptionD", key);
    // An unknown device gives null without recording an error.
    if (!known(device))
        return nullptr;
    const auto text = lookup(device, key);
    if (!text)
        return nullptr;
    return device->texts.insert(*text).first->c_str();
}

// Size protocol, traced for the text "M0" (length 2). A null buffer sets *size to 3, or 2 with
// mSizeWithoutTerminator. With *size 3, it copies "M0" plus its terminator. With *size 2, it
// copies without a terminator only if mBufferWithoutTerminator; otherwise it fails with "needs 3
// bytes".
int Engine::option(Device* device, const std::string& key, char* buffer, int* size)
{
    refresh(device);
    Lock lock(mMutex);
    if (const int result = startCall(device, "GetOption", key))
        return result;
    const auto text = lookup(device, key);
    if (!text)
        return fail(kErrorBadValue, "unknown option " + key);
    if (size == nullptr || *size < 0)
        return fail(kErrorBadValue, "no size for " + key);
    const int length = static_cast<int>(text->size());
    if (buffer == nullptr) {
        *size = length + (mSizeWithoutTerminator ? 0 : 1);
        return kOk;
    }
    if (length < *size) {
        std::memcpy(buffer, text->c_str(), text->size() + 1);
        return kOk;
    }
    if (mBufferWithoutTerminator && length == *size) {
        std::memcpy(buffer, text->data(), text->size());
        return kOk;
    }
    return fail(kErrorBufferTooSmall, key + " needs " + std::to_string(length + 1) +
                                          " bytes, the buffer has " + std::to_string(*size));
}

int Engine::setOption(Device* device, const std::string& key, const std::string& value)
{
    refresh(device);
    Lock lock(mMutex);
    // A nonzero result from startCall is returned unchanged, before the open check.
    if (const int result = startCall(device, "SetOption", key + "=" + value))
        return result;
    if (!device->open)
        return fail(kErrorNoDevice, "the device is not open");
    return store(device, key, value);
}

} // namespace qnd::sdksim
