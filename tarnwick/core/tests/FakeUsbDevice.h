#pragma once

// A scripted transport: records every command, answers from a script (or
// with plain success), and serves event words. It copies answers the way the
// real transport does: never beyond the answer buffer.

#include "tarnwick/usb/USBDevice.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace tarnwick_test {

using Orvesta::DeviceDriver::Tarnwick::LowLevel::Byte;
using Orvesta::DeviceDriver::Tarnwick::LowLevel::ByteVector;
using Orvesta::DeviceDriver::Tarnwick::LowLevel::USBTimeoutType;

class FakeUsbDevice : public Orvesta::DeviceDriver::Tarnwick::LowLevel::USBDevice
{
public:
    struct Sent
    {
        ByteVector command;
        unsigned long announced = 0;
        std::size_t answerCapacity = 0;
        std::uint64_t timeout = 0;
    };

    // An answer: bytes as the device sends them; nullopt fails the exchange.
    void Script(std::optional<ByteVector> answer)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mAnswers.push_back(std::move(answer));
    }
    static ByteVector Answer(std::uint16_t status, const ByteVector& payload = {})
    {
        // Sized once and filled in place: g++ 12 at -O2 and above reports a false array-bounds
        // overread when a range is inserted behind four initialised bytes (the insert moves the
        // old four bytes into the new storage, which the optimiser misjudges).
        ByteVector answer(4 + payload.size());
        answer[2] = static_cast<std::uint8_t>(status >> 8);
        answer[3] = static_cast<std::uint8_t>(status);
        std::copy(payload.begin(), payload.end(), answer.begin() + 4);
        return answer;
    }
    void ScriptEvent(std::uint16_t word)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mEvents.push_back(word);
    }

    std::vector<Sent> sent;
    int aborts = 0;
    int stops = 0;
    int reads = 0;

    void Open(short) override {}
    void OpenPath(const std::string&) override {}
    void GetDevicePath(char* buffer, int size) override
    {
        const std::string path = "/sys/devices/qnd-sim/usb1/1-9";
        const std::size_t length = std::min<std::size_t>(path.size(), static_cast<std::size_t>(size - 1));
        std::copy_n(path.begin(), length, buffer);
        buffer[length] = '\0';
    }
    void Close() override {}
    void DeviceIo(short, unsigned long, unsigned long, char, ByteVector&) override {}
    void Abort(Byte pipe) override
    {
        if (pipe == 3)
            ++aborts;
    }
    void Read(Byte pipe, ByteVector& buffer, const USBTimeoutType&) override
    {
        std::lock_guard<std::mutex> lock(mMutex);
        ++reads;
        if (pipe != 3 || mEvents.empty() || buffer.size() < 2)
            return; // nothing: the bytes stay zero
        const std::uint16_t word = mEvents.front();
        mEvents.pop_front();
        buffer[0] = static_cast<std::uint8_t>(word);
        buffer[1] = static_cast<std::uint8_t>(word >> 8);
    }
    void ReadUnknownSize(Byte, std::list<ByteVector>& chunks, std::size_t, const USBTimeoutType&) override
    {
        chunks.clear();
    }
    void Write(Byte, const ByteVector&, const USBTimeoutType&) override {}
    bool CmdType1(ByteVector command, unsigned long commandLength, ByteVector& response,
                  unsigned long& responseLength, const USBTimeoutType& timeout) override
    {
        if (mInFlight.fetch_add(1) != 0)
            throw std::logic_error("two exchanges at once on one device");
        std::optional<ByteVector> answer = Answer(0x3301);
        {
            std::lock_guard<std::mutex> lock(mMutex);
            sent.push_back({command, commandLength, response.size(), timeout.completionTimeout});
            if (!mAnswers.empty()) {
                answer = mAnswers.front();
                mAnswers.pop_front();
            }
        }
        mInFlight.fetch_sub(1);
        responseLength = 0;
        if (!answer || answer->empty())
            return false;
        responseLength = answer->size();
        if (answer->size() > response.size())
            return false;
        std::copy(answer->begin(), answer->end(), response.begin());
        return true;
    }
    void StopPipe(Byte pipe) override
    {
        if (pipe == 3)
            ++stops;
    }

private:
    std::mutex mMutex;
    std::deque<std::optional<ByteVector>> mAnswers;
    std::deque<std::uint16_t> mEvents;
    std::atomic<int> mInFlight{0};
};

} // namespace tarnwick_test
