// TW_FileOpen, TW_FileWrite, TW_FileRead and TW_FileClose against the
// simulated device: names and modes, chunk sizes, device files written and
// read back, the interface's own record of the active transfer, failures.

#include "InterfaceFixture.h"
#include "PayloadBuilders.h"
#include "TransferHelpers.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace tarnwick_test {
namespace {

using Fault = qnd::sim::Kl450Model::Fault;

constexpr std::uint16_t kFileOpen = 0x7720;
constexpr std::uint16_t kFileClose = 0x7721;
constexpr std::uint16_t kFileWrite = 0x7723;
constexpr std::uint16_t kFileRead = 0x7722;
constexpr std::uint16_t kFileDelete = 0x7725;
// A small device buffer, so that files take several chunks: the write chunk
// is raw - 40 = 216 bytes, the read chunk raw = 256.
constexpr std::uint32_t kRawBuffer = 0x100;
constexpr unsigned kWriteChunk = kRawBuffer - 40;
constexpr unsigned kReadChunk = kRawBuffer;

Bytes Pattern(std::size_t size, std::uint8_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
    return bytes;
}

class FileTransferTest : public InterfaceTest
{
protected:
    void SetUp() override
    {
        InterfaceTest::SetUp();
        model->setBufferSize(kRawBuffer);
        Open();
        model->clearCommandLog();
    }
    std::vector<std::uint16_t> Opcodes() const
    {
        std::vector<std::uint16_t> opcodes;
        for (const auto& record : model->commandLog())
            opcodes.push_back(record.opcode);
        return opcodes;
    }
    bool Sent(std::uint16_t opcode) const
    {
        const auto opcodes = Opcodes();
        return std::find(opcodes.begin(), opcodes.end(), opcode) != opcodes.end();
    }
    // The names opened on the device, with the device's open mode.
    std::vector<std::pair<int, std::string>> Opened() const
    {
        std::vector<std::pair<int, std::string>> opened;
        for (const auto& record : model->commandLog())
            if (record.opcode == kFileOpen && record.parameters.size() >= 2)
                opened.emplace_back(record.parameters[0],
                                    std::string(record.parameters.begin() + 1, record.parameters.end() - 1));
        return opened;
    }
    Bytes VersionsDat() const { return model->file("Versions.dat").value_or(Bytes()); }
};

TEST_F(FileTransferTest, NamesAndModes)
{
    model->putFile("data.CsV", Pattern(10, 1));
    model->putFile("xfdk", Pattern(10, 2));
    model->putFile("Wallpaper.bmp", Pattern(10, 3));
    struct Case
    {
        std::string name;
        TW_FileMode mode;
        TW_ResultType expected;
        bool objectWritten;
        TW_FileType type;
        int deviceMode; // 0: nothing opened on the device
    };
    const std::string longName = std::string(253, 'a') + ".csv";
    const Case cases[] = {
        {"firmware.bin", eFileModeWrite, 38, false, eFileTypeUnknown, 0},
        {"notes.cxf", eFileModeRead, 38, true, eFileTypeFandeck, 0},
        {"track.wav", eFileModeWrite, 38, true, eFileTypeSound, 0},
        {"Firmware.bin", eFileModeRead, 38, true, eFileTypeFirmware, 0},
        {"Multicolor.wav", eFileModeWrite, 0, true, eFileTypeMulticolorSound, 2},
        {"data.CsV", eFileModeRead, 0, true, eFileTypeCSVFile, 1},
        {"xfdk", eFileModeRead, 0, true, eFileTypeBinaryFandeck, 1},
        {"Wallpaper.bmp", eFileModeRead, 0, true, eFileTypeMeasurementScreen, 1},
        {"SyncMode.bmp", eFileModeWrite, 0, true, eFileTypeSyncImage, 2},
        {"Welcome.bmp", static_cast<TW_FileMode>(5), 0, true, eFileTypeWelcomeScreen, 0},
        // Names that would be paths, or not fit, never reach the device.
        {"../x.csv", eFileModeRead, 38, false, eFileTypeUnknown, 0},
        {"a/b.fdk", eFileModeWrite, 38, false, eFileTypeUnknown, 0},
        {"a\\b.wav", eFileModeRead, 38, false, eFileTypeUnknown, 0},
        {"x\ty.csv", eFileModeRead, 38, false, eFileTypeUnknown, 0},
        {"ab", eFileModeRead, 38, false, eFileTypeUnknown, 0},
        {longName, eFileModeRead, 38, false, eFileTypeUnknown, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        model->clearCommandLog();
        sFileObject object = Upload();
        object.chunkSize = -7;
        EXPECT_EQ(OpenFile(c.name, c.mode, object), c.expected);
        if (!c.objectWritten) {
            EXPECT_EQ(object.chunkSize, -7);
            EXPECT_TRUE(Opcodes().empty());
            continue;
        }
        EXPECT_EQ(object.type, c.type);
        EXPECT_EQ(object.openResult, c.expected);
        EXPECT_EQ(object.deviceHandle, 1u);
        EXPECT_EQ(object.mode, c.mode);
        EXPECT_EQ(std::string(object.nameEnding), c.name.substr(c.name.size() - 3));
        EXPECT_STREQ(object.record.SKU, "SKU-1");
        const auto opened = Opened();
        if (c.deviceMode == 0) {
            EXPECT_TRUE(opened.empty());
        } else {
            // A write first reads what the file holds, to put it back if the upload fails.
            const std::size_t reads = c.deviceMode == 2 ? 1 : 0;
            ASSERT_EQ(opened.size(), 1u + reads);
            if (reads) {
                EXPECT_EQ(opened[0], std::make_pair(1, c.name));
            }
            EXPECT_EQ(opened[reads].first, c.deviceMode);
            EXPECT_EQ(opened[reads].second, c.name);
        }
        EXPECT_EQ(TW_FileClose(&object), c.expected == 0 && c.deviceMode != 0 ? 0 : 20);
    }
}

TEST_F(FileTransferTest, ChunkSizesComeFromTheDeviceBuffer)
{
    model->putFile("a.csv", Bytes(4));
    struct Case
    {
        std::uint32_t raw; // the device's buffer; it reports raw - 20
        TW_ResultType expected;
        unsigned read, write;
    };
    const Case cases[] = {
        {0xFFEC + 20, 0, 65536, 65496}, // "0000FFEC"
        {41, 0, 41, 1},                 // the smallest write chunk
        {40, 16, 0, 0},                 // a write chunk of 0
        {0x100000, 0, 0x100000, 0x100000 - 40},
        {0x100001, 16, 0, 0}, // a read chunk over 1 MiB
        {0, 16, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        model->setBufferSize(c.raw);
        for (const TW_FileMode mode : {eFileModeRead, eFileModeWrite}) {
            model->clearCommandLog();
            sFileObject object = Upload();
            unsigned chunk = 0;
            const std::string name = mode == eFileModeRead ? "a.csv" : "Wallpaper.bmp";
            ASSERT_EQ(OpenFile(name, mode, object, &chunk), c.expected);
            if (c.expected != 0) {
                EXPECT_TRUE(Opened().empty());
                EXPECT_EQ(object.type, eFileTypeUnknown);
                continue;
            }
            const unsigned expectedChunk = mode == eFileModeRead ? c.read : c.write;
            EXPECT_EQ(chunk, expectedChunk);
            EXPECT_EQ(object.chunkSize, static_cast<std::int32_t>(expectedChunk));
            EXPECT_EQ(TW_FileClose(&object), 0);
        }
    }
}

// Every type written with the file commands: the device holds the bytes,
// Versions.dat the upload (but for the sync image); the readable ones read
// back byte-exact.
TEST_F(FileTransferTest, DeviceFilesAreWrittenInChunksAndReadBack)
{
    struct Case
    {
        const char* name;
        std::uint16_t type;
        bool recorded;
    };
    const Case cases[] = {
        {"Wallpaper.bmp", 12, true},    {"StartSound.wav", 13, true},
        {"EndSound.wav", 14, true},     {"Multicolor.wav", 15, true},
        {"Deck.fdk", 17, true},         {"SyncMode.bmp", 18, false},
        {"DeviceConfig.dat", 19, true}, {"InvMatrix_complete.dat", 20, true},
    };
    std::vector<VersionRecord> records;
    std::uint8_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes content = Pattern(kWriteChunk * 2 + 17, seed++);
        sFileObject object = Upload(c.name, "SKU", "Description", "1.0");
        unsigned chunk = 0;
        ASSERT_EQ(OpenFile(c.name, eFileModeWrite, object, &chunk), 0);
        ASSERT_EQ(chunk, kWriteChunk);
        model->clearCommandLog();
        ASSERT_EQ(WriteAll(object, content, chunk), 0);
        EXPECT_EQ(object.bytesTransferred, static_cast<std::int32_t>(content.size()));
        const auto opcodes = Opcodes();
        EXPECT_EQ(std::count(opcodes.begin(), opcodes.end(), kFileWrite), 3);
        ASSERT_EQ(TW_FileClose(&object), 0);
        EXPECT_EQ(object.deviceHandle, 0u);
        EXPECT_EQ(model->file(c.name), content);
        if (c.recorded)
            records.push_back({c.type, c.name, "", "SKU", "Description", "1.0", 0xFFFFFFFF, ""});
        EXPECT_EQ(VersionsDat(), VersionsFile(records));
        EXPECT_EQ(TW_FileClose(&object), 20);
    }
    // Every device file reads back whole: those written above, other sounds, CSV files.
    const Bytes content = Pattern(kReadChunk * 3, 9); // ends exactly on a chunk
    std::vector<std::string> names{"track.WAV", "MeasurementRecorder.csv"};
    for (const auto& c : cases)
        names.push_back(c.name);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        if (!model->file(name))
            model->putFile(name, content);
        const Bytes expected = *model->file(name);
        sFileObject object{};
        unsigned chunk = 0;
        ASSERT_EQ(OpenFile(name, eFileModeRead, object, &chunk), 0);
        ASSERT_EQ(chunk, kReadChunk);
        EXPECT_EQ(ReadAll(object, chunk), expected);
        EXPECT_EQ(object.bytesTransferred, static_cast<std::int32_t>(expected.size()));
        const Bytes before = VersionsDat();
        EXPECT_EQ(TW_FileClose(&object), 0);
        EXPECT_EQ(VersionsDat(), before);
    }
}

TEST_F(FileTransferTest, OnlyTheActiveTransfersObjectActs)
{
    model->putFile("Wallpaper.bmp", Pattern(20, 1));
    Bytes data(8, 0x55);
    unsigned n = 8;
    unsigned char buffer[64];

    // Read mode: writing is 42 and sends nothing.
    sFileObject reading{};
    ASSERT_EQ(OpenFile("Wallpaper.bmp", eFileModeRead, reading), 0);
    model->clearCommandLog();
    EXPECT_EQ(TW_FileWrite(&reading, data.data(), &n), 42);
    EXPECT_TRUE(Opcodes().empty());
    EXPECT_EQ(TW_FileClose(&reading), 0);

    // A refused open makes no transfer: nothing acts on its object.
    sFileObject refused{};
    ASSERT_EQ(OpenFile("track.wav", eFileModeWrite, refused), 38);
    model->clearCommandLog();
    n = 8;
    EXPECT_EQ(TW_FileWrite(&refused, data.data(), &n), 38);
    EXPECT_EQ(TW_FileRead(&refused, buffer, &n), 38);
    EXPECT_EQ(TW_FileClose(&refused), 20);

    // Another object, a copy of the real one, chunks over the chunk size.
    sFileObject writing = Upload();
    unsigned chunk = 0;
    ASSERT_EQ(OpenFile("Multicolor.wav", eFileModeWrite, writing, &chunk), 0);
    sFileObject copy = writing;
    model->clearCommandLog();
    EXPECT_EQ(TW_FileWrite(&copy, data.data(), &n), 38);
    EXPECT_EQ(TW_FileClose(&copy), 20);
    Bytes big(chunk + 1, 1);
    unsigned tooMany = chunk + 1;
    EXPECT_EQ(TW_FileWrite(&writing, big.data(), &tooMany), 13);
    EXPECT_EQ(TW_FileWrite(nullptr, data.data(), &n), 13);
    EXPECT_EQ(TW_FileWrite(&writing, data.data(), nullptr), 13);
    EXPECT_EQ(TW_FileWrite(&writing, nullptr, &n), 13);
    EXPECT_EQ(TW_FileClose(nullptr), 13);
    EXPECT_TRUE(Opcodes().empty());

    // A new open ends the unfinished transfer, closing its device file.
    ASSERT_EQ(TW_FileWrite(&writing, data.data(), &n), 0);
    model->clearCommandLog();
    sFileObject next{};
    ASSERT_EQ(OpenFile("Wallpaper.bmp", eFileModeRead, next), 0);
    const auto opcodes = Opcodes();
    const auto close = std::find(opcodes.begin(), opcodes.end(), kFileClose);
    ASSERT_NE(close, opcodes.end());
    EXPECT_NE(std::find(close, opcodes.end(), kFileOpen), opcodes.end());
    EXPECT_EQ(TW_FileWrite(&writing, data.data(), &n), 38);
    EXPECT_EQ(TW_FileClose(&writing), 20);
    EXPECT_EQ(TW_FileClose(&next), 0);
    EXPECT_EQ(TW_FileClose(&next), 20);
    EXPECT_FALSE(model->file("Versions.dat").has_value());
}

TEST_F(FileTransferTest, RefusedOpensSendNothing)
{
    sFileObject object{};
    unsigned size = 0;
    unsigned char name[] = "Wallpaper.bmp";
    struct Case
    {
        const char* what;
        TW_deviceHandleType handle;
        unsigned char* name;
        unsigned* size;
        sFileObject* object;
        TW_ResultType expected;
    };
    const Case cases[] = {
        {"handle 0", 0, name, &size, &object, 4001},  {"handle 11", 11, name, &size, &object, 4001},
        {"free slot", 2, name, &size, &object, 4001}, {"no name", 1, nullptr, &size, &object, 13},
        {"no size", 1, name, nullptr, &object, 13},   {"no object", 1, name, &size, nullptr, 13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        model->clearCommandLog();
        EXPECT_EQ(TW_FileOpen(c.handle, c.name, eFileModeWrite, c.size, c.object), c.expected);
        EXPECT_TRUE(Opcodes().empty());
    }
}

TEST_F(FileTransferTest, FailuresOfTheDevice)
{
    // A file the device does not have: its status, mapped; the object stays.
    sFileObject object{};
    object.chunkSize = -7;
    EXPECT_EQ(OpenFile("missing.csv", eFileModeRead, object), 34);
    EXPECT_EQ(object.chunkSize, -7);
    EXPECT_EQ(TW_FileClose(&object), 20);

    // A failed exchange.
    Fault silent;
    silent.noAnswer = true;
    model->setFault(kFileOpen, silent);
    EXPECT_EQ(OpenFile("Wallpaper.bmp", eFileModeWrite, object), 3);
    model->clearFaults();

    // A chunk the device refuses: the close still closes the file, records
    // nothing, puts the earlier file back and answers that chunk's result. The
    // earlier file is read in read pieces and written back in the shorter write
    // pieces the device takes.
    model->putFile("Wallpaper.bmp", Pattern(kReadChunk * 2 + 5, 6));
    const auto earlier = model->file("Wallpaper.bmp");
    object = Upload();
    unsigned chunk = 0;
    ASSERT_EQ(OpenFile("Wallpaper.bmp", eFileModeWrite, object, &chunk), 0);
    ASSERT_EQ(WriteAll(object, Pattern(chunk, 1), chunk), 0);
    Fault full;
    full.status = 0x3317;
    model->setFault(kFileWrite, full);
    EXPECT_EQ(WriteAll(object, Pattern(chunk, 2), chunk), 44);
    EXPECT_EQ(object.bytesTransferred, static_cast<std::int32_t>(chunk));
    model->clearFaults();
    ASSERT_EQ(WriteAll(object, Pattern(chunk, 3), chunk), 0);
    model->clearCommandLog();
    EXPECT_EQ(TW_FileClose(&object), 44);
    // Closed, the upload deleted (which would bring back a built-in file of the name, here
    // not the earlier one), the earlier file written back.
    const std::vector<std::uint16_t> sent = Opcodes();
    ASSERT_GE(sent.size(), 7u);
    EXPECT_EQ(std::vector<std::uint16_t>(sent.begin(), sent.begin() + 2),
              (std::vector<std::uint16_t>{kFileClose, kFileDelete}));
    EXPECT_EQ(std::vector<std::uint16_t>(sent.end() - 5, sent.end()),
              (std::vector<std::uint16_t>{kFileOpen, kFileWrite, kFileWrite, kFileWrite, kFileClose}));
    EXPECT_EQ(model->file("Wallpaper.bmp"), earlier);
    EXPECT_FALSE(model->file("Versions.dat").has_value());

    // Versions.dat cannot be read: the upload cannot be recorded, so it is undone, and the
    // close says why.
    object = Upload();
    ASSERT_EQ(OpenFile("Wallpaper.bmp", eFileModeWrite, object, &chunk), 0);
    ASSERT_EQ(WriteAll(object, Pattern(10, 4), chunk), 0);
    model->putFile("Versions.dat", Bytes());
    Fault refused;
    refused.status = 0x3302;
    model->setFault(kFileRead, refused);
    EXPECT_EQ(TW_FileClose(&object), 21);
    EXPECT_EQ(model->file("Wallpaper.bmp"), earlier);
    EXPECT_EQ(TW_FileClose(&object), 20);
    model->clearFaults();

    // No device (the manager goes first, so that it never sees the one that left).
    TarnwickDeviceManager::Destroy();
    DetachAll();
    // The selection opens none and succeeds; the buffer size cannot be asked.
    EXPECT_EQ(OpenFile("Wallpaper.bmp", eFileModeWrite, object), 16);
}

// The upload's record in Versions.dat is written after the file: when the device has no
// room left for it, the upload is undone (the earlier file back, a built-in one showing
// again) and the earlier list written back, so that nothing of the upload stays and the
// device's free space is what it was.
TEST_F(FileTransferTest, AnUploadWhoseRecordFindsNoRoomIsUndone)
{
    const std::uint64_t kLeft = 1000;
    const auto fillTo = [&](std::uint64_t left) {
        model->putFile("Filler.dat", Bytes());
        model->putFile("Filler.dat", Bytes(model->freeSpace() - left, 0));
        ASSERT_EQ(model->freeSpace(), left);
    };

    // A new device: the built-in wallpaper, no Versions.dat.
    const auto builtIn = model->file("Wallpaper.bmp");
    ASSERT_TRUE(builtIn);
    ASSERT_NO_FATAL_FAILURE(fillTo(kLeft));
    EXPECT_EQ(UploadFile("Wallpaper.bmp", Pattern(kLeft, 1)), 44);
    EXPECT_EQ(model->file("Wallpaper.bmp"), builtIn);
    EXPECT_FALSE(model->file("Versions.dat").has_value());
    EXPECT_EQ(model->freeSpace(), kLeft);

    // A stored wallpaper and a list with another file's record.
    ASSERT_NO_FATAL_FAILURE(fillTo(kLeft + 500));
    ASSERT_EQ(UploadFile("StartSound.wav", Pattern(100, 2)), 0);
    const Bytes list = VersionsDat();
    ASSERT_FALSE(list.empty());
    model->putFile("Wallpaper.bmp", Pattern(300, 3));
    ASSERT_NO_FATAL_FAILURE(fillTo(kLeft));
    EXPECT_EQ(UploadFile("Wallpaper.bmp", Pattern(kLeft + 300, 4)), 44);
    EXPECT_EQ(model->file("Wallpaper.bmp"), Pattern(300, 3));
    EXPECT_EQ(VersionsDat(), list);
    EXPECT_EQ(model->freeSpace(), kLeft);

    // Versions.dat that cannot be read: nothing is recorded, so the upload is undone too.
    model->putFile("Filler.dat", Bytes());
    Fault refused;
    refused.status = 0x3302;
    sFileObject object = Upload();
    unsigned chunk = 0;
    ASSERT_EQ(OpenFile("Wallpaper.bmp", eFileModeWrite, object, &chunk), 0);
    ASSERT_EQ(WriteAll(object, Pattern(10, 5), chunk), 0);
    model->setFault(kFileRead, refused);
    EXPECT_EQ(TW_FileClose(&object), 21);
    model->clearFaults();
    EXPECT_EQ(model->file("Wallpaper.bmp"), Pattern(300, 3));
    EXPECT_EQ(VersionsDat(), list);
}

} // namespace
} // namespace tarnwick_test
