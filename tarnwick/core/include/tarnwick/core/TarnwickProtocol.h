#pragma once

// One command exchange per device operation over the device's command pipes:
// build the big-endian frame, exchange it through CmdType1, check the status
// word and unpack the answer. Answers are outside input: every copy out of an
// answer is bounded by the received length and by the destination's size.

#include "tarnwick/core/TWTypes.h"
#include "tarnwick/usb/USBDevice.h"

#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace Orvesta::DeviceDriver::Tarnwick::LowLevel {

class TarnwickProtocol
{
public:
    // Status words.
    static constexpr std::uint16_t kStatusSuccess = 0x3301;
    static constexpr std::uint16_t kStatusSuccessVariant = 0x3327;
    static constexpr std::uint16_t kStatusExchangeFailed = 0x33FF;

    // Answer buffers by command.
    static constexpr std::size_t kSmallAnswer = 64;
    static constexpr std::size_t kCountAnswer = 16;
    static constexpr std::size_t kInfoAnswer = 32768;
    static constexpr std::size_t kLargeAnswer = 65000;
    static constexpr std::size_t kFileReadOverhead = 112;
    static constexpr std::size_t kDisplayImageSize = 77440;

    // Default time-outs (ms) when the global properties "CommandTimeout" and
    // "LongCommandTimeout" are absent.
    static constexpr std::uint64_t kDefaultCommandTimeout = 10000;
    static constexpr std::uint64_t kDefaultLongCommandTimeout = 60000;

    TarnwickProtocol();
    // Over a given transport (tests and fuzzing).
    explicit TarnwickProtocol(std::shared_ptr<USBDevice> device);

    void OpenDevice(int index);
    // The unit at `path` only (see USBDevice::OpenPath).
    void OpenDevice(const std::string& path);
    static unsigned short GetNumberOfDevices();
    static TW_ResultType getResult(std::uint16_t status);

    // S: the raw status word (0x33FF when the exchange failed).
    std::uint16_t GetInfo(const std::string& key, char* text, std::size_t textSize);
    std::uint16_t DownloadData(std::uint32_t offset, std::uint32_t length, const std::uint8_t* data);
    std::uint16_t FlashData(std::uint8_t imageType, std::uint32_t length);
    std::uint16_t FileOpen(const char* name, std::uint8_t mode);
    std::uint16_t FileClose();
    // `length` in: the buffer's size; out: the bytes of the piece received.
    std::uint16_t FileRead(unsigned long& length, std::uint8_t* buffer);
    std::uint16_t FileWrite(unsigned long length, const std::uint8_t* data);
    std::uint16_t FileDelete(const char* name);

    // R: a result number (3 when the exchange failed).
    TW_ResultType GetDiskSpace(ByteVector& bytes);
    std::string GenerateInterrupt(std::uint16_t event);
    TW_ResultType GetPreview(ByteVector& buffer);
    TW_ResultType GetLab(float labA[3], float labD65[3], TW_ApertureType& aperture);
    TW_ResultType CalibrateDevice();
    TW_ResultType GetRecordData(std::uint16_t index, ByteVector& bytes);
    TW_ResultType GetFandecks(ByteVector& bytes);
    // Fandeck names: UTF-16 code units as bytes; the name ends at the first
    // zero unit at an even offset or at the end of the vector.
    TW_ResultType SetFandeck(const ByteVector& name, std::uint8_t status);
    TW_ResultType GetMultiColor(ByteVector& bytes);
    TW_ResultType SetAperture(std::uint8_t aperture);
    TW_ResultType GetAperture(ByteVector& bytes);
    TW_ResultType GetCalibrationStatus(ByteVector& bytes);
    TW_ResultType SetDeviceMode(std::uint8_t mode);
    TW_ResultType GetDeviceMode(ByteVector& bytes);
    TW_ResultType GetTimeToCalibrate(std::int64_t& time);
    TW_ResultType GetLanguages(ByteVector& bytes);
    TW_ResultType SetLanguage(std::uint16_t language);
    TW_ResultType DeleteFandeck(const ByteVector& name);
    TW_ResultType DeleteRecordData(std::uint16_t index, bool all, std::uint16_t& count);
    TW_ResultType Preview(bool on);
    TW_ResultType TriggerMeasurement(TW_ApertureType aperture);
    TW_ResultType SetDeltaE(sDeltaEData settings);
    TW_ResultType GetDeltaE(ByteVector& bytes);
    TW_ResultType EnableTestFunction(std::uint32_t id, bool on);
    TW_ResultType DisplayImage(const ByteVector& image);
    TW_ResultType SetDateTime(const ByteVector& bytes);
    TW_ResultType GetBatteryState(ByteVector& bytes);
    TW_ResultType GetDateTime(ByteVector& bytes);

    // The payload length of this thread's last command that copied a payload
    // into a caller's vector (0 when it copied none): the vector stays its
    // full size, and decoders must know where the received data ends.
    static std::size_t LastPayloadLength();

    // One event word from the event pipe, mapped; a failed read is 0x2009.
    std::uint32_t WaitForDeviceEvent(bool abortFirst);
    // Releases a blocked WaitForDeviceEvent for good (before its thread is joined).
    void StopEventRead();

    // Answer decoding, apart so that it can be fed arbitrary answers.
    static std::string FormatInfoText(const std::string& key, const ByteVector& answer,
                                      unsigned long received);
    static std::uint32_t MapEventWord(std::uint16_t raw);
    static ByteVector FandeckNameParameter(const ByteVector& name);

private:
    struct Exchanged
    {
        bool ok = false;
        std::uint16_t status = 0;
        unsigned long received = 0;
        ByteVector answer;
    };

    Exchanged Exchange(const ByteVector& command, std::size_t answerCapacity, bool longCommand = false);
    TW_ResultType ResultOf(const Exchanged& exchanged) const;
    // R with a payload copy into `bytes` (never beyond its size).
    TW_ResultType PayloadCommand(std::uint16_t opcode, ByteVector& bytes);
    TW_ResultType PayloadCommand(const ByteVector& command, ByteVector& bytes);
    TW_ResultType SimpleCommand(const ByteVector& command, bool longCommand = false);
    std::uint16_t StatusCommand(const ByteVector& command, bool longCommand = false);
    static USBTimeoutType Timeouts(bool longCommand);

    std::shared_ptr<USBDevice> mUSBDevice;
    boost::mutex mMutex;
};

} // namespace Orvesta::DeviceDriver::Tarnwick::LowLevel
