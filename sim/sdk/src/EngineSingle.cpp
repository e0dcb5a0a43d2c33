/*
 * Single-instrument front end: each call finds the one simulated instrument through single, then
 * forwards to the per-device methods. single reuses mSingle while it is open and its link is still
 * there. Otherwise it enumerates USB devices that match the vendor, the variant's product and the
 * simulator's hardware path, and keeps the first one that opens. Text from singleOption lives in
 * mSingleText, which every entry point here frees, so a returned pointer lasts only until the next
 * call. The mutex is released around single, openLinks and refresh.
 */
#include "Engine.h"

#include "qnd/usb/DeviceIds.h"

#include <algorithm>

namespace qnd::sdksim {

void Engine::freeSingleText()
{
    mSingleText.reset();
}

// result is written only on failure, so callers start it at kOk. A cached open device whose link
// has gone is reported as an error, not reopened.
Device* Engine::single(int& result)
{
    {
        Lock lock(mMutex);
        if (mSingle != nullptr && mSingle->open) {
            if (mSingle->instrumentLink && !mSingle->instrumentLink->gone())
                return mSingle;
            result = fail(kErrorNoDevice, "the instrument has gone");
            return nullptr;
        }
    }
    ensureSubscribed();
    bool busy = false;
    // Enumeration runs without the mutex; each candidate gets its unit and device records under
    // the lock before openLinks.
    for (const auto& info : usb::Bus::Get().enumerate()) {
        if (info.vendorId != usb::ids::kQuenraVendorId || info.productId != mVariant.instrumentProduct ||
            info.hardwarePath.rfind("/sys/devices/qnd-sim/", 0) != 0)
            continue;
        Device* device = nullptr;
        {
            Lock lock(mMutex);
            unit(info.hardwarePath, info.serial);
            device = deviceFor("instrument:" + info.hardwarePath, info.hardwarePath, "");
        }
        const int opened = openLinks(device);
        if (opened == kOk) {
            refresh(device);
            Lock lock(mMutex);
            mSingle = device;
            return device;
        }
        // If no candidate opens, kErrorBusy is reported when any of them was busy, else
        // kErrorNoDevice.
        busy = busy || opened == kErrorBusy;
    }
    Lock lock(mMutex);
    result = busy ? fail(kErrorBusy, "every instrument is held by another process")
                  : fail(kErrorNoDevice, "no instrument");
    return nullptr;
}

// An injected result is checked before any instrument search. mConnected is a queue of scripted
// results: each call consumes one, and an empty queue means connected.
int Engine::isConnected()
{
    {
        Lock lock(mMutex);
        freeSingleText();
        logCall("IsConnected", "");
        if (const int result = injected("IsConnected"))
            return result;
    }
    int result = kOk;
    if (single(result) == nullptr)
        return result;
    Lock lock(mMutex);
    if (mConnected.empty())
        return kOk;
    result = mConnected.front();
    mConnected.pop_front();
    return result == kOk ? kOk : fail(result, "not connected, as the scenario asked");
}

const char* Engine::singleOption(const std::string& key)
{
    {
        Lock lock(mMutex);
        freeSingleText();
    }
    int result = kOk;
    // The last error is the SDK's own, asked for without an instrument too.
    Device* device = key == "LastErrorText" || key == "LastErrorNumber" ? nullptr : single(result);
    if (device != nullptr)
        refresh(device);
    Lock lock(mMutex);
    logCall("GetOption", key);
    const auto text = lookup(device, key);
    if (!text)
        return nullptr;
    // Copies into an owned buffer that stays valid until the next freeSingleText.
    mSingleText = std::make_unique<char[]>(text->size() + 1);
    std::copy(text->c_str(), text->c_str() + text->size() + 1, mSingleText.get());
    return mSingleText.get();
}

int Engine::singleSetOption(const std::string& key, const std::string& value)
{
    std::vector<std::shared_ptr<BusLink>> links;
    {
        Lock lock(mMutex);
        freeSingleText();
        // Reset=All works even with no instrument: the engine is reset and the last error cleared.
        if (key == "Reset" && value == "All") {
            logCall("SetOption", key + "=" + value);
            links = resetLocked(false);
            mLastErrorNumber = 0;
            mLastErrorText.clear();
            return kOk; // the links close here, outside the lock
        }
    }
    int result = kOk;
    Device* device = single(result);
    if (device == nullptr)
        return result;
    const int stored = setOption(device, key, value);
    // Any other successful Reset also clears the last error; a failed one keeps it.
    if (stored == kOk && key == "Reset") {
        Lock lock(mMutex);
        mLastErrorNumber = 0;
        mLastErrorText.clear();
    }
    return stored;
}

// Allows one handler per key; adding again replaces the handler in place and keeps its position.
int Engine::addMessageHandler(std::uintptr_t key, EventHandler handler)
{
    Lock lock(mMutex);
    freeSingleText();
    logCall("AddDeviceMessageHandler", "");
    for (auto& entry : mMessageHandlers) {
        if (entry.first == key) {
            entry.second = std::move(handler);
            return kOk;
        }
    }
    mMessageHandlers.emplace_back(key, std::move(handler));
    return kOk;
}

int Engine::removeMessageHandler(std::uintptr_t key)
{
    Lock lock(mMutex);
    freeSingleText();
    logCall("RemoveDeviceMessageHandler", "");
    for (auto it = mMessageHandlers.begin(); it != mMessageHandlers.end(); ++it) {
        if (it->first == key) {
            mMessageHandlers.erase(it);
            waitForDelivery(lock);
            return kOk;
        }
    }
    return fail(kErrorBadValue, "no such message handler");
}

int Engine::singleCalibrate()
{
    int result = kOk;
    Device* device = single(result);
    {
        Lock lock(mMutex);
        freeSingleText();
    }
    // single runs before the text is freed, and the text is freed even when no instrument is
    // found.
    return device == nullptr ? result : calibrate(device);
}

int Engine::singleTrigger()
{
    int result = kOk;
    Device* device = single(result);
    {
        Lock lock(mMutex);
        freeSingleText();
    }
    return device == nullptr ? result : trigger(device);
}

long long Engine::singleSampleCount()
{
    int result = kOk;
    Device* device = single(result);
    {
        Lock lock(mMutex);
        freeSingleText();
    }
    // With no instrument the count is 0 and the error code from single is dropped.
    return device == nullptr ? 0 : sampleCount(device);
}

int Engine::singleSpectrum(float* values, long long index)
{
    int result = kOk;
    Device* device = single(result);
    {
        Lock lock(mMutex);
        freeSingleText();
    }
    return device == nullptr ? result : spectrum(device, values, index);
}

int Engine::singleTriStimulus(float* values, long long index)
{
    int result = kOk;
    Device* device = single(result);
    {
        Lock lock(mMutex);
        freeSingleText();
    }
    return device == nullptr ? result : triStimulus(device, values, index);
}

int Engine::sensorPosition()
{
    int result = kOk;
    Device* device = single(result);
    Lock lock(mMutex);
    freeSingleText();
    logCall("GetSensorPosition", "");
    if (device == nullptr)
        return result;
    const Unit* instrument = findUnit(device->instrumentPath);
    if (instrument == nullptr)
        return fail(kErrorNoDevice, "no instrument");
    // Maps the position to 2000 plus its index: WhiteTile gives 2001 and Ambient gives 2003. An
    // unmatched position also gives 2000, the same as Substrate.
    const char* const positions[] = {"Substrate", "WhiteTile", "Projector", "Ambient"};
    for (int i = 0; i < 4; ++i) {
        if (instrument->sensor == positions[i])
            return 2000 + i;
    }
    return 2000;
}

} // namespace qnd::sdksim
