// The shared device class's commands: table movement, cancelling a scan, raw option
// access, the all-modes calibration and instrument settings.

#include "ScanningPlugin.h"

#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/QNBase.h"
#include "QuenraDevice/QNLog.h"

#include <cctype>
#include <cstdio>
#include <cstring>

using namespace QuenraDevice;

namespace {

// The response code SetDevicePosition answers when a coordinate argument does not parse.
constexpr Error kInvalidArgument = 22;

// Lowers byte by byte; the cast to unsigned char keeps std::tolower defined for bytes above 127.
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
    // Matching is on the lowered word, so "YES" and "True" both become "1"; anything else keeps
    // its original case, so "TwoDegree" passes unchanged.
    const std::string word = Lower(value);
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
    // An empty argument means 0, so a SetDevicePosition with only y moves to x = 0.
    if (!*text) {
        value = 0;
        return true;
    }
    return ParseWholeFiniteFloat(text, value);
}

// Commands that need an open instrument; the three table commands count only on a table device.
bool IsOwnCommand(const std::string& name, bool inTable)
{
    if (inTable && (name == "SetDevicePosition" || name == "GetDevicePosition" || name == "GoHome"))
        return true;
    return name == "GetOption" || name == "GetCalibrationMatrixToken" || name == "CalibrateBlack" ||
           name == "SetAttribute";
}

} // namespace

bool ScanningPlugin::processCommand(const Command& command, MutableResponse& response)
{
    QNShow(command.ref());
    const std::string name = command.name();
    // Cancel is handled before the scan check below so it can reach a running scan. When no scan
    // runs, it sends the table home instead.
    if (inTable() && (name == "CancelMeasure" || name == "MeasureCancel")) {
        response.setCode(kQNErrorNone);
        if (isMeasuring())
            setIsCancelled(true);
        else if (mDevice)
            goHome();
        else
            response.setCode(kQNErrorDeviceNotConnected);
        return true;
    }
    // Every other command is refused while a scan runs.
    if (isMeasuring()) {
        response.setCode(23);
        response.setMessage(kScanRunningText);
        return true;
    }
    // Answers with the SDK's last error text, which may be left over from an earlier call.
    if (IsOwnCommand(name, inTable()) && !mDevice) {
        response.setCode(kQNErrorDeviceNotConnected);
        response.setMessage(sdkGetLastError());
        return true;
    }
    // Table commands go first; processTableCommand answers false for any other name, and the
    // checks below then apply.
    if (inTable() && processTableCommand(name, command, response))
        return true;
    if (name == "GetOption" || name == "GetCalibrationMatrixToken") {
        response.setCode(kQNErrorNone);
        // GetCalibrationMatrixToken reads a fixed key rather than the client's. An unknown key
        // leaves a success code with no data.
        const std::string key = name == "GetOption" ? command.argumentForKey("key") : "1004";
        const char* text = mSdk->GetOptionD(mDevice, key.c_str());
        if (text)
            response.setData(Data::dataWithBytes(text, std::strlen(text)));
        return true;
    }
    if (name == "CalibrateBlack") {
        // Attributes and status are refreshed after calibration, whatever its result.
        calibrateBlack(response);
        updateAttributes();
        announceStatus();
        return true;
    }
    if (name == "SetAttribute") {
        setAttributeCommand(command, response);
        return true;
    }
    // Answering false lets the caller treat the command as unhandled.
    QNLogError("Could not find custom cmd %s\n", name.c_str());
    return false;
}

bool ScanningPlugin::processTableCommand(const std::string& name, const Command& command,
                                         MutableResponse& response)
{
    if (name == "SetDevicePosition") {
        ScanningPoint point;
        // Parses x and then y, and stops at the first failure before the table moves; x="abc"
        // answers 22 with the message: The argument x="abc" is not a finite decimal number.
        for (const auto& [key, value] : {std::pair<const char*, float*>{"x", &point.x}, {"y", &point.y}}) {
            const char* text = command.argumentForKey(key);
            if (!Coordinate(text, *value)) {
                response.setCode(kInvalidArgument);
                response.setMessage(std::string("The argument ") + key + "=\"" + text +
                                    "\" is not a finite decimal number");
                return true;
            }
        }
        // The device lock covers both the move and the hold option that follows it.
        DeviceMutexGuard guard(*this);
        const int result = mSdk->SetPosition(mDevice, point);
        logIfError(mSdk->function("SetPosition").c_str(), result);
        response.setCode(sdkError2Error(result));
        response.setMessage(result == 0 ? "" : sdkGetLastError());
        // HoldPosition is cleared after every move, even a failed one; its own failure is only
        // logged and never reaches the response.
        const int held = mSdk->SetOption(mDevice, mSdk->tableOption("HoldPosition").c_str(), "0");
        logIfError((mSdk->tableOption("HoldPosition") + " ").c_str(), held);
        return true;
    }
    if (name == "GetDevicePosition") {
        ScanningPoint point;
        const int result = position(point);
        logIfError(mSdk->function("GetPosition").c_str(), result);
        response.setCode(sdkError2Error(result));
        // The last error text stands only for a failure; on success it is replaced by "x,y", for
        // example "50.000000,40.000000".
        response.setMessage(sdkGetLastError());
        if (result == 0) {
            char text[128];
            std::snprintf(text, sizeof text, "%f,%f", static_cast<double>(point.x),
                          static_cast<double>(point.y));
            response.setMessage(text);
        }
        return true;
    }
    if (name == "GoHome") {
        const int result = withDevice([&] { return mSdk->MoveToHomePosition(mDevice); });
        logIfError(mSdk->function("GoToHomePosition").c_str(), result);
        response.setCode(sdkError2Error(result));
        // The SDK keeps its last error text across calls: a success says nothing.
        response.setMessage(result == 0 ? "" : sdkGetLastError());
        return true;
    }
    return false;
}

void ScanningPlugin::setAttributeCommand(const Command& command, MutableResponse& response)
{
    // The client key LowResolutionScan is renamed to the option LowResolution; every other key
    // goes to setOption as it is.
    const std::string key = command.attributeKey();
    const std::string value = SdkValue(command.argumentForKey("value"));
    if (key == "LowResolutionScan") {
        const int result = setOption("LowResolution", value);
        logIfError((mSdk->function("LOW_RESOLUTION_KEY") + " - yes").c_str(), result);
        response.setCode(sdkError2Error(result));
    } else {
        const int result = setOption(key, value);
        logIfError(mSdk->function("SetOption").c_str(), result);
        response.setCode(sdkError2Error(result));
    }
    // The message stays empty on success. Attributes are refreshed and status is announced even
    // after a failed set.
    response.setMessage(response.code() == kQNErrorNone ? "" : sdkGetLastError());
    updateAttributes();
    announceStatus();
}
