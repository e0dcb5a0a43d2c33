// Feeds arbitrary device answers to every answer decoder of the command
// protocol: the first byte picks the operation, the rest is the answer.

#include "../tests/FakeUsbDevice.h"
#include "tarnwick/core/TarnwickProtocol.h"
#include "tarnwick/utilities/TarnwickException.h"

#include <cstddef>
#include <cstdint>

using namespace Orvesta::DeviceDriver::Tarnwick::LowLevel;

// Each input first runs the text and event decoders directly, then one protocol command whose
// device answer is the remaining bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // An empty input has no selector byte, so it is skipped.
    if (size < 1)
        return 0;
    const std::uint8_t selector = data[0];
    const ByteVector answer(data + 1, data + size);

    static const char* const keys[] = {
        "ChipId",        "FirmwareVersion", "BootloaderVersion", "SerialNumber",
        "GetBufferSize", "GetNbrOfEntries", "InfoStrings",       "Other"};
    // Every info key formats the same answer bytes, and the given length is the whole answer.
    for (const char* key : keys)
        (void)TarnwickProtocol::FormatInfoText(key, answer, answer.size());
    // The event word needs the first two answer bytes, taken little-endian: data[1] is the low
    // byte.
    if (size >= 3)
        (void)TarnwickProtocol::MapEventWord(static_cast<std::uint16_t>(data[1] | (data[2] << 8)));
    (void)TarnwickProtocol::FandeckNameParameter(answer);

    auto device = std::make_shared<tarnwick_test::FakeUsbDevice>();
    // The fake device is given the answer bytes to use for the single command issued below.
    device->Script(answer);
    TarnwickProtocol protocol(device);
    // The 16-byte and 32768-byte buffers give decoders a short target and a long one, according to
    // the command.
    ByteVector small(16), large(32768);
    char text[264];
    std::uint8_t buffer[256];
    unsigned long length = sizeof(buffer);
    float labA[3], labD65[3];
    TW_ApertureType aperture = eApertureSmall;
    std::int64_t time = 0;
    std::uint16_t count = 0;
    // The low four bits pick the command. In case 0 the high four bits, modulo 8, pick the info
    // key, so selector 0x30 asks GetInfo for SerialNumber.
    switch (selector % 16) {
    case 0:
        protocol.GetInfo(keys[(selector >> 4) % 8], text, sizeof(text));
        break;
    case 1:
        protocol.FileRead(length, buffer);
        break;
    case 2:
        protocol.GetLab(labA, labD65, aperture);
        break;
    case 3:
        protocol.GetDeltaE(small);
        break;
    case 4:
        protocol.GetFandecks(large);
        break;
    case 5:
        protocol.GetRecordData(0, large);
        break;
    case 6:
        protocol.GetDeviceMode(small);
        break;
    case 7:
        protocol.DeleteRecordData(0, false, count);
        break;
    case 8:
        protocol.GetTimeToCalibrate(time);
        break;
    case 9:
        (void)protocol.GenerateInterrupt(0);
        break;
    case 10:
        protocol.GetAperture(small);
        break;
    case 11:
        protocol.GetDiskSpace(large);
        break;
    case 12:
        protocol.GetBatteryState(small);
        break;
    case 13:
        protocol.GetPreview(large);
        break;
    case 14:
        protocol.GetLanguages(large);
        break;
    // Selectors whose low four bits are 15 land here.
    default:
        protocol.GetCalibrationStatus(small);
        break;
    }
    return 0;
}
