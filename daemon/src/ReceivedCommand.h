#pragma once

// A command as the daemon received it, read once: the service manager, the handlers and
// the instances each need its name, the instrument it names and who sent it.

#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNReceipt.h"

#include <string>

namespace qndd {

// "<process identifier>|<ticket>" of a receipt: a command and every response to it carry
// the same one, which is how an answer is matched to what it answers.
std::string ReceiptKey(QNReceiptRef receipt);
// The same from a receipt's two parts, as a post's header gives them.
std::string ReceiptKey(const std::string& processIdentifier, const std::string& ticket);
// The key of the command's receipt.
std::string CommandKey(QNDeviceCommandRef command);
// The process identifier of the command's receipt (empty: none).
std::string CommandSender(QNDeviceCommandRef command);

struct ReceivedCommand
{
    explicit ReceivedCommand(QNDeviceCommandRef received);

    QNDeviceCommandRef command; // lent
    std::string name;
    std::string path;   // the instrument's hardware path; empty: none named
    std::string device; // the instrument's name; empty: none named
    std::string sender; // the receipt's process identifier; empty: none
    std::string source; // the receipt's source name; empty: none
    std::string key;    // ReceiptKey of its receipt
};

// Whether a command named `name` asks for the instrument's status, which its plug-in answers
// with a status post instead of a response.
bool IsStatusRequest(const std::string& name);

// Why `received` names no instrument: it gives neither a name nor a path (`unreadable`: why
// what it gives could not be read); empty when it names one.
std::string WhyNamesNoInstrument(const ReceivedCommand& received, const std::string& unreadable = {});

} // namespace qndd
