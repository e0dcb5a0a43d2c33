#pragma once

// Chart scanning on the XY table, once for both handle SDKs: a Measure in a scanning mode
// reads the chart's geometry from its arguments and scans on the plug-in's worker thread,
// either the whole chart in one SDK call (a response per row) or one row, by strip passes
// and then, when they fail or spots are asked for, patch by patch.
//
// Threads: the main loop sets the measuring flag and starts the worker; the worker makes
// every SDK call and hands each row of a whole chart to the main loop without waiting, in
// row order, as the SDK's numbers: the main loop makes the row's objects, encodes and sends
// them, while the worker scans the next row; the measuring flag is cleared on the main loop
// just before the scan's last response, after its last SDK call. Disconnect cancels and
// joins.

#include "ChartScanHost.h"
#include "IOScanPath.h"

#include "QuenraDevice/DevicePluginKit.h"

#include <memory>
#include <optional>
#include <string>

class ChartScanController
{
public:
    // The arguments a chart's Measure reads, as GetCommands lists them.
    static constexpr const char* kChartArguments[] = {
        "Rows",     "Columns",  "LastRowColumns", "RowToScan", "SpotMeasureCount", "TopLeftX",
        "TopLeftY", "BotLeftX", "BotLeftY",       "BotRightX", "BotRightY"};

    explicit ChartScanController(ChartScanHost& host);
    virtual ~ChartScanController();
    ChartScanController(const ChartScanController&) = delete;
    ChartScanController& operator=(const ChartScanController&) = delete;

    // On the main loop, with the measuring flag set: starts the scan for `command`. False
    // when no worker could be started (nothing runs then).
    bool ScanWithCommand(const QuenraDevice::Command& command);
    // Disconnect: the scan stops at its next check; returns when the worker has ended.
    void cancelAndJoin();
    // True on the scan's own thread while it runs.
    bool onWorkerThread() const { return mWorker.onWorkerThread(); }

    // The SDK's row callbacks: 0 to go on, 2110 cancelled, 2111 failed.
    static int ScanRowBeginCallbackInternal(unsigned row, void* context);
    static int ScanRowEndCallbackInternal(unsigned row, void* context);
    int ScanRowBeginCallback(unsigned row);
    int ScanRowEndCallback(unsigned row);

    int SetOptionFromInt(const std::string& key, int value);
    int SetOptionFromString(const std::string& key, const char* value);
    bool GetBoolOption(const char* key) const;
    // When the scan was cancelled: -1023 "Measure Cancelled" in the response (the
    // departure's answer when the instrument went), true.
    bool CheckForCancel(QuenraDevice::MutableResponse& response) const;
    // When the instrument went: kQNErrorDeviceNotConnected and the plug-in's departure text
    // in the response, true.
    bool CheckForDeparture(QuenraDevice::MutableResponse& response) const;

    // The chart's arguments, each parsed whole; false with `bad` naming the first that is
    // missing, not a number or out of range.
    static bool ReadArguments(const QuenraDevice::Command& command, int& rows, int& columns,
                              int& lastRowColumns, int& rowToScan, int& spotMeasureCount,
                              ScanningPoint& topLeft, ScanningPoint& botLeft, ScanningPoint& botRight,
                              std::string& bad);

protected:
    // A row whose reading holds another number of patches than the row has fails with this.
    static constexpr int kRowMismatch = 60;

    // Where the two instruments differ.
    // Whether a strip pass in this SDK mode is shortened by a pitch at each end.
    virtual bool shortensRow(const std::string& sdkMode, int spotCount) const;
    // Whether "PatchesPerLine" is set to the row's patch count before a strip pass.
    virtual bool setsPatchesPerLine(const std::string& sdkMode) const;
    // The spot mode a row in this SDK mode falls back to.
    virtual std::string spotModeFor(const std::string& sdkMode) const;
    // Serpentine passes: whether this pass runs from the row's end to its start, and when
    // the direction changes.
    virtual bool passReversed() const { return false; }
    virtual void beginRow(int row) { (void)row; }
    virtual void didStripAttempt(const std::string& sdkMode) { (void)sdkMode; }
    virtual void didSpotColumn() {}
    // "z6Pro3ScanController": the class name in log lines.
    virtual const char* logName() const { return "z6Pro3ScanController"; }

    void ScanInternal(QuenraDevice::DevicePluginWorker& worker);
    void measureSingleRow(QuenraDevice::MutableResponse& response);
    void goHome();
    // Hands a whole chart's row to the main loop, which makes its set of `reading` and
    // sends `response` with it there, in order.
    void send(const std::shared_ptr<QuenraDevice::MutableResponse>& response,
              const std::shared_ptr<const SampleReading>& reading, int row);
    // The scan's last response: the measuring flag is cleared and polling resumed first.
    void finish(const std::shared_ptr<QuenraDevice::MutableResponse>& response);
    // On the main loop, when the work threw: the client hears why, the head goes home and
    // the measuring state is cleared, so the next Measure is served.
    void failed(const std::string& what);

    ChartScanHost& mHost;
    // The host's framework side: the device mutex, the worker, polling, the error table.
    QuenraDevice::DevicePlugin& mPlugin;
    const ScanningSdk& mSdk;
    std::optional<QuenraDevice::Command> mCommand;
    ScanningPoint mTopLeft;
    ScanningPoint mBotLeft;
    ScanningPoint mBotRight;
    ScanningPoint mTopRight;
    int mRows = 0;
    int mColumns = 0;
    int mLastRowColumns = 0;
    int mRowToScan = -1;
    int mSpotMeasureCount = 0;
    bool mWasPolling = false;
    // The whole chart's last row: sent once the head is home.
    std::shared_ptr<QuenraDevice::MutableResponse> mLastRow;
    // Why a row's end callback stopped the chart: the reader's SDK result or the
    // mismatch, and the text of an exception the callback caught (the SDK's frames
    // between the scan and its callbacks are not ours to unwind).
    int mRowFailure = 0;
    std::string mRowFailureText;
    QuenraDevice::DevicePluginWorker mWorker;
};

// The z6Pro3's controller: strips in the two reflectance scan modes are shortened, spots
// fall back to the row mode's spot twin.
class z6Pro3ScanController : public ChartScanController
{
public:
    using ChartScanController::ChartScanController;
};
