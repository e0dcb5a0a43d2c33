// Every command of the protocol against the simulated device through the real
// USB transport: the bytes that reach the device and the decoded answers.

#include "../../utilities/tests/logging/TestLoggingAccess.h"
#include "Kl450Fixture.h"
#include "kl450/DeviceConstants.h"
#include "tarnwick/core/EndianConversion.h"
#include "tarnwick/usb/USBDevice_Linux.h"
#include "tarnwick/utilities/Properties.h"

#include <algorithm>
#include <cstring>
#include <functional>

using namespace tarnwick_test;
using namespace Orvesta::DeviceDriver::Tarnwick;
using LowLevel::ByteVector;
using Utilities::Configuration::Properties;
using Model = qnd::sim::Kl450Model;

namespace {

// Rebuilds the model's most recent logged command as raw bytes: the opcode high byte first, then
// the parameters. The result is compared with the expected byte vectors in the case table. For
// example, opcode 0x7824 with parameter {2} gives {0x78, 0x24, 2}. An empty log gives an empty
// vector.
ByteVector LastCommand(const Model& model)
{
    // `const auto` takes a copy of the log, so `last` below refers into this local copy.
    const auto log = model.commandLog();
    if (log.empty())
        return {};
    // Sized once, opcode then parameters: growing a two-byte vector makes g++ 12 at -O2
    // see its old two-byte buffer as the target of the copy.
    const auto& last = log.back();
    ByteVector bytes(2 + last.parameters.size());
    bytes[0] = static_cast<std::uint8_t>(last.opcode >> 8);
    bytes[1] = static_cast<std::uint8_t>(last.opcode);
    std::copy(last.parameters.begin(), last.parameters.end(), bytes.begin() + 2);
    return bytes;
}

// Encodes each char as a byte followed by a zero byte, then appends a two-byte zero terminator.
// "Deck" becomes 'D',0,'e',0,'c',0,'k',0,0,0, which is exactly what the SetFandeck and
// DeleteFandeck cases expect after the opcode.
ByteVector Utf16(const std::string& text)
{
    ByteVector bytes;
    for (char c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        bytes.push_back(0);
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

// Returns the error number of any TarnwickException the call throws, or 0 if the call returns
// normally. Other exception types pass through to the test.
std::int64_t ErrorNumber(const std::function<void()>& call)
{
    try {
        call();
    } catch (const TarnwickException& e) {
        return e.GetErrorNumber();
    }
    return 0;
}

} // namespace

// Checks four things: devices are counted only when both vendor and product id match; a second
// handle cannot open a device that is already open; indexes that are absent or negative fail with
// 0x1001; and writing through an unopened handle fails with 0x1002.
TEST_F(Kl450Test, TransportFindsTheDeviceByItsIdsAndReportsOpenErrors)
{
    using LowLevel::USBDevice;
    using LowLevel::USBDevice_Linux;
    EXPECT_EQ(USBDevice::GetNumberOfDevices(kl450::kVendorId, kl450::kProductId), 1);
    EXPECT_EQ(USBDevice::GetNumberOfDevices(kl450::kVendorId, kl450::kProductId + 1), 0);

    USBDevice_Linux first(kl450::kVendorId, kl450::kProductId);
    first.Open(0);
    char devicePath[256];
    first.GetDevicePath(devicePath, sizeof(devicePath));
    // The char array is compared by content with the path the bus returned when the fixture
    // attached the model.
    EXPECT_EQ(devicePath, path);

    USBDevice_Linux second(kl450::kVendorId, kl450::kProductId);
    EXPECT_EQ(ErrorNumber([&] { second.Open(0); }), 0x1003);  // "Device already open by other process"
    EXPECT_EQ(ErrorNumber([&] { second.Open(1); }), 0x1001);  // "No device connected?!"
    EXPECT_EQ(ErrorNumber([&] { second.Open(-1); }), 0x1001); // "No such device connected"
    EXPECT_EQ(ErrorNumber([&] { second.Write(2, ByteVector{1, 2}, {}); }), 0x1002);
    second.Close();
    second.Close(); // closing a closed device does nothing

    first.Close();
    DetachAll();
    // Once the model leaves the bus, the count drops to zero, and reopening reports 0x1001 with
    // the text checked below.
    EXPECT_EQ(USBDevice::GetNumberOfDevices(kl450::kVendorId, kl450::kProductId), 0);
    try {
        second.Open(0);
        // Reached only if Open does not throw.
        FAIL();
    } catch (const TarnwickException& e) {
        EXPECT_EQ(e.GetErrorNumber(), 0x1001);
        EXPECT_STREQ(e.what(), "No devices connected");
    }
    // Each log line holds the logger name, a numeric field and the text, separated by tabs. Both
    // the open message and the close message must appear.
    const std::string lines = TestLoggingLines();
    EXPECT_NE(lines.find("Tarnwick.LowLevel.USBDevice\t1\tDevice opened: 0x"), std::string::npos) << lines;
    EXPECT_NE(lines.find("Tarnwick.LowLevel.USBDevice\t1\tDevice closed: 0x"), std::string::npos);
}

// The cases run in table order and share state, so the order matters. GetDeviceMode reads back the
// 3 set by SetDeviceMode(0x0103), GetAperture reads back the 2, GetDeltaE reads back the 1.5, and
// FileRead reads the "abc" written between FileOpenWrite and FileClose.
TEST_F(Kl450Test, EveryCommandRoundTrips)
{
    auto device = OpenActive();
    ASSERT_TRUE(device);
    // The fandeck file and the record are placed before the cases run. GetFandecks then lists one
    // deck starting with 'D', SetFandeck finds "Deck", DeleteFandeck removes Deck.fdk, and
    // GetRecordData(0) returns this record.
    model->putFile("Deck.fdk", ByteVector(10, 0xFD));
    ByteVector record{0, 1, 0x07, 0xE9, 3, 4, 5, 6, 7};
    model->addRecord(record);

    struct Case
    {
        const char* name;
        ByteVector command;
        std::function<void()> call;
    };
    // One 32768-byte answer buffer is shared by many cases, and each case checks its answer from
    // the front of the buffer.
    ByteVector bytes(32768);
    const ByteVector image(77440, 0x3C);
    // SetDeltaE sends each value as a big-endian IEEE 754 single. For example, 1.5 becomes 3F C0
    // 00 00 and 0.25 becomes 3E 80 00 00, as the expected bytes of that case show.
    const sDeltaEData delta{1.5f, 2.0f, 0.5f, 1.0f, 0.25f};
    // A case with an empty command skips the byte comparison. Its lambda checks the outcome on the
    // model instead.
    const Case cases[] = {
        {"TriggerMeasurement",
         {0x78, 0x35, 1},
         [&] { EXPECT_EQ(device->TriggerMeasurement(eApertureMedium), 0); }},
        {"Preview", {0x78, 0x34, 1}, [&] { EXPECT_EQ(device->Preview(true), 0); }},
        {"SetDeviceMode", {0x78, 0x29, 3}, [&] { EXPECT_EQ(device->SetDeviceMode(0x0103), 0); }},
        {"GetDeviceMode",
         {0x78, 0x2A},
         [&] {
             EXPECT_EQ(device->GetDeviceMode(bytes), 0);
             EXPECT_EQ(bytes[0], 3);
         }},
        {"EnableTestFunction",
         {0x79, 0x01, 0, 0, 0x10, 0},
         [&] { EXPECT_EQ(device->EnableTestFunction(0x1000, true), 0); }},
        {"EnableTestFunctionOff",
         {0x79, 0x00, 0, 0, 0x10, 0},
         [&] { EXPECT_EQ(device->EnableTestFunction(0x1000, false), 0); }},
        {"SetAperture", {0x78, 0x24, 2}, [&] { EXPECT_EQ(device->SetAperture(2), 0); }},
        {"GetAperture",
         {0x78, 0x25},
         [&] {
             EXPECT_EQ(device->GetAperture(bytes), 0);
             EXPECT_EQ(bytes[0], 2);
         }},
        {"SetDeltaE",
         {0x78, 0x36, 0x3F, 0xC0, 0, 0, 0x40, 0, 0, 0, 0x3F, 0, 0, 0, 0x3F, 0x80, 0, 0, 0x3E, 0x80, 0, 0},
         [&] { EXPECT_EQ(device->SetDeltaE(delta), 0); }},
        {"GetDeltaE",
         {0x78, 0x37},
         [&] {
             ByteVector twenty(64);
             EXPECT_EQ(device->GetDeltaE(twenty), 0);
             float first = 0;
             // The first four bytes of the answer must decode to the 1.5 that the SetDeltaE case
             // stored.
             Orvesta::DeviceDriver::Generic::Utilities::EndianConversion::ByteArrayToFloat(twenty.data(),
                                                                                           first, true);
             EXPECT_FLOAT_EQ(first, 1.5f);
         }},
        {"GetDiskSpace",
         {0x78, 0x12},
         [&] {
             EXPECT_EQ(device->GetDiskSpace(bytes), 0);
             EXPECT_EQ(bytes[3], 6); // six texts follow
         }},
        {"GetBatteryState",
         {0x79, 0x05},
         [&] {
             EXPECT_EQ(device->GetBatteryState(bytes), 0);
             EXPECT_EQ(bytes[4], 0xA0);
         }},
        {"DisplayImage",
         {},
         [&] {
             EXPECT_EQ(device->DisplayImage(image), 0);
             EXPECT_EQ(model->displayedImage(), image);
             // The announced length is two more than the image's 77440 bytes.
             EXPECT_EQ(model->commandLog().back().announced, 77442u);
         }},
        {"GetCalibrationStatus",
         {0x78, 0x28},
         [&] {
             EXPECT_EQ(device->GetCalibrationStatus(bytes), 0);
             EXPECT_EQ(bytes[0], 1);
         }},
        {"GetTimeToCalibrate",
         {0x78, 0x2E},
         [&] {
             std::int64_t time = -1;
             EXPECT_EQ(device->GetTimeToCalibrate(time), 0);
             EXPECT_EQ(time, 3600);
         }},
        {"CalibrateDevice", {0x78, 0x18}, [&] { EXPECT_EQ(device->CalibrateDevice(), 0); }},
        {"FileOpenWrite",
         {0x77, 0x20, 2, 'T', '.', 'c', 's', 'v', 0},
         [&] { EXPECT_EQ(device->FileOpen("T.csv", 2), 0x3301); }},
        {"FileWrite",
         {0x77, 0x23, 0, 0, 0, 3, 'a', 'b', 'c'},
         [&] { EXPECT_EQ(device->FileWrite(3, reinterpret_cast<const std::uint8_t*>("abc")), 0x3301); }},
        {"FileClose", {0x77, 0x21}, [&] { EXPECT_EQ(device->FileClose(), 0x3301); }},
        {"FileOpenRead",
         {0x77, 0x20, 1, 'T', '.', 'c', 's', 'v', 0},
         [&] { EXPECT_EQ(device->FileOpen("T.csv", 1), 0x3301); }},
        {"FileRead",
         {0x77, 0x22},
         [&] {
             // File commands return the device's raw status word, and 0x3301 is the status that
             // other commands report as 0. length goes in as the buffer capacity and comes back as
             // the number of bytes read.
             std::uint8_t buffer[0x8000];
             unsigned long length = sizeof(buffer);
             EXPECT_EQ(device->FileRead(length, buffer), 0x3301);
             EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), length), "abc");
             length = sizeof(buffer);
             EXPECT_EQ(device->FileRead(length, buffer), 0x3301);
             EXPECT_EQ(length, 0u); // end of file
         }},
        {"FileDelete",
         {0x77, 0x25, 'T', '.', 'c', 's', 'v', 0},
         [&] {
             // The file that was opened for reading is closed before it is deleted. A second
             // delete of the missing file returns status 0x330B.
             EXPECT_EQ(device->FileClose(), 0x3301);
             EXPECT_EQ(device->FileDelete("T.csv"), 0x3301);
             EXPECT_FALSE(model->file("T.csv"));
             EXPECT_EQ(device->FileDelete("T.csv"), 0x330B);
         }},
        {"DownloadData",
         {0x77, 0x12, 0, 0, 0, 0, 0, 0, 0, 2, 9, 9},
         [&] {
             const std::uint8_t data[2] = {9, 9};
             EXPECT_EQ(device->DownloadData(0, 2, data), 0x3323); // only in the boot loader
         }},
        {"FlashData", {0x77, 0x13, 2, 0, 0, 0, 2}, [&] { EXPECT_EQ(device->FlashData(2, 2), 0x3323); }},
        {"GetPreview",
         {0x78, 0x16},
         [&] {
             // Preview has its own, larger answer buffer rather than the shared 32768-byte one.
             ByteVector preview(64996);
             EXPECT_EQ(device->GetPreview(preview), 0);
             EXPECT_EQ(preview[0], 0xAA);
         }},
        {"GetLab",
         {0x78, 0x17},
         [&] {
             float a[3] = {0}, d65[3] = {0};
             TW_ApertureType aperture = eApertureSmall;
             // The aperture starts as eApertureSmall, so the check below proves that GetLab
             // overwrites it with the value the device reports.
             EXPECT_EQ(device->GetLab(a, d65, aperture), 0);
             EXPECT_FLOAT_EQ(a[0], 50.0f);
             EXPECT_FLOAT_EQ(a[2], -10.0f);
             EXPECT_FLOAT_EQ(d65[1], 11.0f);
             EXPECT_EQ(aperture, eApertureAuto);
         }},
        {"GetRecordData",
         {0x78, 0x20, 0, 0},
         [&] {
             // Only one record exists, so index 5 is refused with 21. 21 is what status 0x3302
             // becomes in the status table test below. The command comparison then sees the last
             // call, with index 0 sent as two zero bytes.
             EXPECT_EQ(device->GetRecordData(5, bytes), 21);
             EXPECT_EQ(device->GetRecordData(0, bytes), 0);
             EXPECT_TRUE(std::equal(record.begin(), record.end(), bytes.begin()));
         }},
        {"GetMultiColor", {0x78, 0x23}, [&] { EXPECT_EQ(device->GetMultiColor(bytes), 0); }},
        {"GetFandecks",
         {0x78, 0x21},
         [&] {
             EXPECT_EQ(device->GetFandecks(bytes), 0);
             EXPECT_EQ(bytes[3], 1);
             EXPECT_EQ(bytes[4], 'D');
         }},
        {"SetFandeck",
         {0x78, 0x22, 'D', 0, 'e', 0, 'c', 0, 'k', 0, 0, 0, 2},
         [&] {
             // The unknown deck "None" is refused with 21. The byte comparison checks the second
             // call, where the index 2 follows the UTF-16 name.
             EXPECT_EQ(device->SetFandeck(Utf16("None"), 1), 21);
             EXPECT_EQ(device->SetFandeck(Utf16("Deck"), 2), 0);
         }},
        {"DeleteFandeck",
         {0x78, 0x32, 'D', 0, 'e', 0, 'c', 0, 'k', 0, 0, 0},
         [&] {
             EXPECT_EQ(device->DeleteFandeck(Utf16("Deck")), 0);
             EXPECT_FALSE(model->file("Deck.fdk"));
         }},
        {"GetLanguages",
         {0x78, 0x30},
         [&] {
             EXPECT_EQ(device->GetLanguages(bytes), 0);
             EXPECT_EQ(bytes[1], 2);
         }},
        {"SetLanguage", {0x78, 0x31, 0, 1}, [&] { EXPECT_EQ(device->SetLanguage(1), 0); }},
        {"SetDateTime",
         {0x79, 0x04, 0x07, 0xEA, 2, 3, 4, 5, 6},
         [&] {
             // Eight bytes are passed, but the expected command carries only the first seven: the
             // trailing 99 is not sent.
             EXPECT_EQ(device->SetDateTime(ByteVector{0x07, 0xEA, 2, 3, 4, 5, 6, 99}), 0);
         }},
        {"GetDateTime",
         {0x97, 0x0A},
         [&] {
             // The date set above is read back: 0xEA is the second byte of the year, and 6 is the
             // last field.
             EXPECT_EQ(device->GetDateTime(bytes), 0);
             EXPECT_EQ(bytes[1], 0xEA);
             EXPECT_EQ(bytes[6], 6);
         }},
        {"DeleteRecordData",
         {0x78, 0x33, 0, 0, 0, 0, 0, 0},
         [&] {
             std::uint16_t count = 99;
             // count starts at 99, so reading 0 afterwards proves the call wrote it.
             EXPECT_EQ(device->DeleteRecordData(0, false, count), 0);
             EXPECT_EQ(count, 0);
         }},
        {"SimulateEvent", {0x78, 0x15, 0x22, 0x04}, [&] { EXPECT_EQ(device->SimulateEvent(0x2204), 1001); }},
    };
    // SCOPED_TRACE tags any failure with the case name. The command is compared after the call, so
    // a case that makes several calls is checked against its last one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.call();
        if (!c.command.empty()) {
            EXPECT_EQ(LastCommand(*model), c.command);
        }
    }

    struct Info
    {
        const char* key;
        std::uint16_t opcode;
        const char* text;
    };
    const Info infos[] = {
        {"ChipId", 0x7807, "01-23456789abcd"}, {"FirmwareVersion", 0x7701, "2.10"},
        {"BootloaderVersion", 0x782D, "1.05"}, {"SerialNumber", 0x7812, "KL450-0001"},
        {"GetBufferSize", 0x7811, "00007FEC"}, {"GetNbrOfEntries", 0x7819, "00000000"},
        {"PIPE_Off", 0x7813, "PIPE off"},      {"PIPE_On", 0x7813, "PIPE on"},
        {"Unknown", 0x0000, "KL450"},
    };
    // For each key, this checks the returned text and the opcode of the last command the model
    // logged. PIPE_Off and PIPE_On both send 0x7813.
    for (const auto& info : infos) {
        char text[256] = {0};
        EXPECT_EQ(device->GetInfo(info.key, text, sizeof(text)), 0x3301) << info.key;
        EXPECT_STREQ(text, info.text) << info.key;
        EXPECT_EQ(model->commandLog().back().opcode, info.opcode) << info.key;
    }
    char text[256] = {0};
    // This key answers with the device path the bus reported at attach time.
    EXPECT_EQ(device->GetInfo("VantorDeviceIdentifier", text, sizeof(text)), 0x3301);
    EXPECT_EQ(text, path);
    // The model must have recorded no protocol violations across all the exchanges above.
    EXPECT_TRUE(model->violations().empty());
}

TEST_F(Kl450Test, StatusWordsBecomeResultNumbers)
{
    auto device = OpenActive();
    const std::pair<std::uint16_t, int> table[] = {{0x3301, 0},  {0x3302, 21}, {0x330B, 34}, {0x3310, 30},
                                                   {0x3317, 44}, {0x3323, 5},  {0x3325, 57}, {0x3326, 16},
                                                   {0x3327, 0},  {0x4000, 16}};
    // Each status is injected twice, once for SetAperture (opcode 0x7824), which turns it into a
    // result number, and once for FileOpen (opcode 0x7720), which returns it unchanged. For
    // example, 0x3302 becomes 21 from SetAperture but stays 0x3302 from FileOpen.
    for (const auto& [status, result] : table) {
        Model::Fault fault;
        fault.status = status;
        model->setFault(0x7824, fault);
        EXPECT_EQ(device->SetAperture(1), result) << std::hex << status;
        model->setFault(0x7720, fault);
        EXPECT_EQ(device->FileOpen("x", 2), status == 0x3327 ? 0x3327 : status);
    }
    model->clearFaults();
    // With faults cleared, 21 comes from the model's own refusal rather than from an injected
    // status.
    EXPECT_EQ(device->SetAperture(7), 21); // the device refuses an unknown aperture
}

TEST_F(Kl450Test, InjectedFaultsBecomeNumbersOrExceptions)
{
    auto device = OpenActive();
    // A finite command time-out is set so that the silent fault below ends with result 3 instead
    // of blocking the test.
    Properties::GlobalProperties()->SetValue("CommandTimeout", "200");
    ByteVector bytes(64);

    Model::Fault noAnswer;
    noAnswer.noAnswer = true;
    // With no answer, device commands such as CalibrateDevice (0x7818) return 3, while file
    // commands such as FileClose (0x7721) return 0x33FF.
    model->setFault(0x7818, noAnswer);
    EXPECT_EQ(device->CalibrateDevice(), 3);
    model->setFault(0x7721, noAnswer);
    EXPECT_EQ(device->FileClose(), 0x33FF);

    Model::Fault silent;
    silent.silent = true;
    model->setFault(0x7825, silent);
    EXPECT_EQ(device->GetAperture(bytes), 3); // the finite time-out ends the wait

    Model::Fault oversize;
    oversize.oversize = 100; // more than the 64-byte answer buffer of GetLab
    model->setFault(0x7817, oversize);
    float a[3] = {7, 7, 7}, d65[3] = {7, 7, 7};
    TW_ApertureType aperture = eApertureSmall;
    EXPECT_EQ(device->GetLab(a, d65, aperture), 3);
    // The oversized answer is rejected, so the output arrays keep their initial 7s.
    EXPECT_EQ(a[0], 7);

    Model::Fault truncated;
    truncated.truncate = 3;
    // A three-byte answer is too short for GetCalibrationStatus, which reports 16.
    model->setFault(0x7828, truncated);
    EXPECT_EQ(device->GetCalibrationStatus(bytes), 16);

    // When the model refuses the length announcement, the command fails with 3 and no exchange
    // takes place.
    model->setFailAnnouncement(true);
    EXPECT_EQ(device->Preview(false), 3);
    model->setFailAnnouncement(false);

    // A stall on the command endpoint throws 0x1006. A stall on the answer endpoint fails only the
    // current command, and the next one succeeds.
    model->setStall(kl450::kCommandEndpoint, true);
    EXPECT_EQ(ErrorNumber([&] { device->Preview(false); }), 0x1006);
    model->setStall(kl450::kCommandEndpoint, false);
    model->setStall(kl450::kAnswerEndpoint, true);
    EXPECT_EQ(device->Preview(false), 3); // the stall is cleared for the next command
    EXPECT_EQ(device->Preview(false), 0);

    // After all faults are cleared, the commands that failed above succeed again.
    model->clearFaults();
    EXPECT_EQ(device->CalibrateDevice(), 0);
    EXPECT_EQ(device->GetAperture(bytes), 0);

    // A device gone from the bus refuses the length announcement: no exchange.
    DetachAll();
    EXPECT_EQ(device->Preview(true), 3);
    // SimulateEvent reports 1001 here, the same value it returns while the device is attached.
    EXPECT_EQ(device->SimulateEvent(0), 1001);
}
