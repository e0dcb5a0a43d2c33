/*
 * Keeps a log of the command responses the distributed device center passes to its observer for
 * one device name. Registration lasts from construction to destruction, and each response becomes
 * an Entry of command name, code, message and measurement count that tests read afterwards.
 */
#include "QuenraDevice/Testing/ResponseRecorder.h"

#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNString.h"

namespace QuenraDevice::Testing {

ResponseRecorder::ResponseRecorder(const std::string& device)
    : mName(QNStringCreateWithCString(device.c_str()))
{
    QNDeviceCenterRegisterResponseObserver(QNDeviceCenterGetDistributedCenter(), this, mName, _callback);
}

ResponseRecorder::~ResponseRecorder()
{
    // The observer is removed before mName is released because it was registered under that name.
    QNDeviceCenterUnregisterResponseObserver(QNDeviceCenterGetDistributedCenter(), this, mName);
    QNRelease(mName);
}

int ResponseRecorder::countOf(const std::string& command) const
{
    int count = 0;
    // An exact match on the command name is required; an empty log gives 0.
    for (const Entry& entry : entries)
        count += entry.command == command ? 1 : 0;
    return count;
}

void ResponseRecorder::_callback(void* context, QNDeviceCommandResponseRef response)
{
    Entry entry;
    entry.command = StringText(QNDeviceCommandResponseGetCommandName(response));
    entry.code = QNDeviceCommandResponseGetCode(response);
    entry.message = StringText(QNDeviceCommandResponseGetMessage(response));
    QNMeasurementSetRef set = QNDeviceCommandResponseGetMeasurementSet(response);
    // A response with no measurement set counts as 0 measurements.
    entry.measurements = set ? QNMeasurementSetGetCount(set) : 0;
    static_cast<ResponseRecorder*>(context)->entries.push_back(std::move(entry));
}

} // namespace QuenraDevice::Testing
