#include "InstanceState.h"

namespace qndd {

const char* InstanceStateName(InstanceState state)
{
    switch (state) {
    case InstanceState::Proxy:
        return "proxy";
    case InstanceState::PreviousWait:
        return "previous wait";
    case InstanceState::Settling:
        return "settling";
    case InstanceState::LockPoll:
        return "lock poll";
    case InstanceState::Verify:
        return "verify";
    case InstanceState::ConnectWait:
        return "connect wait";
    case InstanceState::Ready:
        return "ready";
    case InstanceState::Stopping:
        return "stopping";
    case InstanceState::Ending:
        return "ending";
    case InstanceState::AttachFailed:
        return "attach failed";
    case InstanceState::Lost:
        return "lost";
    case InstanceState::Closed:
        return "closed";
    }
    return "?";
}

bool InstanceStateMayChange(InstanceState from, InstanceState to)
{
    using S = InstanceState;
    if (from == to)
        return false;
    // Shutting down (sleep, SIGTERM) and the instrument's going close an instance from anywhere.
    if (to == S::Closed)
        return true;
    switch (from) {
    case S::Proxy:
        return to == S::Settling || to == S::PreviousWait;
    case S::PreviousWait:
        // The previous plug-in let go (the launch goes on), or the wait was given up.
        return to == S::Settling || to == S::Proxy;
    case S::Settling:
    case S::LockPoll:
        // The launch goes on, is stopped, or its process ended unnoticed when the instrument went.
        return to == (from == S::Settling ? S::LockPoll : S::Verify) || to == S::Stopping ||
               to == S::Ending || to == S::Lost;
    case S::Verify:
        return to == S::ConnectWait || to == S::Ready || to == S::Proxy || to == S::Stopping ||
               to == S::Ending || to == S::AttachFailed || to == S::Lost;
    case S::ConnectWait:
        return to == S::Ready || to == S::Proxy || to == S::Stopping || to == S::Ending || to == S::Lost;
    case S::Ready:
        return to == S::Stopping || to == S::Ending || to == S::AttachFailed || to == S::Lost;
    case S::Stopping:
        return to == S::Proxy || to == S::Ending;
    case S::Ending:
        return to == S::Lost;
    case S::AttachFailed:
        return to == S::Proxy || to == S::Ending;
    case S::Lost:
    case S::Closed:
        return false;
    }
    return false;
}

} // namespace qndd
