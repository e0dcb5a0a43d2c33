/*
 * Each attached model gets a slot with a unique path and an open flag shared by pointer. This lets
 * the TestDevice that open hands out clear the flag from its destructor. enumerate lists slots in
 * attach order, while open looks a slot up by path and refuses a second open with kErrorBusy until
 * the first device is destroyed. Control transfers are forwarded to the model, while bulk and
 * interrupt transfers always fail.
 */
#pragma once

// A small in-process USB bus for the library's tests: hosts colorimeter models,
// enumerates them with sysfs-shaped paths and opens them exclusively.

#include "qnd/sim/Colorimeter.h"
#include "qnd/usb/Usb.h"

#include <map>
#include <memory>
#include <string>

namespace pimtest {

class TestBus : public qnd::usb::Bus
{
public:
    struct Slot
    {
        std::string path;
        std::shared_ptr<qnd::sim::ColorimeterModel> model;
        // The flag is shared rather than held by value, so the slot and the TestDevice copied from
        // it both see one flag.
        std::shared_ptr<bool> open = std::make_shared<bool>(false);
    };

    qnd::sim::ColorimeterModel& attach(qnd::sim::ColorimeterConfig config)
    {
        Slot slot;
        // Paths count up from 1 per bus, so the first model gets ".../usb1/1-1" and the second
        // gets ".../usb1/1-2".
        slot.path = "/sys/devices/qnd-sim/usb1/1-" + std::to_string(++mNext);
        slot.model = std::make_shared<qnd::sim::ColorimeterModel>(std::move(config));
        mSlots.push_back(slot);
        // The returned reference stays valid as mSlots grows because the model lives behind a
        // shared_ptr.
        return *mSlots.back().model;
    }

    std::vector<qnd::usb::DeviceInfo> enumerate() override
    {
        std::vector<qnd::usb::DeviceInfo> list;
        for (const auto& slot : mSlots) {
            auto info = slot.model->describe();
            // The slot path overrides the model's description, so enumerate and open report the
            // same hardwarePath.
            info.hardwarePath = slot.path;
            info.parentPath = "/sys/devices/qnd-sim/usb1";
            list.push_back(info);
        }
        return list;
    }

    int open(const std::string& path, std::unique_ptr<qnd::usb::Device>& device) override
    {
        for (const auto& slot : mSlots)
            if (slot.path == path) {
                // A second open while a TestDevice still lives returns kErrorBusy without
                // notifying the model.
                if (*slot.open)
                    return qnd::usb::kErrorBusy;
                *slot.open = true;
                slot.model->opened();
                auto info = slot.model->describe();
                info.hardwarePath = slot.path;
                device = std::make_unique<TestDevice>(slot, info);
                return qnd::usb::kSuccess;
            }
        return qnd::usb::kErrorNoDevice;
    }

    // Hotplug does nothing here: it returns a handle of 1 and never keeps the callback.
    int subscribe(qnd::usb::HotplugCallback) override { return 1; }
    void unsubscribe(int) override {}

private:
    class TestDevice : public qnd::usb::Device
    {
    public:
        TestDevice(Slot slot, qnd::usb::DeviceInfo info) : mSlot(std::move(slot)), mInfo(std::move(info)) {}
        ~TestDevice() override
        {
            *mSlot.open = false;
            mSlot.model->closed();
        }
        const qnd::usb::DeviceInfo& info() const override { return mInfo; }
        int controlTransfer(std::uint8_t requestType, std::uint8_t request, std::uint16_t value,
                            std::uint16_t index, std::uint8_t* data, std::uint16_t length, unsigned,
                            int* transferred) override
        {
            qnd::sim::ControlSetup setup{requestType, request, value, index, length};
            std::vector<std::uint8_t> buffer;
            // Bit 0x80 marks a device-to-host transfer; for host-to-device transfers the caller's
            // bytes are copied in for the model.
            if (!(requestType & 0x80) && data)
                buffer.assign(data, data + length);
            const int rc = mSlot.model->control(setup, buffer);
            // A model error is returned unchanged, and transferred is left unset.
            if (rc != qnd::usb::kSuccess)
                return rc;
            // Host-to-device transfers report the full requested length.
            int moved = length;
            if (requestType & 0x80) {
                // A device-to-host transfer reports what the model produced, capped at length. For
                // example, a 10-byte answer to an 8-byte request moves 8.
                moved = int(std::min<std::size_t>(buffer.size(), length));
                if (data)
                    std::copy(buffer.begin(), buffer.begin() + moved, data);
            }
            if (transferred)
                *transferred = moved;
            return qnd::usb::kSuccess;
        }
        int bulkTransfer(std::uint8_t, std::uint8_t*, int, int*, unsigned) override
        {
            return qnd::usb::kErrorPipe;
        }
        int interruptTransfer(std::uint8_t, std::uint8_t*, int, int*, unsigned) override
        {
            return qnd::usb::kErrorPipe;
        }
        void cancelTransfers(std::uint8_t) override {}
        void resumeTransfers(std::uint8_t) override {}
        int clearHalt(std::uint8_t) override { return qnd::usb::kSuccess; }
        int reset() override { return qnd::usb::kSuccess; }

    private:
        Slot mSlot;
        qnd::usb::DeviceInfo mInfo;
    };

    std::vector<Slot> mSlots;
    int mNext = 0;
};

} // namespace pimtest
