// The wrappers' reference counts and texts, checked against the framework's counters.

#include "LiveObjectCheck.h"

#include "QuenraDevice/ColorRepresentation.h"
#include "QuenraDevice/Command.h"
#include "QuenraDevice/Data.h"
#include "QuenraDevice/Device.h"
#include "QuenraDevice/Measurement.h"
#include "QuenraDevice/MutableResponse.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Receipt.h"

#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

using namespace QuenraDevice;

// A copy would give the same references back twice: it must not compile.
static_assert(!std::is_copy_constructible_v<Object<QNDataRef>>);
static_assert(!std::is_copy_assignable_v<Object<QNDataRef>>);
// The wrappers that own a reference are held to the same rule.
static_assert(!std::is_copy_constructible_v<Command>);
static_assert(!std::is_copy_constructible_v<Data>);
static_assert(!std::is_copy_constructible_v<Receipt>);
static_assert(!std::is_copy_constructible_v<MutableDevice>);
static_assert(!std::is_copy_constructible_v<MutableMeasurementSet>);
static_assert(!std::is_copy_constructible_v<ColorRepresentation>);

using WrapperTest = LiveObjectCheck;

// Traces one blob's count through each way a wrapper can take it. After creation and the test's
// own retain it stands at 2, and each step below adds or drops a known amount.
TEST_F(WrapperTest, ObjectReleasesByItsFlagAndAMoveEmptiesTheSource)
{
    QNDataRef data = QNDataCreate();
    QNRetain(data); // the test's own reference
    {
        Object<QNDataRef> adopted = Object<QNDataRef>::adopt(QNDataCreate());
        // The reference QNRetain passes in becomes the wrapper's create reference, and
        // createRetained takes one more, so the count goes from 3 to 4. The adopted wrapper holds
        // a separate blob and leaves data untouched.
        Object<QNDataRef> twice = Object<QNDataRef>::createRetained(static_cast<QNDataRef>(QNRetain(data)));
        EXPECT_EQ(QNDebugGetRetainCount(data), 4);
        // A move carries both references and the flag, leaving the source empty so its destructor
        // has nothing to release.
        Object<QNDataRef> moved(std::move(twice));
        EXPECT_EQ(twice.get(), nullptr);
        EXPECT_TRUE(moved.ownsCreateReference());
        // borrow takes a single reference without the flag, so the count goes from 4 to 5.
        Object<QNDataRef> borrowed = Object<QNDataRef>::borrow(data);
        EXPECT_EQ(QNDebugGetRetainCount(data), 5);
        // An out-parameter gives back what it held by its own flag, then borrows.
        moved.takeBorrowed(data);
        // moved drops its two flagged references (5 to 3) and borrows one, ending at 4 with the
        // flag cleared.
        EXPECT_FALSE(moved.ownsCreateReference());
        EXPECT_EQ(QNDebugGetRetainCount(data), 4);
    }
    // Leaving the scope, moved and borrowed each release one reference, so the count goes from 4
    // to 2. Those two are the creation and the test's retain, which the two releases below undo.
    EXPECT_EQ(QNDebugGetRetainCount(data), 2);
    QNRelease(data);
    QNRelease(data);
}

TEST_F(WrapperTest, CommandTextsAndOutParameters)
{
    Command command("Measure");
    EXPECT_STREQ(command.argumentForKey("absent"), "");
    command.setArgumentForKey("hardware", "source");
    EXPECT_STREQ(command.argumentForKey("source"), "hardware");
    command.setDeviceName("Example");
    EXPECT_STREQ(QNStringGetCString(QNDeviceCommandGetDeviceName(command.ref())), "Example");
    EXPECT_STREQ(command.argumentForKey("Device"), "Example");
    command.setName("Calibrate");
    EXPECT_STREQ(command.name(), "Calibrate");

    // A Receipt that was never filled holds its own empty receipt twice; filling it
    // gives both back and takes one reference on the command's receipt.
    QNReceiptRef commandReceipt = QNDeviceCommandGetReceipt(command.ref());
    // Counted first, so the checks below measure only what the Receipt adds, whatever the command
    // itself holds.
    const long before = QNDebugGetRetainCount(commandReceipt);
    {
        Receipt receipt;
        EXPECT_TRUE(receipt.object().ownsCreateReference());
        EXPECT_EQ(QNDebugGetRetainCount(receipt.ref()), 2);
        command.receipt(receipt);
        EXPECT_EQ(receipt.ref(), commandReceipt);
        EXPECT_EQ(QNDebugGetRetainCount(commandReceipt), before + 1);
        EXPECT_EQ(receipt.processIdentifier(), nullptr); // never sent: no sender
    }
    // The Receipt's destructor gives back the single reference it took, restoring the earlier
    // count.
    EXPECT_EQ(QNDebugGetRetainCount(commandReceipt), before);

    Data data;
    // With no data set on the command, filling leaves the holder empty: null reference, zero
    // length and null bytes.
    command.data(data);
    EXPECT_EQ(data.ref(), nullptr);
    EXPECT_EQ(data.length(), 0u);
    EXPECT_EQ(data.bytes(), nullptr);
    QNDataRef blob = QNDataCreateWithBytes("abc", 3);
    QNDeviceCommandSetData(command.ref(), blob);
    // The test drops its creation reference once the blob has been handed to the command.
    QNRelease(blob);
    command.data(data);
    EXPECT_EQ(data.length(), 3u);
    command.data(data); // filled twice: still one reference of its own
    // Data filled from a command borrows its reference rather than owning a create reference.
    EXPECT_FALSE(data.object().ownsCreateReference());

    // A command kept from a copy.
    Command copy(static_cast<QNDeviceCommandRef>(QNCopy(command.ref())));
    // The copy carries the arguments set on the command before it was made.
    EXPECT_STREQ(copy.argumentForKey("source"), "hardware");
}

TEST_F(WrapperTest, DataMakers)
{
    const char bytes[] = {1, 2, 3, 4};
    // Like a default Receipt, a made Data owns its create reference plus one retain, hence a count
    // of 2.
    std::unique_ptr<Data> heap(Data::createDataWithBytes(bytes, sizeof bytes));
    ASSERT_NE(heap, nullptr);
    EXPECT_TRUE(heap->object().ownsCreateReference());
    EXPECT_EQ(QNDebugGetRetainCount(heap->ref()), 2);
    EXPECT_EQ(heap->length(), 4u);
    heap->appendBytes(bytes, 2);
    EXPECT_EQ(heap->length(), 6u);
    // Null bytes with a nonzero length give no Data at all rather than an empty one.
    EXPECT_EQ(Data::createDataWithBytes(nullptr, 5), nullptr);

    Data byValue = Data::dataWithBytes(bytes, sizeof bytes);
    EXPECT_EQ(QNDebugGetRetainCount(byValue.ref()), 2);
    EXPECT_EQ(static_cast<const char*>(byValue.bytes())[3], 4);

    // Built from a raw reference, the wrapper adopts it without retaining, so the count stays at
    // 1.
    Data owned(QNDataCreate());
    EXPECT_EQ(QNDebugGetRetainCount(owned.ref()), 1);
    Data empty;
    empty.appendBytes(bytes, 1); // an empty holder gets a blob of its own
    EXPECT_EQ(empty.length(), 1u);
}

TEST_F(WrapperTest, MutableDeviceRecord)
{
    // A new record starts as a local device that is enabled, available and connected.
    MutableDevice device;
    EXPECT_FALSE(QNDeviceGetIsProxy(device.ref()));
    EXPECT_TRUE(QNDeviceGetEnabled(device.ref()));
    EXPECT_TRUE(QNDeviceGetAvailable(device.ref()));
    EXPECT_TRUE(QNDeviceGetConnected(device.ref()));
    device.setLockHolder("123-abc");
    EXPECT_STREQ(device.lockHolder(), "123-abc");
    // An empty holder clears the record's field to null, while the accessor still returns an empty
    // text.
    device.setLockHolder("");
    EXPECT_EQ(QNDeviceGetLockHolder(device.ref()), nullptr);
    EXPECT_STREQ(device.lockHolder(), "");

    device.setModes({"Reflective", "Emissive"});
    std::vector<std::string> modes;
    device.modes(modes);
    EXPECT_EQ(modes, (std::vector<std::string>{"Reflective", "Emissive"}));
    // The value comes first and the key second, so this stores "v" under key "k".
    device.setAttributeForKey("v", "k");
    EXPECT_STREQ(device.attributeForKey("k"), "v");
    EXPECT_STREQ(device.attributeForKey("none"), "");
    EXPECT_STREQ(device.mode(), "");
    EXPECT_STREQ(device.serialNumber(), "");
    device.clearAttributes();
    EXPECT_STREQ(device.attributeForKey("k"), "");
    // Departure keeps the record but marks it neither available nor connected.
    device.clearForDeparture();
    EXPECT_FALSE(QNDeviceGetAvailable(device.ref()));
    EXPECT_FALSE(QNDeviceGetConnected(device.ref()));
}

TEST_F(WrapperTest, MeasurementsAndColoursRoundTripExactly)
{
    MutableMeasurementSet set;
    EXPECT_EQ(set.count(), 0);
    {
        Measurement measurement;
        measurement.setMode("Reflective");
        ColorRepresentation lab;
        lab.setColorSpace("Lab");
        // Exact equality on read-back checks that a tiny value, a many-digit value and the largest
        // finite value all pass through without rounding.
        const std::vector<double> values = {0.1, -1e-300, 52.123456789012345,
                                            std::numeric_limits<double>::max()};
        lab.setValues(values.begin(), values.end());
        lab.setAttributeForKey("D50", "Illuminant");
        measurement.addColorRepresentation(lab);
        // A representation with no values must still keep its colour space and read back an empty
        // list.
        ColorRepresentation empty;
        empty.setColorSpace("XYZ");
        std::vector<double> none;
        empty.setValues(none.begin(), none.end());
        measurement.addColorRepresentation(empty);
        set.addMeasurement(measurement);
    }
    // Checked after the scope ends: the set keeps its measurement once the local wrappers are
    // gone.
    EXPECT_EQ(set.count(), 1);

    // measurementAtIndex fills this holder, which starts out holding a freshly created
    // measurement.
    Measurement out(QNMeasurementCreate());
    set.measurementAtIndex(0, out);
    EXPECT_STREQ(out.mode(), "Reflective");
    ColorRepresentation color;
    out.colorRepsentationForColorSpace("Lab", color);
    std::vector<double> read;
    color.values(read);
    EXPECT_EQ(read,
              (std::vector<double>{0.1, -1e-300, 52.123456789012345, std::numeric_limits<double>::max()}));
    EXPECT_STREQ(color.attributeForKey("Illuminant"), "D50");
    EXPECT_STREQ(color.attributeForKey("none"), "");
    out.colorRepresentationAtIndex(1, color);
    EXPECT_STREQ(color.colorSpace(), "XYZ");
    read.clear();
    color.values(read);
    EXPECT_TRUE(read.empty());
    out.colorRepresentationAtIndex(7, color); // out of range: holds nothing
    EXPECT_EQ(color.ref(), nullptr);
    // Index 3 is past the set's single measurement, so out is left holding nothing.
    set.measurementAtIndex(3, out);
    EXPECT_EQ(out.ref(), nullptr);
}

TEST_F(WrapperTest, ResponseCarriesWhatItIsGiven)
{
    Command command("Measure");
    MutableResponse response(command);
    response.setCode(13);
    EXPECT_EQ(response.code(), 13);
    response.setMessage("text");
    Data data = Data::dataWithBytes("xy", 2);
    response.setData(data);
    MutableMeasurementSet set;
    response.setMeasurementSet(set);
    // A chart's worker frees a sent row only once no other holder (the center) keeps it.
    EXPECT_FALSE(response.isHeldElsewhere());
    // One outside retain is enough to count as held elsewhere. Releasing it returns the response
    // to its own count.
    QNRetain(response.ref());
    EXPECT_TRUE(response.isHeldElsewhere());
    QNRelease(response.ref());
    EXPECT_FALSE(response.isHeldElsewhere());
}
