#pragma once

// The path of one chart row on the scanning table: its first and last patch centres and
// how many patches lie between them. Points are single precision, as the table takes
// them; fractions of the way are computed in double precision.

#include "ScanningSdk.h"

class IOScanPath
{
public:
    IOScanPath(const ScanningPoint& start, const ScanningPoint& end, int row);
    // The path of 1-based row `row` of `rows`: the first row's path moved by
    // (row - 1)/(rows - 1) of the way from the first row's start to the last row's.
    IOScanPath(const IOScanPath* first, const IOScanPath* last, int rows, int row);

    // The path begins `n` patches later; its end and column count stay.
    void eliminatePadding(int n);
    // The centre of patch `i` (0-based); a one-patch row's only patch is its start.
    ScanningPoint calculatePointForColumnAtIndex(int i) const;

    ScanningPoint mStart;
    ScanningPoint mEnd;
    int mColumnCount = 0;
    int mRow = 0;
};
