// TW_GetVersionInfo against the simulated device: Versions.dat reconciled
// with the built-in components, the device's versions and its fandeck list;
// the clean-up mode; what it does when parts of the device cannot answer.

#include "InterfaceFixture.h"
#include "PayloadBuilders.h"

#include <vector>

namespace tarnwick_test {
namespace {

using Fault = qnd::sim::Kl450Model::Fault;

constexpr std::uint16_t kFileOpen = 0x7720;
constexpr std::uint32_t kNone = 0xFFFFFFFF;

// The nine built-in components as a listing adds them to an empty file.
std::vector<VersionRecord> Components()
{
    return {
        {1, "", "Bootloader.bin", "", "Bootloader", "1.05", kNone, "Bootloader.bin"},
        {2, "", "Firmware.bin", "", "Firmware", "2.10", kNone, "Firmware.bin"},
        {6, "", "Welcome.bmp", "", "Welcome", "", kNone, "Welcome.bmp"},
        {12, "", "Wallpaper.bmp", "", "Wallpaper", "", kNone, "Wallpaper.bmp"},
        {13, "", "StartSound.wav", "", "StartSound", "", kNone, "StartSound.wav"},
        {14, "", "EndSound.wav", "", "EndSound", "", kNone, "EndSound.wav"},
        {19, "", "DeviceConfig.dat", "", "DeviceConfig", "", kNone, "DeviceConfig.dat"},
        {15, "", "Multicolor.wav", "", "Multicolor", "", kNone, "Multicolor.wav"},
        {20, "", "InvMatrix_complete.dat", "", "InversionMatrix", "", kNone, "InvMatrix_complete.dat"},
    };
}

class VersionInfoTest : public InterfaceTest
{
protected:
    void SetUp() override
    {
        InterfaceTest::SetUp();
        Open();
        model->clearCommandLog();
    }
    void Status(std::uint16_t opcode, std::uint16_t status)
    {
        Fault fault;
        fault.status = status;
        model->setFault(opcode, fault);
    }
    Bytes VersionsDat() const { return model->file("Versions.dat").value_or(Bytes()); }
    bool WroteVersions() const
    {
        for (const auto& record : model->commandLog())
            if (record.opcode == kFileOpen && !record.parameters.empty() && record.parameters[0] == 2)
                return true;
        return false;
    }
    std::vector<sFileMetaData> List(TW_ResultType expected = 0)
    {
        int count = 0;
        EXPECT_EQ(TW_GetVersionInfo(1, &count, nullptr), expected);
        std::vector<sFileMetaData> records(static_cast<std::size_t>(count));
        EXPECT_EQ(TW_GetVersionInfo(1, &count, records.data()), expected);
        EXPECT_EQ(static_cast<std::size_t>(count), records.size());
        return records;
    }
};

TEST_F(VersionInfoTest, AFreshDeviceGetsNineComponentsAndItsFandecks)
{
    model->putFile("Autumn.fdk", Bytes(300, 1));
    model->putFile("Winter.fdk", Bytes(500, 2));
    std::vector<VersionRecord> expected = Components();
    expected.push_back({7, "FID-Autumn", "Autumn", "SKU-Autumn", "Autumn", "1.0", 300, "Autumn.fdk"});
    expected.push_back({7, "FID-Winter", "Winter", "SKU-Winter", "Winter", "1.0", 500, "Winter.fdk"});

    const auto records = List();
    ASSERT_EQ(records.size(), 11u);
    EXPECT_EQ(VersionsDat(), VersionsFile(expected));
    EXPECT_EQ(records[1].fileType, 2u);
    EXPECT_STREQ(records[1].deviceFileName, "Firmware.bin");
    EXPECT_STREQ(records[1].VersionString, "2.10");
    EXPECT_EQ(records[1].byteLength, 0xFFFFFFFF);
    EXPECT_EQ(records[10].fileType, 7u);
    EXPECT_STREQ(records[10].FileID, "FID-Winter");
    EXPECT_STREQ(records[10].SKU, "SKU-Winter");
    EXPECT_STREQ(records[10].fileURL, "Winter.fdk");
    EXPECT_EQ(records[10].byteLength, 500);

    // Nothing changed on the device: a repeated listing writes nothing.
    model->clearCommandLog();
    EXPECT_EQ(List().size(), 11u);
    EXPECT_FALSE(WroteVersions());

    // The count passed with records is their capacity.
    std::vector<sFileMetaData> three(3);
    int count = 3;
    EXPECT_EQ(TW_GetVersionInfo(1, &count, three.data()), 0);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(three[2].deviceFileName, "Welcome.bmp");
}

TEST_F(VersionInfoTest, RecordsAreRebuiltAndCleanedUp)
{
    model->putFile("Autumn.fdk", Bytes(300, 1));
    const Bytes seeded = VersionsFile({
        {7, "FID-Autumn", "", "old-sku", "Autumn colours", "0.9", kNone, ""},
        {2, "FW", "", "", "Firmware", "0.1", kNone, ""},
        {1, "BL", "", "", "Bootloader", "1.05", kNone, ""},
        {12, "W", "", "S", "Wall", "3", kNone, ""},
        {99, "X", "x", "", "", "", 5, "x"},
    });
    model->putFile("Versions.dat", seeded);

    // Listing: the device's versions and names; the fandeck from the device's
    // list with the client's description; unknown types as they were.
    std::vector<VersionRecord> expected = {
        {2, "FW", "Firmware.bin", "", "Firmware", "2.10", kNone, "Firmware.bin"},
        {1, "BL", "Bootloader.bin", "", "Bootloader", "1.05", kNone, "Bootloader.bin"},
        {12, "W", "Wallpaper.bmp", "S", "Wall", "3", kNone, "Wallpaper.bmp"},
        {99, "X", "x", "", "", "", 5, "x"},
    };
    for (const auto& component : Components())
        if (component.type != 1 && component.type != 2 && component.type != 12)
            expected.push_back(component);
    expected.push_back({7, "FID-Autumn", "Autumn", "SKU-Autumn", "Autumn colours", "1.0", 300, "Autumn.fdk"});
    EXPECT_EQ(List().size(), expected.size());
    EXPECT_EQ(VersionsDat(), VersionsFile(expected));

    // Clean-up: a firmware record the device does not run goes, fandeck
    // records go, the rest stays.
    model->putFile("Versions.dat", seeded);
    EXPECT_EQ(TW_GetVersionInfo(1, nullptr, nullptr), 0);
    EXPECT_EQ(VersionsDat(), VersionsFile({
                                 {1, "BL", "", "", "Bootloader", "1.05", kNone, ""},
                                 {12, "W", "", "S", "Wall", "3", kNone, ""},
                                 {99, "X", "x", "", "", "", 5, "x"},
                             }));
    model->clearCommandLog();
    EXPECT_EQ(TW_GetVersionInfo(1, nullptr, nullptr), 0);
    EXPECT_FALSE(WroteVersions());
}

TEST_F(VersionInfoTest, WhatTheDeviceCannotSay)
{
    const VersionRecord fandeck = {7, "FID-A", "A", "S", "Kept", "1", 10, "A.fdk"};
    // The fandeck list cannot be read: the old fandeck records stay as they were.
    model->putFile("Versions.dat", VersionsFile({fandeck}));
    Status(0x7821, 0x3323);
    std::vector<VersionRecord> expected = Components();
    expected.push_back(fandeck);
    EXPECT_EQ(List().size(), 10u);
    EXPECT_EQ(VersionsDat(), VersionsFile(expected));
    model->clearFaults();

    // The firmware does not say its version: no firmware record (and the
    // device's list, readable again, has no fandeck: the old record goes).
    Status(0x7701, 0x3323);
    auto records = List();
    EXPECT_EQ(records.size(), 8u);
    for (const auto& record : records)
        EXPECT_NE(record.fileType, 2u);
    model->clearFaults();

    // A fandeck file name too short to lose ".fdk" is its own description.
    Fault list;
    list.payload = FandeckList({{"ab", 1, "1.0", "FID-ab", "SKU", "ab", 4}});
    model->setFault(0x7821, list);
    records = List();
    ASSERT_FALSE(records.empty());
    EXPECT_STREQ(records.back().Description, "ab");
    model->clearFaults();

    // Versions.dat cannot be read, or written.
    int count = 0;
    Status(0x7722, 0x3302);
    EXPECT_EQ(TW_GetVersionInfo(1, &count, nullptr), 21);
    EXPECT_EQ(TW_GetVersionInfo(1, nullptr, nullptr), 21);
    model->clearFaults();
    // A device too full to take the list it would describe itself with is listed all the
    // same, and keeps the list it had.
    model->putFile("Versions.dat", Bytes());
    Status(0x7723, 0x3317);
    count = 0;
    EXPECT_EQ(TW_GetVersionInfo(1, &count, nullptr), 0);
    EXPECT_GT(count, 0);
    std::vector<sFileMetaData> listed(static_cast<std::size_t>(count));
    EXPECT_EQ(TW_GetVersionInfo(1, &count, listed.data()), 0);
    EXPECT_EQ(static_cast<std::size_t>(count), listed.size());
    EXPECT_EQ(model->file("Versions.dat"), Bytes());
    model->clearFaults();

    // No device (the manager goes first, so that it never sees the one that left).
    TarnwickDeviceManager::Destroy();
    DetachAll();
    EXPECT_EQ(TW_GetVersionInfo(1, &count, nullptr), 2);
}

} // namespace
} // namespace tarnwick_test
