// The kl450 device class's own commands in the test process, over tarnwick and the
// simulated device on the in-process bus.

#include "kl450.h"

#include "Kl450TestSupport.h"

#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/Testing/PluginTesting.h"
#include "qnd/sim/Kl450Model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

namespace Kl450Test {
namespace {

using qnd::sim::Kl450Model;
using QuenraDevice::Testing::PluginTestEnvironment;
using QuenraDevice::Testing::PluginUnderTest;
using QuenraDevice::Testing::StatusRecorder;

// Drives the kl450 plug-in's own commands end to end. Each test attaches a simulated Kl450Model to
// the in-process bus, starts the plug-in on that path, sends commands by device name with Ask, and
// checks the answer's code, message and data. The model logs every opcode it receives, so sent and
// last can prove a command did or did not reach the device and can show the exact bytes written.
// Faults set on the model make chosen opcodes fail. The model's file store lets upload and
// download tests compare contents byte for byte. TearDown disconnects and destroys the plug-in
// before the SDK-wide reset.
const char* const kDevice = "KL450";
using Arguments = std::vector<std::pair<std::string, std::string>>;

class kl450CommandsTest : public ::testing::Test
{
protected:
    // The raw model pointer is taken before the bus takes ownership, so tests can still drive and
    // inspect the model afterwards. The bus is flushed so the attach has been processed before the
    // plug-in looks for a device at mPath.
    void SetUp() override
    {
        ASSERT_TRUE(mEnvironment.ready());
        auto model = std::make_unique<Kl450Model>("KL450-CMD");
        mModel = model.get();
        mModel->setReenumerateDelay(30);
        mPath = mEnvironment.bus().attach(std::move(model));
        mEnvironment.bus().flush();
        mPlugin = std::make_unique<PluginUnderTest<kl450>>(mPath, QND_KL450_BUNDLE);
        ASSERT_TRUE((*mPlugin).attach(mStatus));
    }
    // The plug-in is disconnected and destroyed first, so the reset of every SDK option does not
    // run under a live connection.
    void TearDown() override
    {
        (*mPlugin)->disconnect();
        mPlugin.reset();
        TW_SetOption("Reset", "All");
    }
    // Copies the model's command log (const auto deduces a value) and reports whether any record
    // has the opcode. Tests clear the log first when only the current command must count.
    bool sent(std::uint16_t opcode) const
    {
        const auto log = mModel->commandLog();
        return std::any_of(log.begin(), log.end(), [&](const auto& r) { return r.opcode == opcode; });
    }
    // Scans the whole log and keeps the latest matching record, so a repeated send reports its
    // most recent parameters. With no match it returns a default-constructed record.
    Kl450Model::CommandRecord last(std::uint16_t opcode) const
    {
        Kl450Model::CommandRecord found;
        for (const auto& r : mModel->commandLog())
            if (r.opcode == opcode)
                found = r;
        return found;
    }

    PluginTestEnvironment mEnvironment;
    StatusRecorder mStatus{kDevice};
    // Non-owning: the bus owns the model after attach, so this pointer is valid only while the
    // model stays attached.
    Kl450Model* mModel = nullptr;
    std::string mPath;
    // Held by pointer so TearDown can disconnect and then reset it in that order.
    std::unique_ptr<PluginUnderTest<kl450>> mPlugin;
};

// Decodes the answer's data as a dictionary keyed by command name, whose values are arrays of
// argument names. The order of the arguments is checked, SetDeviceSettings only by count, and
// HiddenClean must not be listed.
TEST_F(kl450CommandsTest, GetCommandsListsTheDevicesCommandsInOrderWithoutHiddenClean)
{
    const Answer answer = Ask(kDevice, "GetCommands");
    ASSERT_EQ(answer.code, 0);
    QNTypeRef decoded = QNCoderCopyDecodedRootObjectWithBytes(answer.data.data(), answer.data.size());
    QNDictionaryRef table = QNDynamicCast(decoded, QNDictionaryRef);
    ASSERT_NE(table, nullptr);
    // Looks up one command's argument array and turns it into strings for comparison.
    auto arguments = [&](const char* name) {
        return Texts(QNDynamicCast(QNDictionaryGetObjectForKey(table, QNConstStringCreateWithCString(name)),
                                   QNArrayRef));
    };
    EXPECT_EQ(arguments("SetClock"),
              (std::vector<std::string>{"Year", "Month", "Day", "Hour", "Minute", "Second"}));
    EXPECT_EQ(arguments("Upload"), (std::vector<std::string>{"SKU", "Description", "VersionString", "Edition",
                                                             "Supplier", "FileID", "FileType"}));
    EXPECT_EQ(arguments("DeleteFile"), (std::vector<std::string>{"FileID", "DeviceFileID"}));
    EXPECT_EQ(arguments("SetDeviceSettings").size(), 5u);
    EXPECT_FALSE(QNDictionaryContainsKey(table, QNConstStringCreateWithCString("HiddenClean")));
    EXPECT_TRUE(QNDictionaryContainsKey(table, QNConstStringCreateWithCString("GetMeasurementImageAtIndex")));
    QNRelease(decoded);
}

// In sync mode the device offers no software measurement, Calibrate answers 5 and HiddenClean 15,
// and leaving sync restores software measurement. In the last step opcode 0x7829 is made to fail,
// so BeginSync is refused and the plug-in must not count itself in sync.
TEST_F(kl450CommandsTest, SyncModeFollowsTheDevicesAnswer)
{
    ASSERT_EQ(Ask(kDevice, "BeginSync").code, 0);
    // IsInSync arrives by status post, so the test runs the loop until the attribute changes
    // rather than checking right after the answer.
    ASSERT_TRUE(QuenraDevice::Testing::RunUntil([&] { return mStatus.attribute("IsInSync") == "true"; }));
    EXPECT_FALSE(QNDeviceGetSoftwareMeasureAvailable((*mPlugin)->device().ref()));
    EXPECT_EQ(Ask(kDevice, "Calibrate").code, 5);
    EXPECT_EQ(Ask(kDevice, "HiddenClean").code, 15);
    ASSERT_EQ(Ask(kDevice, "EndSync").code, 0);
    ASSERT_TRUE(QuenraDevice::Testing::RunUntil([&] { return mStatus.attribute("IsInSync") == "false"; }));
    EXPECT_TRUE(QNDeviceGetSoftwareMeasureAvailable((*mPlugin)->device().ref()));

    mModel->setFault(0x7829, Kl450Model::Fault{0x3302, false, false, 0, 0, std::nullopt});
    EXPECT_NE(Ask(kDevice, "BeginSync").code, 0);
    EXPECT_FALSE((*mPlugin)->isInSync());
}

// Each case is one the plug-in must refuse on its own: the expected code, whether the refusal
// carries a message, and an opcode that must then be absent from the log.
TEST_F(kl450CommandsTest, ArgumentsAndRefusalsBeforeTheDevice)
{
    struct Case
    {
        const char* command;
        Arguments arguments;
        int code;
        bool ownMessage;
        std::uint16_t mustNotSend; // 0: nothing to check
    };
    // The cases cover a missing, non-numeric or infinite float, SetDeviceSettings and SetAttribute
    // answering 15, malformed or out-of-range indexes including 0, download names with separators
    // or parent references, a fandeck id with a slash or 300 characters, and Upload and
    // SetSyncImage without a data buffer, which expect -1 and -2.
    const Case cases[] = {
        {"SetDeltaE", {}, 13, true, 0x7836},
        {"SetDeltaE", {{"DEWeightFactorL", "abc"}}, 13, true, 0x7836},
        {"SetDeltaE", {{"DEWeightFactorL", "inf"}}, 13, true, 0x7836},
        {"SetDeviceSettings", {{"DEWeightFactorL", "1"}}, 15, false, 0x7836},
        {"SetAttribute", {{"Key", "Anything"}, {"value", "1"}}, 15, false, 0},
        {"reboot", {}, 15, false, 0x7714},
        {"DeleteMeasurementAtIndex", {{"index", "abc"}}, 10, true, 0x7833},
        {"DeleteMeasurementAtIndex", {{"index", "-1"}}, 10, true, 0x7833},
        {"DeleteMeasurementAtIndex", {{"index", "0"}}, 10, true, 0x7833},
        {"GetMeasurementImageAtIndex", {}, 10, true, 0x7820},
        {"Download", {{"filename", "../etc/passwd"}}, 38, true, 0x7720},
        {"Download", {{"filename", "a\\b.csv"}}, 38, true, 0x7720},
        {"Download", {{"filename", ".."}}, 38, true, 0x7720},
        {"EnableFandeck", {{"DeviceFileID", "deck/1"}}, 13, true, 0x7822},
        {"SetPreferredFandeck", {{"DeviceFileID", std::string(300, 'x')}}, 13, true, 0x7822},
        {"DeleteFile", {{"DeviceFileID", "nothing"}, {"FileID", "F"}}, 13, true, 0x7832},
        {"Upload", {{"FileType", "CSVFile"}}, -1, true, 0x7720},
        {"SetSyncImage", {}, -2, true, 0x7720},
    };
    for (const Case& c : cases) {
        // Names the command and its first argument value, so failures among repeated commands can
        // be told apart.
        SCOPED_TRACE(std::string(c.command) + " " + (c.arguments.empty() ? "" : c.arguments[0].second));
        // Cleared for each case so sent sees only this command's traffic.
        mModel->clearCommandLog();
        const Answer answer = Ask(kDevice, c.command, c.arguments);
        // A command that gets no answer stops the loop here.
        ASSERT_TRUE(answer.received);
        EXPECT_EQ(answer.code, c.code) << answer.message;
        if (c.ownMessage) {
            EXPECT_FALSE(answer.message.empty());
        }
        if (c.mustNotSend) {
            EXPECT_FALSE(sent(c.mustNotSend));
        }
    }
}

TEST_F(kl450CommandsTest, SetClockAndSetDeltaEReachTheDevice)
{
    // A date that does not exist is refused, and nothing reaches the device.
    mModel->clearCommandLog();
    // Every field is out of range or unparsable: a five-digit year, month 13, day 300, digits
    // followed by letters, a negative minute and an empty second.
    EXPECT_EQ(Ask(kDevice, "SetClock",
                  {{"Year", "70000"},
                   {"Month", "13"},
                   {"Day", "300"},
                   {"Hour", " 7x"},
                   {"Minute", "-1"},
                   {"Second", ""}})
                  .code,
              13);
    EXPECT_FALSE(sent(0x7904));
    // A leading space before digits is accepted, as Hour " 7" shows.
    ASSERT_EQ(Ask(kDevice, "SetClock",
                  {{"Year", "2026"},
                   {"Month", "2"},
                   {"Day", "28"},
                   {"Hour", " 7"},
                   {"Minute", "59"},
                   {"Second", "0"}})
                  .code,
              0);
    // The year goes in two big-endian bytes, 2026 = 0x07 * 256 + 0xEA = 1792 + 234, followed by
    // one byte each for month, day, hour, minute and second: seven bytes.
    EXPECT_EQ(last(0x7904).parameters, (Bytes{0x07, 0xEA, 2, 28, 7, 59, 0}));

    // Only two of the five values are given, and the other three must come through unchanged in
    // the write.
    ASSERT_EQ(
        Ask(kDevice, "SetDeltaE", {{"MatchPerformanceTolerance", "1.5"}, {"DEWeightFactorH", "2"}}).code, 0);
    // The tolerance returns by status post, printed with six decimals.
    EXPECT_TRUE(QuenraDevice::Testing::RunUntil(
        [&] { return mStatus.attribute("MatchPerformanceTolerance") == "1.500000"; }));
    const Bytes written = last(0x7836).parameters;
    // Five big-endian IEEE 754 single-precision floats of four bytes each. 0x3FC00000 is 1.5 and
    // 0x40000000 is 2.0, with the three values between them left as the device held them.
    ASSERT_EQ(written.size(), 20u);
    EXPECT_EQ(Bytes(written.begin(), written.begin() + 4), (Bytes{0x3F, 0xC0, 0, 0})); // 1.5
    EXPECT_EQ(Bytes(written.begin() + 4, written.begin() + 16), Bytes(12, 0));         // kept
    EXPECT_EQ(Bytes(written.begin() + 16, written.end()), (Bytes{0x40, 0, 0, 0}));     // 2.0
}

TEST_F(kl450CommandsTest, FilesTravelByteExact)
{
    // The bytes follow i * 7 modulo 256, so a dropped or shifted run changes the content seen on
    // the other side.
    Bytes csv(70000);
    for (std::size_t i = 0; i < csv.size(); ++i)
        csv[i] = static_cast<std::uint8_t>(i * 7);
    mModel->putFile("Colours.csv", csv);
    const Answer downloaded = Ask(kDevice, "Download", {{"filename", "Colours.csv"}});
    ASSERT_EQ(downloaded.code, 0) << downloaded.message;
    EXPECT_EQ(downloaded.data, csv);
    // A name the device does not store gives a non-zero code.
    EXPECT_NE(Ask(kDevice, "Download", {{"filename", "Missing.csv"}}).code, 0);

    const Bytes sound(5000, 0x42);
    // Upload takes its bytes through the data pointer, with a 30-second wait. A StartSound upload
    // lands on the device as StartSound.wav.
    const Answer uploaded =
        Ask(kDevice, "Upload", {{"FileType", "StartSound"}, {"FileID", "S1"}}, "", 30.0, &sound);
    ASSERT_EQ(uploaded.code, 0) << uploaded.message;
    EXPECT_EQ(mModel->file("StartSound.wav"), sound);

    const Bytes image(100, 1);
    // SetSyncImage takes no arguments and writes SyncMode.bmp.
    ASSERT_EQ(Ask(kDevice, "SetSyncImage", {}, "", 30.0, &image).code, 0);
    EXPECT_EQ(mModel->file("SyncMode.bmp"), image);

    // An image to flash is never empty.
    const Bytes empty;
    EXPECT_EQ(Ask(kDevice, "Upload", {{"FileType", "WelcomeScreen"}}, "", 30.0, &empty).code, 13);
}

TEST_F(kl450CommandsTest, AFailedUploadLeavesTheDeviceFileAsItWasForEveryFileType)
{
    // The device's storage cannot take the new file: the upload is refused before the
    // earlier file is touched, or (a fandeck, whose image is built at its close) its storage
    // runs out part-way and the earlier file comes back. Either way the device keeps the
    // file it had.
    const std::uint64_t piece = mModel->bufferSize() - 40;
    // First empties Filler.bin so its old size returns to free space, then refills it so exactly
    // `bytes` stay free. `bytes` must not exceed freeSpace().
    auto leaveFree = [&](std::uint64_t bytes) {
        mModel->putFile("Filler.bin", {});
        mModel->putFile("Filler.bin", Bytes(mModel->freeSpace() - bytes, 0));
    };
    // The fandeck upload needs a real CXF sample, and the test stops if it reads as empty.
    std::ifstream cxfFile(QND_FANDECK_DATA "/sample.cxf", std::ios::binary);
    const Bytes cxf((std::istreambuf_iterator<char>(cxfFile)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(cxf.empty());
    struct Upload
    {
        const char* type;
        const char* deviceFile;
        Bytes content;
        std::uint64_t free; // what the device takes besides the earlier file's room
    };
    const Upload uploads[] = {
        {"MeasurementScreen", "Wallpaper.bmp", Bytes(3 * piece, 0x5E), piece + 10},
        {"StartSound", "StartSound.wav", Bytes(3 * piece, 0x5E), piece + 10},
        {"EndSound", "EndSound.wav", Bytes(3 * piece, 0x5E), piece + 10},
        {"MulticolorSound", "Multicolor.wav", Bytes(3 * piece, 0x5E), piece + 10},
        {"DeviceSettings", "DeviceConfig.dat", Bytes(3 * piece, 0x5E), piece + 10},
        {"InversionMatrix", "InvMatrix_complete.dat", Bytes(3 * piece, 0x5E), piece + 10},
        // The fandeck's image (about 1 KB) is written at its close.
        {"Fandeck", "GT.fdk", cxf, 100},
    };
    for (const Upload& upload : uploads) {
        // Each type is tried twice: with no earlier file, and over a 300-byte earlier file.
        for (const bool earlier : {false, true}) {
            SCOPED_TRACE(std::string(upload.type) + (earlier ? ", over an earlier file" : ", new"));
            const Bytes before(300, 0x11);
            if (earlier)
                mModel->putFile(upload.deviceFile, before);
            // Leaves room for piece + 10 bytes, short of the 3 * piece content. The fandeck gets
            // 100 bytes, below the roughly 1 KB image written at its close.
            leaveFree(upload.free);
            const Answer answer =
                Ask(kDevice, "Upload", {{"FileType", upload.type}, {"SKU", "GT"}, {"FileID", "F"}}, "", 30.0,
                    &upload.content);
            EXPECT_NE(answer.code, 0);
            EXPECT_FALSE(answer.message.empty());
            if (earlier) {
                EXPECT_EQ(mModel->file(upload.deviceFile), before);
            } else {
                // The device's built-in file of that name, if it has one.
                const auto& builtIn = Kl450Model::builtInFiles();
                // Without an earlier file, the device must still hold its built-in file of that
                // name, or no file if it has none.
                const auto found = builtIn.find(upload.deviceFile);
                EXPECT_EQ(mModel->file(upload.deviceFile),
                          found == builtIn.end() ? std::optional<Bytes>() : found->second);
            }
            // Emptied again so the next case starts from the full free space.
            mModel->putFile("Filler.bin", {});
        }
    }
    // With room, the same upload goes through and replaces the earlier file.
    const Bytes sound(3 * piece, 0x42);
    ASSERT_EQ(Ask(kDevice, "Upload", {{"FileType", "EndSound"}}, "", 30.0, &sound).code, 0);
    EXPECT_EQ(mModel->file("EndSound.wav"), sound);
    // The room counts what the replaced file gives back: a new file that fits only in the
    // free space and the earlier file's together is written.
    const Bytes louder(3 * piece + 200, 0x43);
    // Free space is set to the size difference plus 100, so louder fits only when the old
    // EndSound.wav's room is counted. louder is 200 bytes longer than sound, so 300 bytes are left
    // free.
    leaveFree(louder.size() - sound.size() + 100);
    const Answer replaced = Ask(kDevice, "Upload", {{"FileType", "EndSound"}}, "", 30.0, &louder);
    EXPECT_EQ(replaced.code, 0) << replaced.message;
    EXPECT_EQ(mModel->file("EndSound.wav"), louder);
    // One byte more than both is refused with the figures.
    const std::size_t free = mModel->freeSpace();
    // One byte more than the free space and the replaced file's size together, so the upload is
    // refused with code 44 and the earlier file stays.
    const Bytes tooLoud(louder.size() + free + 1, 0x44);
    const Answer refused = Ask(kDevice, "Upload", {{"FileType", "EndSound"}}, "", 30.0, &tooLoud);
    EXPECT_EQ(refused.code, 44);
    // The needed figure adds the 22-byte list record to the file, so it reads tooLoud.size() + 22.
    EXPECT_EQ(refused.message,
              "not enough space on the instrument: " + std::to_string(free) + " bytes free (" +
                  std::to_string(louder.size()) + " more if the EndSound.wav it replaces is stored), " +
                  std::to_string(tooLoud.size() + 22) +
                  " needed (the file and its record of 22 bytes in the instrument's file list)");
    EXPECT_EQ(mModel->file("EndSound.wav"), louder);
}

TEST_F(kl450CommandsTest, AFailedFlashLeavesTheImageAsItWas)
{
    // Every piece sent to the boot loader is refused: nothing is flashed, of any type.
    mModel->setFault(0x7712, Kl450Model::Fault{0x3302, false, false, 0, 0, std::nullopt});
    const Bytes image(5000, 0x77);
    // Pairs each file type with the image number the model stores it under.
    for (const auto& [type, number] :
         {std::pair<const char*, std::uint8_t>{"Firmware", 2}, {"Bootloader", 1}, {"WelcomeScreen", 6}}) {
        SCOPED_TRACE(type);
        const Answer answer = Ask(kDevice, "Upload", {{"FileType", type}}, "", 60.0, &image);
        EXPECT_NE(answer.code, 0);
        EXPECT_NE(answer.code, -1022); // no lock is asked for
        EXPECT_TRUE(mModel->flashedImage(number).empty());
    }
}

// With no records the answer still carries a set, and that set is empty. When opcode 0x7819 fails,
// the answer has no set at all, so an empty device and a failed read can be told apart.
TEST_F(kl450CommandsTest, StoredRecordsWithNoneOnTheDevice)
{
    const Answer none = Ask(kDevice, "GetMeasurements");
    EXPECT_EQ(none.code, 0);
    EXPECT_TRUE(none.hasSet);
    EXPECT_TRUE(none.measurements.empty());
    EXPECT_EQ(Ask(kDevice, "DeleteAllMeasurements").code, 0);
    mModel->setFault(0x7819, Kl450Model::Fault{0x3302, false, false, 0, 0, std::nullopt});
    const Answer failed = Ask(kDevice, "GetMeasurements");
    EXPECT_NE(failed.code, 0);
    EXPECT_FALSE(failed.hasSet);
}

} // namespace
} // namespace Kl450Test
