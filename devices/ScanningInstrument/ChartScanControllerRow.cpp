// The chart-scanning controller's one row: strip passes at the table's speeds and, when
// they fail or spots are asked for, patch by patch on the row's patch centres.

#include "ChartScanController.h"

#include "QuenraDevice/QNLog.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

using namespace QuenraDevice;

namespace {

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
