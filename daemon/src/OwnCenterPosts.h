#pragma once

// Which posts of other connections the hub relays to the daemon's own center: only those it
// reads. It observes commands (it routes them), responses (it answers for its instruments),
// statuses and closes (its device records), and no message: a message may carry megabytes of
// data, and every one relayed to the daemon would be read and decoded on the hub's own thread
// for nothing. Its own messages (its readiness marker) come back to it as to every sender.

#include "qnd/protocol/Protocol.h"

inline bool OwnCenterReads(const Protocol& packet)
{
    return packet.GetNotification() != Protocol::kProtocolNotificationMessage;
}
