#include "DaemonEntry.h"

namespace qndd {

// The server needs the run loop and the hub; until they are here it cannot listen.
int RunServer()
{
    return 1;
}

} // namespace qndd
