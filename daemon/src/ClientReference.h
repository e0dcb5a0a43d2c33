#pragma once

#include "DeviceClient.h"

// Keeps a client alive for a pending timer; released when the handler is done or dropped.
struct ClientReference
{
    explicit ClientReference(DeviceClient* client) : mClient(client) { mClient->retain(); }
    ~ClientReference() { mClient->release(); }
    ClientReference(const ClientReference&) = delete;
    ClientReference& operator=(const ClientReference&) = delete;
    DeviceClient* mClient;
};
