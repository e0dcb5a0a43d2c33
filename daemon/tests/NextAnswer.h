#pragma once

// The responses a raw hub client receives, as the tests of the daemon's answers read them.

#include "QuenraDevice/Testing/RawClient.h"

#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNReceipt.h"

#include "../../framework/src/PostCoder.h"

#include <string>

// The next response `raw` receives, as "TICKET CODE MESSAGE"; "" when none comes in time.
inline std::string NextAnswer(RawClient& raw, double seconds)
{
    for (;;) {
        std::unique_ptr<Protocol> packet = raw.receive(seconds);
        if (!packet)
            return std::string();
        if (packet->GetNotification() != Protocol::kProtocolNotificationResponse)
            continue;
        const auto post = QuenraDevice::DecodePost(packet->GetNotification(), packet->GetData(),
                                                   packet->GetDataLength(), nullptr);
        if (!post)
            return "undecodable response";
        QNDeviceCommandResponseRef response = post->response.get();
        return std::string(QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(response))) + " " +
               std::to_string(QNDeviceCommandResponseGetCode(response)) + " " +
               QuenraDevice::TextOf(QNDeviceCommandResponseGetMessage(response));
    }
}
