// Makes the simulated colour-matching device available to the simulation bus
// under the name "kl450".

#include "qnd/sim/Kl450Model.h"

namespace {

const bool kRegistered = [] {
    qnd::sim::RegisterModel("kl450", [](const std::string& serial) {
        return std::make_unique<qnd::sim::Kl450Model>(serial.empty() ? std::string("KL450-0001") : serial);
    });
    return true;
}();

} // namespace
