// The fandeck functions against the simulated device: the list in its three
// forms, state changes, deleting a fandeck with its record, deleting CSV files.

#include "../src/FandeckList.h"
#include "InterfaceFixture.h"
#include "PayloadBuilders.h"
#include "TransferHelpers.h"

#include <cstring>
#include <functional>

namespace tarnwick_test {
namespace {

using Fault = qnd::sim::Kl450Model::Fault;
using Orvesta::DeviceDriver::Tarnwick::SDK::sFandeckVersion;
using Orvesta::DeviceDriver::Tarnwick::SDK::TW_GetFandeckVersion;

// Opcodes of the fandeck list command and the set command; tests replace the list command's answer
// to feed in their own lists.
constexpr std::uint16_t kGetFandecks = 0x7821;
constexpr std::uint16_t kSetFandeck = 0x7822;

// Exposes the string's own buffer, since the interface takes a mutable unsigned char pointer; the
// string must outlive the call.
unsigned char* Text(std::string& text)
{
    return reinterpret_cast<unsigned char*>(text.data());
}

// Opens handle 1 and clears the command log, so that each test sees only the commands its own
// calls send.
class FandeckFunctionTest : public InterfaceTest
{
protected:
    void SetUp() override
    {
        InterfaceTest::SetUp();
        Open();
        model->clearCommandLog();
    }
    // Makes the model answer every later list command with these bytes, until faults are cleared.
    void Answer(const Bytes& payload)
    {
        Fault fault;
        fault.payload = payload;
        model->setFault(kGetFandecks, fault);
    }
    // Fandeck images uploaded as .fdk files: the device lists them enabled.
    void Install(const std::vector<std::string>& names)
    {
        // Each name gets the file ID "FID-" plus the name; an ASSERT failure here returns only
        // from this helper, not from the test.
        for (const auto& name : names) {
            const std::string fileID = "FID-" + name;
            ASSERT_EQ(UploadFile(name + ".fdk", Bytes(40, 1), Upload(fileID.c_str(), "SKU", "Mine", "2")), 0);
        }
        model->clearCommandLog();
    }
    // Two calls: the first, with null entries, reports the count, and the second fills a vector of
    // that size.
    std::vector<std::pair<std::string, int>> Selected()
    {
        unsigned count = 0;
        EXPECT_EQ(TW_GetSelectedFandeck(1, &count, nullptr), 0);
        std::vector<sSelectedFandeck> entries(count);
        EXPECT_EQ(TW_GetSelectedFandeck(1, &count, entries.data()), 0);
        std::vector<std::pair<std::string, int>> out;
        for (unsigned i = 0; i < count; ++i)
            out.emplace_back(entries[i].deviceFileName, entries[i].enabled);
        return out;
    }
    std::string Preferred()
    {
        // Preset to "stale" so a call that writes nothing would show up as "stale" rather than as
        // an empty name.
        char name[TW_TextFieldSize] = "stale";
        EXPECT_EQ(TW_GetPreferredFandeck(1, name), 0);
        return name;
    }
};

// In the list, enabled value 2 marks a preferred fandeck and is reported as enabled 1; 0 is
// reported as disabled.
TEST_F(FandeckFunctionTest, TheListInItsThreeForms)
{
    const std::vector<FandeckEntry> two = {
        {"Spring", 2, "1.1", "FID-S", "SKU-S", "Spring.fdk", 0x01020304},
        {"Summer", 0, "1.2", "FID-U", "SKU-U", "Summer.fdk", 7},
        {"Autumn", 2, "1.3", "FID-A", "SKU-A", "Autumn.fdk", 9},
    };
    Answer(FandeckList(two));
    unsigned count = 0;
    ASSERT_EQ(TW_GetFandeckVersion(1, &count, nullptr), 0);
    EXPECT_EQ(count, 3u);
    std::vector<sFandeckVersion> versions(3);
    // The count goes in as the array's capacity and comes out as the number of entries written.
    count = 2; // capacity
    ASSERT_EQ(TW_GetFandeckVersion(1, &count, versions.data()), 0);
    ASSERT_EQ(count, 2u);
    EXPECT_STREQ(versions[0].deviceFileName, "Spring");
    EXPECT_EQ(versions[0].enabled, 1);
    EXPECT_STREQ(versions[0].version, "1.1");
    // These two texts come back the same for every entry, whatever the entry's own fields say.
    EXPECT_STREQ(versions[0].text3, "Edition");
    EXPECT_STREQ(versions[0].text5, "Text");
    EXPECT_STREQ(versions[0].FileID, "FID-S");
    EXPECT_STREQ(versions[0].SKU, "SKU-S");
    EXPECT_STREQ(versions[0].fileName, "Spring.fdk");
    EXPECT_EQ(versions[0].byteLength, 0x01020304u);
    EXPECT_EQ(versions[1].enabled, 0);
    // With a capacity of 2, the third slot keeps the zero the vector started with.
    EXPECT_EQ(versions[2].deviceFileName[0], '\0');

    EXPECT_EQ(Selected(),
              (std::vector<std::pair<std::string, int>>{{"Spring", 1}, {"Summer", 0}, {"Autumn", 1}}));
    // Two preferred entries: the later one wins.
    EXPECT_EQ(Preferred(), "Autumn");

    // No fandecks: count 0, nothing written, an empty preferred name.
    Answer(FandeckList({}));
    sSelectedFandeck untouched{};
    std::strcpy(untouched.deviceFileName, "keep");
    count = 1;
    // With an empty list the count becomes 0 and the entry passed in keeps its contents.
    EXPECT_EQ(TW_GetSelectedFandeck(1, &count, &untouched), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_STREQ(untouched.deviceFileName, "keep");
    EXPECT_EQ(Preferred(), "");

    // Entries running past the data: those before are written and counted.
    Bytes cut = FandeckList(two);
    // Dropping the last six bytes cuts into the third entry, so only the first two are parsed; the
    // call answers 16 yet still reports them.
    cut.resize(cut.size() - 6);
    Answer(cut);
    count = 3;
    EXPECT_EQ(TW_GetFandeckVersion(1, &count, versions.data()), 16);
    EXPECT_EQ(count, 2u);
    char name[TW_TextFieldSize] = "stale";
    EXPECT_EQ(TW_GetPreferredFandeck(1, name), 16);
    EXPECT_STREQ(name, ""); // not the first of two preferred entries
}

TEST_F(FandeckFunctionTest, ListFailures)
{
    char name[TW_TextFieldSize] = "stale";
    unsigned count = 5;
    // An invalid handle still clears the caller's name buffer before failing.
    EXPECT_EQ(TW_GetPreferredFandeck(11, name), 4001);
    EXPECT_STREQ(name, "");
    EXPECT_EQ(TW_GetSelectedFandeck(0, &count, nullptr), 4001);
    EXPECT_EQ(TW_GetSelectedFandeck(1, nullptr, nullptr), 13);
    EXPECT_EQ(TW_GetPreferredFandeck(1, nullptr), 13);
    EXPECT_TRUE(model->commandLog().empty());

    struct Case
    {
        const char* what;
        Fault fault;
        TW_ResultType expected;
    };
    Fault status;
    status.status = 0x3323;
    Fault silent;
    silent.noAnswer = true;
    // Status 0x3323 maps to 5 in the status table; no answer and an oversized answer both give 3.
    Fault oversize; // longer than the 32 KiB list buffer: refused, nothing copied
    oversize.oversize = 40000;
    const Case cases[] = {{"status", status, 5}, {"no answer", silent, 3}, {"too long", oversize, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        model->setFault(kGetFandecks, c.fault);
        count = 5;
        EXPECT_EQ(TW_GetSelectedFandeck(1, &count, nullptr), c.expected);
        // A failed list leaves the count untouched but empties the name.
        EXPECT_EQ(count, 5u);
        std::strcpy(name, "stale");
        EXPECT_EQ(TW_GetPreferredFandeck(1, name), c.expected);
        EXPECT_STREQ(name, "");
    }
}

TEST_F(FandeckFunctionTest, EnablePreferDisableDelete)
{
    Install({"Alpha", "Beta"});
    std::string alpha = "Alpha";
    std::string beta = "Beta";
    ASSERT_EQ(TW_EnableFandeck(1, Text(alpha), false), 0);
    EXPECT_EQ(model->commandLog().back().opcode, kSetFandeck);
    // The parameters are the name in UTF-16 little-endian, a two-byte zero terminator and one flag
    // byte: 0 disables, 1 enables and 2 prefers.
    EXPECT_EQ(model->commandLog().back().parameters,
              (Bytes{'A', 0, 'l', 0, 'p', 0, 'h', 0, 'a', 0, 0, 0, 0}));
    EXPECT_EQ(Selected(), (std::vector<std::pair<std::string, int>>{{"Alpha", 0}, {"Beta", 1}}));
    ASSERT_EQ(TW_SetPreferredFandeck(1, Text(beta)), 0);
    EXPECT_EQ(model->commandLog().back().parameters.back(), 2);
    EXPECT_EQ(Preferred(), "Beta");
    ASSERT_EQ(TW_SetPreferredFandeck(1, Text(alpha)), 0);
    // Preferring Alpha moves the mark away from Beta; the list names only one preferred fandeck.
    EXPECT_EQ(Preferred(), "Alpha");
    // Enabling Beta keeps Alpha as the preferred one.
    ASSERT_EQ(TW_EnableFandeck(1, Text(beta), true), 0);
    EXPECT_EQ(model->commandLog().back().parameters.back(), 1);

    // Deleting takes the file and the fandeck's record, keeping the others'.
    ASSERT_EQ(TW_DeleteFandeck(1, Text(beta), "FID-Beta"), 0);
    EXPECT_EQ(Selected(), (std::vector<std::pair<std::string, int>>{{"Alpha", 1}}));
    EXPECT_EQ(Preferred(), "Alpha");
    EXPECT_FALSE(model->file("Beta.fdk").has_value());
    // Only records of fandeck documents (type 7) name fandecks: the record
    // of the last .fdk upload (type 17, one per type) stays.
    EXPECT_EQ(model->file("Versions.dat"),
              VersionsFile({{17, "FID-Beta", "", "SKU", "Mine", "2", 0xFFFFFFFF, ""}}));
}

TEST_F(FandeckFunctionTest, DeletingARecordedFandeck)
{
    Install({"Alpha"});
    // The record of a fandeck uploaded as a document, and another file's.
    const Bytes two = VersionsFile({{7, "FID-A", "", "SKU-A", "Autumn", "1", 0xFFFFFFFF, ""},
                                    {12, "W", "", "", "", "", 0xFFFFFFFF, ""}});
    model->putFile("Versions.dat", two);
    std::string alpha = "Alpha";
    // The device refuses: Versions.dat stays as it was.
    std::string missing = "Gamma";
    // The device refuses the unknown name with 21 before the record is touched, so Versions.dat
    // keeps its bytes.
    EXPECT_EQ(TW_DeleteFandeck(1, Text(missing), "FID-A"), 21);
    EXPECT_EQ(model->file("Versions.dat"), two);

    ASSERT_EQ(TW_DeleteFandeck(1, Text(alpha), "FID-A"), 0);
    // Only the type-7 record whose ID matches goes; the type-12 record remains.
    EXPECT_EQ(model->file("Versions.dat"), VersionsFile({{12, "W", "", "", "", "", 0xFFFFFFFF, ""}}));

    // Deleting the only record empties the file.
    Install({"Alpha"});
    model->putFile("Versions.dat", VersionsFile({{7, "FID-A", "", "", "", "", 0xFFFFFFFF, ""}}));
    ASSERT_EQ(TW_DeleteFandeck(1, Text(alpha), "FID-A"), 0);
    // Removing the last record leaves an empty Versions.dat rather than removing the file.
    EXPECT_EQ(model->file("Versions.dat"), Bytes());
}

TEST_F(FandeckFunctionTest, NamesAreCheckedBeforeAnyCommand)
{
    struct Case
    {
        std::string name;
        TW_ResultType expected;
    };
    // Bytes that are not valid UTF-8 give 4002; separators, control characters and a 256-byte name
    // give 13. "\xFF/" answers 4002, so the encoding is checked first.
    const Case cases[] = {
        {"Bad\xFF", 4002}, {"Half\xC3", 4002},          {"a/b", 13},     {"a\\b", 13},
        {"tab\tname", 13}, {std::string(256, 'x'), 13}, {"\xFF/", 4002},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = c.name;
        EXPECT_EQ(TW_EnableFandeck(1, Text(name), true), c.expected);
        EXPECT_EQ(TW_SetPreferredFandeck(1, Text(name)), c.expected);
        EXPECT_EQ(TW_DeleteFandeck(1, Text(name), "FID"), c.expected);
    }
    EXPECT_EQ(TW_EnableFandeck(1, nullptr, true), 13);
    std::string name = "Alpha";
    EXPECT_EQ(TW_DeleteFandeck(1, Text(name), nullptr), 13);
    EXPECT_EQ(TW_EnableFandeck(0, Text(name), true), 4001);
    EXPECT_TRUE(model->commandLog().empty());

    // A name outside ASCII goes as UTF-16 little-endian.
    std::string green = "Gr\xC3\xBCn \xE2\x82\xAC";
    // Here ü (U+00FC) becomes FC 00 and € (U+20AC) becomes AC 20, followed by the terminator and
    // the enable flag 1.
    EXPECT_EQ(TW_EnableFandeck(1, Text(green), true), 21); // the device has no such fandeck
    EXPECT_EQ(model->commandLog().back().parameters,
              (Bytes{'G', 0, 'r', 0, 0xFC, 0, 'n', 0, ' ', 0, 0xAC, 0x20, 0, 0, 1}));
}

TEST_F(FandeckFunctionTest, DeletingCsvFiles)
{
    model->putFile("MeasurementRecorder.csv", Bytes(10, 1));
    struct Case
    {
        std::string name;
        TW_ResultType expected;
        bool sent;
    };
    // The second delete gives 34 because the file is already gone. Names that are not a plain .csv
    // file name give 38 and send no command: another extension, a path, a backslash even with
    // .CSV, or text too short to carry the extension.
    const Case cases[] = {
        {"MeasurementRecorder.csv", 0, true},
        {"MeasurementRecorder.csv", 34, true},
        {"notes.txt", 38, false},
        {"../x.csv", 38, false},
        {"a\\b.CSV", 38, false},
        {"cs", 38, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->clearCommandLog();
        std::string name = c.name;
        EXPECT_EQ(TW_DeleteCSVFile(1, Text(name)), c.expected);
        EXPECT_EQ(!model->commandLog().empty(), c.sent);
    }
    EXPECT_FALSE(model->file("MeasurementRecorder.csv").has_value());
    EXPECT_EQ(TW_DeleteCSVFile(1, nullptr), 13);
}

TEST_F(FandeckFunctionTest, ReadFandeckInformationIsReserved)
{
    static bool called = false;
    auto callback = [](unsigned char*, unsigned long*, void*) -> TW_ResultType {
        called = true;
        return 0;
    };
    unsigned count = 0;
    // Leaves a failure as the last error, so the check below shows that the calls that follow
    // reset it to 0.
    ASSERT_EQ(TW_GetSelectedFandeck(0, &count, nullptr), 4001);
    // The call answers 0 for any handle, including 0 and a null callback, never invokes the
    // callback and sends no command.
    EXPECT_EQ(TW_ReadFandeckInformation(1, callback, nullptr), 0);
    EXPECT_EQ(TW_ReadFandeckInformation(0, nullptr, nullptr), 0);
    EXPECT_FALSE(called);
    EXPECT_EQ(Option("LastError"), "0");
    EXPECT_TRUE(model->commandLog().empty());
}

} // namespace
} // namespace tarnwick_test
