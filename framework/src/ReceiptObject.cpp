/*
 * Implements the receipt object type and its C interface. A receipt holds four optional texts, is
 * created with only its context set, copies by value, and describes itself with each field quoted
 * or shown as null. A separate parser reads the process ID from the decimal digits that begin a
 * process identifier.
 */
#include "DeviceObjectAccess.h"

namespace QuenraDevice {

namespace {

std::string Quoted(const std::optional<std::string>& text)
{
    // The text is wrapped in quotes without escaping; an absent value shows as null.
    return text ? "\"" + *text + "\"" : std::string("null");
}

} // namespace

// ---- Receipt ----

const ObjectType& ReceiptObject::Type()
{
    static const ObjectType type("QNReceiptRef");
    return type;
}

RefObject* ReceiptObject::copy()
{
    // The base copy retains and returns the same object; a receipt copy is instead a new object
    // with the four fields copied over.
    auto* other = new ReceiptObject;
    other->context = context;
    other->source = source;
    other->ticket = ticket;
    other->processIdentifier = processIdentifier;
    return other;
}

std::string ReceiptObject::description() const
{
    return "<Receipt process: " + Quoted(processIdentifier) + ", source: " + Quoted(source) +
           ", ticket: " + Quoted(ticket) + ", context: " + Quoted(context) + ">";
}

} // namespace QuenraDevice

using namespace QuenraDevice;

// ---- Receipt functions ----

QNReceiptRef QNReceiptCreate(const char* context)
{
    auto* receipt = new ReceiptObject;
    // Only the context is set; the other three fields start absent, and their getters return null.
    if (context)
        receipt->context = std::string(context);
    return ToRef<QNReceiptRef>(receipt);
}

static const char* OptionalText(const std::optional<std::string>& text)
{
    // The pointer points into the receipt's own string and stays valid only while the receipt and
    // that field remain unchanged.
    return text ? text->c_str() : nullptr;
}

const char* QNReceiptGetContext(QNReceiptRef receipt)
{
    ReceiptObject* object = AsReceipt(receipt);
    return object ? OptionalText(object->context) : nullptr;
}
const char* QNReceiptGetSource(QNReceiptRef receipt)
{
    ReceiptObject* object = AsReceipt(receipt);
    return object ? OptionalText(object->source) : nullptr;
}
const char* QNReceiptGetTicket(QNReceiptRef receipt)
{
    ReceiptObject* object = AsReceipt(receipt);
    return object ? OptionalText(object->ticket) : nullptr;
}
const char* QNReceiptGetProcessIdentifier(QNReceiptRef receipt)
{
    ReceiptObject* object = AsReceipt(receipt);
    return object ? OptionalText(object->processIdentifier) : nullptr;
}

int QNProcessIdentifierGetProcessID(const char* identifier)
{
    if (!identifier)
        return 0;
    long pid = 0;
    const char* p = identifier;
    for (; *p >= '0' && *p <= '9'; ++p) {
        pid = pid * 10 + (*p - '0');
        if (pid > 0x7FFFFFFF)
            return 0;
    }
    // The digits must be followed by '-': "1234-x" gives 1234, while "1234", "-x" or a value past
    // 2147483647 give 0, as does a leading "0-".
    if (p == identifier || *p != '-')
        return 0;
    return static_cast<int>(pid);
}
