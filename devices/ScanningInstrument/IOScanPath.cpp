/*
 * Places chart rows and patch centres on the table by linear interpolation: a row's path is the
 * first row's path shifted toward the last row, and a patch centre is a fraction of the way from
 * start to end. eliminatePadding divides by mColumnCount - 1, so the column count must be set
 * before it is called.
 */
#include "IOScanPath.h"

namespace {

// `from` moved `fraction` of the way along `by` (a single-precision difference).
ScanningPoint Moved(const ScanningPoint& from, double fraction, float byX, float byY)
{
    return ScanningPoint{static_cast<float>(from.x + fraction * byX),
                         static_cast<float>(from.y + fraction * byY)};
}

} // namespace

IOScanPath::IOScanPath(const ScanningPoint& start, const ScanningPoint& end, int row)
    : mStart(start), mEnd(end), mRow(row)
{
}

IOScanPath::IOScanPath(const IOScanPath* first, const IOScanPath* last, int rows, int row)
    : mStart(first->mStart), mEnd(first->mEnd), mColumnCount(first->mColumnCount), mRow(row)
{
    if (rows < 2)
        return;
    // For example, rows 5 and row 3 give 2/4 = 0.5; row 1 gives 0 and keeps the first row's path.
    const double fraction = static_cast<double>(row - 1) / static_cast<double>(rows - 1);
    // Both ends move by the starts' offset, so every row keeps the first row's direction and
    // length.
    const float dx = last->mStart.x - first->mStart.x;
    const float dy = last->mStart.y - first->mStart.y;
    mStart = Moved(first->mStart, fraction, dx, dy);
    mEnd = Moved(first->mEnd, fraction, dx, dy);
}

void IOScanPath::eliminatePadding(int n)
{
    // A one-patch row has no pitch to move by.
    if (mColumnCount < 2)
        return;
    // For example, with 10 columns and n 3, the start moves 3/9 of the way, onto the fourth patch
    // centre.
    const float fraction = static_cast<float>(n) / static_cast<float>(mColumnCount - 1);
    mStart.x += fraction * (mEnd.x - mStart.x);
    mStart.y += fraction * (mEnd.y - mStart.y);
}

ScanningPoint IOScanPath::calculatePointForColumnAtIndex(int i) const
{
    if (mColumnCount < 2)
        return mStart;
    const float fraction = static_cast<float>(i) / static_cast<float>(mColumnCount - 1);
    return ScanningPoint{mStart.x + fraction * (mEnd.x - mStart.x),
                         mStart.y + fraction * (mEnd.y - mStart.y)};
}
