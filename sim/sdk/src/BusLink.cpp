/*
 * Reads a presence model's scenario words with a vendor control request and watches the model's
 * interrupt endpoint on a thread started by the constructor, running `changed` for each signal.
 * The destructor sets mStopping before cancelling the endpoint's transfers, so the cancelled
 * transfer ends the watch loop before the join. A no-device or I/O answer marks the link gone for
 * good, and from then on read answers false without touching the bus.
 */
#include "BusLink.h"

namespace qnd::sdksim {

namespace {
// Bounds both the scenario read and the status request.
constexpr unsigned kControlTimeoutMs = 5000;
}

BusLink::BusLink(std::unique_ptr<usb::Device> device, std::function<void()> changed)
    : mDevice(std::move(device)), mChanged(std::move(changed))
{
    mWatcher = std::thread([this] { watch(); });
}

BusLink::~BusLink()
{
    mStopping = true;
    mDevice->cancelTransfers(presence::kScenarioEndpoint);
    mWatcher.join();
}

bool BusLink::read(std::uint32_t& generation, std::vector<ScenarioWord>& words)
{
    if (mGone)
        return false;
    std::string text;
    {
        // The shared buffer serialises reads made from several callers' threads.
        std::lock_guard<std::mutex> lock(mReadMutex);
        mReadBuffer.resize(presence::kMaxScenarioText);
        int moved = 0;
        const int result = mDevice->controlTransfer(presence::kReadScenarioRequestType,
                                                    presence::kReadScenarioRequest, 0, 0, mReadBuffer.data(),
                                                    presence::kMaxScenarioText, kControlTimeoutMs, &moved);
        if (result == usb::kErrorNoDevice || result == usb::kErrorIo) {
            mGone = true;
            return false;
        }
        // Any other failure, a timeout for one, fails only this read and leaves the link usable.
        if (result != usb::kSuccess)
            return false;
        // Only the bytes moved become text; the rest of the buffer is ignored.
        text.assign(mReadBuffer.begin(), mReadBuffer.begin() + moved);
    }
    return ParseScenarioText(text, generation, words);
}

bool BusLink::alive()
{
    std::uint8_t status[2] = {};
    // A standard GET_STATUS request; only a no-device answer marks the link gone.
    if (mDevice->controlTransfer(0x80, 0x00, 0, 0, status, sizeof status, kControlTimeoutMs) ==
        usb::kErrorNoDevice)
        mGone = true;
    return !mGone;
}

void BusLink::watch()
{
    while (!mStopping) {
        std::uint8_t generation[4];
        int moved = 0;
        // The four generation bytes are not looked at: any successful transfer counts as a signal.
        const int result =
            mDevice->interruptTransfer(presence::kScenarioEndpoint, generation, sizeof generation, &moved, 0);
        if (result == usb::kSuccess) {
            // Checked again so that a signal arriving during shutdown does not run the callback.
            if (!mStopping)
                mChanged();
        } else if (result == usb::kErrorNoDevice) {
            mGone = true;
            return;
        } else if (result != usb::kErrorTimeout) {
            return; // cancelled: closing
        }
    }
}

} // namespace qnd::sdksim
