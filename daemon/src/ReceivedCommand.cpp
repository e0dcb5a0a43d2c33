/*
 * Reads a command's name, instrument and receipt once into a ReceivedCommand, and builds the
 * receipt keys that match answers to commands; an absent receipt or string reads as empty text.
 */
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
    // No receipt gives "|", the same key as an empty identifier with an empty ticket.
    if (!receipt)
        return "|";
    return ReceiptKey(Text(QNReceiptGetProcessIdentifier(receipt)), Text(QNReceiptGetTicket(receipt)));
}

std::string ReceiptKey(const std::string& processIdentifier, const std::string& ticket)
{
    // For example, identifier "A" and ticket "7" give "A|7".
    return processIdentifier + "|" + ticket;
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
    // The receipt may be null; then sender and source stay empty and key is "|".
    QNReceiptRef receipt = QNDeviceCommandGetReceipt(received);
    sender = Text(receipt ? QNReceiptGetProcessIdentifier(receipt) : nullptr);
    source = Text(receipt ? QNReceiptGetSource(receipt) : nullptr);
    key = ReceiptKey(receipt);
}

bool IsStatusRequest(const std::string& name)
{
    // The plug-in kit's names, as its command table spells them.
    return name == "Status" || name == "Poll";
}

std::string WhyNamesNoInstrument(const ReceivedCommand& received, const std::string& unreadable)
{
    // Either a path or a name is enough; only when both are empty is there a reason.
    if (!received.path.empty() || !received.device.empty())
        return std::string();
    // Without `unreadable`, the reason asks for the instrument's name or path.
    return "the command names no instrument: " +
           (unreadable.empty() ? std::string("give the instrument's name or its path") : unreadable);
}

} // namespace qndd
