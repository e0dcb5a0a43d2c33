#pragma once

// Keeps a client alive for a pending timer; released when the handler is done or dropped.
// `Client` is any reference-counted socket (retain, release).
template <class Client> struct ClientReference
{
    explicit ClientReference(Client* client) : mClient(client) { mClient->retain(); }
    ~ClientReference() { mClient->release(); }
    ClientReference(const ClientReference&) = delete;
    ClientReference& operator=(const ClientReference&) = delete;
    Client* mClient;
};
