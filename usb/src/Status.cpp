#include "qnd/usb/Usb.h"

namespace qnd::usb {

namespace {

struct StatusEntry
{
    int status;
    std::uint32_t platform;
    const char* text;
};

// The platform's numbers for the conditions a transfer can end in. A time-out
// of a transfer is the USB transaction time-out (its low 16 bits, 16465, are what
// callers that cut the status to 16 bits print), not the general I/O time-out.
constexpr StatusEntry kStatusTable[] = {
    {kSuccess, 0x00000000u, "no error"},
    {kErrorIo, 0xE00002EDu, "device not responding"},
    {kErrorInvalidParam, 0xE00002C2u, "invalid argument"},
    {kErrorAccess, 0xE00002C1u, "privilege violation"},
    {kErrorNoDevice, 0xE00002C0u, "no such device"},
    {kErrorNotFound, 0xE00002F0u, "data was not found"},
    {kErrorBusy, 0xE00002C5u, "device already open by other process"},
    {kErrorTimeout, 0xE0004051u, "transaction timed out"},
    {kErrorOverflow, 0xE00002E8u, "data overrun"},
    {kErrorPipe, 0xE000404Fu, "Pipe has stalled, error needs to be cleared"},
    {kErrorInterrupted, 0xE00002EBu, "transaction aborted"},
    {kErrorNoMem, 0xE00002BDu, "memory allocation error"},
    {kErrorNotSupported, 0xE00002C7u, "unsupported function"},
};

constexpr StatusEntry kOther = {kErrorOther, 0xE00002BCu, "general error"};

// Platform statuses no transfer of ours ends in, which callers still name.
constexpr StatusEntry kPlatformOnly[] = {
    {kErrorOther, 0xE00002D6u, "I/O Timeout"},
    {kErrorOther, 0xE000405Fu, "no async port has been opened for interface"},
};

const StatusEntry& Lookup(int status)
{
    for (const auto& entry : kStatusTable) {
        if (entry.status == status)
            return entry;
    }
    return kOther;
}

} // namespace

std::int32_t ToPlatformStatus(int status)
{
    return static_cast<std::int32_t>(Lookup(status).platform);
}

const char* StatusText(int status)
{
    return Lookup(status).text;
}

const char* PlatformStatusText(std::uint32_t platformStatus)
{
    for (const auto& entry : kStatusTable) {
        if (entry.platform == platformStatus)
            return entry.text;
    }
    for (const auto& entry : kPlatformOnly) {
        if (entry.platform == platformStatus)
            return entry.text;
    }
    return kOther.platform == platformStatus ? kOther.text : nullptr;
}

} // namespace qnd::usb
