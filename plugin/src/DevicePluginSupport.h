#pragma once

// Small readings the files of DevicePlugin share: the bundle entry's values, the sender
// of a command, and the text of a caught exception.

#include "QuenraDevice/Command.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Receipt.h"

#include <exception>
#include <string>

namespace QuenraDevice {

// The value of `key` in the bundle's entry for the instrument; null when none.
inline QNTypeRef InfoValue(QNDictionaryRef info, const char* key)
{
    return info ? QNDictionaryGetObjectForKey(info, QNConstStringCreateWithCString(key)) : nullptr;
}

// The process identifier of the command's sender ("" when the receipt names none).
inline std::string SenderOf(const Command& command)
{
    Receipt receipt;
    command.receipt(receipt);
    const char* identifier = receipt.processIdentifier();
    return identifier ? identifier : "";
}

// The sender's program as its receipt names it ("" when none).
inline std::string SenderNameOf(const Command& command)
{
    Receipt receipt;
    command.receipt(receipt);
    const char* source = receipt.source();
    return source ? source : "";
}

// Logs what the exception being handled says; called inside a catch block, after the
// line that names where it came from.
inline void LogCaughtException(const char* where)
{
    try {
        throw;
    } catch (const std::exception& error) {
        QNLogError("%s - %s\n", where, error.what());
    } catch (...) {
        QNLogError("%s - an exception that carries no text\n", where);
    }
}

} // namespace QuenraDevice
