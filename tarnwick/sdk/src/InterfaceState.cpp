/*
 * Defines the shared handle table, last result, status word and short-answer buffer, and the
 * helpers that map a handle to its slot, a status word to a result, and an answer into a caller's
 * buffer.
 */
#include "InterfaceState.h"

#include "tarnwick/core/TarnwickProtocol.h"

#include <cstring>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

std::array<std::string, kHandleCount> sHandle;
TW_ResultType result = 0;
std::uint16_t eResult = 0;
std::array<unsigned char, kShortAnswerSize> sInfo{};

std::string* HandleSlot(TW_deviceHandleType handle)
{
    const TW_deviceHandleType index = handle - 1u;
    return index < kHandleCount ? &sHandle[index] : nullptr;
}

TW_ResultType getResult(std::uint16_t status)
{
    if (status == LowLevel::TarnwickProtocol::kStatusSuccessVariant)
        return 16;
    return LowLevel::TarnwickProtocol::getResult(status);
}

void CopyAnswer(const std::string& answer, char* buffer, std::size_t size)
{
    std::size_t length = answer.size();
    if (length >= size) {
        // With size 4 and answer "abcdef", length becomes 3 and "abc" plus the terminator fill the
        // buffer.
        length = size - 1;
        // Never end inside a character: step back over continuation bytes.
        while (length > 0 && (static_cast<unsigned char>(answer[length]) & 0xC0) == 0x80)
            --length;
    }
    std::memcpy(buffer, answer.data(), length);
    buffer[length] = '\0';
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
