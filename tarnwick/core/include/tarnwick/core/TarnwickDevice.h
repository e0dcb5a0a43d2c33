/*
 * Declares the SDK device: a property set whose parent is the low-level interface it holds, plus a
 * detached flag. Every command method hands its call to that interface and returns the interface's
 * result. The manager reads IsDetached to decide whether a device it already has must be dropped
 * and opened anew.
 */
#pragma once

// The SDK's object for one opened device: its options (a property set in the
// device's group), its detached flag and its low-level interface.

#include "tarnwick/core/LowLevelInterface.h"

#include <atomic>
#include <memory>
#include <string>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

using LowLevel::ByteVector;

// Options go through the inherited property set, so a key not found on the device can resolve
// through the interface given as parent.
class TarnwickDevice : public Orvesta::DeviceDriver::Tarnwick::Utilities::Configuration::Properties
{
public:
    // Registers an empty "SerialNumber" on each device.
    explicit TarnwickDevice(std::shared_ptr<LowLevel::LowLevelInterface> lowLevelInterface);
    ~TarnwickDevice() override = default;

    // Atomic, so event threads and API callers may read and write it without the manager's locks.
    bool IsDetached() const { return mDetached; }
    void SetDetached(bool detached) { mDetached = detached; }
    // Returns a reference to the member; a caller that needs the interface to outlive the device
    // must copy the pointer.
    const std::shared_ptr<LowLevel::LowLevelInterface>& GetLowLevelInterface() const
    {
        return mLowLevelInterface;
    }

    // Throws 0x3005 on a null key or value; returns 0 otherwise.
    int SetOption(const char* key, const char* value);
    std::string GetOption(const char* key) const;
    // Writes at most textSize bytes (terminator included).
    std::uint16_t GetInfo(const std::string& key, char* text, std::size_t textSize);
    // Always returns 1001, whatever the interface reports.
    int SimulateEvent(std::uint16_t event);

    TW_ResultType TriggerMeasurement(TW_ApertureType aperture);
    TW_ResultType Preview(bool on);
    TW_ResultType GetDeviceMode(ByteVector& bytes);
    // Only the low byte of mode reaches the protocol.
    TW_ResultType SetDeviceMode(std::uint16_t mode);
    TW_ResultType EnableTestFunction(std::uint32_t id, bool on);
    TW_ResultType GetAperture(ByteVector& bytes);
    TW_ResultType SetAperture(std::uint16_t aperture);
    TW_ResultType GetDeltaE(ByteVector& bytes);
    TW_ResultType SetDeltaE(sDeltaEData settings);
    TW_ResultType GetDiskSpace(ByteVector& bytes);
    TW_ResultType GetBatteryState(ByteVector& bytes);
    TW_ResultType DisplayImage(const ByteVector& image);
    TW_ResultType GetCalibrationStatus(ByteVector& bytes);
    TW_ResultType GetTimeToCalibrate(std::int64_t& time);
    TW_ResultType CalibrateDevice();
    std::uint16_t DownloadData(std::uint32_t offset, std::uint32_t length, const std::uint8_t* data);
    std::uint16_t FileClose();
    std::uint16_t FileOpen(const char* name, std::uint8_t mode);
    std::uint16_t FileDelete(const char* name);
    std::uint16_t FileRead(unsigned long& length, std::uint8_t* buffer);
    std::uint16_t FileWrite(unsigned long length, const std::uint8_t* data);
    std::uint16_t FlashData(std::uint8_t imageType, std::uint32_t length);
    TW_ResultType GetPreview(ByteVector& buffer);
    TW_ResultType GetLab(float labA[3], float labD65[3], TW_ApertureType& aperture);
    TW_ResultType GetRecordData(std::uint16_t index, ByteVector& bytes);
    TW_ResultType GetMultiColor(ByteVector& bytes);
    TW_ResultType GetFandecks(ByteVector& bytes);
    TW_ResultType SetFandeck(const ByteVector& name, std::uint8_t status);
    TW_ResultType DeleteFandeck(const ByteVector& name);
    TW_ResultType GetLanguages(ByteVector& bytes);
    TW_ResultType SetLanguage(std::uint16_t language);
    TW_ResultType GetDateTime(ByteVector& bytes);
    TW_ResultType SetDateTime(const ByteVector& bytes);
    TW_ResultType DeleteRecordData(std::uint16_t index, bool all, std::uint16_t& count);

private:
    std::atomic<bool> mDetached{false};
    // Shared with the manager's own property set, which uses the same interface as its parent.
    std::shared_ptr<LowLevel::LowLevelInterface> mLowLevelInterface;
};

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
