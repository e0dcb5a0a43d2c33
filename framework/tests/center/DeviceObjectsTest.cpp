// Device records, commands, responses, receipts and measurements, and their coding as posts.

#include "../../src/PostCoder.h"

#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNNumber.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace QuenraDevice;

namespace {

// Wraps a C string as a constant string so the tests can write keys and values inline.
QNStringRef K(const char* text)
{
    return QNConstStringCreateWithCString(text);
}

// Turns a string object into std::string through TextOf, so EXPECT_EQ compares text rather than
// pointers.
std::string S(QNTypeRef string)
{
    return TextOf(string);
}

// Fixture that fails a test if it ends with more or fewer live objects than it started with. Each
// test must therefore release exactly what it creates or copies.
class LiveObjects : public ::testing::Test
{
protected:
    // Snapshot taken before the test body runs; TearDown compares against it.
    void SetUp() override { mBefore = QNDebugGetLiveObjectCount(nullptr); }
    void TearDown() override
    {
        // The pool must be drained before counting, or objects handed out autoreleased (such as
        // the command from QNDeviceCommandWithName) would still be alive and show up as leaks.
        QNAutoreleasePoolDrainDefault();
        EXPECT_EQ(QNDebugGetLiveObjectCount(nullptr), mBefore) << "objects leaked";
    }
    long mBefore = 0;
};

} // namespace

// Sets every field and every kind of attribute value on a device record, sends it through a status
// post, and checks that the original and the decoded copy read back the same.
TEST_F(LiveObjects, DeviceRecordHoldsEveryValueKind)
{
    QNDeviceRef device = QNDeviceCreate();
    EXPECT_STREQ(QNGetTypeName(device), "QNDeviceRef");
    // The cast helper matches by type name: it gives back the object for its own name and null for
    // any other type's name.
    EXPECT_EQ(__QNDynamicCastHelper(device, "QNDeviceRef"), device);
    EXPECT_EQ(__QNDynamicCastHelper(device, "QNDeviceCommandRef"), nullptr);

    QNDeviceSetName(device, K("z6Pro"));
    QNDeviceSetSerialNumber(device, K("123"));
    QNDeviceSetMode(device, K("SingleReflectance"));
    QNDeviceSetServiceVersion(device, K("1.2"));
    // The getter is expected to return -1 after this, which pins the value of
    // kQNDeviceCalibrating.
    QNDeviceSetCalibrationStatus(device, kQNDeviceCalibrating);
    QNDeviceSetIsProxy(device, true);
    QNDeviceSetEnabled(device, true);
    QNDeviceSetAvailable(device, true);
    QNDeviceSetConnected(device, true);
    QNDeviceSetSoftwareMeasurementAvailable(device, true);
    QNDeviceSetLockHolder(device, K("42-abc"));
    QNDeviceSetPath(device, K("/sys/devices/usb1/1-2"));

    QNArrayRef modes = QNArrayCreate();
    QNArrayAppendValue(modes, K("A"));
    QNDeviceSetModes(device, modes);
    // The record already holds its modes at this point, so its mode list stays at one entry ("A").
    // The "Modes" attribute, set below after this append, sees two entries.
    QNArrayAppendValue(modes, K("B")); // the record keeps its own copy
    QNDictionaryRef features = QNDictionaryCreate();
    QNDictionarySetObjectForKey(features, kQNBooleanTrue, K("Scan"));
    QNNumberRef integer = QNNumberCreateWithInteger(7);
    QNNumberRef real = QNNumberCreateWithDouble(0.25);
    QNDeviceSetAttributeForKey(device, K("Text"), K("hello"));
    QNDeviceSetAttributeForKey(device, K("Integer"), integer);
    QNDeviceSetAttributeForKey(device, K("Real"), real);
    QNDeviceSetAttributeForKey(device, K("Flag"), kQNBooleanFalse);
    QNDeviceSetAttributeForKey(device, K("Modes"), modes);
    // The attributes cover a string, an integer, a real, a boolean, an array and a dictionary, so
    // each value kind must survive the encoder.
    QNDeviceSetAttributeForKey(device, K("Features"), features);

    // Through a status post and back, as another process sees it.
    Post post;
    post.kind = kPostStatus;
    post.sender = "1-x";
    // Retain gives the post its own reference, so the test still owns device and releases it at
    // the end.
    post.device = Held<QNDeviceRef>::Retain(device);
    // An empty holder means encoding failed; the ASSERT stops the test there.
    HeldData bytes = EncodePost(post);
    ASSERT_TRUE(bytes);
    std::string problem;
    // The caller passes in the kind it expects along with the raw bytes. On failure, problem is
    // filled in with the reason, which is printed if the ASSERT fails.
    std::optional<Post> decoded =
        DecodePost(kPostStatus, QNDataGetBytes(bytes.get()), QNDataGetLength(bytes.get()), &problem);
    ASSERT_TRUE(decoded) << problem;
    // The same checks run on the original record and on the decoded one, so any field the coder
    // drops or changes fails here.
    for (QNDeviceRef record : {device, decoded->device.get()}) {
        EXPECT_EQ(S(QNDeviceGetName(record)), "z6Pro");
        EXPECT_EQ(S(QNDeviceGetSerialNumber(record)), "123");
        EXPECT_EQ(S(QNDeviceGetMode(record)), "SingleReflectance");
        EXPECT_EQ(S(QNDeviceGetServiceVersion(record)), "1.2");
        EXPECT_EQ(QNDeviceGetCalibrationStatus(record), -1);
        EXPECT_TRUE(QNDeviceGetIsProxy(record) && QNDeviceGetEnabled(record) &&
                    QNDeviceGetAvailable(record) && QNDeviceGetConnected(record) &&
                    QNDeviceGetSoftwareMeasureAvailable(record));
        EXPECT_EQ(S(QNDeviceGetLockHolder(record)), "42-abc");
        EXPECT_EQ(S(QNDeviceGetPath(record)), "/sys/devices/usb1/1-2");
        EXPECT_EQ(QNArrayGetCount(QNDeviceGetModes(record)), 1);
        EXPECT_EQ(S(QNDeviceGetAttributeForKeyAsString(record, K("Text"))), "hello");
        // Reading an attribute as a string renders scalars as text. Here 7 reads as "7", 0.25 as
        // "0.25" and kQNBooleanFalse as "false".
        EXPECT_EQ(S(QNDeviceGetAttributeForKeyAsString(record, K("Integer"))), "7");
        EXPECT_EQ(S(QNDeviceGetAttributeForKeyAsString(record, K("Real"))), "0.25");
        EXPECT_EQ(S(QNDeviceGetAttributeForKeyAsString(record, K("Flag"))), "false");
        // A dictionary attribute has no string form, so it reads as null, the same as an absent
        // key.
        EXPECT_EQ(QNDeviceGetAttributeForKeyAsString(record, K("Features")), nullptr);
        EXPECT_EQ(QNDeviceGetAttributeForKeyAsString(record, K("Absent")), nullptr);
        // Two entries, because this attribute was set after "B" was appended. The record's own
        // modes above still count one.
        EXPECT_EQ(QNArrayGetCount(QNDynamicCast(QNDeviceGetAttributeForKey(record, K("Modes")), QNArrayRef)),
                  2);
        EXPECT_TRUE(QNEqual(QNDeviceGetAttributeForKey(record, K("Features")), features));
        EXPECT_EQ(
            QNNumberGetInteger(QNDynamicCast(QNDeviceGetAttributeForKey(record, K("Integer")), QNNumberRef)),
            7);
    }

    // Passing null removes the lock holder rather than storing an empty string.
    QNDeviceSetLockHolder(device, nullptr);
    EXPECT_EQ(QNDeviceGetLockHolder(device), nullptr);
    // Clearing drops every attribute, leaving an empty dictionary rather than a null one.
    QNDeviceClearAttributes(device);
    EXPECT_EQ(QNDeviceGetAttributeForKey(device, K("Text")), nullptr);
    EXPECT_EQ(QNDictionaryGetCount(QNDeviceGetAttributes(device)), 0);

    // One release for each create above, for the fixture's leak check.
    QNRelease(integer);
    QNRelease(real);
    QNRelease(modes);
    QNRelease(features);
    QNRelease(device);
}

// Checks a command's arguments, data and receipt through a command post, through PeekPost, and
// through QNCopy, and that a response takes its command's receipt.
TEST_F(LiveObjects, CommandArgumentsDataAndCopyKeepTheReceipt)
{
    QNDeviceCommandRef command = QNDeviceCommandCreate(K("SetAttribute"));
    QNNumberRef number = QNNumberCreateWithDouble(1.5);
    QNDeviceCommandSetArgument(command, K("value"), number);
    QNDeviceCommandSetArgument(command, K("key"), K("IntegrationTime"));
    QNDeviceCommandSetDeviceName(command, K("z6d2"));
    QNDeviceCommandSetDevicePath(command, K("/sys/x"));
    // The bytes include 0 and 255, so data with zero and high bytes must come through unchanged.
    const unsigned char blob[] = {0, 1, 2, 255};
    QNDataRef data = QNDataCreateWithBytes(blob, sizeof blob);
    QNDeviceCommandSetData(command, data);

    // On the original command, an argument reads back as the very object that was set.
    EXPECT_EQ(QNDeviceCommandGetArgument(command, K("value")), number);
    EXPECT_EQ(S(QNDeviceCommandGetArgument(command, K("key"))), "IntegrationTime");
    EXPECT_EQ(QNDeviceCommandGetArgument(command, K("absent")), nullptr);
    // A new command already has a receipt, but its process identifier is null until a sender fills
    // it in.
    QNReceiptRef empty = QNDeviceCommandGetReceipt(command);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(QNReceiptGetProcessIdentifier(empty), nullptr);

    Post post;
    post.kind = kPostCommand;
    post.sender = "12-abc";
    post.command = Held<QNDeviceCommandRef>::Retain(command);
    QNDeviceCommandRef sent = command;
    // What a center writes into the receipt when it sends.
    auto* object = ObjectCast<CommandObject>(sent);
    object->receipt->processIdentifier = "12-abc";
    object->receipt->source = "tool";
    object->receipt->ticket = "t-1";
    HeldData bytes = EncodePost(post);
    ASSERT_TRUE(bytes);
    std::optional<Post> decoded =
        DecodePost(kPostCommand, QNDataGetBytes(bytes.get()), QNDataGetLength(bytes.get()), nullptr);
    ASSERT_TRUE(decoded);

    // The summary a receiver reads before deciding to decode.
    std::optional<PostSummary> summary =
        PeekPost(kPostCommand, QNDataGetBytes(bytes.get()), QNDataGetLength(bytes.get()), nullptr);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->kind, kPostCommand);
    EXPECT_EQ(summary->sender, "12-abc");
    EXPECT_EQ(summary->deviceName, "z6d2");
    EXPECT_EQ(summary->devicePath, "/sys/x");
    EXPECT_EQ(summary->receiptProcessIdentifier, "12-abc");
    EXPECT_EQ(summary->receiptTicket, "t-1");
    // Set because the command carries the data blob set above.
    EXPECT_TRUE(summary->carriesData); // its data blob
    // The same bytes are refused when the caller expects a response, because the kind stored in
    // the post is a command.
    EXPECT_FALSE(PeekPost(kPostResponse, QNDataGetBytes(bytes.get()), QNDataGetLength(bytes.get()), nullptr));

    // QNCopy returns an owned copy, released at the end. The static_cast is needed because QNCopy
    // returns a generic reference.
    QNDeviceCommandRef copy = static_cast<QNDeviceCommandRef>(QNCopy(decoded->command.get()));
    // The original, the decoded command and the copy must agree on every field, including the
    // receipt written above.
    for (QNDeviceCommandRef each : {command, decoded->command.get(), copy}) {
        EXPECT_EQ(S(QNDeviceCommandGetCommandName(each)), "SetAttribute");
        EXPECT_EQ(S(QNDeviceCommandGetDeviceName(each)), "z6d2");
        EXPECT_EQ(S(QNDeviceCommandGetDevicePath(each)), "/sys/x");
        EXPECT_DOUBLE_EQ(
            QNNumberGetDouble(QNDynamicCast(QNDeviceCommandGetArgument(each, K("value")), QNNumberRef)), 1.5);
        EXPECT_TRUE(QNEqual(QNDeviceCommandGetData(each), data));
        QNReceiptRef receipt = QNDeviceCommandGetReceipt(each);
        EXPECT_STREQ(QNReceiptGetProcessIdentifier(receipt), "12-abc");
        EXPECT_STREQ(QNReceiptGetSource(receipt), "tool");
        EXPECT_STREQ(QNReceiptGetTicket(receipt), "t-1");
        // No context was ever set, so the context stays null through encoding and copying.
        EXPECT_EQ(QNReceiptGetContext(receipt), nullptr);
    }
    // The copy has its own receipt object, a different pointer, whose fields still equal the
    // original's.
    EXPECT_NE(QNDeviceCommandGetReceipt(copy), QNDeviceCommandGetReceipt(command)); // its own, equal receipt

    // A response is addressed with its command's receipt.
    QNDeviceCommandResponseRef response = QNDeviceCommandResponseCreate(copy);
    EXPECT_STREQ(QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(response)), "t-1");
    EXPECT_EQ(S(QNDeviceCommandResponseGetCommandName(response)), "SetAttribute");

    // The With form returns an autoreleased object. Its single retain belongs to the pool, so the
    // test does not release it; the fixture's TearDown drain frees it.
    QNDeviceCommandRef autoreleased = QNDeviceCommandWithName(K("poll"));
    EXPECT_EQ(QNDebugGetRetainCount(autoreleased), 1);

    QNRelease(response);
    QNRelease(copy);
    QNRelease(data);
    QNRelease(number);
    QNRelease(command);
}

// Sends a response that holds a code, a message and a measurement set through a response post,
// then navigates the decoded measurements.
TEST_F(LiveObjects, ResponseWithMeasurementsTravels)
{
    QNDeviceCommandRef command = QNDeviceCommandCreate(K("Measure"));
    QNDeviceCommandResponseRef response = QNDeviceCommandResponseCreate(command);
    // A negative code is stored and must come back with its sign.
    QNDeviceCommandResponseSetCode(response, -1022);
    QNDeviceCommandResponseSetMessage(response, K("locked"));
    QNMeasurementSetRef set = QNMeasurementSetCreate();
    QNMeasurementRef measurement = QNMeasurementCreate();
    QNMeasurementSetMode(measurement, K("SingleReflectance"));
    // Adds two colours in order, "Lab" then "XYZ", so XYZ sits at index 1.
    for (const char* space : {"Lab", "XYZ"}) {
        QNMeasurementColorRef color = QNMeasurementColorCreate();
        QNMeasurementColorSetColorSpace(color, K(space));
        QNMeasurementColorSetAttribute(color, K("Illuminant"), K("D50"));
        QNArrayRef values = QNArrayCreate();
        // Colour values are held as strings made from doubles, not as numbers.
        QNStringRef value = QNStringCreateWithDouble(0.1);
        QNArrayAppendValue(values, value);
        QNMeasurementColorSetValues(color, values);
        QNMeasurementAddColor(measurement, color);
        // The loop releases its own references right after handing them over, so a missing release
        // here would fail the leak check.
        QNRelease(value);
        QNRelease(values);
        QNRelease(color);
    }
    QNMeasurementSetAddMeasurement(set, measurement);
    QNDeviceCommandResponseSetMeasurementSet(response, set);

    Post post;
    post.kind = kPostResponse;
    post.sender = "5-y";
    post.response = Held<QNDeviceCommandResponseRef>::Retain(response);
    HeldData bytes = EncodePost(post);
    ASSERT_TRUE(bytes);
    std::optional<Post> decoded =
        DecodePost(kPostResponse, QNDataGetBytes(bytes.get()), QNDataGetLength(bytes.get()), nullptr);
    ASSERT_TRUE(decoded);
    QNDeviceCommandResponseRef back = decoded->response.get();
    EXPECT_EQ(QNDeviceCommandResponseGetCode(back), -1022);
    EXPECT_EQ(S(QNDeviceCommandResponseGetMessage(back)), "locked");
    QNMeasurementSetRef backSet = QNDeviceCommandResponseGetMeasurementSet(back);
    ASSERT_EQ(QNMeasurementSetGetCount(backSet), 1);
    QNMeasurementRef backMeasurement = QNMeasurementSetGetMeasurementAtIndex(backSet, 0);
    // An index past the end gives null rather than failing.
    EXPECT_EQ(QNMeasurementSetGetMeasurementAtIndex(backSet, 1), nullptr);
    EXPECT_EQ(S(QNMeasurementGetMode(backMeasurement)), "SingleReflectance");
    QNMeasurementColorRef xyz = QNMeasurementGetColorForColorSpace(backMeasurement, K("XYZ"));
    ASSERT_NE(xyz, nullptr);
    // Looking up by colour space and by index give the same object; XYZ was added second.
    EXPECT_EQ(QNMeasurementGetColorAtIndex(backMeasurement, 1), xyz);
    EXPECT_EQ(QNMeasurementGetColorForColorSpace(backMeasurement, K("RGB")), nullptr);
    EXPECT_EQ(S(QNMeasurementColorGetAttribute(xyz, K("Illuminant"))), "D50");
    QNArrayRef values = QNMeasurementColorCopyValues(xyz);
    ASSERT_EQ(QNArrayGetCount(values), 1);
    // Exact equality holds: the string made from 0.1 must read back as the identical double after
    // the round trip.
    EXPECT_EQ(QNStringGetDoubleValue(static_cast<QNStringRef>(QNArrayGetValueAtIndex(values, 0))), 0.1);
    QNRelease(values);

    // The test created the measurement and the set itself, so it releases both, even though the
    // response holds the set.
    QNRelease(measurement);
    QNRelease(set);
    QNRelease(response);
    QNRelease(command);
}

// Values set from numbers are the values an array of their texts sets: equal arrays and the
// same bytes on the wire, for a value list of each length a reader makes and none at all.
TEST_F(LiveObjects, ValuesFromNumbersAreTheTextsOfThoseNumbers)
{
    // Covers an empty list, values with small magnitudes and exponents, and values whose text form
    // is easy to get wrong: 0.30000000000000004, 1/3, a negative integer, zero and a float widened
    // to double.
    const std::vector<std::vector<double>> cases = {
        {}, {52.25, -0.000125, 1e-30}, {0.1, 0.30000000000000004, 1.0 / 3, 12345678.9, -7, 0, 65.5f}};
    for (const std::vector<double>& numbers : cases) {
        QNMeasurementColorRef byTexts = QNMeasurementColorCreate();
        QNMeasurementColorRef byNumbers = QNMeasurementColorCreate();
        QNArrayRef texts = QNArrayCreate();
        for (const double number : numbers) {
            QNStringRef text = QNStringCreateWithDouble(number);
            QNArrayAppendValue(texts, text);
            QNRelease(text);
        }
        // Sets the colour's values from the array of texts built above; the array is released
        // right after.
        QNMeasurementColorSetValues(byTexts, texts);
        QNRelease(texts);
        // The number form takes a pointer and a count; the vector's size is narrowed to long to
        // match.
        QNMeasurementColorSetValuesFromDoubles(byNumbers, numbers.data(), static_cast<long>(numbers.size()));

        QNArrayRef expected = QNMeasurementColorCopyValues(byTexts);
        QNArrayRef actual = QNMeasurementColorCopyValues(byNumbers);
        EXPECT_TRUE(QNEqual(expected, actual)) << numbers.size() << " values";
        // The encoded bytes are compared as well as the arrays, so the two forms must be identical
        // on the wire, not just equal.
        HeldData expectedBytes = HeldData::Adopt(QNCoderCopyEncodedDataWithRootObject(expected));
        HeldData actualBytes = HeldData::Adopt(QNCoderCopyEncodedDataWithRootObject(actual));
        ASSERT_TRUE(expectedBytes && actualBytes);
        EXPECT_TRUE(QNEqual(expectedBytes.get(), actualBytes.get())) << numbers.size() << " values";
        QNRelease(expected);
        QNRelease(actual);
        QNRelease(byTexts);
        QNRelease(byNumbers);
    }
    // Nothing to set them on, or no numbers where some are counted: nothing happens.
    QNMeasurementColorSetValuesFromDoubles(nullptr, nullptr, 0);
    QNMeasurementColorRef color = QNMeasurementColorCreate();
    const double kept = 4.5;
    QNMeasurementColorSetValuesFromDoubles(color, &kept, 1);
    // A null pointer with a nonzero count is ignored. The single value set just before, 4.5, is
    // still there afterwards.
    QNMeasurementColorSetValuesFromDoubles(color, nullptr, 3);
    QNArrayRef values = QNMeasurementColorCopyValues(color);
    ASSERT_EQ(QNArrayGetCount(values), 1);
    EXPECT_EQ(S(QNArrayGetValueAtIndex(values, 0)), "4.5");
    QNRelease(values);
    QNRelease(color);
}

// Posts from other processes: anything that is not what the encoder makes is refused whole.
TEST_F(LiveObjects, DecoderRefusesMalformedPosts)
{
    // Each case has a label for failure messages, the kind the receiver expects, and a builder
    // that fills a bare root dictionary with fields the encoder would never produce.
    struct Case
    {
        const char* why;
        unsigned notification;
        std::function<void(QNDictionaryRef)> build;
    };
    // Both helpers return owning holders, so the objects each builder makes are released when the
    // holders go away, and the leak check stays balanced.
    auto number = [](long long value) { return Held<QNTypeRef>::Adopt(QNNumberCreateWithInteger(value)); };
    auto dictionary = [] { return HeldDictionary::Adopt(QNDictionaryCreate()); };
    const Case cases[] = {
        {"no kind", kPostMessage,
         [](QNDictionaryRef root) { QNDictionarySetObjectForKey(root, K("1-a"), K("Sender")); }},
        {"kind differs from the packet", kPostCommand,
         [&](QNDictionaryRef root) {
             // The stored kind names a message, while the receiver expects a command.
             QNDictionarySetObjectForKey(root, number(kPostMessage).get(), K("Kind"));
             QNDictionarySetObjectForKey(root, K("1-a"), K("Sender"));
         }},
        {"no sender", kPostMessage,
         [&](QNDictionaryRef root) {
             QNDictionarySetObjectForKey(root, number(kPostMessage).get(), K("Kind"));
         }},
        {"sender is a number", kPostMessage,
         [&](QNDictionaryRef root) {
             QNDictionarySetObjectForKey(root, number(kPostMessage).get(), K("Kind"));
             QNDictionarySetObjectForKey(root, number(5).get(), K("Sender"));
         }},
        {"command missing", kPostCommand,
         [&](QNDictionaryRef root) {
             QNDictionarySetObjectForKey(root, number(kPostCommand).get(), K("Kind"));
             QNDictionarySetObjectForKey(root, K("1-a"), K("Sender"));
         }},
        {"arguments are an array", kPostCommand,
         [&](QNDictionaryRef root) {
             // Arguments must be a dictionary; an array in their place rejects the whole post.
             QNDictionarySetObjectForKey(root, number(kPostCommand).get(), K("Kind"));
             QNDictionarySetObjectForKey(root, K("1-a"), K("Sender"));
             HeldDictionary command = dictionary();
             HeldArray array = HeldArray::Adopt(QNArrayCreate());
             QNDictionarySetObjectForKey(command.get(), array.get(), K("Arguments"));
             QNDictionarySetObjectForKey(root, command.get(), K("Command"));
         }},
        {"receipt identifier is data", kPostCommand,
         [&](QNDictionaryRef root) {
             QNDictionarySetObjectForKey(root, number(kPostCommand).get(), K("Kind"));
             QNDictionarySetObjectForKey(root, K("1-a"), K("Sender"));
             HeldDictionary command = dictionary();
             HeldDictionary receipt = dictionary();
             HeldData data = HeldData::Adopt(QNDataCreate());
             QNDictionarySetObjectForKey(receipt.get(), data.get(), K("ProcessIdentifier"));
             QNDictionarySetObjectForKey(command.get(), receipt.get(), K("Receipt"));
             QNDictionarySetObjectForKey(root, command.get(), K("Command"));
         }},
        {"code out of range", kPostResponse,
         [&](QNDictionaryRef root) {
             QNDictionarySetObjectForKey(root, number(kPostResponse).get(), K("Kind"));
             QNDictionarySetObjectForKey(root, K("1-a"), K("Sender"));
             HeldDictionary response = dictionary();
             // A code of 2 to the 40th is refused, as this case's label says it is out of range
             // for a response code.
             QNDictionarySetObjectForKey(response.get(), number(1LL << 40).get(), K("Code"));
             QNDictionarySetObjectForKey(root, response.get(), K("Response"));
         }},
        {"colour value is a number", kPostResponse,
         [&](QNDictionaryRef root) {
             QNDictionarySetObjectForKey(root, number(kPostResponse).get(), K("Kind"));
             QNDictionarySetObjectForKey(root, K("1-a"), K("Sender"));
             HeldDictionary response = dictionary();
             HeldArray measurements = HeldArray::Adopt(QNArrayCreate());
             HeldDictionary measurement = dictionary();
             HeldArray colors = HeldArray::Adopt(QNArrayCreate());
             HeldDictionary color = dictionary();
             // Colour values must be strings. A single number deep inside the measurement tree is
             // enough to refuse the whole post.
             HeldArray values = HeldArray::Adopt(QNArrayCreate());
             QNArrayAppendValue(values.get(), number(3).get());
             QNDictionarySetObjectForKey(color.get(), values.get(), K("Values"));
             QNArrayAppendValue(colors.get(), color.get());
             QNDictionarySetObjectForKey(measurement.get(), colors.get(), K("Colors"));
             QNArrayAppendValue(measurements.get(), measurement.get());
             QNDictionarySetObjectForKey(response.get(), measurements.get(), K("Measurements"));
             QNDictionarySetObjectForKey(root, response.get(), K("Response"));
         }},
        {"device flag is a string", kPostStatus,
         [&](QNDictionaryRef root) {
             QNDictionarySetObjectForKey(root, number(kPostStatus).get(), K("Kind"));
             QNDictionarySetObjectForKey(root, K("1-a"), K("Sender"));
             HeldDictionary device = dictionary();
             // Device flags must be booleans, so the string "yes" is not accepted as true.
             QNDictionarySetObjectForKey(device.get(), K("yes"), K("Available"));
             QNDictionarySetObjectForKey(root, device.get(), K("Device"));
         }},
        {"attributes are a string", kPostStatus,
         [&](QNDictionaryRef root) {
             QNDictionarySetObjectForKey(root, number(kPostStatus).get(), K("Kind"));
             QNDictionarySetObjectForKey(root, K("1-a"), K("Sender"));
             HeldDictionary device = dictionary();
             // Attributes must be a dictionary; a plain string is refused.
             QNDictionarySetObjectForKey(device.get(), K("x"), K("Attributes"));
             QNDictionarySetObjectForKey(root, device.get(), K("Device"));
         }},
    };
    for (const Case& each : cases) {
        HeldDictionary root = dictionary();
        each.build(root.get());
        // Encodes with the generic coder rather than EncodePost, so the malformed dictionary
        // reaches the decoder exactly as built.
        HeldData bytes = HeldData::Adopt(QNCoderCopyEncodedDataWithRootObject(root.get()));
        ASSERT_TRUE(bytes) << each.why;
        std::string problem;
        EXPECT_FALSE(DecodePost(each.notification, QNDataGetBytes(bytes.get()), QNDataGetLength(bytes.get()),
                                &problem))
            << each.why;
        // Every refusal must also explain itself through problem.
        EXPECT_FALSE(problem.empty()) << each.why;
    }
    const char junk[] = "bplist00 not really";
    // Bytes that are not a valid encoded post are refused.
    EXPECT_FALSE(DecodePost(kPostCommand, junk, sizeof junk, nullptr));
    // A null buffer of zero length is refused.
    EXPECT_FALSE(DecodePost(kPostCommand, nullptr, 0, nullptr));
}

// The summary reads only the kind, sender, device and receipt, each as strictly as the decoder
// does; the rest of the post is not looked at.
TEST_F(LiveObjects, SummaryOfAPostWithoutDecodingIt)
{
    // Builds a post from top-level fields plus an optional named section of inner fields. It
    // returns a copy of the encoded bytes, so they outlive the HeldData that is released when the
    // lambda returns.
    auto encode = [](std::initializer_list<std::pair<const char*, QNTypeRef>> fields, const char* section,
                     std::initializer_list<std::pair<const char*, QNTypeRef>> inner) {
        HeldDictionary root = HeldDictionary::Adopt(QNDictionaryCreate());
        for (const auto& [key, value] : fields)
            QNDictionarySetObjectForKey(root.get(), value, K(key));
        HeldDictionary fieldsOfSection = HeldDictionary::Adopt(QNDictionaryCreate());
        for (const auto& [key, value] : inner)
            QNDictionarySetObjectForKey(fieldsOfSection.get(), value, K(key));
        // With no section name, the inner dictionary is never attached and is simply released.
        if (section)
            QNDictionarySetObjectForKey(root.get(), fieldsOfSection.get(), K(section));
        HeldData bytes = HeldData::Adopt(QNCoderCopyEncodedDataWithRootObject(root.get()));
        return std::vector<unsigned char>(static_cast<const unsigned char*>(QNDataGetBytes(bytes.get())),
                                          static_cast<const unsigned char*>(QNDataGetBytes(bytes.get())) +
                                              QNDataGetLength(bytes.get()));
    };
    // Kind numbers for a status, a response and a message post. junkList is an empty array placed
    // where other types belong.
    Held<QNTypeRef> two = Held<QNTypeRef>::Adopt(QNNumberCreateWithInteger(kPostStatus));
    Held<QNTypeRef> five = Held<QNTypeRef>::Adopt(QNNumberCreateWithInteger(kPostResponse));
    Held<QNTypeRef> three = Held<QNTypeRef>::Adopt(QNNumberCreateWithInteger(kPostMessage));
    Held<QNTypeRef> junkList = Held<QNTypeRef>::Adopt(QNArrayCreate());

    // A device record: its name; a broken field elsewhere in the record is not read.
    std::vector<unsigned char> status = encode({{"Kind", two.get()}, {"Sender", K("7-d")}}, "Device",
                                               {{"Name", K("z6Pro3")}, {"Attributes", junkList.get()}});
    std::optional<PostSummary> summary = PeekPost(kPostStatus, status.data(), status.size(), nullptr);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->deviceName, "z6Pro3");
    EXPECT_EQ(summary->sender, "7-d");
    // DecodePost refuses the same bytes because it does read Attributes, so a successful summary
    // does not imply a successful decode.
    EXPECT_FALSE(DecodePost(kPostStatus, status.data(), status.size(), nullptr));

    std::vector<unsigned char> message =
        encode({{"Kind", three.get()}, {"Sender", K("7-d")}, {"Name", K("Hello")}}, nullptr, {});
    summary = PeekPost(kPostMessage, message.data(), message.size(), nullptr);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->deviceName, "Hello");

    // A data blob or measurements, whatever they hold, mark a post as carrying data.
    for (const char* key : {"Data", "Measurements"}) {
        std::vector<unsigned char> response =
            encode({{"Kind", five.get()}, {"Sender", K("7-d")}}, "Response", {{key, junkList.get()}});
        summary = PeekPost(kPostResponse, response.data(), response.size(), nullptr);
        ASSERT_TRUE(summary) << key;
        EXPECT_TRUE(summary->carriesData) << key;
    }
    // A response with neither key, here only a command name, does not count as carrying data.
    std::vector<unsigned char> notice = encode({{"Kind", five.get()}, {"Sender", K("7-d")}}, "Response",
                                               {{"CommandName", K("BeginMeasure")}});
    summary = PeekPost(kPostResponse, notice.data(), notice.size(), nullptr);
    ASSERT_TRUE(summary);
    EXPECT_FALSE(summary->carriesData);

    // What the summary does read must be what the decoder would take.
    const struct
    {
        const char* why;
        unsigned notification;
        std::vector<unsigned char> bytes;
    } refused[] = {
        {"kind of another packet", kPostStatus,
         encode({{"Kind", five.get()}, {"Sender", K("7-d")}}, nullptr, {})},
        {"no kind", kPostStatus, encode({{"Sender", K("7-d")}}, nullptr, {})},
        {"no sender", kPostResponse, encode({{"Kind", five.get()}}, "Response", {})},
        {"sender is a number", kPostResponse,
         encode({{"Kind", five.get()}, {"Sender", five.get()}}, nullptr, {})},
        {"device path is a list", kPostResponse,
         encode({{"Kind", five.get()}, {"Sender", K("7-d")}}, "Response", {{"DevicePath", junkList.get()}})},
        {"receipt is a string", kPostResponse,
         encode({{"Kind", five.get()}, {"Sender", K("7-d")}}, "Response", {{"Receipt", K("x")}})},
        {"not a property list", kPostStatus, std::vector<unsigned char>(40, 'b')},
    };
    for (const auto& each : refused) {
        std::string problem;
        EXPECT_FALSE(PeekPost(each.notification, each.bytes.data(), each.bytes.size(), &problem)) << each.why;
        // As with the decoder, each refusal must leave a reason in problem.
        EXPECT_FALSE(problem.empty()) << each.why;
    }
}

// A process identifier is a decimal process ID, a dash, then more text. For example, "1234-5e0c"
// gives 1234.
TEST(ProcessIdentifier, CarriesItsProcessID)
{
    EXPECT_EQ(QNProcessIdentifierGetProcessID("1234-5e0c"), 1234);
    // Each of these gives 0: an empty string, a leading dash, no dash, non-digits before the dash,
    // a number too large to return, and null.
    for (const char* bad :
         std::initializer_list<const char*>{"", "-12", "12", "x-1", "99999999999-a", nullptr})
        EXPECT_EQ(QNProcessIdentifierGetProcessID(bad), 0) << (bad ? bad : "null");
}
