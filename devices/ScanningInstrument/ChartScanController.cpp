// The chart-scanning controller: the chart's arguments, the scan on the worker, the whole
// chart's row callbacks and the responses handed to the main loop.

#include "ChartScanController.h"

#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/QNLog.h"

#include <exception>
#include <memory>
#include <string>

using namespace QuenraDevice;

namespace {

// The SDK's cancelled result, which row callbacks return to stop the chart and ScanInternal tests
// for after ScanChart.
constexpr int kCancelled = 2110;
// Returned from a row callback to stop the chart when a row cannot be read or a callback throws;
// also mapped as the row failure when no SDK result was recorded.
constexpr int kRowFailed = 2111;
// Response code for a scan the host cancelled.
constexpr Error kMeasureCancelled = -1023;
// Response code for a chart argument that is missing, not a number or out of range.
constexpr Error kInvalidArgument = 22;

} // namespace

ChartScanController::ChartScanController(ChartScanHost& host)
    : mHost(host), mPlugin(host.devicePlugin()), mSdk(host.sdk()), mWorker(mPlugin)
{
}

ChartScanController::~ChartScanController()
{
    // The worker's tasks capture this controller, so they are cancelled and joined before its
    // members go.
    mWorker.cancelAndJoin();
}

// ---- Arguments ----

bool ChartScanController::ReadArguments(const Command& command, int& rows, int& columns, int& lastRowColumns,
                                        int& rowToScan, int& spotMeasureCount, ScanningPoint& topLeft,
                                        ScanningPoint& botLeft, ScanningPoint& botRight, std::string& bad)
{
    // An optional key with empty text counts as 0; any other text must parse or the key goes into
    // bad.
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
    // Checked in this order, so bad names the first key that fails.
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
    // LastRowColumns may be 0, the value an absent key gives, up to Columns.
    if (lastRowColumns < 0 || lastRowColumns > columns) {
        bad = "LastRowColumns";
        return false;
    }
    // An empty RowToScan gives -1, which ScanInternal reads as the whole chart; with Rows=5 only 0
    // to 4 are accepted.
    if (!*command.argumentForKey("RowToScan")) {
        rowToScan = -1;
    } else if (!integer("RowToScan", rowToScan, false) || rowToScan < 0 || rowToScan >= rows) {
        bad = "RowToScan";
        return false;
    }
    // All six corner coordinates are required and must be finite; the first one that fails is
    // named.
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
    // A null value is sent as an empty text; any nonzero result is logged under the key.
    const int result = mHost.setOption(key, value ? value : "");
    mPlugin.logIfError(key.c_str(), result);
    return result;
}

bool ChartScanController::GetBoolOption(const char* key) const
{
    // Only the exact text "1" counts as true.
    return mHost.option(key) == "1";
}

bool ChartScanController::CheckForCancel(MutableResponse& response) const
{
    if (!mHost.isCancelled())
        return false;
    // A departed table takes precedence: the response then reports the disconnection rather than a
    // cancellation, but true is returned either way.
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
    // The whole move runs under the device mutex; the hold position option is set to "0" both
    // before and after the move home.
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
    // The command is copied so that responses built on the worker after this returns still have
    // it.
    mCommand.emplace(static_cast<QNDeviceCommandRef>(QNCopy(command.ref())));
    // Polling stops for the scan; finish, failed, or the failed start below turn it back on.
    mWasPolling = mPlugin.isPolling();
    if (mWasPolling)
        mPlugin.stopPolling();
    // The second function runs if the scan body fails, and sends the failure response itself.
    const bool started = mWorker.start([this](DevicePluginWorker& worker) { ScanInternal(worker); },
                                       [this](const std::string& what) { failed(what); });
    if (!started && mWasPolling)
        mPlugin.beginPolling();
    return started;
}

void ChartScanController::cancelAndJoin()
{
    // Setting the flag first makes the next row callback return kCancelled, so the SDK stops
    // before the join waits on it.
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
    // The flag is cleared here, so a cancellation does not carry over to the next scan.
    mHost.setIsCancelled(false);
    ChartScanHost* host = &mHost;
    DevicePlugin* plugin = &mPlugin;
    const bool resume = mWasPolling;
    // The host, plugin and polling flag are captured as values because the task runs later on the
    // main loop; a null response sends nothing.
    mWorker.report([host, plugin, response, resume] {
        host->scanEnded();
        if (resume)
            plugin->beginPolling();
        if (response)
            response->send();
    });
}

// Does what finish does, but directly: it moves the head home, ends the scan, restores polling and
// replies with kQNErrorDevice and the failure text.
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
    // The arguments are read on the worker into members that the row callbacks use during the
    // scan.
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
        // Per-chart state is cleared so that a previous chart's last row or failure text is not
        // reported again.
        mLastRow.reset();
        mRowFailure = 0;
        mRowFailureText.clear();
        int result = 0;
        {
            DeviceMutexGuard guard(mPlugin);
            // With spot measurements the scan speed option is set to 0 before the chart, and again
            // at each row's start.
            if (mSpotMeasureCount > 0)
                SetOptionFromInt(mSdk.tableOption("ScanChartScanSpeed"), 0);
            // This controller is the SDK's callback context, which the static row callbacks cast
            // back.
            result =
                mSdk.ScanChart(mHost.deviceHandle(), mRows, mColumns, this, mTopLeft, mBotLeft, mBotRight);
        }
        goHome();
        std::shared_ptr<MutableResponse> last;
        // The last row's response was held back so that it goes out only after the head is home.
        if (result == 0 && mLastRow) {
            last = mLastRow;
        } else if (result == 0) {
            // The SDK reported the chart done although its last row was never answered: the
            // client, still waiting for that row, hears that it will not come.
            last = response;
            // A recorded SDK read failure or column mismatch is mapped if there is one; otherwise
            // kRowFailed is.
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
        // Cleared so that no later scan can send this row again.
        mLastRow.reset();
        finish(last);
        return;
    }

    measureSingleRow(*response);
    {
        DeviceMutexGuard guard(mPlugin);
        mSdk.SetOption(mHost.deviceHandle(), mSdk.tableOption("HoldPosition").c_str(), "0");
    }
    // Only the chart's last row sends the head home: with Rows=4 that is RowToScan 3.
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
    // Reached only after a catch: kRowFailed makes the SDK stop the chart, and the kept text
    // becomes the closing response's message.
    return kRowFailed;
}

} // namespace

int ChartScanController::ScanRowBeginCallbackInternal(unsigned row, void* context)
{
    auto* controller = static_cast<ChartScanController*>(context);
    // Static entry for the SDK: context is the controller passed to ScanChart, and any exception
    // is turned into kRowFailed.
    return Guarded([&] { return controller->ScanRowBeginCallback(row); }, controller->mRowFailureText);
}

int ChartScanController::ScanRowEndCallbackInternal(unsigned row, void* context)
{
    auto* controller = static_cast<ChartScanController*>(context);
    return Guarded([&] { return controller->ScanRowEndCallback(row); }, controller->mRowFailureText);
}

int ChartScanController::ScanRowBeginCallback(unsigned)
{
    // Checked before each row, so a cancellation stops the chart at the next row boundary.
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
    // A failed read, or a column count other than Columns, stops the chart; the cause is kept for
    // the closing response.
    if (result != 0 || count != mColumns) {
        mRowFailure = result != 0 ? result : kRowMismatch;
        return kRowFailed;
    }
    auto response = std::make_shared<MutableResponse>(*mCommand);
    response->setCode(kQNErrorNone);
    response->setMessage("");
    const int rowNumber = static_cast<int>(row);
    // The last row is not sent yet: ScanInternal sends it through finish after the head is home.
    if (rowNumber + 1 == mRows) {
        // Sent by the scan's end, after the head is home.
        MutableMeasurementSet set;
        AddReadingToMeasurementSet(*reading, set, false, rowNumber, -1);
        response->setMeasurementSet(set);
        mLastRow = response;
    } else {
        // Every other row goes out on the main loop while this thread scans the next row.
        send(response, reading, rowNumber);
    }
    return 0;
}
