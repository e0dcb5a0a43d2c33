#pragma once

#include "QuenraDevice/Object.h"
#include "QuenraDevice/QNDeviceTypes.h"
#include "QuenraDevice/QNError.h"

#include <string>

namespace QuenraDevice {

class Command;
class Data;
class MeasurementSet;

// The response to a command, addressed to the command's sender.
class MutableResponse
{
public:
    explicit MutableResponse(const Command& command);
    MutableResponse(MutableResponse&&) noexcept = default;

    void setCode(Error code);
    Error code() const;
    void setMessage(const std::string& message);
    // The message set so far ("" when none).
    std::string message() const;
    void setMeasurementSet(const MeasurementSet& set);
    void setData(const Data& data);
    // Posts the response to the process that sent the command.
    void send();
    // True while a holder other than this one keeps the response: the center keeps a sent
    // one until the hub has relayed it.
    bool isHeldElsewhere() const;

    QNDeviceCommandResponseRef ref() const { return mObject.get(); }

private:
    Object<QNDeviceCommandResponseRef> mObject;
};

} // namespace QuenraDevice
