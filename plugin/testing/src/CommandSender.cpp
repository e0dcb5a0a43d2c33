/*
 * Builds hub commands from plain strings and sends them from this process through the distributed
 * center, waiting for the answer. CreateCommand assembles the command, and Send uses it, blocks
 * until a response or the timeout, then copies the response's code, message, data and measurement
 * count into a Reply. A Reply owns its decoded data object and releases it when it is destroyed.
 */
#include "QuenraDevice/Testing/CommandSender.h"

#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNString.h"

namespace QuenraDevice::Testing {

// Swapping rather than copying hands this reply's former decoded object to `other`, whose
// destructor releases it, so each object is released by one destructor only.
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

// An empty device or path leaves that field unset, and a null `data` attaches no blob. Send
// releases the command once its response has been copied.
QNDeviceCommandRef CreateCommand(const std::string& device, const std::string& name,
                                 const Arguments& arguments, const std::string& path,
                                 const std::vector<std::uint8_t>* data)
{
    QNStringRef commandName = QNStringCreateWithCString(name.c_str());
    QNDeviceCommandRef command = QNDeviceCommandCreate(commandName);
    QNRelease(commandName);
    if (!device.empty()) {
        QNStringRef deviceName = QNStringCreateWithCString(device.c_str());
        QNDeviceCommandSetDeviceName(command, deviceName);
        QNRelease(deviceName);
    }
    if (!path.empty()) {
        QNStringRef devicePath = QNStringCreateWithCString(path.c_str());
        QNDeviceCommandSetDevicePath(command, devicePath);
        QNRelease(devicePath);
    }
    for (const auto& [key, value] : arguments) {
        QNStringRef keyText = QNStringCreateWithCString(key.c_str());
        QNStringRef valueText = QNStringCreateWithCString(value.c_str());
        QNDeviceCommandSetArgument(command, keyText, valueText);
        QNRelease(keyText);
        QNRelease(valueText);
    }
    if (data) {
        QNDataRef blob = QNDataCreateWithBytes(data->data(), data->size());
        QNDeviceCommandSetData(command, blob);
        QNRelease(blob);
    }
    return command;
}

Reply Send(const std::string& device, const std::string& name, const Arguments& arguments, double seconds,
           const std::string& path)
{
    QNDeviceCommandRef command = CreateCommand(device, name, arguments, path);
    Reply reply;
    QNDeviceCommandResponseRef response =
        QNDeviceCenterCopyResponseToCommand(QNDeviceCenterGetDistributedCenter(), command, seconds);
    QNRelease(command);
    // No response within `seconds`: `received` stays false and the other fields keep their
    // defaults.
    if (!response)
        return reply;
    reply.received = true;
    reply.code = QNDeviceCommandResponseGetCode(response);
    reply.message = Text(QNDeviceCommandResponseGetMessage(response));
    QNDataRef data = QNDeviceCommandResponseGetData(response);
    // -1 tells "no data at all" apart from data of length 0.
    reply.dataLength = data ? static_cast<long>(QNDataGetLength(data)) : -1;
    // Owned by the reply and released in its destructor.
    reply.decodedData = data ? QNCoderCopyDecodedRootObjectWithData(data) : nullptr;
    QNMeasurementSetRef set = QNDeviceCommandResponseGetMeasurementSet(response);
    reply.measurements = set ? QNMeasurementSetGetCount(set) : 0;
    QNRelease(response);
    return reply;
}

} // namespace QuenraDevice::Testing
