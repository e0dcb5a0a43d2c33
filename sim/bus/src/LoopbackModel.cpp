/*
 * Simulated USB device that loops bulk and interrupt data back to the host and answers control
 * reads with a reply set in advance. Data written to an OUT endpoint is queued under the IN
 * address with bit 7 set, and readPipe pops it from there. Tests can also queue IN data directly
 * with push, set the control reply, read the control log and open count, and re-enumerate the
 * device with new descriptor info. All member state is guarded by mMutex, and wake() and
 * reenumerate() are called only after that lock is released.
 */
#include "qnd/sim/LoopbackModel.h"

#include "qnd/usb/DeviceIds.h"

namespace qnd::sim {

LoopbackModel::LoopbackModel(usb::DeviceInfo info) : mInfo(std::move(info)) {}

usb::DeviceInfo LoopbackModel::DefaultInfo(const std::string& serial)
{
    usb::DeviceInfo info;
    info.vendorId = usb::ids::kTestVendorId;
    info.productId = usb::ids::kLoopbackProductId;
    info.release = 0x0100;
    info.deviceClass = 0xFF;
    // An empty serial falls back to a fixed default, so every loopback device has a serial.
    info.serial = serial.empty() ? std::string("LOOP0001") : serial;
    info.product = "Loopback";
    info.manufacturer = "Quenra test";
    return info;
}

usb::DeviceInfo LoopbackModel::describe() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mInfo;
}

int LoopbackModel::control(const ControlSetup& setup, std::vector<std::uint8_t>& data)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mControlLog.push_back(setup);
    // Bit 7 set marks a device-to-host request, and only those get the stored reply, cut to
    // setup.length: a 10-byte reply to a 4-byte request returns 4 bytes. OUT requests are only
    // logged.
    if ((setup.requestType & 0x80) != 0) {
        data = mControlReply;
        if (data.size() > setup.length)
            data.resize(setup.length);
    }
    return usb::kSuccess;
}

int LoopbackModel::writePipe(std::uint8_t endpoint, const std::vector<std::uint8_t>& data)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // A write to endpoint 0x02 is queued at 0x82, where a read on that IN endpoint finds it.
        mPending[static_cast<std::uint8_t>(endpoint | 0x80)].push_back(data);
    }
    wake();
    return usb::kSuccess;
}

int LoopbackModel::readPipe(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& data)
{
    std::lock_guard<std::mutex> lock(mMutex);
    auto& queue = mPending[endpoint];
    // An empty queue reports a timeout; the device handle treats that as "no data yet" and waits
    // for a wake.
    if (queue.empty())
        return usb::kErrorTimeout;
    data = std::move(queue.front());
    queue.pop_front();
    // Longer than asked: the bus reports the overflow, as a real transfer would.
    (void)maxLength;
    return usb::kSuccess;
}

unsigned LoopbackModel::reenumerateDelayMs() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRebootDelayMs;
}

void LoopbackModel::opened()
{
    std::lock_guard<std::mutex> lock(mMutex);
    ++mOpenCount;
}

void LoopbackModel::closed()
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Closing drops every queued packet, so the next open starts empty; the open count is kept.
    mPending.clear();
}

void LoopbackModel::push(std::uint8_t inEndpoint, std::vector<std::uint8_t> data)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mPending[inEndpoint].push_back(std::move(data));
    }
    wake();
}

void LoopbackModel::setControlReply(std::vector<std::uint8_t> reply)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mControlReply = std::move(reply);
}

void LoopbackModel::reboot(usb::DeviceInfo info, unsigned delayMs)
{
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mInfo = std::move(info);
        mRebootDelayMs = delayMs;
    }
    // The new info and delay are stored before reenumerate() runs, so reenumerateDelayMs() already
    // returns the new delay.
    reenumerate();
}

std::vector<ControlSetup> LoopbackModel::controlLog() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mControlLog;
}

int LoopbackModel::openCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpenCount;
}

namespace {

// Runs during static initialisation and registers a factory that builds a loopback model with
// default info for the requested serial.
const bool kRegistered = [] {
    RegisterModel("loopback", [](const std::string& serial) {
        return std::make_unique<LoopbackModel>(LoopbackModel::DefaultInfo(serial));
    });
    return true;
}();

} // namespace

} // namespace qnd::sim
