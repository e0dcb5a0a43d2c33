#pragma once

// The z6Pro's chart-scanning controller: the z6Pro3's, with serpentine strip passes (the
// direction turns after each pass and each spot-measured patch, and starts forwards at
// row 0) and dual reflectance rows.

#include "ChartScanController.h"

class ScanController : public ChartScanController
{
public:
    using ChartScanController::ChartScanController;

    bool scanReversed() const { return mScanReversed; }

protected:
    bool shortensRow(const std::string& sdkMode, int spotCount) const override;
    bool setsPatchesPerLine(const std::string& sdkMode) const override;
    std::string spotModeFor(const std::string& sdkMode) const override;
    bool passReversed() const override { return mScanReversed; }
    void beginRow(int row) override;
    void didStripAttempt(const std::string& sdkMode) override;
    void didSpotColumn() override { mScanReversed = !mScanReversed; }
    const char* logName() const override { return "ScanController"; }

private:
    // The direction of the next strip pass; kept from one row's Measure to the next.
    bool mScanReversed = false;
};
