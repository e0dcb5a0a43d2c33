#include "DaemonEntry.h"
#include "DeviceServer.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/Settings.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <thread>

namespace qndd {

int RunServer()
{
    const QuenraDevice::Settings& settings = QuenraDevice::Settings::Get();
    QNLogSetOutputFile(nullptr);

    QNLogDebug("Waiting a bit until the dust settles down...\n");
    const double delay = settings.startDelay();
    if (delay > 0)
        std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    QNLogDebug("OK, dust should be settled, let's run QND.\n");

    boost::asio::io_context context;
    // SIGTERM ends the service; it is delivered on the loop, whichever thread the kernel picks.
    boost::asio::signal_set terminate(context, SIGTERM);
    terminate.async_wait([&context](const boost::system::error_code& error, int) {
        if (!error)
            context.stop();
    });

    DeviceServer server(context, HubOptions::FromSettings());
    std::unique_ptr<LegacyQNDHandler> watcher = HandleLegacyApplications(&server);

    // Loopback only, unless the hub is advertised on the network.
    const int port = settings.hubPort();
    const char* address = settings.advertise() ? nullptr : "127.0.0.1";
    if (!server.serve(address, port)) {
        QNLogError("[qndd] - cannot serve the hub on %s port %d; exiting\n",
                   address ? address : "every address", port);
        return 1;
    }
    QNLogInfo("[qndd] - hub listening on %s port %d\n", address ? address : "every address",
              server.localPort());

    server.run();
    watcher.reset();
    return 0;
}

} // namespace qndd
