/*
 * Checks how a plug-in's entry dictionary is read into a PluginEntryInfo and how such info is
 * matched against hardware. The local Entry builder fills a dictionary key by key.
 * ReadPluginEntryInfo reads it, and its bool argument picks the x64 or the x86 device-class key.
 * FamilyLockName, CanHandleHardware and DockingTableProductId are then checked, either on what was
 * read or on hand-built infos. Each test builds its own entries, so the tests share no state.
 */
#include "PluginEntryInfo.h"

#include "QuenraDevice/Held.h"

#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"
#include "qnd/usb/DeviceIds.h"

#include <gtest/gtest.h>

using qndd::CanHandleHardware;
using qndd::HardwareIdentity;
using qndd::PluginEntryInfo;

namespace {

// Builds a dictionary through chained setters; each setter returns the builder, so a whole entry
// can be written in one expression. get returns the held dictionary for reading.
class Entry
{
public:
    Entry() : mDictionary(QNDictionaryCreate()) {}
    Entry& number(const char* key, int64_t value)
    {
        QuenraDevice::Held<QNNumberRef> number(QNNumberCreateWithInteger(value));
        QNDictionarySetObjectForKey(mDictionary.get(), number.get(), QNConstStringCreateWithCString(key));
        return *this;
    }
    Entry& string(const char* key, const char* value)
    {
        QuenraDevice::Held<QNStringRef> string(QNStringCreateWithCString(value));
        QNDictionarySetObjectForKey(mDictionary.get(), string.get(), QNConstStringCreateWithCString(key));
        return *this;
    }
    Entry& boolean(const char* key, bool value)
    {
        QNDictionarySetObjectForKey(mDictionary.get(), QNBooleanGetConstant(value),
                                    QNConstStringCreateWithCString(key));
        return *this;
    }
    QNDictionaryRef get() const { return mDictionary.get(); }

private:
    QuenraDevice::Held<QNDictionaryRef> mDictionary;
};

} // namespace

TEST(PluginEntryInfo, ReadsTheKeysOfItsProcessor)
{
    Entry entry;
    // Both class keys are set, so only the processor flag decides which one deviceClass reports.
    entry.number("QNDevicePluginVendorID", 0xF5A1)
        .number("QNDevicePluginProductID", 0x0301)
        .string("QNDevicePluginDeviceClassx64", "QNUSBDevice")
        .string("QNDevicePluginDeviceClassx86", "Old")
        .boolean("QNDevicePluginHandlesDisconnection", true)
        .string("QNPluginDeviceName", "z6Pro3")
        .string("QNPluginDeviceDisplayName", "Quenra z6Pro3");
    // true selects the x64 key, so deviceClass comes out as QNUSBDevice rather than Old.
    auto info = qndd::ReadPluginEntryInfo(entry.get(), true);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->vendorId, 0xF5A1);
    EXPECT_EQ(info->productId, 0x0301);
    EXPECT_EQ(info->deviceClass, "QNUSBDevice");
    EXPECT_TRUE(info->handlesDisconnection);
    EXPECT_EQ(info->deviceName.value_or(""), "z6Pro3");
    EXPECT_EQ(info->displayName.value_or(""), "Quenra z6Pro3");
    // With no shared family-lock key, the lock name falls back to the device name, z6Pro3.
    EXPECT_EQ(qndd::FamilyLockName(*info), "z6Pro3");
    EXPECT_EQ(qndd::ReadPluginEntryInfo(entry.get(), false)->deviceClass, "Old");
    // The test expects this build to read the x64 class key.
    EXPECT_TRUE(qndd::UseX64DeviceClass());

    // Adding the shared key to the same dictionary overrides the fallback, so the lock name
    // becomes z6 instead of z6Pro3.
    entry.string("QNDevicePluginSharedFamilyLockName", "z6");
    EXPECT_EQ(qndd::FamilyLockName(*qndd::ReadPluginEntryInfo(entry.get(), true)), "z6");
}

TEST(PluginEntryInfo, MissingOrWrongValues)
{
    // No class for this processor: no handler.
    Entry noClass;
    noClass.string("QNDevicePluginDeviceClassx86", "QNUSBDevice");
    // Only the x86 key is present, so a read for x64 finds no class and yields no info.
    EXPECT_FALSE(qndd::ReadPluginEntryInfo(noClass.get(), true));
    // A string where a dictionary is expected gives no info, and so does a null reference.
    EXPECT_FALSE(qndd::ReadPluginEntryInfo(QNConstStringCreateWithCString("text"), true));
    EXPECT_FALSE(qndd::ReadPluginEntryInfo(nullptr, true));

    // Absent ids are 0; out-of-range or mistyped ones count as absent; the flag is false.
    Entry odd;
    // 0x10000 is one past 0xFFFF, the product id is a string and the flag is a string; each of
    // them reads as absent, so both ids are 0 and the flag is false.
    odd.string("QNDevicePluginDeviceClassx64", "QNUSBDevice")
        .number("QNDevicePluginVendorID", 0x10000)
        .string("QNDevicePluginProductID", "12")
        .string("QNDevicePluginHandlesDisconnection", "yes");
    auto info = qndd::ReadPluginEntryInfo(odd.get(), true);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->vendorId, 0);
    EXPECT_EQ(info->productId, 0);
    EXPECT_FALSE(info->handlesDisconnection);
    EXPECT_FALSE(info->deviceName);
    // With no device name and no shared key, the lock name is empty.
    EXPECT_EQ(qndd::FamilyLockName(*info), "");

    Entry numberFlag;
    // A number 1 counts as true for the flag, unlike the string "yes" above.
    numberFlag.string("QNDevicePluginDeviceClassx64", "C").number("QNDevicePluginHandlesDisconnection", 1);
    EXPECT_TRUE(qndd::ReadPluginEntryInfo(numberFlag.get(), true)->handlesDisconnection);
}

TEST(PluginEntryInfo, Matching)
{
    // As the cases show, the ids decide whenever the entry has a nonzero vendor, and the class
    // decides only when both ids are 0.
    PluginEntryInfo vendorOnly;
    vendorOnly.vendorId = 0xF5A1;
    vendorOnly.deviceClass = "QNUSBDevice";
    PluginEntryInfo classOnly;
    classOnly.deviceClass = "QNDisplayDevice";
    PluginEntryInfo both = vendorOnly;
    both.productId = 0x0501;

    struct Case
    {
        // A reference is enough because the three infos outlive the table.
        const PluginEntryInfo& entry;
        HardwareIdentity hardware;
        bool matches;
    };
    const Case cases[] = {
        {vendorOnly, {0xF5A1, 0, "QNUSBDevice"}, true},
        {vendorOnly, {0xF5A1, 0x0501, "QNUSBDevice"}, false}, // a vendor-only entry: product 0 only
        {vendorOnly, {0xF5A1, 0, "Other"}, true},             // ids given: the class is not compared
        {both, {0xF5A1, 0x0501, "QNUSBDevice"}, true},
        {both, {0xF5A2, 0x0501, "QNUSBDevice"}, false},
        {classOnly, {0, 0, "QNDisplayDevice"}, true},
        {classOnly, {0, 0, "QNUSBDevice"}, false},
        {classOnly, {0xF5A1, 0, "QNDisplayDevice"}, false}, // class-only: the device's ids must be 0
    };
    // The message prints the hardware so that a failing row can be identified.
    for (const Case& test : cases)
        EXPECT_EQ(CanHandleHardware(test.entry, test.hardware), test.matches)
            << test.hardware.vendorId << "/" << test.hardware.productId << " " << test.hardware.deviceClass;
}

TEST(PluginEntryInfo, DockingTables)
{
    namespace ids = qnd::usb::ids;
    // Z6Pro and Z6Pro3 map to their iO docking products. The docking products themselves, Z6Studio
    // and ColorTinto have no mapping, and neither does the Z6Pro id under another vendor.
    EXPECT_EQ(qndd::DockingTableProductId(ids::kQuenraVendorId, ids::kZ6ProProductId),
              std::optional<int>(ids::kZ6iOProductId));
    EXPECT_EQ(qndd::DockingTableProductId(ids::kQuenraVendorId, ids::kZ6Pro3ProductId),
              std::optional<int>(ids::kZ6iO3ProductId));
    for (int product :
         {ids::kZ6iOProductId, ids::kZ6iO3ProductId, ids::kZ6StudioProductId, ids::kColorTintoProductId})
        EXPECT_FALSE(qndd::DockingTableProductId(ids::kQuenraVendorId, product)) << product;
    EXPECT_FALSE(qndd::DockingTableProductId(ids::kKL450VendorId, ids::kZ6ProProductId));
}
