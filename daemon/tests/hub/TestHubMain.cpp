// qndd-test-hub: qndd for tests that stand in for plug-ins themselves. It is qndd in every
// way but one: a process that announces itself as a plug-in (client type 2) may post status,
// responses and closes without the hub having launched it. Built for the tests only and
// never installed; qndd itself has no way to do this.

#include "DaemonEntry.h"

int main(int argc, char** argv)
{
    qndd::TrustStandInPlugins();
    return qndd::Main(argc, argv);
}
