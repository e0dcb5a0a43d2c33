/*
 * Converts posts between the Post value and a coded dictionary. EncodePost builds a root
 * dictionary holding Kind, Sender, SenderSource, an optional SenderIsServer flag and one section
 * (Command, Response or Device, or Name and Text at the root for messages) and encodes it.
 * DecodePost decodes bytes and walks the same layout through Reader, which checks each field's
 * kind and gives the first reason for refusal to the caller's problem text. PeekPost reads a few
 * identifying fields straight off the binary plist through SummarySink, building no objects. In
 * both decoders, the kind passed in from the packet must match the post's own Kind.
 */
#include "PostCoder.h"

#include "BinaryPlistReader.h"
#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNNumber.h"

#include <cstdint>
#include <initializer_list>

namespace QuenraDevice {

namespace {

// Longest identity text a post may carry (the hub's acknowledgement holds 1023 bytes).
constexpr std::size_t kMaxIdentityLength = 1023;

// A null value writes no key, so each absent optional field is simply left out of the encoded
// dictionary.
void Put(QNDictionaryRef dictionary, const char* key, QNTypeRef value)
{
    if (value)
        QNDictionarySetObjectForKey(dictionary, value, Key(key));
}

void PutText(QNDictionaryRef dictionary, const char* key, const std::optional<std::string>& text)
{
    if (text) {
        HeldString string = MakeString(*text);
        Put(dictionary, key, string.get());
    }
}

void PutNumber(QNDictionaryRef dictionary, const char* key, std::int64_t value)
{
    HeldObject number = HeldObject::Adopt(QNNumberCreateWithInteger(value));
    Put(dictionary, key, number.get());
}

// Each receipt field that is unset is left out, so an empty receipt encodes as an empty
// dictionary.
HeldDictionary EncodeReceipt(const ReceiptObject& receipt)
{
    HeldDictionary out = HeldDictionary::Adopt(QNDictionaryCreate());
    PutText(out.get(), "Context", receipt.context);
    PutText(out.get(), "Source", receipt.source);
    PutText(out.get(), "Ticket", receipt.ticket);
    PutText(out.get(), "ProcessIdentifier", receipt.processIdentifier);
    return out;
}

HeldDictionary EncodeCommand(const CommandObject& command)
{
    HeldDictionary out = HeldDictionary::Adopt(QNDictionaryCreate());
    Put(out.get(), "Name", command.name.get());
    Put(out.get(), "DeviceName", command.deviceName.get());
    Put(out.get(), "DevicePath", command.devicePath.get());
    Put(out.get(), "Arguments", command.arguments.get());
    Put(out.get(), "Data", command.data.get());
    // Dereferences the command's receipt, so every command handed to the encoder must carry a
    // receipt object.
    HeldDictionary receipt = EncodeReceipt(*command.receipt);
    Put(out.get(), "Receipt", receipt.get());
    return out;
}

// Each measurement becomes a dictionary with Mode and a Colors array whose entries hold Space,
// Values and Attributes, matching what Reader::measurements and Reader::color read back.
HeldArray EncodeMeasurements(const MeasurementSetObject& set)
{
    HeldArray out = HeldArray::Adopt(QNArrayCreate());
    for (const MeasurementObject* measurement : set.measurements) {
        HeldDictionary entry = HeldDictionary::Adopt(QNDictionaryCreate());
        Put(entry.get(), "Mode", measurement->mode.get());
        HeldArray colors = HeldArray::Adopt(QNArrayCreate());
        for (const ColorObject* color : measurement->colors) {
            HeldDictionary colorEntry = HeldDictionary::Adopt(QNDictionaryCreate());
            Put(colorEntry.get(), "Space", color->space.get());
            Put(colorEntry.get(), "Values", color->values.get());
            Put(colorEntry.get(), "Attributes", color->attributes.get());
            QNArrayAppendValue(colors.get(), colorEntry.get());
        }
        Put(entry.get(), "Colors", colors.get());
        QNArrayAppendValue(out.get(), entry.get());
    }
    return out;
}

HeldDictionary EncodeResponse(const ResponseObject& response)
{
    HeldDictionary out = HeldDictionary::Adopt(QNDictionaryCreate());
    Put(out.get(), "CommandName", response.commandName.get());
    Put(out.get(), "DeviceName", response.deviceName.get());
    Put(out.get(), "DevicePath", response.devicePath.get());
    Put(out.get(), "Message", response.message.get());
    // Code is always written, even when it is zero, unlike the reference fields beside it.
    PutNumber(out.get(), "Code", response.code);
    Put(out.get(), "Data", response.data.get());
    if (response.measurementSet) {
        HeldArray measurements = EncodeMeasurements(*response.measurementSet);
        Put(out.get(), "Measurements", measurements.get());
    }
    HeldDictionary receipt = EncodeReceipt(*response.receipt);
    Put(out.get(), "Receipt", receipt.get());
    return out;
}

// ---- Decoding ----

struct Reader
{
    // Where fail() writes its reason; it may be null, and then reasons are dropped while decoding
    // goes on failing as before.
    std::string* problem;

    // Always answers false, so a check can end with `return ok ? true : fail(...)` and callers
    // chain checks with &&, the first failure stopping the rest.
    bool fail(const std::string& why)
    {
        if (problem)
            *problem = why;
        return false;
    }

    // An optional string field: absent is fine, another kind is not.
    bool optionalString(QNDictionaryRef dictionary, const char* key, QNStringRef& out)
    {
        out = nullptr;
        QNTypeRef value = QNDictionaryGetObjectForKey(dictionary, Key(key));
        if (!value)
            return true;
        out = QNDynamicCast(value, QNStringRef);
        return out ? true : fail(std::string("field ") + key + " is not a string");
    }

    // The length limit is the one PeekPost applies to the sender; an absent field leaves `out` as
    // it was.
    bool optionalText(QNDictionaryRef dictionary, const char* key, std::optional<std::string>& out)
    {
        QNStringRef string = nullptr;
        if (!optionalString(dictionary, key, string))
            return false;
        if (string) {
            if (QNStringGetLength(string) > kMaxIdentityLength)
                return fail(std::string("field ") + key + " is too long");
            out = QNStringGetCString(string);
        }
        return true;
    }

    template <class Ref>
    bool optionalKind(QNDictionaryRef dictionary, const char* key, const char* typeName, Ref& out)
    {
        out = nullptr;
        QNTypeRef value = QNDictionaryGetObjectForKey(dictionary, Key(key));
        if (!value)
            return true;
        out = static_cast<Ref>(__QNDynamicCastHelper(value, typeName));
        return out ? true : fail(std::string("field ") + key + " is not a " + typeName);
    }

    // A missing Receipt is accepted and leaves `out` untouched. Its fields are written into `out`
    // one by one, so a refusal partway leaves the earlier ones set.
    bool receipt(QNDictionaryRef dictionary, ReceiptObject& out)
    {
        QNDictionaryRef fields = nullptr;
        if (!optionalKind(dictionary, "Receipt", "QNDictionaryRef", fields))
            return false;
        if (!fields)
            return true;
        return optionalText(fields, "Context", out.context) && optionalText(fields, "Source", out.source) &&
               optionalText(fields, "Ticket", out.ticket) &&
               optionalText(fields, "ProcessIdentifier", out.processIdentifier);
    }

    bool command(QNDictionaryRef fields, CommandObject& out)
    {
        QNStringRef name, deviceName, devicePath;
        QNDictionaryRef arguments;
        QNDataRef data;
        // Every field is checked before anything is retained, so a refused command keeps its
        // earlier fields, apart from what receipt() has already written.
        if (!optionalString(fields, "Name", name) || !optionalString(fields, "DeviceName", deviceName) ||
            !optionalString(fields, "DevicePath", devicePath) ||
            !optionalKind(fields, "Arguments", "QNDictionaryRef", arguments) ||
            !optionalKind(fields, "Data", "QNDataRef", data) || !receipt(fields, *out.receipt))
            return false;
        out.name = HeldString::Retain(name);
        out.deviceName = HeldString::Retain(deviceName);
        out.devicePath = HeldString::Retain(devicePath);
        // Arguments are replaced only when present, so a missing key leaves any arguments the
        // object already had.
        if (arguments)
            out.arguments = HeldDictionary::Retain(arguments);
        out.data = HeldData::Retain(data);
        return true;
    }

    bool color(QNTypeRef entry, ColorObject& out)
    {
        QNDictionaryRef fields = QNDynamicCast(entry, QNDictionaryRef);
        if (!fields)
            return fail("a colour is not a dictionary");
        QNStringRef space;
        QNArrayRef values;
        QNDictionaryRef attributes;
        if (!optionalString(fields, "Space", space) ||
            !optionalKind(fields, "Values", "QNArrayRef", values) ||
            !optionalKind(fields, "Attributes", "QNDictionaryRef", attributes))
            return false;
        // Every entry of Values must be a string; the whole array is checked before it is
        // retained, so a refused colour keeps no values.
        if (values) {
            for (long i = 0; i < QNArrayGetCount(values); ++i)
                if (!QNDynamicCast(QNArrayGetValueAtIndex(values, i), QNStringRef))
                    return fail("a colour value is not a string");
            out.values = HeldArray::Retain(values);
        }
        out.space = HeldString::Retain(space);
        if (attributes)
            out.attributes = HeldDictionary::Retain(attributes);
        return true;
    }

    bool measurements(QNArrayRef entries, MeasurementSetObject& out)
    {
        for (long i = 0; i < QNArrayGetCount(entries); ++i) {
            QNDictionaryRef fields = QNDynamicCast(QNArrayGetValueAtIndex(entries, i), QNDictionaryRef);
            if (!fields)
                return fail("a measurement is not a dictionary");
            QNStringRef mode;
            QNArrayRef colors;
            if (!optionalString(fields, "Mode", mode) ||
                !optionalKind(fields, "Colors", "QNArrayRef", colors))
                return false;
            // The object joins the set before its colours are read, so a failure leaves the
            // measurements read so far, the last one partly filled, in `out`.
            auto* measurement = new MeasurementObject;
            out.measurements.push_back(measurement);
            measurement->mode = HeldString::Retain(mode);
            for (long c = 0; colors && c < QNArrayGetCount(colors); ++c) {
                auto* colorObject = new ColorObject;
                measurement->colors.push_back(colorObject);
                if (!color(QNArrayGetValueAtIndex(colors, c), *colorObject))
                    return false;
            }
        }
        return true;
    }

    bool response(QNDictionaryRef fields, ResponseObject& out)
    {
        QNStringRef commandName, deviceName, devicePath, message;
        QNNumberRef code;
        QNDataRef data;
        QNArrayRef entries;
        if (!optionalString(fields, "CommandName", commandName) ||
            !optionalString(fields, "DeviceName", deviceName) ||
            !optionalString(fields, "DevicePath", devicePath) ||
            !optionalString(fields, "Message", message) ||
            !optionalKind(fields, "Code", "QNNumberRef", code) ||
            !optionalKind(fields, "Data", "QNDataRef", data) ||
            !optionalKind(fields, "Measurements", "QNArrayRef", entries) || !receipt(fields, *out.receipt))
            return false;
        // A real number is refused even when whole, and an integer outside the 32-bit range is
        // refused rather than cut down.
        if (code) {
            if (QNNumberIsFloatType(code))
                return fail("the code is not an integer");
            const std::int64_t value = QNNumberGetInteger(code);
            if (value < INT32_MIN || value > INT32_MAX)
                return fail("the code is out of range");
            out.code = static_cast<std::int32_t>(value);
        }
        out.commandName = HeldString::Retain(commandName);
        out.deviceName = HeldString::Retain(deviceName);
        out.devicePath = HeldString::Retain(devicePath);
        out.message = HeldString::Retain(message);
        out.data = HeldData::Retain(data);
        if (entries) {
            // The set is attached before its entries are read, so a refusal leaves a partly filled
            // set on the response.
            out.measurementSet = new MeasurementSetObject;
            if (!measurements(entries, *out.measurementSet))
                return false;
        }
        return true;
    }

    bool device(QNDictionaryRef fields, DeviceObject& out)
    {
        // These strings are only checked for kind and not kept one by one: the record is kept
        // whole as its dictionary.
        static const char* const kStrings[] = {"Name", "SerialNumber", "Mode", "ServiceVersion",
                                               "LockHolder"};
        static const char* const kFlags[] = {"SoftwareMeasurementAvailable", "IsProxy", "Enabled",
                                             "Available", "Connected"};
        QNStringRef string;
        for (const char* key : kStrings)
            if (!optionalString(fields, key, string))
                return false;
        QNTypeRef flag;
        // A flag may be a boolean or a number; any other kind refuses the record.
        for (const char* key : kFlags) {
            flag = QNDictionaryGetObjectForKey(fields, Key(key));
            if (flag && !QNDynamicCast(flag, QNBooleanRef) && !QNDynamicCast(flag, QNNumberRef))
                return fail(std::string("field ") + key + " is not a boolean");
        }
        QNNumberRef status;
        QNArrayRef modes;
        QNDictionaryRef attributes;
        if (!optionalKind(fields, "CalibrationStatus", "QNNumberRef", status) ||
            !optionalKind(fields, "Modes", "QNArrayRef", modes) ||
            !optionalKind(fields, "Attributes", "QNDictionaryRef", attributes))
            return false;
        if (status && (QNNumberGetInteger(status) < INT32_MIN || QNNumberGetInteger(status) > INT32_MAX))
            return fail("the calibration status is out of range");
        // Only after every check passes is the decoded dictionary itself kept as the record.
        out.fields = HeldDictionary::Retain(fields);
        if (!attributes) {
            HeldDictionary empty = HeldDictionary::Adopt(QNDictionaryCreate());
            // The empty Attributes dictionary is added to the decoded dictionary that out.fields
            // now holds, so a kept record has one even when the post had none.
            QNDictionarySetObjectForKey(fields, empty.get(), Key("Attributes"));
        }
        return true;
    }
};

// Strings and integers as plain values, for the summary; everything else is refused.
struct SummarySink
{
    // kNone means absent, and kOther a value of a kind the summary does not read.
    struct Value
    {
        enum Kind
        {
            kNone,
            kText,
            kInteger,
            kOther
        } kind = kNone;
        std::string text;
        std::int64_t integer = 0;
        explicit operator bool() const { return kind != kNone; }
    };
    // A sink for BinaryPlistReader that turns integers and ASCII or UTF-16 strings, the latter
    // converted to UTF-8, into values; every other kind becomes kOther. append and add refuse, so
    // no array or dictionary is ever filled.
    static constexpr bool shares = false;

    static Value other() { return Value{Value::kOther, {}, 0}; }
    Value boolean(bool) { return other(); }
    Value integer(std::uint64_t value)
    {
        return Value{Value::kInteger, {}, static_cast<std::int64_t>(value)};
    }
    Value real(double) { return other(); }
    Value data(const unsigned char*, std::size_t) { return other(); }
    Value ascii(const char* text, std::size_t length)
    {
        return Value{Value::kText, std::string(text, length), 0};
    }
    Value utf16(const unsigned char* units, std::size_t count)
    {
        Value value{Value::kText, {}, 0};
        BinaryPlist::AppendUTF8(units, count, value.text);
        return value;
    }
    Value array(std::size_t) { return other(); }
    Value dictionary(std::size_t) { return other(); }
    bool append(const Value&, const Value&) { return false; }
    bool add(const Value&, const Value&, const Value&) { return false; }
    Value share(const Value& value) { return value; }
    void drop(const Value&) {}
    const char* problem() const { return "not a summary value"; }
};

// Follows `path` of keys from the root; false when a key is missing (then `problem` stays
// empty) or the bytes are malformed.
bool Follow(BinaryPlistReader<SummarySink>& reader, std::initializer_list<const char*> path,
            std::uint64_t& at)
{
    // Walks down from the root one key at a time, each step replacing `at` with the member found
    // under the next key.
    at = reader.root();
    for (const char* key : path)
        if (!reader.member(at, key, at))
            return false;
    return true;
}

} // namespace

// Reads Kind, Sender, SenderSource and the identifying fields of the section straight from the
// binary plist. A refusal returns nothing and leaves its reason in `problem`; a success clears it.
// When a command's receipt can be read but its body cannot, the receipt is still handed back in
// `receiptOnly`.
std::optional<PostSummary> PeekPost(unsigned notification, const void* bytes, std::size_t length,
                                    std::string* problem, PostSummary* receiptOnly)
{
    std::string ignored;
    std::string& why = problem ? *problem : ignored;
    why.clear();
    // Empty, missing and oversized posts are refused before the reader is set up.
    if (!bytes || length == 0 || length > kQNCoderMaxEncodedLength) {
        why = "no post or too long a post";
        return std::nullopt;
    }
    SummarySink sink;
    BinaryPlistReader<SummarySink>::Scratch scratch;
    BinaryPlistReader<SummarySink> reader(static_cast<const unsigned char*>(bytes), length, kQNCoderMaxDepth,
                                          sink, scratch);
    if (!reader.open()) {
        why = reader.reason();
        return std::nullopt;
    }
    // A value at `path`: nothing when absent, false when malformed or of another kind.
    const auto read = [&reader, &why](std::initializer_list<const char*> path, SummarySink::Value::Kind kind,
                                      SummarySink::Value& out) {
        std::uint64_t at = 0;
        out = SummarySink::Value();
        // An absent key answers true with `out` left as kNone; a malformed one answers false,
        // because the reader then has a reason.
        if (!Follow(reader, path, at))
            return reader.reason().empty();
        out = reader.value(at);
        if (!out || out.kind != kind) {
            why = reader.reason().empty() ? std::string("field ") + *(path.end() - 1) + " is of another kind"
                                          : reader.reason();
            return false;
        }
        return true;
    };
    SummarySink::Value kind, sender, senderSource;
    if (!read({"Kind"}, SummarySink::Value::kInteger, kind) ||
        !read({"Sender"}, SummarySink::Value::kText, sender) ||
        !read({"SenderSource"}, SummarySink::Value::kText, senderSource)) {
        if (why.empty())
            why = reader.reason();
        return std::nullopt;
    }
    // A real Kind reads as kOther and is refused by the read above, so only an integer equal to
    // the packet's kind passes here.
    if (!kind || kind.integer != static_cast<std::int64_t>(notification)) {
        why = "the post's kind does not match its packet";
        return std::nullopt;
    }
    // The limit is in bytes of the UTF-8 text, and the same bound optionalText applies when
    // decoding.
    if (!sender || sender.text.empty() || sender.text.size() > kMaxIdentityLength) {
        why = "the post names no sender";
        return std::nullopt;
    }
    PostSummary summary;
    summary.kind = static_cast<int>(notification);
    summary.sender = std::move(sender.text);
    if (senderSource)
        summary.senderSource = std::move(senderSource.text);
    // Any kind other than command, response and message reads the Device section, as the status
    // and close posts do.
    const char* section = notification == kPostCommand    ? "Command"
                          : notification == kPostResponse ? "Response"
                          : notification == kPostMessage  ? nullptr
                                                          : "Device";
    SummarySink::Value name, path, identifier, ticket;
    bool good = true;
    if (!section) {
        good = read({"Name"}, SummarySink::Value::kText, name);
    } else if (notification == kPostCommand || notification == kPostResponse) {
        // The receipt first: a command that names its instrument in a way nobody can read can
        // still be answered.
        good = read({section, "Receipt", "ProcessIdentifier"}, SummarySink::Value::kText, identifier) &&
               read({section, "Receipt", "Ticket"}, SummarySink::Value::kText, ticket) &&
               read({section, "DeviceName"}, SummarySink::Value::kText, name) &&
               read({section, "DevicePath"}, SummarySink::Value::kText, path);
    } else {
        good = read({section, "Name"}, SummarySink::Value::kText, name);
        // A record's instrument, for the hub's check of who may speak for it; an attribute of
        // another kind is the record's own business and leaves the path empty.
        if (good && !read({section, "Attributes", "DevicePath"}, SummarySink::Value::kText, path)) {
            path = SummarySink::Value();
            // The failed read left its reason in `why`; it is cleared so the post is not refused
            // for that reason.
            why.clear();
        }
    }
    bool carriesData = false;
    // Looks up Data and Measurements only to find out whether they are there. A key that cannot be
    // looked up because the bytes are bad refuses the post, while a missing key does not.
    if (good && (notification == kPostCommand || notification == kPostResponse)) {
        // Present is enough: what they hold is the decoder's to check.
        for (const char* key : {"Data", "Measurements"}) {
            std::uint64_t at = 0;
            if (Follow(reader, {section, key}, at))
                carriesData = true;
            else if (!reader.reason().empty())
                good = false;
        }
    }
    if (!good) {
        if (why.empty())
            why = reader.reason();
        // The receipt is read before DeviceName and DevicePath, so a command whose DeviceName is
        // of another kind, but whose ProcessIdentifier and Ticket are strings, still fills
        // `receiptOnly` with its sender and receipt. The summary is still refused.
        if (receiptOnly && notification == kPostCommand && identifier && ticket) {
            *receiptOnly = PostSummary();
            receiptOnly->kind = kPostCommand;
            receiptOnly->sender = std::move(summary.sender);
            receiptOnly->senderSource = std::move(summary.senderSource);
            receiptOnly->receiptProcessIdentifier = std::move(identifier.text);
            receiptOnly->receiptTicket = std::move(ticket.text);
        }
        return std::nullopt;
    }
    if (notification == kPostResponse) {
        SummarySink::Value code;
        if (!read({section, "Code"}, SummarySink::Value::kInteger, code)) {
            if (why.empty())
                why = reader.reason();
            return std::nullopt;
        }
        if (code && (code.integer < INT32_MIN || code.integer > INT32_MAX)) {
            why = "the code is out of range";
            return std::nullopt;
        }
        // A missing Code leaves code.integer at 0, so the summary's code is 0.
        summary.code = static_cast<std::int32_t>(code.integer);
    }
    summary.deviceName = std::move(name.text);
    summary.devicePath = std::move(path.text);
    summary.receiptProcessIdentifier = std::move(identifier.text);
    summary.receiptTicket = std::move(ticket.text);
    summary.carriesData = carriesData;
    // Last, and only as far as it can be read: an answer to a command whose body is bad names it.
    SummarySink::Value commandName;
    // A command name that cannot be read is left empty, and the clearing below drops any reason
    // its read left, so it never refuses the post.
    if (notification == kPostCommand && read({section, "Name"}, SummarySink::Value::kText, commandName))
        summary.commandName = std::move(commandName.text);
    else if (notification == kPostResponse &&
             read({section, "CommandName"}, SummarySink::Value::kText, commandName))
        summary.commandName = std::move(commandName.text);
    why.clear();
    return summary;
}

// Answers empty data when the kind is unknown or when the post lacks the object its kind needs.
HeldData EncodePost(const Post& post)
{
    HeldDictionary root = HeldDictionary::Adopt(QNDictionaryCreate());
    PutNumber(root.get(), "Kind", post.kind);
    PutText(root.get(), "Sender", post.sender);
    PutText(root.get(), "SenderSource", post.senderSource);
    // The flag is written only when set; DecodePost reads a missing flag through QNNumberGetBool.
    if (post.senderIsServer)
        Put(root.get(), "SenderIsServer", QNBooleanGetConstant(true));
    switch (post.kind) {
    case kPostCommand: {
        const CommandObject* command = ObjectCast<CommandObject>(post.command.get());
        if (!command)
            return HeldData();
        HeldDictionary fields = EncodeCommand(*command);
        Put(root.get(), "Command", fields.get());
        break;
    }
    case kPostResponse: {
        const ResponseObject* response = ObjectCast<ResponseObject>(post.response.get());
        if (!response)
            return HeldData();
        HeldDictionary fields = EncodeResponse(*response);
        Put(root.get(), "Response", fields.get());
        break;
    }
    case kPostStatus:
    case kPostDeviceClose: {
        const DeviceObject* device = ObjectCast<DeviceObject>(post.device.get());
        if (!device)
            return HeldData();
        // The record's dictionary is written as it is, without re-encoding its fields.
        Put(root.get(), "Device", device->fields.get());
        break;
    }
    case kPostMessage:
        Put(root.get(), "Name", post.name.get());
        Put(root.get(), "Text", post.text.get());
        break;
    default:
        return HeldData();
    }
    return HeldData::Adopt(QNCoderCopyEncodedDataWithRootObject(root.get()));
}

std::optional<Post> DecodePost(unsigned notification, const void* bytes, std::size_t length,
                               std::string* problem)
{
    Reader reader{problem};
    // A failing decode has already written its reason into `problem`, so it returns without
    // writing another.
    HeldObject decoded = HeldObject::Adopt(CopyDecodedRootObject(bytes, length, problem));
    if (!decoded)
        return std::nullopt;
    QNDictionaryRef root = QNDynamicCast(decoded.get(), QNDictionaryRef);
    if (!root) {
        reader.fail("the post is not a dictionary");
        return std::nullopt;
    }
    QNNumberRef kind = nullptr;
    if (!reader.optionalKind(root, "Kind", "QNNumberRef", kind))
        return std::nullopt;
    // The Kind must be an integer, not a real number, and equal to the packet's kind; a missing
    // Kind is refused the same way.
    if (!kind || QNNumberIsFloatType(kind) ||
        QNNumberGetInteger(kind) != static_cast<std::int64_t>(notification)) {
        reader.fail("the post's kind does not match its packet");
        return std::nullopt;
    }
    Post post;
    post.kind = static_cast<int>(notification);
    std::optional<std::string> sender, source;
    if (!reader.optionalText(root, "Sender", sender) || !reader.optionalText(root, "SenderSource", source))
        return std::nullopt;
    // Sender is required and must be non-empty, while SenderSource may be missing and becomes an
    // empty string.
    if (!sender || sender->empty()) {
        reader.fail("the post names no sender");
        return std::nullopt;
    }
    post.sender = *sender;
    post.senderSource = source.value_or(std::string());
    post.senderIsServer = QNNumberGetBool(QNDictionaryGetObjectForKey(root, Key("SenderIsServer")));

    const char* section = nullptr;
    switch (notification) {
    case kPostCommand:
        section = "Command";
        break;
    case kPostResponse:
        section = "Response";
        break;
    case kPostStatus:
    case kPostDeviceClose:
        section = "Device";
        break;
    // Messages carry their fields at the root, not in a section, so they return here without one.
    case kPostMessage: {
        QNStringRef name, text;
        if (!reader.optionalString(root, "Name", name) || !reader.optionalString(root, "Text", text))
            return std::nullopt;
        post.name = HeldString::Retain(name);
        post.text = HeldString::Retain(text);
        return post;
    }
    default:
        reader.fail("unknown post kind");
        return std::nullopt;
    }
    QNDictionaryRef fields = nullptr;
    if (!reader.optionalKind(root, section, "QNDictionaryRef", fields))
        return std::nullopt;
    if (!fields) {
        reader.fail(std::string("the post has no ") + section);
        return std::nullopt;
    }
    switch (notification) {
    case kPostCommand: {
        // Each object is held from creation, so a refusal that returns early drops that hold along
        // with the object.
        auto command = Held<QNDeviceCommandRef>::Adopt(ToRef<QNDeviceCommandRef>(new CommandObject));
        if (!reader.command(fields, *ObjectCast<CommandObject>(command.get())))
            return std::nullopt;
        post.command = command;
        break;
    }
    case kPostResponse: {
        auto response =
            Held<QNDeviceCommandResponseRef>::Adopt(ToRef<QNDeviceCommandResponseRef>(new ResponseObject));
        if (!reader.response(fields, *ObjectCast<ResponseObject>(response.get())))
            return std::nullopt;
        post.response = response;
        break;
    }
    // Status and device-close posts both decode their Device section here, the only kinds left
    // after the switch above.
    default: {
        auto device = Held<QNDeviceRef>::Adopt(ToRef<QNDeviceRef>(new DeviceObject));
        if (!reader.device(fields, *ObjectCast<DeviceObject>(device.get())))
            return std::nullopt;
        post.device = device;
        break;
    }
    }
    return post;
}

} // namespace QuenraDevice
