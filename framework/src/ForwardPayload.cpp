// The coded form of a forwarded command, for a hub that hands it to one receiver itself.

#include "PostCoder.h"

#include "QuenraDevice/QNDeviceCenter.h"

QNDataRef QNDeviceCenterCopyForwardPayload(QNDeviceCenterRef center, QNDeviceCommandRef command)
{
    if (!command)
        return nullptr;
    QuenraDevice::Post post;
    post.kind = QuenraDevice::kPostCommand;
    const char* sender = QNDeviceCenterGetProcessIdentifier(center);
    const char* source = QNDeviceCenterGetSourceName(center);
    post.sender = sender ? sender : "";
    post.senderSource = source ? source : "";
    post.command = QuenraDevice::Held<QNDeviceCommandRef>::Retain(command);
    return QuenraDevice::EncodePost(post).take();
}
