#pragma once

// A simulated USB device as the simulation bus hosts it. The bus (qnd-usbsim, or
// the in-process bus of tests) owns the model, gives it its hardware path, and
// routes the host's transfers to it. Models keep their state for the bus's life.

#include "qnd/usb/Usb.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qnd::sim {

struct ControlSetup
{
    std::uint8_t requestType = 0; // bmRequestType; 0x80 set: device to host
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    std::uint16_t length = 0;
};

class DeviceModel
{
public:
    virtual ~DeviceModel() = default;

    // Ids, class and strings; the bus fills in hardwarePath and parentPath.
    virtual usb::DeviceInfo describe() const = 0;

    // A control request. Host to device: `data` holds what the host sent.
    // Device to host: the model fills `data` (at most setup.length bytes).
    // Returns a usb::Status (kErrorPipe for a stall).
    virtual int control(const ControlSetup& setup, std::vector<std::uint8_t>& data) = 0;

    // An OUT transfer to `endpoint`.
    virtual int writePipe(std::uint8_t endpoint, const std::vector<std::uint8_t>& data)
    {
        (void)endpoint;
        (void)data;
        return usb::kErrorPipe;
    }
    // An IN transfer from `endpoint`: fills `data` (at most maxLength bytes) and
    // returns kSuccess, or kErrorTimeout while nothing is pending; the bus retries
    // after wake() or until the host's time-out runs out.
    virtual int readPipe(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& data)
    {
        (void)endpoint;
        (void)maxLength;
        (void)data;
        return usb::kErrorPipe;
    }

    // How long the device stays away from the bus when it calls reenumerate()
    // (a reboot takes a while; the host polls for it meanwhile).
    virtual unsigned reenumerateDelayMs() const { return 0; }

    // Scenario words for the stand-in SDK that drives this device
    // (`qnd-usbsim scenario`, words as in qnd/sdksim/Scenario.h). A model that
    // keeps them answers kSuccess; one that refuses sets `error` and changes
    // nothing. Models without an SDK take none.
    virtual int scenario(const std::vector<std::string>& words, std::string& error)
    {
        (void)words;
        error = "the device takes no scenario words";
        return usb::kErrorNotSupported;
    }

    // A test action on the device (`qnd-usbsim act`): press its button, store a file,
    // inject a fault... `data` carries bytes in, `out` and `text` carry the answer. A
    // model that refuses sets `text` to why and changes nothing. Models without
    // actions take none.
    virtual int act(const std::string& verb, const std::vector<std::string>& words,
                    const std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& out, std::string& text)
    {
        (void)verb;
        (void)words;
        (void)data;
        (void)out;
        text = "the device takes no actions";
        return usb::kErrorNotSupported;
    }

    virtual void opened() {}
    virtual void closed() {}
    virtual int reset() { return usb::kSuccess; }
    // Device::clearHalt(endpoint) reaches the model as the standard request
    // CLEAR_FEATURE(ENDPOINT_HALT) through control(): requestType 0x02,
    // request 0x01, value 0, index the endpoint, as it does on the wire.

    // Set by the bus. A model calls wake() when IN data became pending, and
    // reenumerate() to leave the bus and come back with a new describe()
    // (a device that reboots into another mode). Both may be called from any
    // thread, also from inside the model's own control()/readPipe()/writePipe().
    void setHooks(std::function<void()> wake, std::function<void()> reenumerate)
    {
        mWake = std::move(wake);
        mReenumerate = std::move(reenumerate);
    }
    // Set by the bus: disconnect() makes the device leave the bus for good
    // (unplugged; the transfer in progress should return usb::kErrorNoDevice).
    void setDisconnectHook(std::function<void()> disconnect) { mDisconnect = std::move(disconnect); }

protected:
    void wake()
    {
        if (mWake)
            mWake();
    }
    void reenumerate()
    {
        if (mReenumerate)
            mReenumerate();
    }
    void disconnect()
    {
        if (mDisconnect)
            mDisconnect();
    }

private:
    std::function<void()> mWake;
    std::function<void()> mReenumerate;
    std::function<void()> mDisconnect;
};

// Models register under a name that `qnd-usbsim attach NAME` uses. An empty
// serial asks the model for its default one.
using ModelFactory = std::function<std::unique_ptr<DeviceModel>(const std::string& serial)>;
void RegisterModel(const std::string& name, ModelFactory factory);
std::vector<std::string> RegisteredModels();
std::unique_ptr<DeviceModel> CreateModel(const std::string& name, const std::string& serial);

} // namespace qnd::sim
