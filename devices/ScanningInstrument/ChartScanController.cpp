#include "ChartScanController.h"

#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/QNLog.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

using namespace QuenraDevice;

namespace {

constexpr int kCancelled = 2110;
constexpr int kRowFailed = 2111;
constexpr int kRowMismatch = 60;
constexpr Error kMeasureCancelled = -1023;
constexpr Error kInvalidArgument = 22;
constexpr int kMaxPartsPerPatch = 5;

float Distance(const ScanningPoint& a, const ScanningPoint& b)
{
    const float dx = b.x - a.x;
    const float dy = b.y - a.y;
    return static_cast<float>(std::sqrt(static_cast<double>(dx) * dx + static_cast<double>(dy) * dy));
}

bool IsReflectanceScan(const std::string& sdkMode)
{
    return sdkMode == "ReflectanceScan" || sdkMode == "ReflectanceM3Scan";
}

} // namespace

ChartScanController::ChartScanController(ChartScanHost& host)
    : mHost(host), mPlugin(host.devicePlugin()), mSdk(host.sdk()), mWorker(mPlugin)
{
}

ChartScanController::~ChartScanController()
{
    mWorker.cancelAndJoin();
}

// ---- Arguments ----

bool ChartScanController::ReadArguments(const Command& command, int& rows, int& columns, int& lastRowColumns,
                                        int& rowToScan, int& spotMeasureCount, ScanningPoint& topLeft,
                                        ScanningPoint& botLeft, ScanningPoint& botRight, std::string& bad)
{
    auto integer = [&](const char* key, int& value, bool optional) {
        const char* text = command.argumentForKey(key);
        if (optional && !*text) {
            value = 0;
            return true;
        }
        if (!ParseWholeInt32(text, value)) {
            bad = key;
            return false;
        }
        return true;
    };
    auto decimal = [&](const char* key, float& value) {
        if (!ParseWholeFiniteFloat(command.argumentForKey(key), value)) {
            bad = key;
            return false;
        }
        return true;
    };
    if (!integer("Rows", rows, false) || !integer("Columns", columns, false) ||
        !integer("LastRowColumns", lastRowColumns, true) ||
        !integer("SpotMeasureCount", spotMeasureCount, true))
        return false;
    if (rows < 1) {
        bad = "Rows";
        return false;
    }
    if (columns < 1) {
        bad = "Columns";
        return false;
    }
    if (lastRowColumns < 0 || lastRowColumns > columns) {
        bad = "LastRowColumns";
        return false;
    }
    if (!*command.argumentForKey("RowToScan")) {
        rowToScan = -1;
    } else if (!integer("RowToScan", rowToScan, false) || rowToScan < 0 || rowToScan >= rows) {
        bad = "RowToScan";
        return false;
    }
    return decimal("TopLeftX", topLeft.x) && decimal("TopLeftY", topLeft.y) &&
           decimal("BotLeftX", botLeft.x) && decimal("BotLeftY", botLeft.y) &&
           decimal("BotRightX", botRight.x) && decimal("BotRightY", botRight.y);
}

// ---- Options ----

int ChartScanController::SetOptionFromInt(const std::string& key, int value)
{
    return SetOptionFromString(key, std::to_string(value).c_str());
}

int ChartScanController::SetOptionFromString(const std::string& key, const char* value)
{
    const int result = mHost.setOption(key, value ? value : "");
    mPlugin.logIfError(key.c_str(), result);
    return result;
}

bool ChartScanController::GetBoolOption(const char* key) const
{
    return mHost.option(key) == "1";
}

bool ChartScanController::CheckForCancel(MutableResponse& response) const
{
    if (!mHost.isCancelled())
        return false;
    if (!CheckForDeparture(response)) {
        response.setCode(kMeasureCancelled);
        response.setMessage("Measure Cancelled");
    }
    return true;
}

bool ChartScanController::CheckForDeparture(MutableResponse& response) const
{
    if (!mHost.hasDeparted())
        return false;
    response.setCode(kQNErrorDeviceNotConnected);
    response.setMessage(ChartScanHost::kDepartedText);
    return true;
}

void ChartScanController::goHome()
{
    DeviceMutexGuard guard(mPlugin);
    const std::string hold = mSdk.tableOption("HoldPosition");
    mSdk.SetOption(mHost.deviceHandle(), hold.c_str(), "0");
    mSdk.MoveToHomePosition(mHost.deviceHandle());
    mSdk.SetOption(mHost.deviceHandle(), hold.c_str(), "0");
}

// ---- The scan ----

bool ChartScanController::ScanWithCommand(const Command& command)
{
    // The previous scan has made its last call; its thread may still be returning.
    mWorker.join();
    mCommand.emplace(static_cast<QNDeviceCommandRef>(QNCopy(command.ref())));
    mWasPolling = mPlugin.isPolling();
    if (mWasPolling)
        mPlugin.stopPolling();
    const bool started = mWorker.start([this](DevicePluginWorker& worker) { ScanInternal(worker); },
                                       [this](const std::string& what) { failed(what); });
    if (!started && mWasPolling)
        mPlugin.beginPolling();
    return started;
}

void ChartScanController::cancelAndJoin()
{
    mHost.setIsCancelled(true);
    mWorker.cancelAndJoin();
}

void ChartScanController::send(const std::shared_ptr<MutableResponse>& response,
                               const std::shared_ptr<const SampleReading>& reading, int row)
{
    // The row's set is made, encoded and posted on the main loop while this thread scans the
    // next row: the row's thousands of objects are made, read once by the encoder and freed
    // (when the hub has relayed the row) all on the one thread, never handed across.
    mWorker.report([response, reading, row] {
        MutableMeasurementSet set;
        AddReadingToMeasurementSet(*reading, set, false, row, -1);
        response->setMeasurementSet(set);
        response->send();
    });
}

void ChartScanController::finish(const std::shared_ptr<MutableResponse>& response)
{
    mHost.setIsCancelled(false);
    ChartScanHost* host = &mHost;
    DevicePlugin* plugin = &mPlugin;
    const bool resume = mWasPolling;
    mWorker.report([host, plugin, response, resume] {
        host->scanEnded();
        if (resume)
            plugin->beginPolling();
        if (response)
            response->send();
    });
}

void ChartScanController::failed(const std::string& what)
{
    mLastRow.reset();
    mHost.setIsCancelled(false);
    goHome();
    mHost.scanEnded();
    if (mWasPolling)
        mPlugin.beginPolling();
    MutableResponse response(*mCommand);
    response.setCode(kQNErrorDevice);
    response.setMessage("The scan stopped: " + what);
    response.send();
}

void ChartScanController::ScanInternal(DevicePluginWorker&)
{
    auto response = std::make_shared<MutableResponse>(*mCommand);
    std::string bad;
    if (!ReadArguments(*mCommand, mRows, mColumns, mLastRowColumns, mRowToScan, mSpotMeasureCount, mTopLeft,
                       mBotLeft, mBotRight, bad)) {
        // The SDK would take them unchecked and drive the head off the chart.
        QNLogError("[%s::ScanInternal] - bad chart argument %s\n", logName(), bad.c_str());
        goHome();
        response->setCode(kInvalidArgument);
        response->setMessage("The chart argument " + bad + " is missing, not a number or out of range");
        finish(response);
        return;
    }

    if (mRowToScan == -1) {
        mLastRow.reset();
        mRowFailure = 0;
        mRowFailureText.clear();
        int result = 0;
        {
            DeviceMutexGuard guard(mPlugin);
            if (mSpotMeasureCount > 0)
                SetOptionFromInt(mSdk.tableOption("ScanChartScanSpeed"), 0);
            result =
                mSdk.ScanChart(mHost.deviceHandle(), mRows, mColumns, this, mTopLeft, mBotLeft, mBotRight);
        }
        goHome();
        std::shared_ptr<MutableResponse> last;
        if (result == 0 && mLastRow) {
            last = mLastRow;
        } else if (result == 0) {
            // The SDK reported the chart done although its last row was never answered: the
            // client, still waiting for that row, hears that it will not come.
            last = response;
            response->setCode(mPlugin.sdkError2Error(mRowFailure != 0 ? mRowFailure : kRowFailed));
            response->setMessage(mRowFailureText.empty() ? "The chart's last row could not be read"
                                                         : mRowFailureText);
        } else if (CheckForDeparture(*response)) {
            // The table went: the rows the client still waits for will not come, and not
            // because anyone cancelled them.
            last = response;
        } else if (result == kCancelled) {
            last = response;
            response->setCode(kMeasureCancelled);
            response->setMessage("Measure Cancelled");
        } else {
            // The client must learn that the rows it still waits for will not come.
            last = response;
            response->setCode(mPlugin.sdkError2Error(result));
            response->setMessage(mRowFailureText.empty() ? std::string(mPlugin.sdkGetLastError())
                                                         : mRowFailureText);
        }
        mLastRow.reset();
        finish(last);
        return;
    }

    measureSingleRow(*response);
    {
        DeviceMutexGuard guard(mPlugin);
        mSdk.SetOption(mHost.deviceHandle(), mSdk.tableOption("HoldPosition").c_str(), "0");
    }
    if (mRowToScan == mRows - 1)
        goHome();
    finish(response);
}

namespace {

// A callback answers the SDK whatever happens: an exception must not unwind the SDK's
// frames. It stops the chart as a failed row, and the chart's closing response says why.
template <class Callback> int Guarded(Callback&& callback, std::string& failure)
{
    try {
        return callback();
    } catch (const std::exception& error) {
        failure = std::string("The scan stopped: ") + error.what();
    } catch (...) {
        failure = "The scan stopped: an exception that carries no text";
    }
    QNLogError("[ChartScanController] - a row callback failed: %s\n", failure.c_str());
    return kRowFailed;
}

} // namespace

int ChartScanController::ScanRowBeginCallbackInternal(unsigned row, void* context)
{
    auto* controller = static_cast<ChartScanController*>(context);
    return Guarded([&] { return controller->ScanRowBeginCallback(row); }, controller->mRowFailureText);
}

int ChartScanController::ScanRowEndCallbackInternal(unsigned row, void* context)
{
    auto* controller = static_cast<ChartScanController*>(context);
    return Guarded([&] { return controller->ScanRowEndCallback(row); }, controller->mRowFailureText);
}

int ChartScanController::ScanRowBeginCallback(unsigned)
{
    if (mHost.isCancelled())
        return kCancelled;
    if (mSpotMeasureCount > 0)
        SetOptionFromInt(mSdk.tableOption("ScanChartScanSpeed"), 0);
    return 0;
}

int ChartScanController::ScanRowEndCallback(unsigned row)
{
    if (mHost.isCancelled())
        return kCancelled;
    auto reading = std::make_shared<SampleReading>();
    const int result = mHost.ReadSamplesFromDevice(*reading);
    if (result != 0)
        QNLogError("[%s::ScanRowEndCallback] - reading the row gave %d\n", logName(), result);
    const long count = result == 0 ? reading->measurementCount() : 0;
    QNLog("%s::ScanRowEndCallback, scanned %d columns\n", logName(), static_cast<int>(count));
    if (result != 0 || count != mColumns) {
        mRowFailure = result != 0 ? result : kRowMismatch;
        return kRowFailed;
    }
    auto response = std::make_shared<MutableResponse>(*mCommand);
    response->setCode(kQNErrorNone);
    response->setMessage("");
    const int rowNumber = static_cast<int>(row);
    if (rowNumber + 1 == mRows) {
        // Sent by the scan's end, after the head is home.
        MutableMeasurementSet set;
        AddReadingToMeasurementSet(*reading, set, false, rowNumber, -1);
        response->setMeasurementSet(set);
        mLastRow = response;
    } else {
        send(response, reading, rowNumber);
    }
    return 0;
}

// ---- One row ----

bool ChartScanController::shortensRow(const std::string& sdkMode, int spotCount) const
{
    return IsReflectanceScan(sdkMode) && spotCount <= 0;
}

bool ChartScanController::setsPatchesPerLine(const std::string& sdkMode) const
{
    return IsReflectanceScan(sdkMode);
}

std::string ChartScanController::spotModeFor(const std::string& sdkMode) const
{
    // The M3 head's row falls back to the M3 spot mode, the one its calibration covers.
    return sdkMode == "ReflectanceM3Scan" ? "ReflectanceM3Spot" : "ReflectanceSpot";
}

void ChartScanController::measureSingleRow(MutableResponse& response)
{
    const std::string remembered = mHost.option("MeasurementMode");
    const int rows = mRows;
    const int cols = mColumns;
    const int last = mLastRowColumns;
    const int spot = mSpotMeasureCount;
    int perPatch = std::min(spot, kMaxPartsPerPatch);
    const int row = mRowToScan;

    mTopRight = ScanningPoint{mBotRight.x - mBotLeft.x + mTopLeft.x, mBotRight.y - mBotLeft.y + mTopLeft.y};
    float columnPitch = Distance(mBotLeft, mBotRight);
    if (cols >= 2)
        columnPitch = static_cast<float>(static_cast<double>(columnPitch) / (cols - 1));
    float rowPitch = Distance(mTopLeft, mBotLeft);
    if (rows >= 2)
        rowPitch = static_cast<float>(static_cast<double>(rowPitch) / (rows - 1));

    QNLog("Beginning scan...\n");
    QNLog("TopLeft: %f %f\n", mTopLeft.x, mTopLeft.y);
    QNLog("TopRight: %f %f\n", mTopRight.x, mTopRight.y);
    QNLog("BotLeft: %f %f\n", mBotLeft.x, mBotLeft.y);
    QNLog("BotRight: %f %f\n", mBotRight.x, mBotRight.y);
    QNLog("NumRows: %d NumCols %d lastRowNumCols %d\n", rows, cols, last);
    QNLog("rowToScan: %d\n", row);
    QNLog("measureFullInSpotMode: %d\n", spot > 0 ? 1 : 0);
    QNLog("numMeasureForSpot: %d\n", perPatch);
    QNLog("PatchSizeX: %f\n", columnPitch);
    QNLog("PatchSizeY: %f\n", rowPitch);
    {
        DeviceMutexGuard guard(mPlugin);
        mSdk.SetOption(mHost.deviceHandle(), mSdk.tableOption("HoldPosition").c_str(), "0");
        mSdk.SetOption(mHost.deviceHandle(), mSdk.tableOption("IsVisorCoordinate").c_str(), "0");
    }

    // The row's path over its patch centres (a short last row over its last patches only),
    // where spots measure; a strip may run a pitch inside its outer patch centres.
    IOScanPath top(mTopLeft, mTopRight, 1);
    IOScanPath bottom(mBotLeft, mBotRight, rows);
    IOScanPath spotPath = row == 0 ? top : IOScanPath(&top, &bottom, rows, row + 1);
    spotPath.mColumnCount = cols;
    int n = cols;
    int first = 0;
    if (last > 0 && row == rows - 1 && row != 0) {
        spotPath.eliminatePadding(cols - last);
        n = last;
        first = cols - last;
    }
    spotPath.mColumnCount = n;
    IOScanPath stripPath = spotPath;
    if (shortensRow(remembered, spot)) {
        // Moved after the padding is dropped: the strip of a short last row starts a pitch
        // after its first remaining patch, not a fraction of a pitch into some patch.
        stripPath.mStart.x += columnPitch;
        stripPath.mEnd.x -= columnPitch;
    }
    beginRow(row);

    if (row == rows - 1)
        QNLogDebug("Scanning LastRow\n");
    if (CheckForCancel(response))
        return;
    QNLog("z6IODeviceService::advancedMeasure - measuring row %d...\n", row);
    response.setCode(kQNErrorNone);
    response.setMessage("");

    SetOptionFromInt(mSdk.tableOption("PatchLength"), static_cast<int>(columnPitch));
    const int maxSpeed = std::atoi(mHost.option(mSdk.tableOption("SuggestedMaxScanSpeed").c_str()).c_str());
    const int minSpeed = std::atoi(mHost.option(mSdk.tableOption("SuggestedMinScanSpeed").c_str()).c_str());
    QNLog("maxSpeed: %d\n", maxSpeed);
    QNLog("minSpeed: %d\n", minSpeed);
    // The speed the table holds: a pass at the same speed leaves it as it is.
    bool speedKnown = false;
    int speedSet = 0;
    auto setSpeed = [&](int speed) {
        if (speedKnown && speedSet == speed)
            return;
        speedSet = speed;
        speedKnown = SetOptionFromInt(mSdk.tableOption("ScanSpeed"), speed) == 0;
    };
    setSpeed(maxSpeed);
    const int midSpeed = (minSpeed + maxSpeed) / 2;

    int result = 0;
    if (spot <= 0) {
        // (low resolution, speed): an instrument with low resolution tries it at both
        // speeds; one without tries full resolution, and low resolution where the
        // capability reads true when its turn comes. Each pass reads the capability once,
        // the first the reading that chose the passes.
        const bool hasLow = GetBoolOption("HasLowResolution");
        struct Attempt
        {
            bool low;
            int speed;
            bool ifCapable;
        };
        const std::vector<Attempt> attempts =
            hasLow ? std::vector<Attempt>{{true, maxSpeed, false}, {true, midSpeed, false}}
                   : std::vector<Attempt>{{false, maxSpeed, false},
                                          {true, maxSpeed, true},
                                          {false, midSpeed, false},
                                          {true, midSpeed, true}};
        bool firstPass = true;
        for (const Attempt& attempt : attempts) {
            const bool capable = firstPass ? hasLow : GetBoolOption("HasLowResolution");
            firstPass = false;
            if (attempt.ifCapable && !capable)
                continue;
            if (CheckForCancel(response))
                return;
            setSpeed(attempt.speed);
            if (capable)
                SetOptionFromString("LowResolution", attempt.low ? "1" : "0");
            const bool reversed = passReversed();
            const ScanningPoint from = reversed ? stripPath.mEnd : stripPath.mStart;
            const ScanningPoint to = reversed ? stripPath.mStart : stripPath.mEnd;
            QNLog("        \n");
            QNLog("Scanning Row {%d} with:\n", row + 1);
            QNLog("    Number Of Columns: %d\n", n);
            QNLog("    Reversed: %d\n", reversed ? 1 : 0);
            QNLog("    Speed: %d\n", attempt.speed);
            QNLog("    From: { %f, %f }\n", from.x, from.y);
            QNLog("    To: { %f, %f }\n", to.x, to.y);
            if (setsPatchesPerLine(remembered))
                SetOptionFromInt("PatchesPerLine", n);
            // Not under the SDK lock: a strip pass takes as long as the head needs.
            const int scanned = mSdk.Scan(mHost.deviceHandle(), from, to);
            didStripAttempt(remembered);
            if (CheckForCancel(response))
                return;
            const int count =
                mPlugin.withDevice([&] { return mSdk.GetNumberOfAvailableSamples(mHost.deviceHandle()); });
            if (count != n) {
                QNLogError("%s - looking for %d cols but only got %d\n", mSdk.function("Scan").c_str(), n,
                           count);
                result = kRowMismatch;
                continue;
            }
            if (scanned != 0) {
                result = scanned;
                continue;
            }
            MutableMeasurementSet set;
            // Numbered from the row's first scanned patch: a shortened last row's patches keep
            // their chart columns.
            const int read = mHost.ReadMeasurementsFromDeviceIntoMeasurementSet(set, false, row, first);
            if (read != 0) {
                // Samples that cannot be read are a failed attempt, not an empty row.
                result = read;
                continue;
            }
            response.setCode(kQNErrorNone);
            response.setMessage("");
            response.setMeasurementSet(set);
            return;
        }
    }

    // Spots on the patch centres: when asked for, or when every strip pass failed.
    QNLog("Trying to scan in spot mode\n");
    QNLog("numColumnsExpeted: %d, firstColumToScan: %d\n", n, first);
    SetOptionFromString("MeasurementMode", spotModeFor(remembered).c_str());
    if (spot <= 0)
        perPatch = 1;
    const float ox = columnPitch / 6;
    const float oy = rowPitch / 6;
    QNLog("patch size x: %f patch size y: %f\n", columnPitch, rowPitch);
    QNLog("fourthPatchX x: %f fourthPatchY: %f\n", ox, oy);
    const float offsets[kMaxPartsPerPatch][2] = {{0, 0}, {-ox, oy}, {-ox, -oy}, {ox, -oy}, {ox, oy}};
    auto cancelled = [&] {
        if (!CheckForCancel(response))
            return false;
        SetOptionFromString("MeasurementMode", remembered.c_str());
        return true;
    };
    MutableMeasurementSet set;
    result = 0;
    for (int c = first; c < first + n && result == 0; ++c) {
        if (cancelled())
            return;
        const ScanningPoint centre = spotPath.calculatePointForColumnAtIndex(c - first);
        for (int part = 0; part < perPatch; ++part) {
            if (cancelled())
                return;
            const ScanningPoint position{centre.x + offsets[part][0], centre.y + offsets[part][1]};
            QNLog("measuring in spot mode with measureIndex patch part %d for column %d \n", part, c);
            result = mPlugin.withDevice([&] { return mSdk.SetPosition(mHost.deviceHandle(), position); });
            mPlugin.logIfError(mSdk.function("SetPosition").c_str(), result);
            if (cancelled())
                return;
            if (result != 0)
                break;
            result = mPlugin.withDevice([&] { return mSdk.TriggerMeasurement(mHost.deviceHandle()); });
            mPlugin.logIfError(mSdk.function("TriggerMeasurement").c_str(), result);
            if (result != 0)
                break;
            result = mHost.ReadMeasurementsFromDeviceIntoMeasurementSet(set, false, row, c);
            if (result != 0)
                break;
        }
        if (result != 0)
            break;
        didSpotColumn();
        if (cancelled())
            return;
    }
    SetOptionFromString("MeasurementMode", remembered.c_str());
    response.setCode(mPlugin.sdkError2Error(result));
    response.setMessage(result == 0 ? "" : mPlugin.sdkGetLastError());
    if (result == 0)
        response.setMeasurementSet(set);
}
