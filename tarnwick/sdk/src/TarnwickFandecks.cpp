// Fandecks on the device: the list (TW_GetFandeckVersion, TW_GetSelectedFandeck,
// TW_GetPreferredFandeck), their state, deleting one, deleting a CSV file.

#include "DeviceFileNames.h"
#include "FandeckList.h"
#include "InterfaceCall.h"
#include "TarnwickInternal.h"
#include "VersionHelper.h"

#include "tarnwick/core/TarnwickProtocol.h"

#include <utf8.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

using namespace Orvesta::DeviceDriver::Tarnwick;
using namespace Orvesta::DeviceDriver::Tarnwick::SDK;
using LowLevel::ByteVector;
using LowLevel::TarnwickProtocol;

namespace {

// Size of the zero-filled buffer GetFandecks fills with the device's list.
constexpr std::size_t kFandeckListBuffer = 32768;
// Longer names are refused; the scan stops a little beyond the limit.
constexpr std::size_t kNameScan = 1024;
// The entry state that marks the preferred fandeck; SetFandeckState sends it to make one
// preferred.
constexpr std::uint8_t kPreferred = 2;
// File type of the fandeck records in Versions.dat that TW_DeleteFandeck drops.
constexpr std::uint16_t kFandeckType = 7;

using Visit = std::function<void(unsigned, const sFandeckVersion&, std::uint8_t)>;

// Reads the device's list and walks at most `limit` entries (none without
// an output). The count goes to `count` when given; when entries run past
// the data the count says how many were visited and the call fails.
TW_ResultType WalkDeviceList(unsigned* count, unsigned limit, unsigned& visited, const Visit& visit)
{
    ByteVector buffer(kFandeckListBuffer, 0);
    // A failing GetFandecks result is returned as it is, before visited or count is touched.
    const TW_ResultType got = ActiveDevice()->GetFandecks(buffer);
    if (got != 0)
        return got;
    visited = 0;
    try {
        // The walk is bounded by the last reply's payload length, not by the buffer's size.
        const unsigned n =
            WalkFandeckList(buffer.data(), TarnwickProtocol::LastPayloadLength(), limit,
                            [&](unsigned index, const sFandeckVersion& entry, std::uint8_t state) {
                                visit(index, entry, state);
                                // visited is the last index reached plus one, so after a throw it
                                // tells how many entries were delivered.
                                visited = index + 1;
                            });
        // With a limit the count is the number visited; with limit 0 it is what WalkFandeckList
        // returns.
        if (count != nullptr)
            *count = limit > 0 ? visited : n;
    } catch (...) {
        // A list that runs on still stores its partial count; the exception then goes on to the
        // frame, which makes it the call's result.
        if (count != nullptr)
            *count = visited;
        throw;
    }
    return 0;
}

// The caller's fandeck name as UTF-16 little-endian with its zero unit:
// 4002 when it is not UTF-8; names that cannot be a fandeck are refused (13).
TW_ResultType FandeckName(const unsigned char* xFandeck, ByteVector& name)
{
    RequireNotNull(xFandeck, "xFandeck");
    const char* text = reinterpret_cast<const char*>(xFandeck);
    // strnlen bounds the read to 1024 bytes even when the caller's text has no terminator.
    const std::string utf8(text, ::strnlen(text, kNameScan));
    // UTF-8 is checked first, so malformed bytes give 4002 rather than the 0x3005 of a name rule.
    if (utf8::find_invalid(utf8.begin(), utf8.end()) != utf8.end())
        return 4002;
    // An empty text means an acceptable name; any other text becomes the error's message.
    const std::string problem = FandeckNameProblem(utf8);
    if (!problem.empty())
        TW_THROW(0x3005, problem);
    std::vector<std::uint16_t> units;
    utf8::utf8to16(utf8.begin(), utf8.end(), std::back_inserter(units));
    // The zero unit is added here because the UTF-8 text carries no terminator.
    units.push_back(0);
    name.clear();
    // Each unit goes low byte first: "A" becomes 0x41 0x00, and the name ends in 0x00 0x00.
    for (const std::uint16_t unit : units) {
        name.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        name.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return 0;
}

// Shared body of TW_EnableFandeck (state 0 or 1) and TW_SetPreferredFandeck (kPreferred): the name
// is checked and converted before the device is asked to set its state.
TW_ResultType SetFandeckState(const char* function, TW_deviceHandleType handle, const unsigned char* xFandeck,
                              std::uint8_t state)
{
    InterfaceCall call(function);
    call.Declare("handle", &handle);
    return call.Run(HandleCheck::kSelect, handle, [&]() -> TW_ResultType {
        ByteVector name;
        const TW_ResultType checked = FandeckName(xFandeck, name);
        if (checked != 0)
            return checked;
        return ActiveDevice()->SetFandeck(name, state);
    });
}

} // namespace

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

TW_ResultType TW_GetFandeckVersion(TW_deviceHandleType handle, unsigned int* count, sFandeckVersion* entries)
{
    InterfaceCall call("TW_GetFandeckVersion");
    call.Declare("handle", &handle);
    return call.Run(HandleCheck::kSelect, handle, [&]() -> TW_ResultType {
        RequireNotNull(count, "count");
        unsigned visited = 0;
        // With entries null the limit is 0 and only the count is filled; otherwise *count on entry
        // is the capacity of entries and on return the number written.
        return WalkDeviceList(
            count, entries != nullptr ? *count : 0, visited,
            [&](unsigned index, const sFandeckVersion& entry, std::uint8_t) { entries[index] = entry; });
    });
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK

extern "C" TW_ResultType TW_GetSelectedFandeck(TW_deviceHandleType handle, unsigned int* count,
                                               sSelectedFandeck* entries)
{
    InterfaceCall call("TW_GetSelectedFandeck");
    call.Declare("handle", &handle);
    return call.Run(HandleCheck::kSelect, handle, [&]() -> TW_ResultType {
        RequireNotNull(count, "count");
        unsigned visited = 0;
        // Same walk as TW_GetFandeckVersion, copying only each entry's file name and enabled flag.
        return WalkDeviceList(count, entries != nullptr ? *count : 0, visited,
                              [&](unsigned index, const sFandeckVersion& entry, std::uint8_t) {
                                  std::memcpy(entries[index].deviceFileName, entry.deviceFileName,
                                              sizeof(entry.deviceFileName));
                                  entries[index].enabled = entry.enabled;
                              });
    });
}

extern "C" TW_ResultType TW_GetPreferredFandeck(TW_deviceHandleType handle, char* name)
{
    // Empty before anything else, so that no failure leaves an old name.
    if (name != nullptr)
        name[0] = '\0';
    InterfaceCall call("TW_GetPreferredFandeck");
    call.Declare("handle", &handle);
    return call.Run(HandleCheck::kSelect, handle, [&]() -> TW_ResultType {
        RequireNotNull(name, "name");
        unsigned visited = 0;
        // Every entry is walked: the last preferred one wins, so a list that
        // breaks off names none.
        try {
            // Limit 0xFFFF lets the walk go through the list though no array is filled; limit 0
            // would visit no entry.
            return WalkDeviceList(
                nullptr, 0xFFFF, visited, [&](unsigned, const sFandeckVersion& entry, std::uint8_t state) {
                    // The whole fixed field is copied, so a later preferred entry fully replaces
                    // an earlier one.
                    if (state == kPreferred)
                        std::memcpy(name, entry.deviceFileName, sizeof(entry.deviceFileName));
                });
        } catch (...) {
            // A name copied before the list broke off is cleared, so no name comes from a partial
            // walk.
            name[0] = '\0';
            throw;
        }
    });
}

extern "C" TW_ResultType TW_EnableFandeck(TW_deviceHandleType handle, unsigned char* xFandeck, bool xStatus)
{
    return SetFandeckState("TW_EnableFandeck", handle, xFandeck, xStatus ? 1 : 0);
}

extern "C" TW_ResultType TW_SetPreferredFandeck(TW_deviceHandleType handle, unsigned char* xFandeck)
{
    return SetFandeckState("TW_SetPreferredFandeck", handle, xFandeck, kPreferred);
}

extern "C" TW_ResultType TW_DeleteFandeck(TW_deviceHandleType handle, unsigned char* xFandeck,
                                          const char* FileID)
{
    InterfaceCall call("TW_DeleteFandeck");
    call.Declare("handle", &handle);
    return call.Run(HandleCheck::kSelect, handle, [&]() -> TW_ResultType {
        // FileID is checked before the device is touched; a null one leaves the fandeck in place.
        RequireNotNull(FileID, "FileID");
        ByteVector name;
        TW_ResultType step = FandeckName(xFandeck, name);
        if (step != 0)
            return step;
        // The device deletes first; a failure there leaves the version records untouched.
        step = ActiveDevice()->DeleteFandeck(name);
        if (step != 0)
            return step;
        step = readVersionFromDevice();
        // 34: there is no Versions.dat, so no record to drop.
        if (step == 34)
            return 0;
        if (step != 0)
            return step;
        VersionHelper list;
        for (VersionHelper& entry : VersionEntries(Versions())) {
            // Records are added back from this copy, taken before getShort and getStrP read from
            // entry.
            const VersionHelper kept = entry;
            std::uint16_t type = 0;
            char recordFileID[TW_TextFieldSize];
            // Only a record of type 7 whose file ID equals FileID is dropped, every such record,
            // not just the first; records whose fields cannot be read are kept.
            if (entry.getShort(type) && type == kFandeckType && entry.getStrP(recordFileID) &&
                std::strcmp(recordFileID, FileID) == 0)
                continue;
            list.addVersion(kept);
        }
        // The rebuilt list is written back even when no record matched.
        return writeVersionToDevice(list);
    });
}

extern "C" TW_ResultType TW_DeleteCSVFile(TW_deviceHandleType handle, unsigned char* xCSVFile)
{
    InterfaceCall call("TW_DeleteCSVFile");
    call.Declare("handle", &handle);
    return call.Run(HandleCheck::kSelect, handle, [&]() -> TW_ResultType {
        RequireNotNull(xCSVFile, "xCSVFile");
        const char* text = reinterpret_cast<const char*>(xCSVFile);
        const std::string name(text, ::strnlen(text, kNameScan));
        // Only a plain device name ending in CSV reaches FileDelete; anything else gives 38 with
        // no device command.
        if (!IsPlainDeviceName(name) || !HasEnding(name, "CSV"))
            return 38;
        eResult = ActiveDevice()->FileDelete(name.c_str());
        // The raw status stays in eResult and is mapped by the interface's own table, where 0x3327
        // counts as failure.
        return getResult(eResult);
    });
}

// The call only opens a frame: it takes the lock, clears the last error, is recorded, and returns
// 0.
TW_ResultType TW_ReadFandeckInformation(unsigned int,
                                        TW_ResultType (*)(unsigned char*, unsigned long*, void*), void*)
{
    InterfaceCall call("TW_ReadFandeckInformation");
    // Reserved: nothing is read and the callback is never called.
    return call.Run(HandleCheck::kNone, 0, [] { return 0; });
}
