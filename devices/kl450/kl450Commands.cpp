// The device's own commands: their table (listing and handlers) and the branches.

#include "kl450.h"

#include "QuenraDevice/ColorRepresentation.h"
#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/QNLog.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

using namespace QuenraDevice;

namespace {

// An integer argument as the device's clients have always sent it: blanks, a sign and
// the digits up to the first other character; 0 when there are none. The "C" locale's
// reading whatever the process's locale.
std::int64_t IntegerArgument(const Command& command, const char* key)
{
    // The success of the parse is not checked, so the answer rests on what ParseInteger leaves in
    // `value`, which starts at 0 for the no-digits case.
    std::int64_t value = 0;
    ParseInteger(command.argumentForKey(key), value);
    return value;
}

// A whole integer and nothing else (blanks around it allowed): an index that deletes.
bool StrictInteger(const std::string& text, std::int64_t& value)
{
    // Only spaces and tabs count as blanks here; when `first` is found, `last` is found too, so
    // the length below is at least 1.
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t");
    if (first == std::string::npos)
        return false;
    // For example, " 42 " gives first 1 and last 2, so the view is "42".
    std::string_view trimmed(text.data() + first, last - first + 1);
    // A '+' the whole-text reader does not take; "+-1" stays no integer.
    if (trimmed.size() > 1 && trimmed[0] == '+' && trimmed[1] != '-')
        trimmed.remove_prefix(1);
    // For example, "+7" reaches the reader as "7" and gives 7, while "+-1" keeps its '+' and is
    // refused.
    return ParseWholeInteger(trimmed, value);
}

// The colour-difference settings, as SetDeltaE takes them and in the device's order.
const char* const kDeltaEKeys[] = {"MatchPerformanceTolerance", "PriorityFandeckOffset", "DEWeightFactorL",
                                   "DEWeightFactorC", "DEWeightFactorH"};

// Builds "MatchPerformanceTolerance, PriorityFandeckOffset, DEWeightFactorL, DEWeightFactorC,
// DEWeightFactorH" for the refusal texts, so they always name the keys in the table's order.
std::string DeltaEKeyList()
{
    std::string text;
    for (const char* key : kDeltaEKeys)
        text += std::string(text.empty() ? "" : ", ") + key;
    return text;
}

// The Gregorian rule: 2024 and 2000 are leap years, and 1900 is not.
bool LeapYear(std::int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Why a clock setting is no date and time, naming the field and what it takes; empty
// when it is one. Every field is needed: one left out would be set as 0.
std::string ClockProblem(const Command& command, std::int64_t (&values)[6])
{
    static const char* const kFields[] = {"Year", "Month", "Day", "Hour", "Minute", "Second"};
    const std::int64_t lowest[] = {1, 1, 1, 0, 0, 0};
    // This is not const because the day's upper bound is replaced once the month is known.
    std::int64_t highest[] = {65535, 12, 31, 23, 59, 59};
    for (std::size_t i = 0; i < 6; ++i) {
        const std::string text = command.argumentForKey(kFields[i]);
        // An empty or all-blank field counts as missing rather than as 0.
        if (text.find_first_not_of(" \t") == std::string::npos)
            return std::string("SetClock needs Year, Month, Day, Hour, Minute and Second; ") + kFields[i] +
                   " is missing";
        // Fields are read in order, so by the Day field the Year and Month are already checked and
        // values[1] - 1 lies in 0..11. For example, Month 2 of 2024 allows days up to 29, and of
        // 2023 up to 28.
        if (i == 2) {
            static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
            highest[2] = kDays[values[1] - 1] + (values[1] == 2 && LeapYear(values[0]) ? 1 : 0);
        }
        std::int64_t value = 0;
        // The strict reader refuses text such as "12abc", which the lenient IntegerArgument would
        // read as 12.
        if (!StrictInteger(text, value) || value < lowest[i] || value > highest[i])
            return std::string("SetClock: ") + kFields[i] + " \"" + text + "\" is not a whole number from " +
                   std::to_string(lowest[i]) + " to " + std::to_string(highest[i]) +
                   (i == 2 ? " in that month" : "");
        // On a refusal the caller ignores `values`, so the fields filled before it do no harm.
        values[i] = value;
    }
    return {};
}

// A missing or unlisted record index: what `index` takes.
std::string IndexRefusal(const char* command, const std::string& text, int count)
{
    // For example, a count of 3 gives "index is a whole number from 0 to 2", and a count of 0 says
    // that nothing is stored.
    const std::string range = count == 0 ? std::string("the instrument stores no measurement")
                                         : "index is a whole number from 0 to " + std::to_string(count - 1);
    if (text.find_first_not_of(" \t") == std::string::npos)
        return std::string(command) + " needs the argument index: " + range;
    return "No stored measurement at index \"" + text + "\": " + range;
}

// to_chars ignores the locale, so the decimal point is always '.'. A value whose fixed form needs
// more than 64 characters gives empty text.
std::string FixedSixText(double value)
{
    char text[64];
    const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::fixed, 6);
    return result.ec == std::errc() ? std::string(text, result.ptr) : std::string();
}

// A device text field may fill its whole size without a terminating zero; strnlen stops at `size`
// in that case.
std::string FieldText(const char* field, std::size_t size)
{
    return std::string(field, strnlen(field, size));
}

// The three byte channels (0..255) become sRGB values, tagged with the given illuminant and
// observer.
ColorRepresentation RgbRepresentation(const std::uint8_t rgb[3], const char* illuminant, const char* observer)
{
    ColorRepresentation color;
    color.setColorSpace("sRGB");
    const double values[3] = {static_cast<double>(rgb[0]), static_cast<double>(rgb[1]),
                              static_cast<double>(rgb[2])};
    color.setValues(values, values + 3);
    color.setAttributeForKey(illuminant, "Ill");
    color.setAttributeForKey(observer, "Obs");
    return color;
}

} // namespace

void kl450::registerCustomCommands()
{
    using Branch = bool (kl450::*)(const Command&, MutableResponse&);
    struct Row
    {
        const char* name;
        CommandListing listing;
        Branch branch; // null: offered, answered 15
    };
    // GetCommands lists them in this order, after the framework's own; names compare exactly.
    static const Row kCommands[] = {
        {"Reboot", {}, &kl450::rebootCommand},
        {"BeginSync", {}, &kl450::beginSyncCommand},
        {"EndSync", {}, &kl450::endSyncCommand},
        {"SetSyncImage", {}, &kl450::setSyncImageCommand},
        {"EnableFandeck", {"DeviceFileID"}, &kl450::enableFandeckCommand},
        {"SetClock", {"Year", "Month", "Day", "Hour", "Minute", "Second"}, &kl450::setClockCommand},
        {"DisableFandeck", {"DeviceFileID"}, &kl450::disableFandeckCommand},
        {"Download", {"filename"}, &kl450::downloadCommand},
        {"Upload",
         {"SKU", "Description", "VersionString", "Edition", "Supplier", "FileID", "FileType"},
         &kl450::uploadCommand},
        {"GetMeasurements", {}, &kl450::getMeasurementsCommand},
        {"GetFiles", {}, &kl450::getFilesCommand},
        {"DeleteAllMeasurements", {}, &kl450::deleteAllMeasurementsCommand},
        {"DeleteMeasurementAtIndex", {"index"}, &kl450::deleteMeasurementAtIndexCommand},
        {"DeleteFile", {"FileID", "DeviceFileID"}, &kl450::deleteFileCommand},
        {"GetPreferredFandeck", {}, &kl450::getPreferredFandeckCommand},
        {"SetPreferredFandeck", {"DeviceFileID"}, &kl450::setPreferredFandeckCommand},
        {"SetDeltaE",
         {"MatchPerformanceTolerance", "PriorityFandeckOffset", "DEWeightFactorL", "DEWeightFactorC",
          "DEWeightFactorH"},
         &kl450::setDeltaECommand},
        {"SetDeviceSettings",
         {"MatchPerformanceTolerance", "PriorityFandeckOffset", "DEWeightFactorL", "DEWeightFactorC",
          "DEWeightFactorH"},
         &kl450::setDeviceSettingsCommand},
        {"GetMeasurementImageAtIndex", {"index"}, &kl450::getMeasurementImageAtIndexCommand},
        {"HiddenClean", CommandListing::Unlisted(), &kl450::hiddenCleanCommand},
    };
    // Each row is registered once, in table order, under its exact name.
    for (const Row& row : kCommands) {
        CommandHandler handler;
        // With no branch the handler stays empty, and the row is only offered.
        if (row.branch)
            handler = [this, branch = row.branch](const Command& command, MutableResponse& response) {
                QNLogInfo("TarnwickDeviceService::processCommand() %s, device Handle: %d\n", command.name(),
                          static_cast<int>(mDeviceHandle.load()));
                // A branch that sets no code of its own leaves -1 in the response.
                response.setCode(-1);
                // Calls the row's member function on this plug-in.
                return (this->*branch)(command, response);
            };
        // Every branch is one piece of work with the device.
        registerCommandHandler(row.name, row.listing, std::move(handler), HandlerHolds::kDeviceMutex);
    }
}

void kl450::willHandleCommand(const Command&)
{
    // A refusal's text belongs to the command it refused.
    forgetFailure();
}

// All three fields are cleared together, so neither an own message nor a passed-on SDK failure
// from an earlier command reaches the next response.
void kl450::forgetFailure()
{
    mOwnMessage.clear();
    mFailureCode = 0;
    mFailureText.clear();
}

// The code is returned unchanged, so a caller can write `response.setCode(refuse(...))` in one
// step.
Error kl450::refuse(Error code, const std::string& message)
{
    mOwnMessage = message;
    return code;
}

// Logging goes first, so a failing call is logged under its SDK function's name before it is
// mapped to the response's code.
Error kl450::sdkStep(const char* function, TW_ResultType result)
{
    logIfError(function, result);
    return sdkError2Error(result);
}

// ---- Device state ----

void kl450::refreshCalibrationAndSync()
{
    // If the status read fails, `calibrated` stays false, and the device is published as not
    // calibrated.
    bool calibrated = false;
    logIfError("TW_GetCalibrationStatus", TW_GetCalibrationStatus(mDeviceHandle, &calibrated));
    device().setCalibrationStatus(calibrated ? 1 : 0);
    // Software measurement is offered only while the device is calibrated and out of sync mode.
    device().setSoftwareMeasurementAvailable(calibrated && !mIsInSync);
    device().setAttributeForKey(mIsInSync ? "true" : "false", "IsInSync");
    announceStatus();
}

bool kl450::beginSyncCommand(const Command&, MutableResponse& response)
{
    const TW_ResultType result = TW_SetDeviceMode(mDeviceHandle, eDeviceModeSync);
    response.setCode(sdkStep("TW_SetDeviceMode", result));
    // The device counts as in sync only when the mode change succeeded.
    mIsInSync = result == 0;
    // The refresh comes after `mIsInSync` is set, so the published "IsInSync" and
    // software-measurement flags match the new state.
    refreshCalibrationAndSync();
    return true;
}

bool kl450::endSyncCommand(const Command&, MutableResponse& response)
{
    const TW_ResultType result = TW_SetDeviceMode(mDeviceHandle, eDeviceModeGeneral);
    response.setCode(sdkStep("TW_SetDeviceMode", result));
    // The device leaves sync in the plug-in's state even when the mode change fails.
    mIsInSync = false;
    refreshCalibrationAndSync();
    return true;
}

bool kl450::rebootCommand(const Command&, MutableResponse& response)
{
    QNLogInfo("Rebooting device...\n");
    response.setCode(sdkStep("TW_Reboot", TW_Reboot(mDeviceHandle)));
    return true;
}

bool kl450::setClockCommand(const Command& command, MutableResponse& response)
{
    // A date that does not exist would be set as it is, and the device answer success.
    std::int64_t values[6] = {};
    if (const std::string problem = ClockProblem(command, values); !problem.empty()) {
        // Nothing reaches the device when any field is missing or out of range.
        response.setCode(refuse(13, problem));
        return true;
    }
    sClockData clock{};
    // The checked ranges keep every value within its field: a year of at most 65535 fits 16 bits,
    // and the other fields are at most 59.
    clock.year = static_cast<std::uint16_t>(values[0]);
    clock.month = static_cast<std::uint8_t>(values[1]);
    clock.day = static_cast<std::uint8_t>(values[2]);
    clock.hour = static_cast<std::uint8_t>(values[3]);
    clock.minute = static_cast<std::uint8_t>(values[4]);
    clock.second = static_cast<std::uint8_t>(values[5]);
    response.setCode(sdkStep("TW_SetClock", TW_SetClock(mDeviceHandle, clock)));
    return true;
}

bool kl450::setDeltaECommand(const Command& command, MutableResponse& response)
{
    const auto& kKeys = kDeltaEKeys;
    // Given values first, all checked before anything is written: a value that is no
    // number must not turn into a zero on the device.
    std::optional<float> given[5];
    bool any = false;
    for (std::size_t i = 0; i < 5; ++i) {
        const std::string text = command.argumentForKey(kKeys[i]);
        // An empty argument means the setting was not given, and its device value is kept.
        if (text.empty())
            continue;
        double value = 0;
        // The limit keeps the value within float's range (about 3.4e38), so the narrowing cast
        // below stays finite. For example, "1e39" and "inf" are refused.
        if (!ParseDouble(text, value) || !std::isfinite(value) || std::fabs(value) > 3.4e38) {
            response.setCode(refuse(13, std::string("SetDeltaE: ") + kKeys[i] + " \"" + text +
                                            "\" is no finite number (give a decimal number, such as 1.5)"));
            return true;
        }
        given[i] = static_cast<float>(value);
        any = true;
    }
    if (!any) {
        response.setCode(refuse(13, "SetDeltaE: no setting given; give one or more of " + DeltaEKeyList() +
                                        " as KEY=NUMBER"));
        return true;
    }
    sDeltaEData values{};
    // The current values are read first so that the write below sends back unchanged every setting
    // not given.
    const TW_ResultType read = TW_GetDeltaE(mDeviceHandle, &values);
    logIfError("TW_GetDeltaE", read);
    if (read != 0) {
        // The settings not given cannot be kept without the device's own values.
        response.setCode(sdkError2Error(read));
        return true;
    }
    // These pointers follow kDeltaEKeys' order, so given[i] lands on the setting of the same name.
    float* const fields[] = {&values.matchPerformanceTolerance, &values.priorityFandeckOffset,
                             &values.deWeightFactorL, &values.deWeightFactorC, &values.deWeightFactorH};
    for (std::size_t i = 0; i < 5; ++i)
        if (given[i])
            *fields[i] = *given[i];
    const TW_ResultType result = TW_SetDeltaE(mDeviceHandle, values);
    // The device's record is refreshed whether or not the write succeeded, so it shows what the
    // device now holds.
    updateDeltaEInDevice();
    response.setCode(sdkError2Error(result));
    return true;
}

bool kl450::setDeviceSettingsCommand(const Command&, MutableResponse& response)
{
    // Offered to the device's clients, which have always been answered 15: the settings
    // change through SetDeltaE.
    response.setCode(refuse(15, "SetDeviceSettings changes nothing on this instrument: use SetDeltaE with " +
                                    DeltaEKeyList()));
    return true;
}

// ---- Stored measurement records ----

int kl450::recordCount(TW_ResultType& result)
{
    unsigned char answer[32] = {};
    result = TW_GetInfoEx(mDeviceHandle, "GetNbrOfEntries", answer, sizeof(answer));
    logIfError("TW_GetInfo", result);
    std::int64_t count = 0;
    // Forcing the last byte to zero keeps the parse inside the buffer, even if the device fills
    // all 32 bytes.
    answer[sizeof(answer) - 1] = 0;
    if (result == 0)
        ParseInteger(reinterpret_cast<const char*>(answer), count);
    // A count outside 0..65536, or one left at 0 after a failed read, gives 0 records.
    if (count < 0 || count > 65536)
        count = 0;
    QNLogInfo("TWE_GetInfo:TW_GET_NBR_OF_ENTRIES count: %d, error: %d\n", static_cast<int>(count), result);
    return static_cast<int>(count);
}

bool kl450::getMeasurementsCommand(const Command&, MutableResponse& response)
{
    MutableMeasurementSet set;
    // The code is preset to success, replacing the -1 the handler set; a failed count replaces it
    // below, and no set is sent in that case.
    response.setCode(0);
    response.setMessage("");
    TW_ResultType result = 0;
    const int count = recordCount(result);
    if (result != 0) {
        response.setCode(sdkError2Error(result));
        return true;
    }
    for (int index = 0; index < count; ++index) {
        // One buffer per read: a record carries its 20,000-byte image.
        const auto record = std::make_unique<sRecordData>();
        const TW_ResultType read =
            TW_GetRecordData(mDeviceHandle, static_cast<unsigned>(index), record.get());
        logIfError("TW_GetRecordData", read);
        // An unreadable record is skipped, so the set can hold fewer measurements than the count,
        // and the response still answers 0.
        if (read != 0)
            continue;
        Measurement measurement;
        measurement.setMode(MeasurementModeReflective);
        ColorRepresentation info;
        info.setColorSpace("ColorInfo");
        info.setAttributeForKey(FieldText(record->deviceFileID, sizeof(record->deviceFileID)),
                                "DeviceFileID");
        info.setAttributeForKey(FieldText(record->colorID, sizeof(record->colorID)), "ColorId");
        info.setAttributeForKey(FixedSixText(record->julianDate), "Date");
        // 2440587.5 is the Julian date of 1970-01-01 00:00 UTC, so the difference times 86400
        // gives seconds since then. For example, 2440588.5 gives "86400.000000".
        info.setAttributeForKey(FixedSixText((record->julianDate - 2440587.5) * 86400.0), "DateSince1970");
        const std::string tag = FieldText(record->textTag, sizeof(record->textTag));
        if (!tag.empty())
            info.setAttributeForKey(tag, "TextTag");
        const std::string audio = FieldText(record->audioFileName, sizeof(record->audioFileName));
        if (!audio.empty())
            info.setAttributeForKey(audio, "AudioFileName");
        measurement.addColorRepresentation(info);
        // Each record carries two RGB triples, under illuminant A with the 10° observer and under
        // D65 with the 2° observer.
        measurement.addColorRepresentation(RgbRepresentation(record->rgbA, "A", "10"));
        measurement.addColorRepresentation(RgbRepresentation(record->rgbD65, "D65", "2"));
        set.addMeasurement(measurement);
    }
    response.setMeasurementSet(set);
    return true;
}

bool kl450::getMeasurementImageAtIndexCommand(const Command& command, MutableResponse& response)
{
    response.setCode(0);
    response.setMessage("");
    // The lenient reading applies here: "abc" reads as index 0, which is accepted when a record is
    // stored.
    const std::int64_t index = IntegerArgument(command, "index");
    TW_ResultType counted = 0;
    const int count = recordCount(counted);
    // A failed count leaves `count` at 0, so every index is refused with code 10.
    if (index < 0 || index >= count) {
        response.setCode(
            refuse(10, IndexRefusal("GetMeasurementImageAtIndex", command.argumentForKey("index"), count)));
        return true;
    }
    const auto record = std::make_unique<sRecordData>();
    const TW_ResultType read = TW_GetRecordData(mDeviceHandle, static_cast<unsigned>(index), record.get());
    logIfError("TW_GetRecordData", read);
    if (read == 0)
        response.setData(Data::dataWithBytes(record->image, sizeof(record->image)));
    response.setCode(sdkError2Error(read));
    return true;
}

bool kl450::deleteAllMeasurementsCommand(const Command&, MutableResponse& response)
{
    unsigned short answer = 0;
    response.setCode(sdkStep("TW_DeleteRecordData", TW_DeleteRecordData(mDeviceHandle, 0, true, &answer)));
    return true;
}

bool kl450::deleteMeasurementAtIndexCommand(const Command& command, MutableResponse& response)
{
    // Only a listed record is deleted: "abc" must not mean record 0, nor -1 record 65535.
    std::int64_t index = 0;
    const std::string text = command.argumentForKey("index");
    TW_ResultType counted = 0;
    // As above, a failed count gives 0 and refuses every index.
    const int count = recordCount(counted);
    // For example, "abc", "-1" and "3" with three records stored are all refused before any delete
    // is made.
    if (!StrictInteger(text, index) || index < 0 || index >= count) {
        response.setCode(refuse(10, IndexRefusal("DeleteMeasurementAtIndex", text, count)));
        return true;
    }
    unsigned short answer = 0;
    response.setCode(
        sdkStep("TW_DeleteRecordData",
                TW_DeleteRecordData(mDeviceHandle, static_cast<unsigned>(index), false, &answer)));
    return true;
}
