/*
 * Answers the base chart scanner's per-mode questions for the z6Pro and keeps the strip direction.
 * Only DualReflectanceScan shortens rows and sets patches per line, and dual modes spot in
 * DualReflectanceSpot.
 */
#include "ScanController.h"

namespace {

bool IsDual(const std::string& sdkMode)
{
    return sdkMode == "DualReflectanceSpot" || sdkMode == "DualReflectanceScan";
}

} // namespace

bool ScanController::shortensRow(const std::string& sdkMode, int) const
{
    return sdkMode == "DualReflectanceScan";
}

bool ScanController::setsPatchesPerLine(const std::string& sdkMode) const
{
    return sdkMode == "DualReflectanceScan";
}

std::string ScanController::spotModeFor(const std::string& sdkMode) const
{
    return IsDual(sdkMode) ? "DualReflectanceSpot" : "ReflectanceSpot";
}

void ScanController::beginRow(int row)
{
    // A row below 1 starts forwards; a later row keeps the direction the row before left.
    if (row < 1)
        mScanReversed = false;
}

void ScanController::didStripAttempt(const std::string& sdkMode)
{
    if (sdkMode != "DualReflectanceScan")
        mScanReversed = !mScanReversed;
}
