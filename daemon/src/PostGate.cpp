#include "PostGate.h"

#include "PostCoder.h"
#include "ReceivedCommand.h"

#include <strings.h>

const char* PostGate::WhyMayNotPost(const ConnectionIdentity& sender, const Protocol& packet,
                                    const OwesAnswer& owesAnswer)
{
    switch (packet.GetNotification()) {
    case Protocol::kProtocolNotificationStatus:
    case Protocol::kProtocolNotificationResponse:
    case Protocol::kProtocolNotificationDeviceClose:
        // Never a peer the hub could not verify, nor one on another host; announcing client
        // type 2 makes no one a plug-in.
        if (sender.verifiedProcessId() == 0 || sender.isRemote())
            return "only the daemon and plug-ins post it";
        if (sender.isDaemon())
            return nullptr;
        if (!sender.speaksForInstrument())
            return "only the daemon and plug-ins post it";
        return WhyPluginMayNotPost(sender, packet, owesAnswer);
    default:
        return nullptr;
    }
}

// What the plug-in process bound to an instrument may post. Another process of the plug-in's
// user that got hold of this connection must not answer other users' commands (its answer would
// be relayed as the instrument's), nor speak for another instrument.
const char* PostGate::WhyPluginMayNotPost(const ConnectionIdentity& sender, const Protocol& packet,
                                          const OwesAnswer& owesAnswer)
{
    // A test hub's stand-in plug-ins are trusted as they are: no daemon launched them or hands
    // them commands.
    if (sender.commandRoute() != ConnectionIdentity::CommandRoute::ThroughDaemon)
        return nullptr;
    const std::optional<QuenraDevice::PostSummary> summary =
        QuenraDevice::PeekPost(packet.GetNotification(), packet.GetData(), packet.GetDataLength(), nullptr);
    if (!summary)
        return "a plug-in's post that cannot be read";
    if (strcasecmp(summary->devicePath.c_str(), sender.name().c_str()) != 0)
        return "a plug-in speaks for its own instrument only";
    if (packet.GetNotification() != Protocol::kProtocolNotificationResponse)
        return nullptr;
    // A command the plug-in made up itself (a button's measurement) is its own to answer.
    if (summary->receiptProcessIdentifier == sender.processIdentifier())
        return nullptr;
    if (!owesAnswer(qndd::ReceiptKey(summary->receiptProcessIdentifier, summary->receiptTicket)))
        return "an answer to a command the plug-in was not handed, or has answered";
    return nullptr;
}

// The daemon's posts, and what the plug-ins it started may post for their instruments, are no
// user's share; anything else a plug-in's connection posts counts against its user's.
bool PostGate::PostsAreExempt(const ConnectionIdentity& sender, Protocol::Notification notification)
{
    if (sender.isDaemon())
        return true;
    if (!sender.isExemptFromShares())
        return false;
    return notification == Protocol::kProtocolNotificationStatus ||
           notification == Protocol::kProtocolNotificationResponse ||
           notification == Protocol::kProtocolNotificationDeviceClose;
}
