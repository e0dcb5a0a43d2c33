/*
 * Builds command frames for one USB device, exchanges them, and decodes the answers. Every frame
 * begins with a two-byte opcode from Frame, followed by parameters from Append16 or Append32.
 * Exchange is the single path to the device: it serializes command/answer pairs with mMutex,
 * applies timeouts from the global properties, and reads the status word at answer offset 2.
 * SimpleCommand returns a mapped result code, StatusCommand returns the raw status word, and
 * PayloadCommand copies the bytes after the four-byte head; other commands read fixed answer
 * offsets. Event words read from pipe 3 pass through MapEventWord before reaching the device
 * manager's event mapping.
 */
#include "tarnwick/core/TarnwickProtocol.h"

#include "kl450/DeviceConstants.h"
#include "tarnwick/core/EndianConversion.h"
#include "tarnwick/utilities/Properties.h"
#include "tarnwick/utilities/TarnwickException.h"

#include <boost/lexical_cast.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace Orvesta::DeviceDriver::Tarnwick::LowLevel {

namespace Endian = Orvesta::DeviceDriver::Generic::Utilities::EndianConversion;
using Orvesta::DeviceDriver::Tarnwick::Utilities::Configuration::Properties;

namespace {

// Every command starts here. The opcode is written with the conversion flag true, and all
// parameters are appended after it.
ByteVector Frame(std::uint16_t opcode)
{
    ByteVector frame(2);
    Endian::ShortToByteArray(opcode, frame.data(), true);
    return frame;
}

// Uses the same conversion flag as the opcode.
void Append16(ByteVector& frame, std::uint16_t value)
{
    std::uint8_t bytes[2];
    Endian::ShortToByteArray(value, bytes, true);
    frame.insert(frame.end(), bytes, bytes + 2);
}

void Append32(ByteVector& frame, std::uint32_t value)
{
    std::uint8_t bytes[4];
    Endian::LongToByteArray(value, bytes, true);
    frame.insert(frame.end(), bytes, bytes + 4);
}

// The zero-terminated text at `offset`, never beyond the received bytes.
std::string TextAt(const ByteVector& answer, unsigned long received, std::size_t offset)
{
    // The end is capped by both received and the vector size, so an oversized received count
    // cannot read past the vector. An offset at or beyond the end gives "".
    const std::size_t end = std::min<std::size_t>(received, answer.size());
    std::string text;
    for (std::size_t i = offset; i < end && answer[i] != 0; ++i)
        text.push_back(static_cast<char>(answer[i]));
    return text;
}

// A missing key gives fallback, and so does unparseable text, since lexical_cast throws and the
// throw is caught. A value of 0 also gives fallback, for example "0".
std::uint64_t TimeoutProperty(const char* key, std::uint64_t fallback)
{
    try {
        if (auto property = Properties::GlobalProperties()->FindProperty(key)) {
            const auto value = boost::lexical_cast<std::uint64_t>(property->GetValue());
            if (value > 0)
                return value;
        }
    } catch (...) {
    }
    return fallback;
}

} // namespace

// Uses the shared instance for the kl450 vendor and product ids. The next constructor takes an
// injected device instead.
TarnwickProtocol::TarnwickProtocol() : mUSBDevice(USBDevice::Instance(kl450::kVendorId, kl450::kProductId)) {}

TarnwickProtocol::TarnwickProtocol(std::shared_ptr<USBDevice> device) : mUSBDevice(std::move(device)) {}

void TarnwickProtocol::OpenDevice(int index)
{
    mUSBDevice->Open(static_cast<short>(index));
}

void TarnwickProtocol::OpenDevice(const std::string& path)
{
    mUSBDevice->OpenPath(path);
}

unsigned short TarnwickProtocol::GetNumberOfDevices()
{
    return USBDevice::GetNumberOfDevices(kl450::kVendorId, kl450::kProductId);
}

// 0x3301 and 0x3327 mean success, and ranges map by offset. Examples: 0x3305 → 21+3=24, 0x3312 →
// 30+2=32, 0x3322 → 44+11=55. Results 38 to 43 are never produced, and any unlisted status gives
// 16.
TW_ResultType TarnwickProtocol::getResult(std::uint16_t status)
{
    if (status == 0x3301 || status == 0x3327)
        return 0;
    if (status >= 0x3302 && status <= 0x330A)
        return 21 + (status - 0x3302);
    if (status == 0x330B)
        return 34;
    if (status >= 0x3310 && status <= 0x3313)
        return 30 + (status - 0x3310);
    if (status >= 0x3314 && status <= 0x3316)
        return 35 + (status - 0x3314);
    if (status >= 0x3317 && status <= 0x3322)
        return 44 + (status - 0x3317);
    if (status == 0x3323)
        return 5;
    if (status == 0x3324)
        return 56;
    if (status == 0x3325)
        return 57;
    if (status == 0x33FF)
        return 3;
    return 16;
}

USBTimeoutType TarnwickProtocol::Timeouts(bool longCommand)
{
    // Both fields of USBTimeoutType receive the same millisecond value.
    const std::uint64_t ms = longCommand ? TimeoutProperty("LongCommandTimeout", kDefaultLongCommandTimeout)
                                         : TimeoutProperty("CommandTimeout", kDefaultCommandTimeout);
    return USBTimeoutType{ms, ms};
}

TarnwickProtocol::Exchanged TarnwickProtocol::Exchange(const ByteVector& command, std::size_t answerCapacity,
                                                       bool longCommand)
{
    Exchanged exchanged;
    // Zero-filled to the full capacity, so offsets the device did not send read as zero.
    exchanged.answer.assign(answerCapacity, 0);
    const USBTimeoutType timeouts = Timeouts(longCommand);
    // Held for the whole exchange, so commands from different threads never interleave on the
    // device.
    boost::unique_lock<boost::mutex> lock(mMutex);
    exchanged.ok =
        mUSBDevice->CmdType1(command, command.size(), exchanged.answer, exchanged.received, timeouts);
    // The status is the two bytes at offset 2 and is only decoded when the exchange succeeded.
    if (exchanged.ok)
        Endian::ByteArrayToShort(exchanged.answer.data() + 2, exchanged.status, true);
    return exchanged;
}

TW_ResultType TarnwickProtocol::ResultOf(const Exchanged& exchanged) const
{
    // A failed exchange always gives result 3, whatever the status holds.
    return exchanged.ok ? getResult(exchanged.status) : 3;
}

TW_ResultType TarnwickProtocol::SimpleCommand(const ByteVector& command, bool longCommand)
{
    return ResultOf(Exchange(command, kLargeAnswer, longCommand));
}

std::uint16_t TarnwickProtocol::StatusCommand(const ByteVector& command, bool longCommand)
{
    const Exchanged exchanged = Exchange(command, kSmallAnswer, longCommand);
    return exchanged.ok ? exchanged.status : kStatusExchangeFailed;
}

namespace {
// Kept per thread, so each caller reads the length of its own last payload command.
thread_local std::size_t tLastPayloadLength = 0;
}

std::size_t TarnwickProtocol::LastPayloadLength()
{
    return tLastPayloadLength;
}

TW_ResultType TarnwickProtocol::PayloadCommand(std::uint16_t opcode, ByteVector& bytes)
{
    return PayloadCommand(Frame(opcode), bytes);
}

TW_ResultType TarnwickProtocol::PayloadCommand(const ByteVector& command, ByteVector& bytes)
{
    // Reset first, so every failure path leaves LastPayloadLength at 0.
    tLastPayloadLength = 0;
    const Exchanged exchanged = Exchange(command, kLargeAnswer);
    const TW_ResultType result = ResultOf(exchanged);
    if (result != 0)
        return result;
    // The payload is everything after the four-byte head. Example: with 36 bytes received, answer
    // bytes 4 to 35 become bytes[0..31] and LastPayloadLength is 32.
    const std::size_t payload = exchanged.received >= 4 ? exchanged.received - 4 : 0;
    // The caller must size bytes beforehand, because its size is the capacity.
    if (payload > bytes.size())
        return 3; // longer than the caller's vector: nothing is copied
    std::copy_n(exchanged.answer.begin() + 4, payload, bytes.begin());
    tLastPayloadLength = payload;
    return 0;
}

std::string TarnwickProtocol::FormatInfoText(const std::string& key, const ByteVector& answer,
                                             unsigned long received)
{
    // Bytes the device did not send read as zero.
    auto at = [&](std::size_t i) -> std::uint8_t {
        return i < received && i < answer.size() ? answer[i] : 0;
    };
    char part[8];
    if (key == "ChipId") {
        std::string text;
        // Byte 5 chooses the layout. When it is 0x2D, bytes 4 to 11 are printed as uppercase hex.
        // Otherwise byte 4 is printed, then a dash, then bytes 5 to 10 in lowercase, e.g. 01 aa bb
        // cc dd ee ff → "01-aabbccddeeff".
        if (at(5) == 0x2D) {
            for (std::size_t i = 4; i <= 11; ++i) {
                std::snprintf(part, sizeof(part), "%02X", at(i));
                text += part;
            }
        } else {
            std::snprintf(part, sizeof(part), "%02x", at(4));
            text = std::string(part) + "-";
            for (std::size_t i = 5; i <= 10; ++i) {
                std::snprintf(part, sizeof(part), "%02x", at(i));
                text += part;
            }
        }
        return text;
    }
    if (key == "FirmwareVersion" || key == "BootloaderVersion") {
        std::string text;
        // Reads at most eight bytes: it stops at the first space and skips zero bytes.
        for (std::size_t i = 4; i <= 11; ++i) {
            const std::uint8_t c = at(i);
            if (c == ' ')
                break;
            if (c != 0)
                text.push_back(static_cast<char>(c));
        }
        return text;
    }
    if (key == "SerialNumber") {
        const std::uint8_t countBytes[4] = {at(4), at(5), at(6), at(7)};
        std::uint32_t count = 0;
        Endian::ByteArrayToLong(countBytes, count, true);
        // A zero 32-bit count at bytes 4 to 7 means no serial. Otherwise the text starts at offset
        // 8.
        if (count == 0)
            return "";
        return TextAt(answer, received, 8);
    }
    if (key == "GetBufferSize") {
        const std::uint8_t bytes[4] = {at(4), at(5), at(6), at(7)};
        std::uint32_t value = 0;
        Endian::ByteArrayToLong(bytes, value, true);
        char text[16];
        // Subtracts 20 and prints eight uppercase hex digits, so 0x120 becomes "0000010C". The
        // arithmetic is unsigned, so a value below 20 wraps around.
        std::snprintf(text, sizeof(text), "%08X", static_cast<unsigned>(value - 20));
        return text;
    }
    if (key == "GetNbrOfEntries") {
        const std::uint8_t bytes[2] = {at(4), at(5)};
        std::uint16_t value = 0;
        Endian::ByteArrayToShort(bytes, value, true);
        char text[16];
        // The 16-bit count at bytes 4 and 5 is zero-padded to eight decimal digits, so 42 becomes
        // "00000042".
        std::snprintf(text, sizeof(text), "%08d", static_cast<int>(value));
        return text;
    }
    return TextAt(answer, received, 4);
}

// Returns a raw status word, not a result code. copyOut truncates to textSize-1 and always
// terminates the text. A null or zero-size buffer is left untouched.
std::uint16_t TarnwickProtocol::GetInfo(const std::string& key, char* text, std::size_t textSize)
{
    auto copyOut = [text, textSize](const std::string& value) {
        if (text == nullptr || textSize == 0)
            return;
        const std::size_t length = std::min(value.size(), textSize - 1);
        std::memcpy(text, value.data(), length);
        text[length] = '\0';
    };
    // Answered locally from the USB device path, without any exchange.
    if (key == "VantorDeviceIdentifier") {
        char path[4096] = {0};
        mUSBDevice->GetDevicePath(path, sizeof(path));
        copyOut(path);
        return kStatusSuccess;
    }
    ByteVector command;
    if (key == "ChipId")
        command = Frame(0x7807);
    else if (key == "FirmwareVersion")
        command = Frame(0x7701);
    else if (key == "InfoStrings" || key == "SerialNumber")
        command = Frame(0x7812);
    else if (key == "PIPE_On" || key == "PIPE_Off") {
        command = Frame(0x7813);
        command.push_back(key == "PIPE_On" ? 1 : 0);
    } else if (key == "GetBufferSize")
        command = Frame(0x7811);
    else if (key == "EnterBootLoader") {
        command = Frame(0x7810);
        Append32(command, kl450::kBootLoaderGuard);
    } else if (key == "RebootDevice")
        command = Frame(0x7714);
    else if (key == "GetNbrOfEntries")
        command = Frame(0x7819);
    else if (key == "BootloaderVersion")
        command = Frame(0x782D);
    else
        command = Frame(0x0000);
    const bool longCommand = key == "EnterBootLoader" || key == "RebootDevice";
    const Exchanged exchanged = Exchange(command, kInfoAnswer, longCommand);
    if (!exchanged.ok)
        return kStatusExchangeFailed;
    std::uint16_t status = exchanged.status;
    // The variant is normalized to kStatusSuccess both for the check and in the returned value.
    if (status == kStatusSuccessVariant)
        status = kStatusSuccess;
    // Failure statuses are returned unmapped, and text is left as it was.
    if (getResult(status) != 0)
        return status;
    copyOut(FormatInfoText(key, exchanged.answer, exchanged.received));
    return status;
}

std::uint16_t TarnwickProtocol::DownloadData(std::uint32_t offset, std::uint32_t length,
                                             const std::uint8_t* data)
{
    // Null data is rejected only when length is non-zero.
    if (data == nullptr && length != 0)
        TW_THROW(0x3005, "xData must not be null");
    // Frame layout: opcode, offset, length, then the data bytes. It uses the long timeout.
    ByteVector command = Frame(0x7712);
    Append32(command, offset);
    Append32(command, length);
    if (length != 0)
        command.insert(command.end(), data, data + length);
    return StatusCommand(command, true);
}

std::uint16_t TarnwickProtocol::FlashData(std::uint8_t imageType, std::uint32_t length)
{
    ByteVector command = Frame(0x7713);
    command.push_back(imageType);
    Append32(command, length);
    return StatusCommand(command, true);
}

std::uint16_t TarnwickProtocol::FileOpen(const char* name, std::uint8_t mode)
{
    if (name == nullptr)
        TW_THROW(0x3005, "xName must not be null");
    ByteVector command = Frame(0x7720);
    command.push_back(mode);
    // The name is sent without its terminator, so one zero byte is appended explicitly. FileOpen
    // uses the normal timeout, unlike the other file commands.
    command.insert(command.end(), name, name + std::strlen(name));
    command.push_back(0);
    return StatusCommand(command);
}

std::uint16_t TarnwickProtocol::FileClose()
{
    return StatusCommand(Frame(0x7721), true);
}

// length is in-out: the buffer capacity on entry and the piece size on success. It is unchanged on
// any failure.
std::uint16_t TarnwickProtocol::FileRead(unsigned long& length, std::uint8_t* buffer)
{
    if (buffer == nullptr && length != 0)
        TW_THROW(0x3005, "xBuffer must not be null");
    const Exchanged exchanged = Exchange(Frame(0x7722), length + kFileReadOverhead);
    if (!exchanged.ok)
        return kStatusExchangeFailed;
    if (getResult(exchanged.status) != 0)
        return exchanged.status;
    // The device chooses the piece size: a piece that does not fit the
    // caller's buffer (or an answer without its 8-byte head) is no answer.
    if (exchanged.received < 8 || exchanged.received - 8 > length)
        return kStatusExchangeFailed;
    // Example: capacity 1024 and 520 bytes received give length 512, and answer bytes 8 to 519 are
    // copied.
    length = exchanged.received - 8;
    std::copy_n(exchanged.answer.begin() + 8, length, buffer);
    return exchanged.status;
}

std::uint16_t TarnwickProtocol::FileWrite(unsigned long length, const std::uint8_t* data)
{
    if (data == nullptr && length != 0)
        TW_THROW(0x3005, "xData must not be null");
    ByteVector command = Frame(0x7723);
    Append32(command, static_cast<std::uint32_t>(length));
    if (length != 0)
        command.insert(command.end(), data, data + length);
    return StatusCommand(command, true);
}

std::uint16_t TarnwickProtocol::FileDelete(const char* name)
{
    if (name == nullptr)
        TW_THROW(0x3005, "xName must not be null");
    ByteVector command = Frame(0x7725);
    command.insert(command.end(), name, name + std::strlen(name));
    command.push_back(0);
    return StatusCommand(command, true);
}

TW_ResultType TarnwickProtocol::GetDiskSpace(ByteVector& bytes)
{
    // Uses opcode 0x7812, the same one GetInfo sends for "InfoStrings" and "SerialNumber".
    return PayloadCommand(0x7812, bytes);
}

std::string TarnwickProtocol::GenerateInterrupt(std::uint16_t event)
{
    ByteVector command = Frame(0x7815);
    Append16(command, event);
    const Exchanged exchanged = Exchange(command, kSmallAnswer);
    // Only a failed exchange is reported, as fixed text. The status word is not checked, and the
    // text is read from offset 4.
    if (!exchanged.ok)
        return "DeviceCommunicationError";
    return TextAt(exchanged.answer, exchanged.received, 4);
}

TW_ResultType TarnwickProtocol::GetPreview(ByteVector& buffer)
{
    return PayloadCommand(0x7816, buffer);
}

TW_ResultType TarnwickProtocol::GetLab(float labA[3], float labD65[3], TW_ApertureType& aperture)
{
    const Exchanged exchanged = Exchange(Frame(0x7817), kSmallAnswer);
    const TW_ResultType result = ResultOf(exchanged);
    if (result != 0)
        return result;
    for (int i = 0; i < 3; ++i) {
        // Reads three floats at offsets 4, 8 and 12, three more at 16, 20 and 24, and the aperture
        // byte at 28.
        Endian::ByteArrayToFloat(exchanged.answer.data() + 4 + 4 * i, labA[i], true);
        Endian::ByteArrayToFloat(exchanged.answer.data() + 16 + 4 * i, labD65[i], true);
    }
    aperture = static_cast<TW_ApertureType>(exchanged.answer[28]);
    return 0;
}

TW_ResultType TarnwickProtocol::CalibrateDevice()
{
    return SimpleCommand(Frame(0x7818));
}

TW_ResultType TarnwickProtocol::GetRecordData(std::uint16_t index, ByteVector& bytes)
{
    ByteVector command = Frame(0x7820);
    Append16(command, index);
    return PayloadCommand(command, bytes);
}

TW_ResultType TarnwickProtocol::GetFandecks(ByteVector& bytes)
{
    return PayloadCommand(0x7821, bytes);
}

ByteVector TarnwickProtocol::FandeckNameParameter(const ByteVector& name)
{
    // Scans the name in aligned byte pairs and cuts at the first zero pair, or else at the largest
    // even length. One zero pair is then appended. Example: 41 00 42 00 00 00 43 00 → 41 00 42 00
    // 00 00. A five-byte name without a zero pair keeps four bytes.
    std::size_t end = name.size() & ~std::size_t(1);
    for (std::size_t i = 0; i + 1 < name.size(); i += 2)
        if (name[i] == 0 && name[i + 1] == 0) {
            end = i;
            break;
        }
    ByteVector parameter(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(end));
    parameter.push_back(0);
    parameter.push_back(0);
    return parameter;
}

TW_ResultType TarnwickProtocol::SetFandeck(const ByteVector& name, std::uint8_t status)
{
    ByteVector command = Frame(0x7822);
    const ByteVector parameter = FandeckNameParameter(name);
    command.insert(command.end(), parameter.begin(), parameter.end());
    command.push_back(status);
    return SimpleCommand(command);
}

TW_ResultType TarnwickProtocol::GetMultiColor(ByteVector& bytes)
{
    return PayloadCommand(0x7823, bytes);
}

TW_ResultType TarnwickProtocol::SetAperture(std::uint8_t aperture)
{
    ByteVector command = Frame(0x7824);
    command.push_back(aperture);
    return SimpleCommand(command);
}

TW_ResultType TarnwickProtocol::GetAperture(ByteVector& bytes)
{
    const Exchanged exchanged = Exchange(Frame(0x7825), kLargeAnswer);
    const TW_ResultType result = ResultOf(exchanged);
    // Only byte 4 is returned, and only into a non-empty vector.
    if (result == 0 && !bytes.empty())
        bytes[0] = exchanged.answer[4];
    return result;
}

TW_ResultType TarnwickProtocol::GetCalibrationStatus(ByteVector& bytes)
{
    const Exchanged exchanged = Exchange(Frame(0x7828), kLargeAnswer);
    const TW_ResultType result = ResultOf(exchanged);
    if (result == 0 && !bytes.empty())
        bytes[0] = exchanged.answer[4];
    return result;
}

TW_ResultType TarnwickProtocol::SetDeviceMode(std::uint8_t mode)
{
    ByteVector command = Frame(0x7829);
    command.push_back(mode);
    return SimpleCommand(command);
}

// The status word is not examined: callers poll this while the device
// restarts and rely on any answer counting (see the reboot sequences).
TW_ResultType TarnwickProtocol::GetDeviceMode(ByteVector& bytes)
{
    const Exchanged exchanged = Exchange(Frame(0x782A), kLargeAnswer);
    if (!exchanged.ok)
        return 3;
    if (!bytes.empty())
        bytes[0] = exchanged.answer[4];
    return 0;
}

TW_ResultType TarnwickProtocol::GetTimeToCalibrate(std::int64_t& time)
{
    const Exchanged exchanged = Exchange(Frame(0x782E), kLargeAnswer);
    const TW_ResultType result = ResultOf(exchanged);
    if (result != 0)
        return result;
    std::uint32_t value = 0;
    Endian::ByteArrayToLong(exchanged.answer.data() + 4, value, true);
    time = static_cast<std::int64_t>(value);
    return 0;
}

TW_ResultType TarnwickProtocol::GetLanguages(ByteVector& bytes)
{
    return PayloadCommand(0x7830, bytes);
}

TW_ResultType TarnwickProtocol::SetLanguage(std::uint16_t language)
{
    ByteVector command = Frame(0x7831);
    Append16(command, language);
    return SimpleCommand(command);
}

TW_ResultType TarnwickProtocol::DeleteFandeck(const ByteVector& name)
{
    ByteVector command = Frame(0x7832);
    const ByteVector parameter = FandeckNameParameter(name);
    command.insert(command.end(), parameter.begin(), parameter.end());
    return SimpleCommand(command, true);
}

TW_ResultType TarnwickProtocol::DeleteRecordData(std::uint16_t index, bool all, std::uint16_t& count)
{
    ByteVector command = Frame(0x7833);
    // With all set, it sends index 0, the guard constant and the long timeout. Otherwise it sends
    // the index and 0.
    Append16(command, all ? 0 : index);
    Append32(command, all ? kl450::kDeleteAllRecordsGuard : 0);
    const Exchanged exchanged = Exchange(command, kCountAnswer, all);
    if (!exchanged.ok)
        return 3;
    // count is written whenever the exchange succeeded, even if the status then maps to a failure.
    Endian::ByteArrayToShort(exchanged.answer.data() + 4, count, true);
    return getResult(exchanged.status);
}

TW_ResultType TarnwickProtocol::Preview(bool on)
{
    ByteVector command = Frame(0x7834);
    command.push_back(on ? 1 : 0);
    return SimpleCommand(command);
}

TW_ResultType TarnwickProtocol::TriggerMeasurement(TW_ApertureType aperture)
{
    ByteVector command = Frame(0x7835);
    command.push_back(static_cast<std::uint8_t>(aperture));
    return SimpleCommand(command);
}

TW_ResultType TarnwickProtocol::SetDeltaE(sDeltaEData settings)
{
    ByteVector command = Frame(0x7836);
    // The five floats are sent in exactly this order.
    for (float value : {settings.matchPerformanceTolerance, settings.priorityFandeckOffset,
                        settings.deWeightFactorL, settings.deWeightFactorC, settings.deWeightFactorH}) {
        std::uint8_t bytes[4];
        Endian::FloatToByteArray(value, bytes, true);
        command.insert(command.end(), bytes, bytes + 4);
    }
    return SimpleCommand(command);
}

TW_ResultType TarnwickProtocol::GetDeltaE(ByteVector& bytes)
{
    return PayloadCommand(0x7837, bytes);
}

TW_ResultType TarnwickProtocol::EnableTestFunction(std::uint32_t id, bool on)
{
    ByteVector command = Frame(on ? 0x7901 : 0x7900);
    Append32(command, id);
    return SimpleCommand(command);
}

TW_ResultType TarnwickProtocol::DisplayImage(const ByteVector& image)
{
    // Exactly kDisplayImageSize bytes are sent: a longer image is cut off, and a shorter one
    // throws.
    if (image.size() < kDisplayImageSize)
        TW_THROW(0x3005, "xImage must hold 77440 bytes");
    ByteVector command = Frame(0x7903);
    command.insert(command.end(), image.begin(), image.begin() + kDisplayImageSize);
    return SimpleCommand(command);
}

TW_ResultType TarnwickProtocol::SetDateTime(const ByteVector& bytes)
{
    // Only the first seven bytes are sent.
    if (bytes.size() < 7)
        TW_THROW(0x3005, "xClock must hold 7 bytes");
    ByteVector command = Frame(0x7904);
    command.insert(command.end(), bytes.begin(), bytes.begin() + 7);
    return SimpleCommand(command);
}

TW_ResultType TarnwickProtocol::GetBatteryState(ByteVector& bytes)
{
    return PayloadCommand(0x7905, bytes);
}

TW_ResultType TarnwickProtocol::GetDateTime(ByteVector& bytes)
{
    return PayloadCommand(0x970A, bytes);
}

std::uint32_t TarnwickProtocol::MapEventWord(std::uint16_t raw)
{
    // Converts a raw event word into the code space that the device manager's MapEventToMessage
    // reads. 0 becomes 0x2009 and 2 becomes 0. The listed codes pass through unchanged, and
    // anything else becomes 0x63, e.g. 0x2209.
    if (raw == 0)
        return 0x2009;
    if (raw == 2)
        return 0;
    if (raw == 1 || raw == 0x0100 || (raw >= 0x2201 && raw <= 0x2208) || (raw >= 0x2210 && raw <= 0x2217) ||
        (raw >= 0x2220 && raw <= 0x2227) || (raw >= 0x2250 && raw <= 0x2258))
        return raw;
    return 0x63;
}

std::uint32_t TarnwickProtocol::WaitForDeviceEvent(bool abortFirst)
{
    // Aborts pipe 3 before reading when asked.
    if (abortFirst)
        mUSBDevice->Abort(3);
    std::uint16_t raw = 0;
    try {
        ByteVector word(2, 0);
        // Reads two bytes from pipe 3 with default timeouts. The conversion flag is false here,
        // unlike in command frames.
        mUSBDevice->Read(3, word, USBTimeoutType{});
        Endian::ByteArrayToShort(word.data(), raw, false);
    } catch (...) {
        // Any read failure counts as raw 0, so it is reported as 0x2009.
        raw = 0;
    }
    return MapEventWord(raw);
}

void TarnwickProtocol::StopEventRead()
{
    // Stops pipe 3, the same pipe WaitForDeviceEvent reads from.
    mUSBDevice->StopPipe(3);
}

} // namespace Orvesta::DeviceDriver::Tarnwick::LowLevel
