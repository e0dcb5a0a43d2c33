// Registers one simulated colorimeter per calibrator type: "colorimeter-t<type>".

#include "qnd/sim/Colorimeter.h"

namespace qnd::sim {
namespace {

// Runs during static initialisation; the flag only forces the lambda to run. Each listed type gets
// a factory, and an empty serial becomes "SIM" plus the type, for example "SIM7".
const bool kRegistered = [] {
    for (std::uint32_t type :
         {2u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 13u, 14u, 16u, 19u, 20u, 21u, 22u, 23u, 24u, 25u, 26u, 27u})
        RegisterModel("colorimeter-t" + std::to_string(type), [type](const std::string& serial) {
            return std::make_unique<ColorimeterModel>(
                MakeColorimeterConfig(type, serial.empty() ? "SIM" + std::to_string(type) : serial));
        });
    return true;
}();

} // namespace
} // namespace qnd::sim
