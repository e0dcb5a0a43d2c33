// The shared device class's commands: table movement, cancelling a scan, raw option
// access, the all-modes calibration and instrument settings.

#include "ScanningPlugin.h"

#include "ChartScanController.h"

#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/QNBase.h"
#include "QuenraDevice/QNLog.h"

#include <cctype>
#include <cstdio>
#include <cstring>

using namespace QuenraDevice;

namespace {

// This code answers a coordinate argument that does not parse.
constexpr Error kInvalidArgument = 22;

std::string Lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A client's boolean word in the SDK's own "1"/"0"; any other value passes unchanged
// (numbers and option values such as "TwoDegree" are the SDK's own texts).
std::string SdkValue(const std::string& value)
{
    const std::string word = Lower(value);
    // The match ignores case, so "YES" gives "1" and "No" gives "0", while "2" or "TwoDegree" pass
    // through untouched.
    if (word == "true" || word == "yes" || word == "t" || word == "y")
        return "1";
    if (word == "false" || word == "no" || word == "f" || word == "n")
        return "0";
    return value;
}

// A coordinate argument: absent reads 0; otherwise a whole finite decimal number that a
// float holds.
bool Coordinate(const char* text, float& value)
{
    // A missing argument reads as 0, so SetDevicePosition with only x moves to y = 0.
    if (!*text) {
        value = 0;
        return true;
    }
    return ParseWholeFiniteFloat(text, value);
}

// The table's commands that pass a running scan: they stop it.
const char* const kCancelCommands[] = {"CancelMeasure", "MeasureCancel"};

bool IsCancel(const std::string& name)
{
    for (const char* cancel : kCancelCommands)
        if (name == cancel)
            return true;
    return false;
}

} // namespace

void ScanningPlugin::registerCommands()
{
    // The table's commands are listed once the instrument is known to be in its table
    // (listTableCommands); these are handled from the start.
    const CommandListing unlisted = CommandListing::Unlisted();
    // These three are listed from the start, and GetOption also lists its "key" argument.
    for (const char* name : {"GetOption", "GetCalibrationMatrixToken", "CalibrateBlack"})
        registerCommand(name);
    registerCommandArgument("GetOption", "key");
    for (const char* name : kCancelCommands)
        registerCommandHandler(name, unlisted, [this](const Command&, MutableResponse& response) {
            // Outside the table, the handler returns false and the cancel is not handled here.
            if (!inTable())
                return false;
            response.setCode(kQNErrorNone);
            // A running scan only gets its flag raised and stops itself. With no scan, the head
            // goes home. With no handle, the answer is "not connected".
            if (isMeasuring())
                setIsCancelled(true);
            else if (mDevice)
                goHome();
            else
                response.setCode(kQNErrorDeviceNotConnected);
            return true;
        });
    registerInstrumentCommand("SetDevicePosition", true,
                              [this](const Command& command, MutableResponse& response) {
                                  setDevicePositionCommand(command, response);
                              });
    registerInstrumentCommand("GetDevicePosition", true, [this](const Command&, MutableResponse& response) {
        getDevicePositionCommand(response);
    });
    registerInstrumentCommand("GoHome", true, [this](const Command&, MutableResponse& response) {
        // Under the SDK lock. Any failure is logged under the SDK's name for the home call.
        const int result = withDevice([&] { return mSdk->MoveToHomePosition(mDevice); });
        logIfError(mSdk->function("GoToHomePosition").c_str(), result);
        response.setCode(sdkError2Error(result));
        // The SDK keeps its last error text across calls: a success says nothing.
        response.setMessage(result == 0 ? "" : sdkGetLastError());
    });
    for (const char* name : {"GetOption", "GetCalibrationMatrixToken"})
        registerInstrumentCommand(name, false, [this](const Command& command, MutableResponse& response) {
            response.setCode(kQNErrorNone);
            // GetOption reads its "key" argument; GetCalibrationMatrixToken always reads the fixed
            // key "1004".
            const std::string key =
                std::strcmp(command.name(), "GetOption") == 0 ? command.argumentForKey("key") : "1004";
            const char* text = mSdk->GetOptionD(mDevice, key.c_str());
            // A null text still answers success, but with no data.
            if (text)
                response.setData(Data::dataWithBytes(text, std::strlen(text)));
        });
    registerInstrumentCommand("CalibrateBlack", false, [this](const Command&, MutableResponse& response) {
        calibrateBlack(response);
        // The attributes and status follow the black calibration, whatever it answered.
        updateAttributes();
        announceStatus();
    });
    registerInstrumentCommand("SetAttribute", false,
                              [this](const Command& command, MutableResponse& response) {
                                  setAttributeCommand(command, response);
                              });
}

void ScanningPlugin::listTableCommands()
{
    // Runs once. Later calls return at once, so nothing is registered twice.
    if (mTableCommandsListed)
        return;
    mTableCommandsListed = true;
    for (const char* name : kCancelCommands)
        registerCommand(name);
    for (const char* argument : {"x", "y"})
        registerCommandArgument("SetDevicePosition", argument);
    for (const char* name : {"GetDevicePosition", "GoHome"})
        registerCommand(name);
    // A chart's geometry, read by a Measure in a scanning mode.
    for (const char* argument : ChartScanController::kChartArguments)
        registerCommandArgument(DevicePluginCommandMeasure, argument);
}

void ScanningPlugin::registerInstrumentCommand(const char* name, bool tableOnly,
                                               std::function<void(const Command&, MutableResponse&)> answer)
{
    registerCommandHandler(
        name, CommandListing::Unlisted(),
        [this, tableOnly, answer = std::move(answer)](const Command& command, MutableResponse& response) {
            // A table-only command outside the table is left unhandled.
            if (tableOnly && !inTable())
                return false;
            if (!mDevice) {
                response.setCode(kQNErrorDeviceNotConnected);
                // With `mDevice` null, sdkGetLastError answers "The instrument is not open".
                response.setMessage(sdkGetLastError());
                return true;
            }
            answer(command, response);
            return true;
        });
}

bool ScanningPlugin::processCommand(const Command& command, MutableResponse& response)
{
    QNShow(command.ref());
    const std::string name = command.name();
    // While a scan holds the instrument only its cancel gets through.
    if (isMeasuring() && !(inTable() && IsCancel(name))) {
        response.setCode(23);
        response.setMessage(kScanRunningText);
        return true;
    }
    if (runCommandHandler(command, response))
        return true;
    // Reached when no handler claimed the command, including handlers that returned false.
    QNLogError("Could not find custom cmd %s\n", name.c_str());
    return false;
}

void ScanningPlugin::setDevicePositionCommand(const Command& command, MutableResponse& response)
{
    ScanningPoint point;
    // Both coordinates are checked before any SDK call. The first one that fails is answered with
    // its text quoted, and nothing moves.
    for (const auto& [key, value] : {std::pair<const char*, float*>{"x", &point.x}, {"y", &point.y}}) {
        const char* text = command.argumentForKey(key);
        if (!Coordinate(text, *value)) {
            response.setCode(kInvalidArgument);
            response.setMessage(std::string("The argument ") + key + "=\"" + text +
                                "\" is not a finite decimal number");
            return;
        }
    }
    // The lock covers the move, its error text and the clearing of the hold option.
    DeviceMutexGuard guard(*this);
    const int result = mSdk->SetPosition(mDevice, point);
    logIfError(mSdk->function("SetPosition").c_str(), result);
    response.setCode(sdkError2Error(result));
    response.setMessage(result == 0 ? "" : sdkGetLastError());
    // The hold is cleared after every move, whether SetPosition succeeded or failed.
    const int held = mSdk->SetOption(mDevice, mSdk->tableOption("HoldPosition").c_str(), "0");
    logIfError((mSdk->tableOption("HoldPosition") + " ").c_str(), held);
}

void ScanningPlugin::getDevicePositionCommand(MutableResponse& response)
{
    ScanningPoint point;
    // position takes the SDK lock itself.
    const int result = position(point);
    logIfError(mSdk->function("GetPosition").c_str(), result);
    response.setCode(sdkError2Error(result));
    // The last error text is replaced on success. For example, x 12.5 and y 3 give
    // "12.500000,3.000000".
    response.setMessage(sdkGetLastError());
    if (result == 0) {
        char text[128];
        std::snprintf(text, sizeof text, "%f,%f", static_cast<double>(point.x), static_cast<double>(point.y));
        response.setMessage(text);
    }
}

void ScanningPlugin::setAttributeCommand(const Command& command, MutableResponse& response)
{
    const std::string key = command.attributeKey();
    const std::string value = SdkValue(command.argumentForKey("value"));
    // The "LowResolutionScan" attribute writes the SDK option "LowResolution", the same option
    // addCalibrationAttributes shows under both names. Any other key is used directly as the
    // option name.
    if (key == "LowResolutionScan") {
        const int result = setOption("LowResolution", value);
        logIfError((mSdk->function("LOW_RESOLUTION_KEY") + " - yes").c_str(), result);
        response.setCode(sdkError2Error(result));
    } else {
        const int result = setOption(key, value);
        logIfError(mSdk->function("SetOption").c_str(), result);
        response.setCode(sdkError2Error(result));
    }
    // A success answers with an empty message, because the SDK keeps its last error text across
    // calls.
    response.setMessage(response.code() == kQNErrorNone ? "" : sdkGetLastError());
    // The attributes are read again after every set, so the record shows the SDK's value whatever
    // it answered.
    updateAttributes();
    announceStatus();
}
