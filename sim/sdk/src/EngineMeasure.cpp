/*
 * Measures with the simulated instrument and drives the table's head for the handle SDKs. Each
 * handle call first refreshes the device's words over its links, then locks the engine, passes
 * startCall and checks that the table or instrument is still there. Trigger, scan and scanChart
 * fill the device's last Measurement with one SampleTag per sample, and sampleCount, spectrum and
 * triStimulus read those tags back and turn them into values. Scans release the lock while held,
 * while sleeping, while probing the link and while row callbacks run, so afterwards they check
 * again that the device is open with the same instrument.
 */
#include "Engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace qnd::sdksim {

namespace {

// The table's travel in millimetres from its home corner (0, 0).
constexpr float kTableWidth = 650.0f;
constexpr float kTableHeight = 500.0f;

// Non-finite coordinates are refused, and the edges count as on the table, so (650, 500) is
// accepted.
bool OnTable(Point point)
{
    return std::isfinite(point.x) && std::isfinite(point.y) && point.x >= 0 && point.y >= 0 &&
           point.x <= kTableWidth && point.y <= kTableHeight;
}

// What the table reaches, for a refusal: the range a point must be in.
const std::string kTableRange = "(x from 0 to " + std::to_string(static_cast<int>(kTableWidth)) +
                                ", y from 0 to " + std::to_string(static_cast<int>(kTableHeight)) + " mm)";

// A mode is emissive when its name contains "Emission" or "Ambient" (so "EmissionScan" is), which
// changes how its spectrum becomes Lab.
bool Emissive(const std::string& mode)
{
    return mode.find("Emission") != std::string::npos || mode.find("Ambient") != std::string::npos;
}

} // namespace

Unit* Engine::instrumentOf(Device* device, int& result)
{
    if (!device->open)
        return result = fail(kErrorNoDevice, "the device is not open"), nullptr;
    Unit* instrument = findUnit(device->instrumentPath);
    // The unit outlives the instrument until a reset, so an instrument also needs a present link
    // that is not gone.
    if (device->instrumentPath.empty() || instrument == nullptr || !device->instrumentLink ||
        device->instrumentLink->gone())
        return result = fail(kErrorNoDevice, "no instrument"), nullptr;
    return instrument;
}

int Engine::checkTable(Device* device)
{
    // An unregistered table extension is refused as a bad value before any check for a table.
    if (!mTableExtensions)
        return fail(kErrorBadValue, "the table extension is not registered");
    if (!device->open || device->tablePath.empty() || !device->tableLink || device->tableLink->gone())
        return fail(kErrorNoDevice, "no table");
    return kOk;
}

bool Engine::instrumentGone(Device* device, Lock& lock)
{
    // The link is held by a local copy so it survives while the lock is released for alive().
    std::shared_ptr<BusLink> link = device->instrumentLink;
    if (!link)
        return true;
    lock.unlock();
    const bool gone = !link->alive();
    lock.lock();
    // A link replaced while unlocked, as by a close and reopen, also counts as gone.
    return gone || device->instrumentLink != link;
}

void Engine::sleepUnlocked(Lock& lock, int milliseconds)
{
    // A delay of zero or less leaves the lock held.
    if (milliseconds <= 0)
        return;
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    lock.lock();
}

void Engine::waitWhileHeld(Device* device, Lock& lock)
{
    // A closing or a departure comes with no word: looked at again now and then.
    constexpr auto kLookAgain = std::chrono::milliseconds(20);
    const bool onTable = !device->tablePath.empty();
    // Only a count of exactly 0 waits, so -1 never holds. The wait ends when the hold count
    // changes or the device closes, the instrument or table link goes, or on each 20 ms look.
    while (mRowsBeforeHold == 0 && device->open && !instrumentGone(device, lock) &&
           (!onTable || (device->tableLink && !device->tableLink->gone())))
        mHoldChanged.wait_for(lock, kLookAgain);
    // With a count of 2, the first row passes leaving 1, the second leaves 0 and the third waits.
    // A wait ended by a closing leaves the count at 0.
    if (mRowsBeforeHold > 0)
        --mRowsBeforeHold;
}

int Engine::calibrate(Device* device)
{
    // Refreshing reads over the links, so it runs before the lock is taken.
    refresh(device);
    Lock lock(mMutex);
    if (const int result = startCall(device, "Calibrate", ""))
        return result;
    int result = kOk;
    Unit* instrument = instrumentOf(device, result);
    if (instrument == nullptr)
        return result;
    const std::string mode = currentMode(*instrument);
    const auto modes = availableModes(*instrument);
    // The current mode must be one of the instrument's available modes, and the calibration time
    // is kept by mode.
    if (std::find(modes.begin(), modes.end(), mode) == modes.end())
        return fail(kErrorBadValue, "no measurement mode to calibrate");
    instrument->calibrated[mode] = std::chrono::steady_clock::now();
    return kOk;
}

int Engine::trigger(Device* device)
{
    refresh(device);
    Lock lock(mMutex);
    if (const int result = startCall(device, "TriggerMeasurement", ""))
        return result;
    int result = kOk;
    Unit* instrument = instrumentOf(device, result);
    if (instrument == nullptr)
        return result;
    const std::string mode = currentMode(*instrument);
    const auto modes = availableModes(*instrument);
    if (std::find(modes.begin(), modes.end(), mode) == modes.end())
        return fail(kErrorBadValue, "no measurement mode selected");
    // The refusal code comes from the variant, and instruments with requireCalibration off skip
    // this check.
    if (instrument->requireCalibration && instrument->calibrated.count(mode) == 0)
        return fail(mVariant.notCalibrated, "mode " + mode + " is not calibrated");
    // The variant's scan modes give PatchesPerLine samples (24 by default, at least 1),
    // EmissionScan gives the unit's emissionCount, and every other mode gives one.
    int count = 1;
    if (std::find(mVariant.scanModes.begin(), mVariant.scanModes.end(), mode) != mVariant.scanModes.end())
        count = std::max(1, intOption(device, "PatchesPerLine", 24));
    else if (mode == "EmissionScan")
        count = instrument->emissionCount;
    const bool onTable = !device->tablePath.empty();
    // On a table a sample is placed at the head. Off a table its x is the unit's counter, raised
    // on each trigger, so successive measurements differ.
    const float where = onTable ? device->head.x : static_cast<float>(++instrument->counter);
    device->last = Measurement{mode, {}};
    device->emissionPositions.clear();
    for (int i = 0; i < count; ++i) {
        device->last.tags.push_back(SampleTag{where, onTable ? device->head.y : 0.0f, i, 0, ModeCode(mode)});
        if (mode == "EmissionScan")
            device->emissionPositions += (i == 0 ? "" : ",") + std::to_string(i + 1);
    }
    return kOk;
}

int Engine::sampleCount(Device* device)
{
    refresh(device);
    Lock lock(mMutex);
    logCall("GetNumberOfAvailableSamples", "");
    // Unknown or closed handles and armed failures answer 0 samples rather than an error code.
    if (!known(device) || !device->open || injected("GetNumberOfAvailableSamples") != 0)
        return 0;
    return static_cast<int>(device->last.tags.size());
}

int Engine::sample(Device* device, float* values, long long index, bool lab)
{
    refresh(device);
    Lock lock(mMutex);
    if (const int result = startCall(device, lab ? "GetTriStimulus" : "GetSpectrum", std::to_string(index)))
        return result;
    if (!device->open)
        return fail(kErrorNoDevice, "the device is not open");
    // Valid indexes run from 0 to the sample count less one, so before any measurement every index
    // is refused.
    if (values == nullptr || index < 0 || index >= static_cast<long long>(device->last.tags.size()))
        return fail(kErrorBadValue, "no sample " + std::to_string(index));
    SampleTag tag = device->last.tags[static_cast<std::size_t>(index)];
    // The tag's index becomes the position of the ResultIndexKey value among the unit's result
    // indexes, or 0 when it is not one of them; without a unit, the stored value stays.
    if (Unit* instrument = findUnit(device->instrumentPath)) {
        const auto indexes = resultIndexes(*instrument);
        const std::string selected = lookup(device, "ResultIndexKey").value_or(std::string());
        const auto found = std::find(indexes.begin(), indexes.end(), selected);
        tag.index = found == indexes.end() ? 0 : static_cast<int>(found - indexes.begin());
    }
    const Spectrum spectrum = MakeSpectrum(tag);
    if (lab) {
        // Lab fills three values and a spectrum fills the whole spectrum, so `values` must hold
        // that many.
        const auto values3 = LabOfSpectrum(spectrum.data(), Emissive(device->last.mode));
        std::copy(values3.begin(), values3.end(), values);
    } else {
        std::copy(spectrum.begin(), spectrum.end(), values);
    }
    return kOk;
}

int Engine::spectrum(Device* device, float* values, long long index)
{
    return sample(device, values, index, false);
}

int Engine::triStimulus(Device* device, float* values, long long index)
{
    return sample(device, values, index, true);
}

int Engine::home(Device* device)
{
    refresh(device);
    Lock lock(mMutex);
    if (const int result = startCall(device, "MoveToHomePosition", ""))
        return result;
    if (const int result = checkTable(device))
        return result;
    // Homing puts the head at the table's corner (0, 0).
    device->head = Point{};
    return kOk;
}

int Engine::setPosition(Device* device, Point position)
{
    refresh(device);
    Lock lock(mMutex);
    if (const int result =
            startCall(device, "SetPosition", std::to_string(position.x) + "," + std::to_string(position.y)))
        return result;
    if (const int result = checkTable(device))
        return result;
    // A point off the table is refused and leaves the head where it was.
    if (!OnTable(position))
        return fail(kErrorBadValue, "position outside the table " + kTableRange);
    device->head = position;
    return kOk;
}

int Engine::getPosition(Device* device, Point* position)
{
    refresh(device);
    Lock lock(mMutex);
    if (const int result = startCall(device, "GetPosition", ""))
        return result;
    if (const int result = checkTable(device))
        return result;
    if (position == nullptr)
        return fail(kErrorBadValue, "no point to fill");
    *position = device->head;
    return kOk;
}

int Engine::patchCount(Device* device, Point start, Point end, const std::string& mode, int& lead)
{
    const bool runIn =
        std::find(mVariant.runInModes.begin(), mVariant.runInModes.end(), mode) != mVariant.runInModes.end();
    lead = runIn ? 1 : 0;
    int count = 0;
    // Each queued scan.counts entry is used by exactly one scan, in order, and replaces the
    // computed count.
    if (!mScanCounts.empty()) {
        count = mScanCounts.front();
        mScanCounts.pop_front();
    } else {
        // The chart's patch centres on the line, a quarter pitch of slack at its end.
        const double length =
            std::hypot(static_cast<double>(end.x) - start.x, static_cast<double>(end.y) - start.y);
        // A 100 mm line at a 10 mm pitch gives floor(10.25) + 1 = 11 patches, and 13 in a run-in
        // mode. A 97.4 mm line gives floor(9.99) + 1 = 10.
        count = static_cast<int>(std::floor(length / mChartPitch + 0.25)) + 1 + 2 * lead;
    }
    const int speed = intOption(device, mVariant.tablePrefix + "ScanSpeed", 0);
    // A ScanSpeed above a set maximum drops one patch, and a full-resolution setting drops another
    // unless LowResolution is "1"; the count never goes below 0.
    if (mMaxSpeed > 0 && speed > mMaxSpeed)
        --count;
    if (mFullResolutionShort && lookup(device, "LowResolution").value_or("0") != "1")
        --count;
    return std::max(0, count);
}

int Engine::measureRow(Device* device, Unit& instrument, Point first, Point step, int count, bool chartOrder,
                       Point headEnd)
{
    const std::string mode = currentMode(instrument);
    device->last = Measurement{mode, {}};
    for (int k = 0; k < count; ++k)
        device->last.tags.push_back(SampleTag{first.x + static_cast<float>(k) * step.x,
                                              first.y + static_cast<float>(k) * step.y, k, 0,
                                              ModeCode(mode)});
    // A step with negative x, or with zero x and negative y, runs backward. Only in chart order
    // are its tags reversed, which keeps their original sample numbers.
    const bool backward = step.x < 0 || (step.x == 0 && step.y < 0);
    if (chartOrder && backward)
        std::reverse(device->last.tags.begin(), device->last.tags.end());
    // The head ends at `headEnd`, not at the last patch, which lies past the end of the line when
    // there is a run-out patch.
    device->head = headEnd;
    return kOk;
}

int Engine::scan(Device* device, Point start, Point end)
{
    refresh(device);
    Lock lock(mMutex);
    if (const int result = startCall(device, "Scan",
                                     std::to_string(start.x) + "," + std::to_string(start.y) + "->" +
                                         std::to_string(end.x) + "," + std::to_string(end.y)))
        return result;
    if (const int result = checkTable(device))
        return result;
    int result = kOk;
    Unit* instrument = instrumentOf(device, result);
    if (instrument == nullptr)
        return result;
    if (!OnTable(start) || !OnTable(end))
        return fail(kErrorBadValue, "scan path outside the table " + kTableRange);
    const std::string mode = currentMode(*instrument);
    if (instrument->requireCalibration && instrument->calibrated.count(mode) == 0)
        return fail(mVariant.notCalibrated, "mode " + mode + " is not calibrated");
    int lead = 0;
    const int count = patchCount(device, start, end, mode, lead);
    // The path is kept so that, after the unlocked waits, a different instrument on the handle
    // counts as a departure.
    const std::string path = device->instrumentPath;
    waitWhileHeld(device, lock);
    sleepUnlocked(lock, mDelayMs);
    if (!device->open || device->instrumentPath != path || instrumentGone(device, lock))
        return fail(kErrorNoDevice, "the instrument left during the scan");
    // The unit is looked up again because it may have been removed while the lock was released.
    instrument = findUnit(path);
    if (instrument == nullptr)
        return fail(kErrorNoDevice, "the instrument left during the scan");
    // A pitch apart along the line, from the run-up patch when there is one.
    const double length =
        std::hypot(static_cast<double>(end.x) - start.x, static_cast<double>(end.y) - start.y);
    // The step is the line's direction scaled to the pitch. From (0,0) to (30,40) at 10 mm it is
    // (6,8), and a zero-length line steps 10 mm along x.
    const Point along = length > 0 ? Point{static_cast<float>((end.x - start.x) / length * mChartPitch),
                                           static_cast<float>((end.y - start.y) / length * mChartPitch)}
                                   : Point{static_cast<float>(mChartPitch), 0};
    // With a run-up patch, the first sample lies one pitch before `start`.
    const Point first{start.x - static_cast<float>(lead) * along.x,
                      start.y - static_cast<float>(lead) * along.y};
    return measureRow(device, *instrument, first, along, count, mVariant.stripsInChartOrder, end);
}

int Engine::scanChart(Device* device, int rows, int columns, const RowCallback& begin, const RowCallback& end,
                      Point topLeft, Point botLeft, Point botRight)
{
    refresh(device);
    Lock lock(mMutex);
    if (const int result =
            startCall(device, "ScanChart", std::to_string(rows) + "x" + std::to_string(columns)))
        return result;
    if (const int result = checkTable(device))
        return result;
    int result = kOk;
    Unit* instrument = instrumentOf(device, result);
    if (instrument == nullptr)
        return result;
    if (rows < 1 || columns < 1 || !begin || !end)
        return fail(kErrorBadValue, "a chart needs rows, columns and both row callbacks");
    if (!OnTable(topLeft) || !OnTable(botLeft) || !OnTable(botRight) ||
        !OnTable(Point{botRight.x - botLeft.x + topLeft.x, botRight.y - botLeft.y + topLeft.y}))
        return fail(kErrorBadValue, "chart outside the table: every corner within " + kTableRange);
    const std::string mode = currentMode(*instrument);
    if (instrument->requireCalibration && instrument->calibrated.count(mode) == 0)
        return fail(mVariant.notCalibrated, "mode " + mode + " is not calibrated");
    const std::string path = device->instrumentPath;
    for (int row = 0; row < rows; ++row) {
        // The begin callback runs without the lock, and any result other than kOk ends the chart
        // with that result.
        lock.unlock();
        result = begin(device, static_cast<unsigned>(row));
        lock.lock();
        if (result != kOk)
            return fail(result, "row " + std::to_string(row) + " ended by its begin callback");
        // The row named by the short-row switch gets one column fewer.
        const int count = row == mShortRow ? columns - 1 : columns;
        waitWhileHeld(device, lock);
        sleepUnlocked(lock, mDelayMs);
        instrument = findUnit(path);
        if (!device->open || device->instrumentPath != path || instrument == nullptr ||
            instrumentGone(device, lock))
            return fail(kErrorNoDevice, "the instrument left during the scan");
        // Rows are spread evenly from topLeft to botLeft: with 3 rows the fractions are 0, 0.5 and
        // 1. A single row lies at topLeft.
        const float along = rows > 1 ? static_cast<float>(row) / static_cast<float>(rows - 1) : 0.0f;
        const Point start{topLeft.x + along * (botLeft.x - topLeft.x),
                          topLeft.y + along * (botLeft.y - topLeft.y)};
        const Point finish{start.x + botRight.x - botLeft.x, start.y + botRight.y - botLeft.y};
        // The step puts the first patch at `start` and the last at `finish`: 10 patches from x 0
        // to x 90 are 10 mm apart. A single patch gets no step.
        const Point step = count > 1 ? Point{(finish.x - start.x) / static_cast<float>(count - 1),
                                             (finish.y - start.y) / static_cast<float>(count - 1)}
                                     : Point{};
        // Chart rows keep their order whatever their direction, and each row replaces the previous
        // row's measurement.
        measureRow(device, *instrument, start, step, count, false, finish);
        lock.unlock();
        result = end(device, static_cast<unsigned>(row));
        lock.lock();
        // With the last-end switch on, a failing end callback on the final row still answers kOk.
        if (result != kOk && row + 1 == rows && mLastEndIgnored)
            return kOk; // no row left to stop
        if (result != kOk)
            return fail(result, "row " + std::to_string(row) + " ended by its end callback");
        // The ready event comes between rows, never after the last one.
        if (row + 1 < rows && mVariant.readyEvent != kNoEvent)
            postEvent(device, mVariant.readyEvent);
    }
    return kOk;
}

} // namespace qnd::sdksim
