#include "ReceivedCommand.h"

#include "QuenraDevice/QNString.h"

namespace qndd {

namespace {

std::string Text(const char* text)
{
    return text ? text : "";
}

using QuenraDevice::StringText;

} // namespace

std::string ReceiptKey(QNReceiptRef receipt)
{
    if (!receipt)
        return "|";
    return Text(QNReceiptGetProcessIdentifier(receipt)) + "|" + Text(QNReceiptGetTicket(receipt));
}

std::string CommandKey(QNDeviceCommandRef command)
{
    return ReceiptKey(command ? QNDeviceCommandGetReceipt(command) : nullptr);
}

std::string CommandSender(QNDeviceCommandRef command)
{
    QNReceiptRef receipt = command ? QNDeviceCommandGetReceipt(command) : nullptr;
    return Text(receipt ? QNReceiptGetProcessIdentifier(receipt) : nullptr);
}

ReceivedCommand::ReceivedCommand(QNDeviceCommandRef received)
    : command(received), name(StringText(QNDeviceCommandGetCommandName(received))),
      path(StringText(QNDeviceCommandGetDevicePath(received))),
      device(StringText(QNDeviceCommandGetDeviceName(received)))
{
    QNReceiptRef receipt = QNDeviceCommandGetReceipt(received);
    sender = Text(receipt ? QNReceiptGetProcessIdentifier(receipt) : nullptr);
    source = Text(receipt ? QNReceiptGetSource(receipt) : nullptr);
    key = ReceiptKey(receipt);
}

} // namespace qndd
