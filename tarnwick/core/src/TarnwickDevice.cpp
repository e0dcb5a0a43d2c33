/*
 * Implements the SDK device as a thin layer over its low-level interface. The constructor makes
 * the interface the parent of the device's property set. SetOption and GetOption check their
 * C-string arguments and then use that property set. Every command goes to the interface through
 * the TW_FORWARD macro, which keeps each forwarder to one line, while SimulateEvent discards the
 * interface's answer and returns a constant. The device adds no locking of its own; any
 * serialisation of commands is left to the interface.
 */
#include "tarnwick/core/TarnwickDevice.h"

#include "tarnwick/utilities/TarnwickException.h"

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

// Base classes are initialised before members, so the interface pointer is read from the parameter
// before it is moved into mLowLevelInterface.
TarnwickDevice::TarnwickDevice(std::shared_ptr<LowLevel::LowLevelInterface> lowLevelInterface)
    : Properties(lowLevelInterface.get(), "TarnwickDevice"), mLowLevelInterface(std::move(lowLevelInterface))
{
    AddProperty("SerialNumber", "", false);
}

// A null key or value throws code 0x3005 before the property set is touched; any exception from
// SetValue itself propagates unchanged.
int TarnwickDevice::SetOption(const char* key, const char* value)
{
    if (key == nullptr)
        TW_THROW(0x3005, "xKey must not be null");
    if (value == nullptr)
        TW_THROW(0x3005, "xValue must not be null");
    SetValue(key, value);
    return 0;
}

// Same null rule as SetOption; the value comes from this set or its parent.
std::string TarnwickDevice::GetOption(const char* key) const
{
    if (key == nullptr)
        TW_THROW(0x3005, "xKey must not be null");
    return GetValue(key);
}

// Returns the raw status word; textSize is passed on, so the write stays within the caller's
// buffer.
std::uint16_t TarnwickDevice::GetInfo(const std::string& key, char* text, std::size_t textSize)
{
    return mLowLevelInterface->GetInfo(key, text, textSize);
}

// The interface's answer is discarded and 1001 is returned regardless of whether the event was
// generated.
int TarnwickDevice::SimulateEvent(std::uint16_t event)
{
    mLowLevelInterface->GenerateInterrupt(event);
    return 1001;
}

// Params is the member's parameter list and Args the call's argument list, so any conversion of an
// argument is written in Args.
#define TW_FORWARD(Result, Name, Params, Args)                                                               \
    Result TarnwickDevice::Name Params                                                                       \
    {                                                                                                        \
        return mLowLevelInterface->Name Args;                                                                \
    }

// Arguments pass through unchanged, except that SetDeviceMode and SetAperture keep only the low
// byte (0x0102 becomes 0x02) and SetDateTime passes a copy of its bytes.
TW_FORWARD(TW_ResultType, TriggerMeasurement, (TW_ApertureType aperture), (aperture))
TW_FORWARD(TW_ResultType, Preview, (bool on), (on))
TW_FORWARD(TW_ResultType, GetDeviceMode, (ByteVector & bytes), (bytes))
TW_FORWARD(TW_ResultType, SetDeviceMode, (std::uint16_t mode), (static_cast<std::uint8_t>(mode & 0xFF)))
TW_FORWARD(TW_ResultType, EnableTestFunction, (std::uint32_t id, bool on), (id, on))
TW_FORWARD(TW_ResultType, GetAperture, (ByteVector & bytes), (bytes))
TW_FORWARD(TW_ResultType, SetAperture, (std::uint16_t aperture), (static_cast<std::uint8_t>(aperture & 0xFF)))
TW_FORWARD(TW_ResultType, GetDeltaE, (ByteVector & bytes), (bytes))
TW_FORWARD(TW_ResultType, SetDeltaE, (sDeltaEData settings), (settings))
TW_FORWARD(TW_ResultType, GetDiskSpace, (ByteVector & bytes), (bytes))
TW_FORWARD(TW_ResultType, GetBatteryState, (ByteVector & bytes), (bytes))
TW_FORWARD(TW_ResultType, DisplayImage, (const ByteVector& image), (image))
TW_FORWARD(TW_ResultType, GetCalibrationStatus, (ByteVector & bytes), (bytes))
TW_FORWARD(TW_ResultType, GetTimeToCalibrate, (std::int64_t & time), (time))
TW_FORWARD(TW_ResultType, CalibrateDevice, (), ())
TW_FORWARD(std::uint16_t, DownloadData,
           (std::uint32_t offset, std::uint32_t length, const std::uint8_t* data), (offset, length, data))
TW_FORWARD(std::uint16_t, FileClose, (), ())
TW_FORWARD(std::uint16_t, FileOpen, (const char* name, std::uint8_t mode), (name, mode))
TW_FORWARD(std::uint16_t, FileDelete, (const char* name), (name))
TW_FORWARD(std::uint16_t, FileRead, (unsigned long& length, std::uint8_t* buffer), (length, buffer))
TW_FORWARD(std::uint16_t, FileWrite, (unsigned long length, const std::uint8_t* data), (length, data))
TW_FORWARD(std::uint16_t, FlashData, (std::uint8_t imageType, std::uint32_t length), (imageType, length))
TW_FORWARD(TW_ResultType, GetPreview, (ByteVector & buffer), (buffer))
TW_FORWARD(TW_ResultType, GetLab, (float labA[3], float labD65[3], TW_ApertureType& aperture),
           (labA, labD65, aperture))
TW_FORWARD(TW_ResultType, GetRecordData, (std::uint16_t index, ByteVector& bytes), (index, bytes))
TW_FORWARD(TW_ResultType, GetMultiColor, (ByteVector & bytes), (bytes))
TW_FORWARD(TW_ResultType, GetFandecks, (ByteVector & bytes), (bytes))
TW_FORWARD(TW_ResultType, SetFandeck, (const ByteVector& name, std::uint8_t status), (name, status))
TW_FORWARD(TW_ResultType, DeleteFandeck, (const ByteVector& name), (name))
TW_FORWARD(TW_ResultType, GetLanguages, (ByteVector & bytes), (bytes))
TW_FORWARD(TW_ResultType, SetLanguage, (std::uint16_t language), (language))
TW_FORWARD(TW_ResultType, GetDateTime, (ByteVector & bytes), (bytes))
// The clock bytes are copied before they are passed on.
TW_FORWARD(TW_ResultType, SetDateTime, (const ByteVector& bytes), (ByteVector(bytes)))
TW_FORWARD(TW_ResultType, DeleteRecordData, (std::uint16_t index, bool all, std::uint16_t& count),
           (index, all, count))

#undef TW_FORWARD

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
