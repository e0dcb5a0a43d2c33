#include "tarnwick/core/LowLevelInterface.h"

namespace Orvesta::DeviceDriver::Tarnwick::LowLevel {

using Orvesta::Utilities::BoostHelpers::ReadLock;
using Orvesta::Utilities::BoostHelpers::WriteLock;

LowLevelInterface::LowLevelInterface(int index)
    : LowLevelInterface(index, std::make_shared<TarnwickProtocol>())
{
}

LowLevelInterface::LowLevelInterface(int index, const std::string& boundPath)
    : Properties(nullptr, "LowLevelInterface"), mProtocol(std::make_shared<TarnwickProtocol>()),
      mEventState(std::make_shared<EventState>())
{
    if (boundPath.empty())
        mProtocol->OpenDevice(index);
    else
        mProtocol->OpenDevice(boundPath);
}

LowLevelInterface::LowLevelInterface(int index, std::shared_ptr<TarnwickProtocol> protocol)
    : Properties(nullptr, "LowLevelInterface"), mProtocol(std::move(protocol)),
      mEventState(std::make_shared<EventState>())
{
    mProtocol->OpenDevice(index);
}

LowLevelInterface::~LowLevelInterface()
{
    boost::unique_lock<boost::mutex> lock(mThreadMutex);
    if (mEventThread) {
        mEventState->stop = true;
        // The read has no time-out: release it, or the join would wait for
        // the device's next event, which may never come.
        try {
            mProtocol->StopEventRead();
        } catch (...) {
        }
        boost::this_thread::yield();
        if (mEventThread->get_id() == boost::this_thread::get_id())
            mEventThread->detach(); // destroyed from its own callback: it ends on the stop flag
        else
            mEventThread->join();
        mEventThread.reset();
    }
}

void LowLevelInterface::SetEventCallback(const EventCallback& callback)
{
    {
        WriteLock write(mEventState->lock);
        mEventState->callback = callback;
    }
    boost::unique_lock<boost::mutex> lock(mThreadMutex);
    if (mEventThread)
        return;
    const std::string serial = GetValue("SerialNumber");
    mEventThread = std::make_unique<boost::thread>(&LowLevelInterface::EventThreadFunctionLaunch, mProtocol,
                                                   mEventState, serial);
}

void LowLevelInterface::EventThreadFunctionLaunch(std::shared_ptr<TarnwickProtocol> protocol,
                                                  std::shared_ptr<EventState> state, std::string serial)
{
    try {
        EventThreadFunction(*protocol, *state, serial);
    } catch (...) {
    }
}

void LowLevelInterface::EventThreadFunction(TarnwickProtocol& protocol, EventState& state,
                                            const std::string& serial)
{
    bool first = true;
    while (!state.stop) {
        std::uint32_t code = 0x2009;
        try {
            code = protocol.WaitForDeviceEvent(first);
        } catch (...) {
            // The first read's abort fails on a device that is already gone:
            // report it as detached rather than end without a word.
            code = 0x2009;
        }
        first = false;
        if (state.stop)
            return;
        {
            ReadLock read(state.lock);
            if (state.stop)
                return;
            if (state.callback) {
                // A failing handler must not end the device's event reading.
                try {
                    state.callback(serial, 0, code);
                } catch (...) {
                }
            }
        }
        if (code == 0x2009)
            return;
    }
}

} // namespace Orvesta::DeviceDriver::Tarnwick::LowLevel
