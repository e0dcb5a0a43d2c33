#include "QuenraDevice/Testing/CommandSender.h"

#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNString.h"

namespace QuenraDevice::Testing {

Reply& Reply::operator=(Reply&& other) noexcept
{
    std::swap(received, other.received);
    std::swap(code, other.code);
    std::swap(message, other.message);
    std::swap(dataLength, other.dataLength);
    std::swap(decodedData, other.decodedData);
    std::swap(measurements, other.measurements);
    return *this;
}

Reply::~Reply()
{
    QNRelease(decodedData);
}

Reply Send(const std::string& device, const std::string& name, const Arguments& arguments, double seconds)
{
    QNStringRef commandName = QNStringCreateWithCString(name.c_str());
    QNDeviceCommandRef command = QNDeviceCommandCreate(commandName);
    QNRelease(commandName);
    QNStringRef deviceName = QNStringCreateWithCString(device.c_str());
    QNDeviceCommandSetDeviceName(command, deviceName);
    QNRelease(deviceName);
    for (const auto& [key, value] : arguments) {
        QNStringRef keyText = QNStringCreateWithCString(key.c_str());
        QNStringRef valueText = QNStringCreateWithCString(value.c_str());
        QNDeviceCommandSetArgument(command, keyText, valueText);
        QNRelease(keyText);
        QNRelease(valueText);
    }
    Reply reply;
    QNDeviceCommandResponseRef response =
        QNDeviceCenterCopyResponseToCommand(QNDeviceCenterGetDistributedCenter(), command, seconds);
    QNRelease(command);
    if (!response)
        return reply;
    reply.received = true;
    reply.code = QNDeviceCommandResponseGetCode(response);
    QNStringRef message = QNDeviceCommandResponseGetMessage(response);
    reply.message = message ? QNStringGetCString(message) : "";
    QNDataRef data = QNDeviceCommandResponseGetData(response);
    reply.dataLength = data ? static_cast<long>(QNDataGetLength(data)) : -1;
    reply.decodedData = data ? QNCoderCopyDecodedRootObjectWithData(data) : nullptr;
    QNMeasurementSetRef set = QNDeviceCommandResponseGetMeasurementSet(response);
    reply.measurements = set ? QNMeasurementSetGetCount(set) : 0;
    QNRelease(response);
    return reply;
}

} // namespace QuenraDevice::Testing
