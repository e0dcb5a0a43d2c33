#pragma once

namespace Networking {

class Socket;

// The platform's socket descriptor.
using PlatformSocket = int;

// What a socket reports, always on the run loop it is bound to. Every default does nothing.
class ISocketEvents
{
public:
    virtual ~ISocketEvents() = default;

    // An outgoing connection was made (true) or failed (false); accepted sockets get true.
    virtual void socketConnected(Socket* socket, bool connected)
    {
        (void)socket;
        (void)connected;
    }
    // The connection is gone: lost by the peer or closed with disconnect(). Comes once, on a
    // later turn of the loop than whatever found the loss, so the receiver may free the socket.
    virtual void socketDisconnected(Socket* socket) { (void)socket; }
    // Bytes arrived; readAll() takes them.
    virtual void socketDataAvailable(Socket* socket) { (void)socket; }
    // A listening socket accepted `accepted` (made by socketCreateNewClientSocket).
    virtual void socketAccepted(Socket* listening, Socket* accepted)
    {
        (void)listening;
        (void)accepted;
    }
    // Makes the socket object for a newly accepted descriptor, which it then owns; null refuses
    // the connection (the descriptor is closed).
    virtual Socket* socketCreateNewClientSocket(Socket* listening, PlatformSocket descriptor)
    {
        (void)listening;
        (void)descriptor;
        return nullptr;
    }
};

} // namespace Networking
