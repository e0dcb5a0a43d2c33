/*
 * Wraps one device's protocol object, and each command method forwards to it and returns the
 * protocol's result unchanged. The object is also the group's root Properties, and GetProperties
 * hands back the object itself. An optional event thread reads events through the same protocol
 * and delivers them to the callback kept in a shared EventState. The thread takes its own shared
 * pointers to the protocol and the state, so destroying this object while the thread runs leaves
 * those alive for it.
 */
#pragma once

// The per-device facade: opens one device by index, forwards its commands to
// the protocol and runs its event thread. Also the root property set of the
// device's group.

#include "tarnwick/core/TarnwickProtocol.h"
#include "tarnwick/utilities/Properties.h"
#include "tarnwick/utilities/ReadWriteMutex.h"

#include <boost/function.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace Orvesta::DeviceDriver::Tarnwick::LowLevel {

// Deriving from Properties makes the facade itself the property set, not the holder of a separate
// one.
class LowLevelInterface : public Orvesta::DeviceDriver::Tarnwick::Utilities::Configuration::Properties
{
public:
    using EventCallback =
        boost::function<void(const std::string& serial, unsigned long parameter, unsigned long eventCode)>;

    explicit LowLevelInterface(int index);
    // The unit at `boundPath` (by `index` when it is empty): a device index reopened after
    // its unit left must find that unit or none.
    LowLevelInterface(int index, const std::string& boundPath);
    // Over a given protocol (tests).
    LowLevelInterface(int index, std::shared_ptr<TarnwickProtocol> protocol);
    // override means the destructor is virtual through Properties, so the facade can be deleted
    // through a Properties pointer.
    ~LowLevelInterface() override;

    Properties& GetProperties() { return *this; }
    void SetEventCallback(const EventCallback& callback);
    // This is true once a thread object has been made. It does not show that the thread is still
    // running.
    bool HasEventThread() const { return mEventThread != nullptr; }

    std::uint16_t GetInfo(const std::string& key, char* text, std::size_t textSize)
    {
        return mProtocol->GetInfo(key, text, textSize);
    }
    // The protocol's result is discarded, so callers cannot tell whether the interrupt command
    // succeeded.
    void GenerateInterrupt(std::uint16_t event) { (void)mProtocol->GenerateInterrupt(event); }

    // The file, download and flash forwarders return the protocol's 16-bit status. The measurement
    // and settings forwarders return TW_ResultType.
    std::uint16_t DownloadData(std::uint32_t offset, std::uint32_t length, const std::uint8_t* data)
    {
        return mProtocol->DownloadData(offset, length, data);
    }
    std::uint16_t FileClose() { return mProtocol->FileClose(); }
    std::uint16_t FileOpen(const char* name, std::uint8_t mode) { return mProtocol->FileOpen(name, mode); }
    std::uint16_t FileDelete(const char* name) { return mProtocol->FileDelete(name); }
    // length is passed by reference, so the protocol can change it. The fuzzer passes in the
    // buffer's size.
    std::uint16_t FileRead(unsigned long& length, std::uint8_t* buffer)
    {
        return mProtocol->FileRead(length, buffer);
    }
    std::uint16_t FileWrite(unsigned long length, const std::uint8_t* data)
    {
        return mProtocol->FileWrite(length, data);
    }
    std::uint16_t FlashData(std::uint8_t imageType, std::uint32_t length)
    {
        return mProtocol->FlashData(imageType, length);
    }
    TW_ResultType GetPreview(ByteVector& buffer) { return mProtocol->GetPreview(buffer); }
    // labA and labD65 are three-float outputs, and aperture is a reference the protocol may
    // change.
    TW_ResultType GetLab(float labA[3], float labD65[3], TW_ApertureType& aperture)
    {
        return mProtocol->GetLab(labA, labD65, aperture);
    }
    TW_ResultType GetRecordData(std::uint16_t index, ByteVector& bytes)
    {
        return mProtocol->GetRecordData(index, bytes);
    }
    TW_ResultType TriggerMeasurement(TW_ApertureType aperture)
    {
        return mProtocol->TriggerMeasurement(aperture);
    }
    TW_ResultType Preview(bool on) { return mProtocol->Preview(on); }
    TW_ResultType GetDeviceMode(ByteVector& bytes) { return mProtocol->GetDeviceMode(bytes); }
    TW_ResultType SetDeviceMode(std::uint8_t mode) { return mProtocol->SetDeviceMode(mode); }
    TW_ResultType GetAperture(ByteVector& bytes) { return mProtocol->GetAperture(bytes); }
    TW_ResultType SetAperture(std::uint8_t aperture) { return mProtocol->SetAperture(aperture); }
    TW_ResultType GetDeltaE(ByteVector& bytes) { return mProtocol->GetDeltaE(bytes); }
    // The delta E settings are passed by value, so the caller's struct is never changed.
    TW_ResultType SetDeltaE(sDeltaEData settings) { return mProtocol->SetDeltaE(settings); }
    TW_ResultType GetDiskSpace(ByteVector& bytes) { return mProtocol->GetDiskSpace(bytes); }
    TW_ResultType GetBatteryState(ByteVector& bytes) { return mProtocol->GetBatteryState(bytes); }
    TW_ResultType DisplayImage(const ByteVector& image) { return mProtocol->DisplayImage(image); }
    TW_ResultType EnableTestFunction(std::uint32_t id, bool on)
    {
        return mProtocol->EnableTestFunction(id, on);
    }
    TW_ResultType GetCalibrationStatus(ByteVector& bytes) { return mProtocol->GetCalibrationStatus(bytes); }
    TW_ResultType GetTimeToCalibrate(std::int64_t& time) { return mProtocol->GetTimeToCalibrate(time); }
    TW_ResultType CalibrateDevice() { return mProtocol->CalibrateDevice(); }
    TW_ResultType GetMultiColor(ByteVector& bytes) { return mProtocol->GetMultiColor(bytes); }
    TW_ResultType GetFandecks(ByteVector& bytes) { return mProtocol->GetFandecks(bytes); }
    TW_ResultType SetFandeck(const ByteVector& name, std::uint8_t status)
    {
        return mProtocol->SetFandeck(name, status);
    }
    TW_ResultType DeleteFandeck(const ByteVector& name) { return mProtocol->DeleteFandeck(name); }
    TW_ResultType GetLanguages(ByteVector& bytes) { return mProtocol->GetLanguages(bytes); }
    TW_ResultType SetLanguage(std::uint16_t language) { return mProtocol->SetLanguage(language); }
    TW_ResultType GetDateTime(ByteVector& bytes) { return mProtocol->GetDateTime(bytes); }
    TW_ResultType SetDateTime(ByteVector bytes) { return mProtocol->SetDateTime(bytes); }
    // count is a reference for the protocol to fill. index and all choose what to delete.
    TW_ResultType DeleteRecordData(std::uint16_t index, bool all, std::uint16_t& count)
    {
        return mProtocol->DeleteRecordData(index, all, count);
    }

private:
    // What the event thread shares with this object; the thread keeps its own
    // references, so it may outlive the object when the object is destroyed on it.
    struct EventState
    {
        // stop is atomic, so the thread can read it without taking the lock.
        std::atomic<bool> stop{false};
        EventCallback callback;
        // The lock lives in the shared state, so both this object and a thread that outlives it
        // can reach it.
        Orvesta::Utilities::BoostHelpers::ReadWriteMutex lock;
    };

    // The launcher takes the shared pointers and the serial by value, which is how the thread
    // keeps its own copies. It then hands plain references to EventThreadFunction, which stay
    // valid while the launcher holds those copies.
    static void EventThreadFunctionLaunch(std::shared_ptr<TarnwickProtocol> protocol,
                                          std::shared_ptr<EventState> state, std::string serial);
    static void EventThreadFunction(TarnwickProtocol& protocol, EventState& state, const std::string& serial);

    // The protocol is shared with the event thread and, with the test constructor, with whoever
    // supplied it.
    std::shared_ptr<TarnwickProtocol> mProtocol;
    // This stays null until an event thread is started, and HasEventThread reads it.
    std::unique_ptr<boost::thread> mEventThread;
    std::shared_ptr<EventState> mEventState;
    boost::mutex mThreadMutex;
};

} // namespace Orvesta::DeviceDriver::Tarnwick::LowLevel
