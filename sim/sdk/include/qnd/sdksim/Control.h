#pragma once

// The test side of the stand-in SDKs. Each SDK library exports its Control:
// unit tests link the library, install the in-process bus
// (usb::Bus::Install(std::make_unique<sim::InProcessBus>()), once, before the
// first SDK call), attach presence models ("z6Pro3", "z6iO3", ...) and steer
// the SDK through it. Other processes use `qnd-usbsim scenario` instead.

#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qnd::sdksim {

// One SDK call as the call log keeps it.
struct Call
{
    std::string function;  // without prefix: "OpenDevice", "SetOption", ...
    std::string arguments; // e.g. "MeasurementMode=ReflectanceSpot"
    std::thread::id thread;
};

class Control
{
public:
    virtual ~Control() = default;

    // Scenario words (qnd/sdksim/Scenario.h), every one or none: false with
    // `error` naming the bad word. Instrument words (head, sensor, calibration,
    // emission.count, option.*) hold for every instrument of this SDK in this
    // process, those present and those to come; the others for the SDK.
    virtual bool apply(const std::vector<std::string>& words, std::string& error) = 0;

    // Typed forms of the commonest words.
    virtual void fireEvent(unsigned event) = 0; // to every open instrument (raw event or message number)
    virtual void failNext(const std::string& function, int result, unsigned count = 1) = 0;
    virtual void setOption(const std::string& key, const std::optional<std::string>& value) = 0;

    // What the SDK did and where the table's head is.
    virtual std::vector<Call> calls() const = 0;
    virtual void clearCalls() = 0;
    // The head of the open table whose hardware path is `tablePath`; false when none is open.
    virtual bool headPosition(const std::string& tablePath, float& x, float& y) const = 0;
    // The SDK modes calibrated on the instrument at `instrumentPath`.
    virtual std::vector<std::string> calibratedModes(const std::string& instrumentPath) const = 0;
    // Events and messages handed to handlers so far.
    virtual std::size_t eventsDelivered() const = 0;

    // Check mode: two calls into one instrument at once from different threads (or a call
    // of the whole SDK, such as its last error text, beside any other) are recorded as
    // faults; the stand-in still serves them one after the other. Calls made from a row
    // callback on the scan's own thread are nested, not concurrent. Kept by reset(). A
    // process started with QND_SDKSIM_CHECK_CALLS=FILE has it on from the start and also
    // appends each fault to FILE (plug-ins under qndd in the service tests).
    virtual void checkConcurrentCalls(bool on) = 0;
    // The faults recorded since the last take, each naming both calls; cleared.
    virtual std::vector<std::string> takeConcurrentCalls() = 0;

    // Closes every device and forgets every word, switch, handler, call and error.
    virtual void reset() = 0;
};

// One per library; each is exported by its own library.
Control& Z6Pro3Control();
Control& Z6ProControl();
Control& Z6StudioControl();
Control& ColorTintoControl();

} // namespace qnd::sdksim
