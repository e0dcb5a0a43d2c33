// The boot-loader entry of a firmware, boot-loader or welcome-image upload.

#include "FileTransfer.h"
#include "InterfaceCall.h"
#include "InterfaceWait.h"
#include "TarnwickInternal.h"
#include "VersionHelper.h"

#include "tarnwick/core/TarnwickDeviceManager.h"
#include "tarnwick/core/TarnwickProtocol.h"

#include <vector>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

namespace {

constexpr int kBootLoaderPolls = 61;
constexpr unsigned long kEnterBootLoaderEvent = 0x000B;

} // namespace

TW_ResultType EnterBootLoader(TW_deviceHandleType handle, const FileTransfer& transfer)
{
    TW_DeviceMode mode = eDeviceModeUndefined;
    TW_ResultType step = TW_GetDeviceMode(handle, &mode);
    if (step != 0)
        return step;
    // Already there (an update that stopped half-way): nothing to switch.
    if (mode == eDeviceModeBootLoader)
        return 0;
    // Recorded now: the boot loader serves no file commands.
    step =
        RecordUploadedFile(static_cast<std::uint16_t>(transfer.type), transfer.record.FileID,
                           transfer.record.SKU, transfer.record.Description, transfer.record.VersionString);
    if (step != 0)
        return step;
    InterfaceWait::Wait();
    char* serial = reinterpret_cast<char*>(sInfo.data());
    serial[0] = '\0';
    (void)GetOptionInto("TW_GetOption", "SerialNumber", serial, sInfo.size());
    // Posted without waiting for room: the interface never waits for the
    // message thread, whose handler may be waiting for it.
    TarnwickDeviceManager::Instance()->PostEvent(serial, kEnterBootLoaderEvent);
    {
        auto device = ActiveDevice();
        std::vector<char> answer(LowLevel::TarnwickProtocol::kInfoAnswer + 1, '\0');
        eResult = device->GetInfo("EnterBootLoader", answer.data(), answer.size());
        step = getResult(eResult);
        if (step != 0)
            return step;
    }
    InterfaceWait::Wait();
    bool inBootLoader = false;
    for (int poll = 0; poll < kBootLoaderPolls && !inBootLoader; ++poll) {
        InterfaceWait::Wait();
        if (TW_GetDeviceMode(handle, &mode) != 0)
            continue;
        if (mode != eDeviceModeBootLoader)
            return 41;
        inBootLoader = true;
    }
    if (!inBootLoader)
        return 1;
    InterfaceWait::Wait();
    (void)TW_SetOption("DeviceType", HandleSlot(handle)->c_str());
    InterfaceWait::Wait();
    return 0;
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
