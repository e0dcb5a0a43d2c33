// TW_Reboot: restart the device and wait until it answers again.

#include "InterfaceCall.h"
#include "InterfaceWait.h"
#include "TarnwickInternal.h"

#include "tarnwick/core/TarnwickDeviceManager.h"
#include "tarnwick/core/TarnwickProtocol.h"

#include <vector>

using namespace Orvesta::DeviceDriver::Tarnwick;
using namespace Orvesta::DeviceDriver::Tarnwick::SDK;

namespace {

// Up to 61 mode queries after the restart request before TW_Reboot gives up and returns 1; each
// query comes after an InterfaceWait::Wait().
constexpr int kRestartPolls = 61;
constexpr unsigned long kLeaveBootLoaderEvent = 0x000C;

} // namespace

extern "C" TW_ResultType TW_Reboot(TW_deviceHandleType deviceHandle)
{
    InterfaceCall call("TW_Reboot");
    call.Declare("deviceHandle", &deviceHandle);
    return call.Run(HandleCheck::kRange, deviceHandle, [&]() -> TW_ResultType {
        TW_DeviceMode mode = eDeviceModeUndefined;
        // A failed mode query ends the reboot before anything is sent, and its result is returned
        // unchanged.
        TW_ResultType step = TW_GetDeviceMode(deviceHandle, &mode);
        if (step != 0)
            return step;
        if (mode == eDeviceModeBootLoader) {
            // The serial number is read into the shared sInfo buffer, and that buffer is what
            // PostEvent receives.
            char* serial = reinterpret_cast<char*>(sInfo.data());
            step = GetOptionInto("TW_GetOption", "SerialNumber", serial, sInfo.size());
            if (step != 0)
                return step;
            // Posted without waiting for room: the interface never waits for
            // the message thread, whose handler may be waiting for it.
            TarnwickDeviceManager::Instance()->PostEvent(serial, kLeaveBootLoaderEvent);
        }
        {
            auto device = ActiveDevice();
            std::vector<char> answer(LowLevel::TarnwickProtocol::kInfoAnswer + 1, '\0');
            // The restart is requested as a GetInfo query named "RebootDevice". The answer is
            // discarded, and only its result, mapped through the shared eResult and getResult,
            // decides whether the wait begins.
            eResult = device->GetInfo("RebootDevice", answer.data(), answer.size());
            step = getResult(eResult);
            if (step != 0)
                return step;
        }
        // One wait before the loop and one before each poll, so up to 62 waits pass before the
        // reboot counts as failed.
        InterfaceWait::Wait();
        bool answered = false;
        for (int poll = 0; poll < kRestartPolls && !answered; ++poll) {
            InterfaceWait::Wait();
            // The loop stops at the first mode query that returns 0.
            answered = TW_GetDeviceMode(deviceHandle, &mode) == 0;
        }
        if (!answered)
            return 1;
        InterfaceWait::Wait();
        // Once the device answers, the DeviceType option is set again from the handle's slot. Its
        // result is what TW_Reboot returns.
        step = TW_SetOption("DeviceType", HandleSlot(deviceHandle)->c_str());
        InterfaceWait::Wait();
        return step;
    });
}
