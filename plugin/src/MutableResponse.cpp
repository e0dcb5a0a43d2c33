/*
 * Builds the reply to one command. The response object is created from the command, filled with a
 * code, message, measurement set or data, and posted with send. Getters answer 0 or empty text on
 * an empty wrapper, while setters pass the handle unchecked.
 */
#include "QuenraDevice/MutableResponse.h"

#include "QuenraDevice/Command.h"
#include "QuenraDevice/Data.h"
#include "QuenraDevice/Measurement.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/RefObject.h"
#include "WrapperText.h"

namespace QuenraDevice {

MutableResponse::MutableResponse(const Command& command)
    : mObject(Object<QNDeviceCommandResponseRef>::adopt(QNDeviceCommandResponseCreate(command.ref())))
{
}

void MutableResponse::setCode(Error code)
{
    QNDeviceCommandResponseSetCode(mObject.get(), code);
}

Error MutableResponse::code() const
{
    return mObject ? QNDeviceCommandResponseGetCode(mObject.get()) : 0;
}

void MutableResponse::setMessage(const std::string& message)
{
    TemporaryString text(message);
    QNDeviceCommandResponseSetMessage(mObject.get(), text.get());
}

std::string MutableResponse::message() const
{
    QNStringRef text = mObject ? QNDeviceCommandResponseGetMessage(mObject.get()) : nullptr;
    const char* chars = text ? QNStringGetCString(text) : nullptr;
    return chars ? chars : "";
}

void MutableResponse::setMeasurementSet(const MeasurementSet& set)
{
    QNDeviceCommandResponseSetMeasurementSet(mObject.get(), set.ref());
}

void MutableResponse::setData(const Data& data)
{
    QNDeviceCommandResponseSetData(mObject.get(), data.ref());
}

void MutableResponse::send()
{
    QNDeviceCommandResponsePost(mObject.get());
}

// True when something besides this wrapper retains the response; for example, a retain count of 2
// means one other holder.
bool MutableResponse::isHeldElsewhere() const
{
    return mObject && FromRef(mObject.get())->retainCount() > 1;
}

} // namespace QuenraDevice
