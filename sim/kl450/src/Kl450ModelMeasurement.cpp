// The simulated colour-matching device's measuring: calibration and its expiry, the
// measured Lab, the multi-colour match, the preview, the stored records.

#include "qnd/sim/Kl450Model.h"

#include "Kl450Bytes.h"
#include "kl450/DeviceConstants.h"

#include <algorithm>

namespace qnd::sim {

using namespace kl450bytes;

// Calibration, the measurement and its colours, the stored records.
bool Kl450Model::executeMeasurement(std::uint16_t opcode, const Bytes& p, std::uint16_t& status, Bytes& out)
{
    // Returns false only for opcodes not listed here; a handled opcode returns true even when
    // status carries an error.
    switch (opcode) {
    case 0x7816:
        out = mPreview;
        break;
    case 0x7817:
        for (float v : mLabA)
            PutFloat(out, v);
        for (float v : mLabD65)
            PutFloat(out, v);
        out.push_back(mAperture);
        break;
    case 0x7818: // CalibrateDevice
        // Event 0x2252 is queued on every calibration, then either 0x2255, leaving the flag and
        // countdown as they were, or 0x2253, with the countdown restarted at 3600.
        queueEvent(0x2252, true);
        if (mCalibrationFails)
            queueEvent(0x2255, true);
        else {
            mCalibrated = true;
            mTimeToCalibrate = 3600;
            queueEvent(0x2253, true);
        }
        break;
    case 0x7819:
        Put16(out, static_cast<std::uint16_t>(mRecords.size()));
        break;
    case 0x7820:
        if (Need(p, 2, status)) {
            const std::uint16_t index = Get16(p, 0);
            // With no records stored every index is refused.
            if (index >= mRecords.size())
                status = kBadParameter;
            else
                out = mRecords[index];
        }
        break;
    case 0x7823:
        out = mMultiColor;
        break;
    case 0x7824:
        if (Need(p, 1, status)) {
            // Only apertures 0, 1 and 2 are accepted; a refused value changes nothing and queues
            // no event.
            if (p[0] > 2)
                status = kBadParameter;
            else {
                mAperture = p[0];
                queueEvent(0x2250, true);
            }
        }
        break;
    case 0x7825:
        out.push_back(mAperture);
        break;
    case 0x7828:
        out.push_back(mCalibrated ? 1 : 0);
        break;
    case 0x782E:
        Put32(out, mTimeToCalibrate);
        break;
    case 0x7833: // DeleteRecordData
        if (Need(p, 6, status)) {
            const std::uint16_t index = Get16(p, 0);
            const std::uint32_t guard = Get32(p, 2);
            // A nonzero guard asks to delete everything and needs the exact guard constant with
            // index 0. A zero guard deletes the one record at index and shifts the later ones
            // down, so after deleting 1 of five records the indexes run 0 to 3.
            if (guard != 0) {
                if (guard != kl450::kDeleteAllRecordsGuard || index != 0)
                    status = kGuardMismatch;
                else
                    mRecords.clear();
            } else if (index >= mRecords.size())
                status = kBadParameter;
            else
                mRecords.erase(mRecords.begin() + index);
            // The remaining count is sent whenever the six parameter bytes were present, also
            // after a guard mismatch or a bad index.
            Put16(out, static_cast<std::uint16_t>(mRecords.size()));
        }
        break;
    case 0x7835: // TriggerMeasurement
        if (Need(p, 1, status)) {
            if (!mCalibrated)
                queueEvent(0x2256, true);
            else {
                // Unlike 0x7824, an out-of-range aperture is no error here: the previous one is
                // kept and the three measurement events are still queued.
                mAperture = p[0] <= 2 ? p[0] : mAperture;
                queueEvent(0x2203, true);
                queueEvent(0x2204, true);
                queueEvent(0x2208, true);
            }
        }
        break;
    case 0x7836:
        // Only a block of exactly 20 bytes is kept; 0x7837 returns the last accepted one.
        if (p.size() != 20)
            status = kBadParameter;
        else
            mDeltaE = p;
        break;
    case 0x7837:
        out = mDeltaE;
        break;
    default:
        return false;
    }
    return true;
}

// The flag and countdown are zeroed and 0x2254 is queued under the lock; wake() runs only after
// the lock is released.
void Kl450Model::expireCalibration()
{
    {
        Lock lock(mMutex);
        mCalibrated = false;
        mTimeToCalibrate = 0;
        queueEvent(0x2254, true);
    }
    wake();
}

void Kl450Model::setCalibrated(bool calibrated)
{
    Lock lock(mMutex);
    mCalibrated = calibrated;
}

void Kl450Model::setCalibrationFails(bool fails)
{
    Lock lock(mMutex);
    mCalibrationFails = fails;
}

void Kl450Model::addRecord(const Bytes& payload)
{
    Lock lock(mMutex);
    mRecords.push_back(payload);
}

bool Kl450Model::addRecords(const Bytes& payload, std::size_t count)
{
    Lock lock(mMutex);
    // The record count and indexes travel as 16 bits.
    if (payload.size() < 2 || count > 0xFFFF - mRecords.size())
        return false;
    mRecords.reserve(mRecords.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        Bytes record = payload;
        // Each copy's first two bytes become its own index, high byte first: the record at index
        // 256 starts 0x01 0x00, whatever the payload held there.
        record[0] = static_cast<std::uint8_t>(mRecords.size() >> 8);
        record[1] = static_cast<std::uint8_t>(mRecords.size());
        mRecords.push_back(std::move(record));
    }
    return true;
}

void Kl450Model::setMultiColor(const Bytes& payload)
{
    Lock lock(mMutex);
    mMultiColor = payload;
}

void Kl450Model::setPreview(const Bytes& payload)
{
    Lock lock(mMutex);
    mPreview = payload;
}

void Kl450Model::setLab(const float labA[3], const float labD65[3])
{
    Lock lock(mMutex);
    std::copy(labA, labA + 3, mLabA);
    std::copy(labD65, labD65 + 3, mLabD65);
}

} // namespace qnd::sim
