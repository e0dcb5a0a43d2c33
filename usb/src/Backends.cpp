/*
 * Supplies CreateSimulationBus, which answers with an EmptyBus whatever the socket path.
 */
#include "EmptyBus.h"

namespace qnd::usb {

std::unique_ptr<Bus> CreateSimulationBus(const std::string& socketPath)
{
    (void)socketPath;
    return std::make_unique<EmptyBus>();
}

} // namespace qnd::usb
