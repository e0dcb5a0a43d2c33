/*
 * Host-side handle to one simulated device, bound to a shared slot and to the generation it was
 * opened in. Every call first checks, under the slot's state mutex, that the slot is attached,
 * open and of that generation, then forwards to the model under the slot's model mutex; the model
 * mutex is always taken before the state mutex. IN pipe reads that find no data release both locks
 * and wait on the slot's condition variable for a wake, a failed state check or the deadline.
 * Cancel flags and per-endpoint epochs live in the slot, so a cancel ends waiting reads and
 * refuses later transfers until resumed.
 */
#include "SimSlot.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

namespace qnd::sim {

namespace {

class SimDevice final : public usb::Device
{
public:
    SimDevice(std::shared_ptr<Slot> slot, std::uint64_t generation, usb::DeviceInfo info)
        : mSlot(std::move(slot)), mGeneration(generation), mInfo(std::move(info))
    {
    }

    // Only the handle of the current generation marks the slot closed and tells the model; a
    // handle left from before a re-enumeration closes nothing. The model mutex comes first, in the
    // same order as the transfer paths.
    ~SimDevice() override
    {
        std::lock_guard<std::mutex> modelLock(mSlot->modelMutex);
        bool wasCurrent = false;
        {
            std::lock_guard<std::mutex> lock(mSlot->state->mutex);
            wasCurrent = isCurrent();
            if (wasCurrent)
                mSlot->state->open = false;
        }
        if (wasCurrent)
            mSlot->model->closed();
    }

    const usb::DeviceInfo& info() const override { return mInfo; }

    int controlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                        std::uint16_t index, std::uint8_t* data, std::uint16_t length, unsigned timeoutMs,
                        int* transferred) override
    {
        (void)timeoutMs; // a model answers at once; a time-out is what it answers
        if (transferred != nullptr)
            *transferred = 0;
        // A null buffer is accepted only for a zero-length request.
        if (data == nullptr && length > 0)
            return usb::kErrorInvalidParam;
        const ControlSetup setup{requestType, request, value, index, length};
        const bool in = (requestType & 0x80) != 0;
        std::vector<std::uint8_t> buffer;
        // OUT data is copied in for the model; for IN the buffer starts empty and the model fills
        // it.
        if (!in)
            buffer.assign(data, data + length);
        int result = usb::kSuccess;
        {
            std::lock_guard<std::mutex> modelLock(mSlot->modelMutex);
            // Endpoint 0 with no start epoch: the request fails while endpoint 0 is cancelled, but
            // an earlier cancel and resume do not affect it.
            const int state = checkState(0, std::nullopt);
            if (state != usb::kSuccess)
                return state;
            result = mSlot->model->control(setup, buffer);
        }
        if (result != usb::kSuccess)
            return result;
        // OUT reports the whole length as moved; IN reports what the model returned, capped at
        // length, so a 10-byte reply to a 4-byte request copies 4.
        int done = length;
        if (in) {
            done = static_cast<int>(std::min<std::size_t>(buffer.size(), length));
            if (done > 0)
                std::memcpy(data, buffer.data(), static_cast<std::size_t>(done));
        }
        if (transferred != nullptr)
            *transferred = done;
        return usb::kSuccess;
    }

    int bulkTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred,
                     unsigned timeoutMs) override
    {
        return pipeTransfer(endpoint, data, length, transferred, timeoutMs);
    }

    int interruptTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred,
                          unsigned timeoutMs) override
    {
        return pipeTransfer(endpoint, data, length, transferred, timeoutMs);
    }

    void cancelTransfers(std::uint8_t endpoint) override { setCancelled(endpoint, true); }
    void resumeTransfers(std::uint8_t endpoint) override { setCancelled(endpoint, false); }

    int clearHalt(std::uint8_t endpoint) override
    {
        // CLEAR_FEATURE(ENDPOINT_HALT) addressed to the endpoint, as on the wire.
        std::lock_guard<std::mutex> modelLock(mSlot->modelMutex);
        const int state = checkState(0, std::nullopt);
        if (state != usb::kSuccess)
            return state;
        std::vector<std::uint8_t> none;
        return mSlot->model->control(ControlSetup{0x02, 0x01, 0, endpoint, 0}, none);
    }

    int reset() override
    {
        std::lock_guard<std::mutex> modelLock(mSlot->modelMutex);
        const int state = checkState(0, std::nullopt);
        if (state != usb::kSuccess)
            return state;
        return mSlot->model->reset();
    }

private:
    // The caller holds the state mutex. The generation check makes a handle stale after a
    // re-enumeration even when the slot is attached and open again.
    bool isCurrent() const
    {
        const auto& state = *mSlot->state;
        return state.attached && state.open && state.generation == mGeneration;
    }

    // Under no lock: the status a transfer on `endpoint` ends with before it
    // reaches the model (device gone, transfer cancelled), or kSuccess.
    int checkState(std::uint8_t endpoint, std::optional<std::uint32_t> startEpoch)
    {
        std::lock_guard<std::mutex> lock(mSlot->state->mutex);
        return checkStateLocked(endpoint, startEpoch);
    }

    int checkStateLocked(std::uint8_t endpoint, std::optional<std::uint32_t> startEpoch) const
    {
        const auto& state = *mSlot->state;
        if (!isCurrent())
            return usb::kErrorNoDevice;
        // The epoch check ends a read that began before a cancel even if the endpoint was resumed
        // since: start epoch 3, a cancel makes it 4, a resume clears the flag, and the read still
        // gets kErrorInterrupted.
        if (state.cancelled[endpoint] || (startEpoch && *startEpoch != state.cancelEpoch[endpoint]))
            return usb::kErrorInterrupted;
        return usb::kSuccess;
    }

    void setCancelled(std::uint8_t endpoint, bool cancelled)
    {
        auto& state = *mSlot->state;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            // The cancel flags belong to the slot, which outlives this handle: a
            // handle from before a re-enumeration (closed late, from another
            // thread) must not end or block the transfers of the one open now.
            // Its own transfers already end, as it is no longer current.
            if (!isCurrent())
                return;
            // Endpoint 0xFF selects every address from 0 to 255; any other value selects only
            // itself. Each cancel bumps that endpoint's epoch, while a resume only clears the
            // flag.
            for (unsigned e = 0; e < 256; ++e) {
                if (endpoint != 0xFF && e != endpoint)
                    continue;
                state.cancelled[e] = cancelled;
                if (cancelled)
                    ++state.cancelEpoch[e];
            }
        }
        // Wakes reads waiting in readPipe so they recheck their state and return
        // kErrorInterrupted.
        state.changed.notify_all();
    }

    int pipeTransfer(std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred,
                     unsigned timeoutMs)
    {
        if (transferred != nullptr)
            *transferred = 0;
        // Low four bits of zero mean endpoint 0 (0x00 or 0x80), the control pipe, which these
        // calls refuse; bit 7 then picks the direction.
        if (length < 0 || (data == nullptr && length > 0) || (endpoint & 0x0F) == 0)
            return usb::kErrorInvalidParam;
        if ((endpoint & 0x80) == 0)
            return writePipe(endpoint, data, length, transferred);
        return readPipe(endpoint, data, length, transferred, timeoutMs);
    }

    int writePipe(std::uint8_t endpoint, const std::uint8_t* data, int length, int* transferred)
    {
        // The data is copied before any lock is taken, so the model gets its own vector.
        const std::vector<std::uint8_t> buffer(data, data + length);
        int result = usb::kSuccess;
        {
            std::lock_guard<std::mutex> modelLock(mSlot->modelMutex);
            const int state = checkState(endpoint, std::nullopt);
            if (state != usb::kSuccess)
                return state;
            result = mSlot->model->writePipe(endpoint, buffer);
        }
        if (result == usb::kSuccess && transferred != nullptr)
            *transferred = length;
        return result;
    }

    int readPipe(std::uint8_t endpoint, std::uint8_t* data, int length, int* transferred, unsigned timeoutMs)
    {
        using Clock = std::chrono::steady_clock;
        // A timeout of 0 means wait without limit; the deadline is computed anyway but is then
        // never checked.
        const bool unlimited = timeoutMs == 0;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        auto& state = *mSlot->state;
        std::uint32_t startEpoch = 0;
        {
            std::lock_guard<std::mutex> lock(state.mutex);
            // Epoch taken once at the start: any cancel after this point ends the read, even one
            // followed by a resume.
            startEpoch = state.cancelEpoch[endpoint];
        }
        for (;;) {
            std::uint64_t seenWake = 0;
            std::vector<std::uint8_t> buffer;
            int result = usb::kSuccess;
            {
                // The model mutex is held only for the check and the model call, never while
                // waiting, so writes and other reads reach the model meanwhile.
                std::lock_guard<std::mutex> modelLock(mSlot->modelMutex);
                {
                    std::lock_guard<std::mutex> lock(state.mutex);
                    const int check = checkStateLocked(endpoint, startEpoch);
                    if (check != usb::kSuccess)
                        return check;
                    // Read before asking the model, so a wake() during the call is not lost.
                    seenWake = state.wakeSequence;
                }
                result = mSlot->model->readPipe(endpoint, static_cast<std::size_t>(length), buffer);
            }
            // Any result other than a timeout ends the read; a timeout from the model only means
            // no data yet.
            if (result != usb::kErrorTimeout) {
                if (result != usb::kSuccess)
                    return result;
                // Copies at most length bytes: a 70-byte packet for a 64-byte read copies 64,
                // reports 64 transferred and returns kErrorOverflow.
                const std::size_t done =
                    std::min<std::size_t>(buffer.size(), static_cast<std::size_t>(length));
                if (done > 0)
                    std::memcpy(data, buffer.data(), done);
                if (transferred != nullptr)
                    *transferred = static_cast<int>(done);
                // A device that sends more than asked for overflows the transfer.
                return buffer.size() > static_cast<std::size_t>(length) ? usb::kErrorOverflow : usb::kSuccess;
            }
            // Checked before waiting, so a read whose deadline has passed returns at once instead
            // of waiting again.
            if (!unlimited && Clock::now() >= deadline)
                return usb::kErrorTimeout;
            std::unique_lock<std::mutex> lock(state.mutex);
            // Ready once wakeSequence differs from the value read before the model call, or the
            // state check fails; the loop then asks the model again or returns the check's status
            // at its top.
            const auto ready = [&] {
                return state.wakeSequence != seenWake ||
                       checkStateLocked(endpoint, startEpoch) != usb::kSuccess;
            };
            if (unlimited) {
                state.changed.wait(lock, ready);
            } else if (!state.changed.wait_until(lock, deadline, ready)) {
                return usb::kErrorTimeout;
            }
        }
    }

    // The shared slot outlives this handle's use of it, even after the bus has moved on to a newer
    // generation.
    std::shared_ptr<Slot> mSlot;
    const std::uint64_t mGeneration;
    const usb::DeviceInfo mInfo;
};

} // namespace

// Creates the handle for a slot; the caller passes the generation that is current when the device
// is opened.
std::unique_ptr<usb::Device> MakeSimDevice(std::shared_ptr<Slot> slot, std::uint64_t generation,
                                           usb::DeviceInfo info)
{
    return std::make_unique<SimDevice>(std::move(slot), generation, std::move(info));
}

} // namespace qnd::sim
