// Calibration store, selection and restore through the EEPROM, user
// calibration fits with their files, the decoded EEPROM record, the whole-EEPROM
// transfer and the inventory.

#include "PimFixture.h"

#include <cmath>
#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace pimtest {
namespace {

using qnd::sim::ColorimeterCalibration;

// Reads the four bytes at a as a big-endian IEEE single, so bytes 3F 80 00 00 give 1.0f. The bytes
// are built into an integer and copied with memcpy, which keeps the reinterpretation defined.
// There is no bounds check, so a + 3 must lie inside e.
float FloatAt(const std::vector<std::uint8_t>& e, std::size_t a)
{
    const std::uint32_t bits = (std::uint32_t(e[a]) << 24) | (std::uint32_t(e[a + 1]) << 16) |
                               (std::uint32_t(e[a + 2]) << 8) | e[a + 3];
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

class CalibrationTest : public PimFixture
{
protected:
    // Each test gets its own folder: mkdtemp replaces the XXXXXX in pattern in place, and the
    // library is pointed at that folder so the calibration files written by each test stay apart.
    void SetUp() override
    {
        PimFixture::SetUp();
        char pattern[] = "/tmp/pimcalXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        mFolder = pattern;
        pimSetCalibrationFileFolder(mFolder.c_str());
    }
    void TearDown() override
    {
        // The library's folder is reset before the directory is deleted, so the library no longer
        // names a folder that is gone.
        pimSetCalibrationFileFolder(nullptr);
        std::system(("rm -rf '" + mFolder + "'").c_str());
        PimFixture::TearDown();
    }
    // Attaches a simulated colorimeter built from config and opens it on the test context. It uses
    // EXPECT_EQ rather than ASSERT_EQ because gtest's fatal assertions only work in functions
    // returning void.
    qnd::sim::ColorimeterModel& open(qnd::sim::ColorimeterConfig config)
    {
        auto& model = attach(std::move(config));
        char version[256] = {};
        EXPECT_EQ(pimOpenUSBCalibrator_M(ctx(), version, 1), 0);
        return model;
    }
    static qnd::sim::ColorimeterConfig WithVersion(std::uint32_t type, std::uint16_t version)
    {
        auto config = qnd::sim::MakeColorimeterConfig(type);
        // Offset 126 holds the 16-bit value the library decodes as calDataVersion; the tests read
        // it back high byte first.
        qnd::sim::PutU16(config.eeprom, 126, version);
        return config;
    }
    std::string read(const std::string& name) const
    {
        // A file that does not exist yields an empty string, which the numbered-fit test relies on
        // to show that nothing was written.
        std::ifstream in(mFolder + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string mFolder;
};

// Only four tag bytes are copied, so tag needs at least four characters; the rest of the record
// stays zero from the value-initialisation.
CalibrationRecord Record(const double m[9], std::int64_t time, const char* tag)
{
    CalibrationRecord r = {};
    std::memcpy(r.matrix, m, sizeof r.matrix);
    r.time = time;
    std::memcpy(r.tag, tag, 4);
    return r;
}

TEST_F(CalibrationTest, NumberedSlotsStoreSelectAndRetrieveThroughTheEEPROM)
{
    auto& model = open(WithVersion(23, 32));
    const double m[9] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
    // The time has bit 32 set plus 5. Only the low 32 bits reach the EEPROM, so the time read back
    // later is 5.
    const CalibrationRecord r = Record(m, (std::int64_t(1) << 32) + 5, "ABCD");
    ASSERT_EQ(pimStoreCalibrationDataToPod_M(ctx(), &r, 2), 0);
    // In slot 2 the matrix starts at offset 168, the tag fills 204 to 207 and the time ends at
    // 211.
    const auto e = model.eeprom();
    EXPECT_EQ(FloatAt(e, 168), 0.1f);
    EXPECT_EQ(e[211], 5); // the low 32 bits of the time
    EXPECT_EQ(std::string(e.begin() + 204, e.begin() + 208), "ABCD");

    ASSERT_EQ(pimSelectCalibration_M(ctx(), 2), 0);
    EXPECT_EQ(ctx()->activeMatrix[0], double(0.1f)); // single precision, widened
    int32_t active = -1;
    pimReturnActiveCalibration_M(ctx(), &active);
    EXPECT_EQ(active, 2);

    CalibrationRecord all[4] = {};
    // Fills four records in the order 1, 0, 2, 3. Slot 3 has never been written and reports status
    // 255.
    ASSERT_EQ(pimGetAvailableCalibrations_M(ctx(), all), 0);
    EXPECT_EQ(all[0].matrix[0], double(ColorimeterCalibration::kM1[0])); // calibration 1 first
    EXPECT_EQ(all[1].matrix[0], double(ColorimeterCalibration::kM2[0])); // then 0
    EXPECT_EQ(all[2].status, 0);
    EXPECT_EQ(all[2].time, 5);
    EXPECT_STREQ(all[2].tag, "ABCD");
    EXPECT_EQ(all[3].status, 255); // erased slot

    // Index 3 is in range but erased, and 4 and -1 are out of range. 100 is reported as not
    // available rather than as a bad argument.
    EXPECT_EQ(pimSelectCalibration_M(ctx(), 3), kPimErrNotAvailable);
    EXPECT_EQ(pimSelectCalibration_M(ctx(), 4), kPimErrBadArgument);
    EXPECT_EQ(pimSelectCalibration_M(ctx(), -1), kPimErrBadArgument);
    EXPECT_EQ(pimSelectCalibration_M(ctx(), 100), kPimErrNotAvailable);

    // A slot written behind the context's back (another program) is what selection activates.
    model.setEEPROMByte(212, 0x3F);
    model.setEEPROMByte(213, 0x80);
    model.setEEPROMByte(214, 0);
    model.setEEPROMByte(215, 0);
    // The bytes 3F 80 00 00 at 212 are 1.0f, so selection reads the slot from the EEPROM, not from
    // a copy held since opening.
    ASSERT_EQ(pimSelectCalibration_M(ctx(), 3), 0);
    EXPECT_EQ(ctx()->activeMatrix[0], 1.0);

    // Restoring the factory calibration makes the kM2 matrix active and also writes it at offset
    // 4, where the user matrix goes.
    ASSERT_EQ(pimRestoreFactoryCalibration_M(ctx()), 0);
    EXPECT_EQ(ctx()->activeMatrix[0], double(ColorimeterCalibration::kM2[0]));
    EXPECT_EQ(FloatAt(model.eeprom(), 4), ColorimeterCalibration::kM2[0]);
}

TEST_F(CalibrationTest, FirstUserCalibrationSavesTheFactoryCopyWithoutDowngradingTheVersion)
{
    struct Case
    {
        std::uint16_t version;
        bool eraseSet2;
        std::uint16_t after;
    };
    // Each case pairs a starting version with the version expected afterwards. In the second case
    // the 32-bit word at 90 is erased first, and version 13 is kept.
    for (const Case c : {Case{5, false, 7}, Case{13, true, 13}}) {
        auto config = WithVersion(19, c.version);
        if (c.eraseSet2)
            qnd::sim::PutU32(config.eeprom, 90, 0xFFFFFFFFu);
        auto& model = open(config);
        // Before any user calibration, calibration 0 has no factory copy to select.
        EXPECT_EQ(pimSelectCalibration_M(ctx(), 1), kPimErrNoFactoryData);
        const double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        CalibrationRecord r = Record(m, 1234, "    ");
        ASSERT_EQ(pimStoreUserCalibrationDataToPod_M(ctx(), r), 0);
        const auto e = model.eeprom();
        // After the store, offset 4 holds the user matrix and calibration 1 is active. The former
        // set 1, now at offset 54, is what calibration 0 selects.
        EXPECT_EQ((e[126] << 8) | e[127], c.after);
        EXPECT_EQ(FloatAt(e, 54), ColorimeterCalibration::kM1[0]); // the former set 1
        EXPECT_EQ(FloatAt(e, 4), 1.0f);
        EXPECT_EQ(ctx()->activeCalibration, 1u);
        ASSERT_EQ(pimSelectCalibration_M(ctx(), 0), 0);
        EXPECT_EQ(ctx()->activeMatrix[0], double(ColorimeterCalibration::kM1[0]));
        // Closing the device, detaching it and dropping its path and fault entries empties the
        // fixture again, so the next case attaches at the same index.
        pimCloseCalibrator_M(ctx());
        mBus->detach(mPaths.back());
        mPaths.pop_back();
        mFaults.pop_back();
    }
}

TEST_F(CalibrationTest, CompactLayoutsAndUnusableMatricesAreNeverWritten)
{
    // On type 14 neither the set-1 store nor the copy from set 1 to set 2 is available.
    auto& model = open(qnd::sim::MakeColorimeterConfig(14));
    const auto before = model.eeprom();
    const double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // A null record is refused as a bad argument before the layout is considered.
    EXPECT_EQ(ChromaStoreCalData_1_ToEEPROM_M(ctx(), nullptr), kPimErrBadArgument);
    CalibrationRecord r = Record(m, 1, "    ");
    EXPECT_EQ(ChromaStoreCalData_1_ToEEPROM_M(ctx(), &r), kPimErrNotAvailable);
    EXPECT_EQ(ChromaCopyCalData_1_To_2_M(ctx()), kPimErrNotAvailable);
    // Neither refused call changed any EEPROM byte.
    EXPECT_EQ(model.eeprom(), before);
    // The first device is closed so the context can open the second one, which was attached at
    // index 1.
    pimCloseCalibrator_M(ctx());

    auto& other = attach(19);
    char version[256] = {};
    ASSERT_EQ(pimOpenUSBChromaEx_M(ctx(), 1, version), 0);
    const auto image = other.eeprom();
    // NaN, and 1e300, which exceeds the largest single-precision value, are both refused with
    // kPimErrMatrix before anything is written, on the user and LCD stores alike.
    r.matrix[4] = std::nan("");
    EXPECT_EQ(pimStoreUserCalibrationDataToPod_M(ctx(), r), kPimErrMatrix);
    r.matrix[4] = 1e300; // beyond single precision
    EXPECT_EQ(pimStoreLCDCalibrationDataToPod_M(ctx(), r), kPimErrMatrix);
    EXPECT_EQ(other.eeprom(), image);
}

TEST_F(CalibrationTest, UserCalibrationFromMeasuredPatchesReproducesThemAndIsWritten)
{
    auto& model = open(qnd::sim::MakeColorimeterConfig(4));
    // The reference instrument sees XYZ = T v for channel values v.
    const double T[9] = {0.6, 0.3, 0.2, 0.3, 0.9, 0.1, 0.05, 0.1, 1.5};
    const double patches[8][3] = {{9000, 8000, 7000}, {9000, 100, 100},  {100, 8000, 100},
                                  {100, 100, 7000},   {5000, 5000, 100}, {4000, 200, 3000},
                                  {300, 2500, 4500},  {6000, 6000, 6000}};
    dYxy reference[8];
    double channels[8][3];
    // For each patch the model is lit, the scaled raw channels are read and the reference XYZ is
    // computed.
    for (int j = 0; j < 8; ++j) {
        qnd::sim::ColorimeterLight light;
        for (int c = 0; c < 3; ++c)
            light.channelHz[c] = patches[j][c];
        model.setLight(light);
        double v[3];
        ASSERT_EQ(pimMeasureRawDataScaled_M(ctx(), v), 0);
        std::memcpy(channels[j], v, sizeof v);
        double xyz[3] = {0, 0, 0};
        // The (c + 1) factor makes the reference see channel c as (c + 1) times its frequency;
        // since the fit must come out as T, the scaled channel values are those products.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                xyz[r] += T[3 * r + c] * (c + 1) * patches[j][c];
        // The reference is stored as Y, x, y, z, with the chromaticities normalised by the sum s.
        const double s = xyz[0] + xyz[1] + xyz[2];
        reference[j] = dYxy{xyz[1], xyz[0] / s, xyz[1] / s, xyz[2] / s};
    }
    // A symbolic link where the file goes is replaced, its target left alone.
    const std::string victim = mFolder + "/victim";
    {
        std::ofstream(victim) << "keep";
    }
    // Later, lstat examines the link itself and not its target.
    ASSERT_EQ(symlink(victim.c_str(), (mFolder + "/rgbmat.txt").c_str()), 0);

    // The RGB fit becomes calibration 1 and is made active. Each entry written from offset 4 on is
    // the active entry rounded to single precision.
    ASSERT_EQ(pimStoreUserCalibrationRGB_M(ctx(), reference, channels), 0);
    EXPECT_EQ(ctx()->activeCalibration, 1u);
    const auto e = model.eeprom();
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(ctx()->activeMatrix[i], T[i], 1e-6);
        EXPECT_EQ(float(ctx()->activeMatrix[i]), FloatAt(e, 4 + 4 * std::size_t(i)));
    }
    // Measuring each patch again through the new matrix must reproduce its reference colour.
    for (int j = 0; j < 8; ++j) {
        qnd::sim::ColorimeterLight light;
        for (int c = 0; c < 3; ++c)
            light.channelHz[c] = patches[j][c];
        model.setLight(light);
        dYxy got = {};
        ASSERT_EQ(pimMeasureYxy_M(ctx(), 0, &got), 0);
        EXPECT_NEAR(got.Y, reference[j].Y, reference[j].Y * 1e-5);
        EXPECT_NEAR(got.x, reference[j].x, 1e-6);
        EXPECT_NEAR(got.y, reference[j].y, 1e-6);
    }

    std::string victimText;
    std::getline(std::ifstream(victim), victimText);
    EXPECT_EQ(victimText, "keep");
    struct stat st = {};
    ASSERT_EQ(lstat((mFolder + "/rgbmat.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const std::string text = read("rgbmat.txt");
    EXPECT_EQ(text.rfind("XYZ\n", 0), 0u);
    // There are five header lines plus 24, 24, 9, 8 and 8 value lines, which makes 78 newlines in
    // all.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 24 + 1 + 24 + 1 + 9 + 1 + 8 + 1 + 8);
    // After the Matrix header comes the first entry, which is near 0.6. Only the first six
    // characters of its %e form, 6.0000, are compared, so the last printed digits may differ.
    EXPECT_NE(text.find("Matrix:\n" +
                        [] {
                            char b[32];
                            std::snprintf(b, sizeof b, "%e\n", 0.6);
                            return std::string(b);
                        }()
                            .substr(0, 6)),
              std::string::npos);
    EXPECT_NE(text.find("RGB\n"), std::string::npos);

    // Degenerate patches (one colour four times) have no matrix: nothing changes.
    const auto image = model.eeprom();
    // Four copies of one patch give no matrix. The call returns kPimErrMatrix and leaves the
    // EEPROM and the active matrix as they were.
    const double active0 = ctx()->activeMatrix[0];
    dYxy same[4];
    double sameChannels[4][3];
    for (int j = 0; j < 4; ++j) {
        same[j] = reference[0];
        std::memcpy(sameChannels[j], channels[0], sizeof sameChannels[j]);
    }
    EXPECT_EQ(pimStoreUserCalibrationEx_M(ctx(), same, sameChannels), kPimErrMatrix);
    EXPECT_EQ(model.eeprom(), image);
    EXPECT_EQ(ctx()->activeMatrix[0], active0);
}

TEST_F(CalibrationTest, NumberedFitWritesCaldataAndRefusesBadCountsAndIndexes)
{
    auto& model = open(WithVersion(23, 32));
    dYxy reference[4];
    double channels[4][3];
    const double weights[4] = {1, 1, 1, 1};
    // Each reference has X, Y and Z equal to the patch's own channel values, so the fit is the
    // identity.
    for (int j = 0; j < 4; ++j) {
        channels[j][0] = 100 + 50 * j;
        channels[j][1] = 300 - 20 * j + (j == 3 ? 90 : 0);
        channels[j][2] = 50 + 10 * j * j;
        const double X = channels[j][0], Y = channels[j][1], Z = channels[j][2], s = X + Y + Z;
        reference[j] = dYxy{Y, X / s, Y / s, Z / s};
    }
    // A count of 3 is refused, and so is index 5, in both cases before any file is written.
    EXPECT_EQ(pimStoreCalibrationData_M(ctx(), reference, channels, 3, 2), kPimErrBadArgument);
    EXPECT_EQ(pimStoreCalibrationData_M(ctx(), reference, channels, 4, 5), kPimErrBadArgument);
    EXPECT_TRUE(read("caldataN.txt").empty()); // nothing written for a refused index
    // With equal weights, the weighted fit stores into slot 2 with tag WXYZ and activates it.
    ASSERT_EQ(pimStoreWeightedCalibrationDataV2_M(ctx(), reference, channels, weights, 4, 2, "WXYZ"), 0);
    EXPECT_EQ(ctx()->activeCalibration, 2u);
    for (int i = 0; i < 9; ++i)
        EXPECT_NEAR(ctx()->activeMatrix[i], i % 4 == 0 ? 1.0 : 0.0, 1e-6);
    const auto e = model.eeprom();
    EXPECT_EQ(std::string(e.begin() + 204, e.begin() + 208), "WXYZ");
    const std::string text = read("caldataN.txt");
    // The file opens with the XYZ header and the first patch's X, 100, in %e form: 4 plus 13
    // characters.
    EXPECT_EQ(text.substr(0, 17), "XYZ\n" + std::string("1.000000e+02\n"));
    // A reference whose y is zero is refused with kPimErrZeroFitValue.
    reference[1].y = 0.0;
    EXPECT_EQ(pimStoreCalibrationData_M(ctx(), reference, channels, 4, 1), kPimErrZeroFitValue);
}

TEST_F(CalibrationTest, AFileThatCannotBeWrittenIsLoggedAndTheCalibrationStillStored)
{
    auto& model = open(qnd::sim::MakeColorimeterConfig(4));
    std::vector<std::string> errors;
    // Captures only log lines of level 4 and above.
    qnd::usb::SetLogger([&](int level, const std::string& line) {
        if (level >= 4)
            errors.push_back(line);
    });
    const std::string missing = mFolder + "/missing";
    // This folder does not exist, so the calibration file cannot be created.
    pimSetCalibrationFileFolder(missing.c_str());
    dYxy reference[8];
    double channels[8][3];
    for (int j = 0; j < 8; ++j) {
        channels[j][0] = 100.0 + j * j;
        channels[j][1] = 200.0 + 30 * j;
        channels[j][2] = 300.0 - 10 * j + (j % 3) * 40;
        const double s = channels[j][0] + channels[j][1] + channels[j][2];
        reference[j] = dYxy{channels[j][1], channels[j][0] / s, channels[j][1] / s, channels[j][2] / s};
    }
    EXPECT_EQ(pimStoreUserCalibrationNColors_M(ctx(), reference, channels, 8), 0);
    // The logger, which holds a reference to errors, is removed before the later call, so only the
    // first store's lines are counted.
    qnd::usb::SetLogger(nullptr);
    // The store still succeeds. The EEPROM and the active matrix hold the fitted identity, and
    // exactly one error line reports the file.
    EXPECT_EQ(FloatAt(model.eeprom(), 4), float(ctx()->activeMatrix[0]));
    EXPECT_NEAR(ctx()->activeMatrix[0], 1.0, 1e-6);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("[Pim] - cannot"), std::string::npos);
    // A count of 33 is refused.
    EXPECT_EQ(pimStoreUserCalibrationNColors_M(ctx(), reference, channels, 33), kPimErrBadArgument);
}

TEST_F(CalibrationTest, DecodedRecordFromDeviceAndImageAgreeAndWholeEEPROMRoundTrips)
{
    // UTC makes the decoded date text independent of the machine's time zone.
    setenv("TZ", "UTC", 1);
    tzset();
    auto& model = open(WithVersion(23, 32));
    std::vector<std::uint8_t> image(256);
    // The whole EEPROM is 256 bytes and reads back identical to the model's image.
    ASSERT_EQ(ChromaReadEntireEEPROM_M(ctx(), image.data()), 0);
    EXPECT_EQ(image, model.eeprom());

    DecodedEEPROM fromDevice = {}, fromImage = {};
    ASSERT_EQ(ChromaReadEEPROMStruct_M(ctx(), &fromDevice), 0);
    // The parser gets 300 bytes, with 0xFF past the image. The device and parsed records must
    // match in every field before channelFloats.
    std::vector<std::uint8_t> padded(image);
    padded.resize(300, 0xFF);
    ASSERT_EQ(ChromaParseEEPROMStruct_M(ctx(), padded.data(), &fromImage), 0);
    EXPECT_EQ(fromDevice.serialNumber, ColorimeterCalibration::kSerial);
    EXPECT_EQ(fromDevice.M1[1], double(ColorimeterCalibration::kM1[1]));
    EXPECT_DOUBLE_EQ(fromDevice.clockPeriod, 1e-6);
    EXPECT_EQ(fromDevice.calDataVersion, 32);
    EXPECT_STREQ(fromDevice.dateM1, "Tue Nov 14 22:13:20 2023");
    EXPECT_EQ(std::memcmp(&fromDevice, &fromImage, offsetof(DecodedEEPROM, channelFloats)), 0);
    // Erased bytes are all ones, and all ones read as a float is a NaN.
    EXPECT_TRUE(std::isnan(fromDevice.M3[0])); // erased slot

    // Writing the image back changes nothing; a changed byte is all that is written.
    model.clearLog();
    // Writing back an unchanged image sends no frame with 7 as its second byte.
    ASSERT_EQ(ChromaWriteEntireEEPROM_M(ctx(), image.data()), 0);
    for (const auto& f : model.frames())
        EXPECT_NE(f.bytes[1], 7);
    // After one byte is changed, writing the image leaves the device equal to it.
    image[200] = 0x42;
    ASSERT_EQ(ChromaWriteEntireEEPROM_M(ctx(), image.data()), 0);
    EXPECT_EQ(model.eeprom(), image);
}

TEST_F(CalibrationTest, InventoryListsAttachedColorimetersWithTheirTypes)
{
    attach(19);
    attach(4);
    // The inventory lists devices in attach order with their types. Index 2 is past both and
    // returns -1.
    ASSERT_EQ(pimInventoryCalibrators_M(), 0);
    std::uint32_t count = 0;
    ASSERT_EQ(pimGetCalibratorCount_M(&count), 0);
    ASSERT_EQ(count, 2u);
    PimCalibratorEntry entry = {};
    ASSERT_EQ(pimGetCalibratorPresence_M(0, &entry), 0);
    EXPECT_EQ(entry.calibratorType, 19u);
    ASSERT_EQ(pimGetCalibratorPresence_M(1, &entry), 0);
    EXPECT_EQ(entry.calibratorType, 4u);
    EXPECT_EQ(entry.usbIndex, 1);
    EXPECT_EQ(pimGetCalibratorPresence_M(2, &entry), -1);
    // Every probe closed its device again: both open normally now.
    char version[256] = {};
    EXPECT_EQ(pimOpenUSBChromaEx_M(ctx(), 1, version), 0);
    std::uint32_t type = 0;
    // On the default context, index 128 finds no device.
    EXPECT_EQ(pimFindUSBDevice_M(&allocatedBlock, 128, &type), -1);

    char path[4096];
    // The default context, allocatedBlock, is used by the plain functions and is separate from
    // ctx(). It has no device until pimOpenUSBChroma opens the first path.
    EXPECT_EQ(pimGetDevicePath(path, sizeof path), kPimErrNotOpen);
    ASSERT_EQ(pimOpenUSBChroma(version), 0);
    ASSERT_EQ(pimGetDevicePath(path, sizeof path), 0);
    EXPECT_EQ(std::string(path), mPaths[0]);
    char shortPath[8];
    // An eight-byte buffer is too short: the call returns kPimErrBadArgument but leaves the first
    // seven characters terminated.
    EXPECT_EQ(pimGetDevicePath(shortPath, sizeof shortPath), kPimErrBadArgument);
    EXPECT_EQ(std::string(shortPath), mPaths[0].substr(0, 7)); // cut, but terminated
    EXPECT_EQ(pimOpenUSBChroma(version), kPimErrAlreadyOpen);
    ASSERT_EQ(pimCloseCalibrator(), 0);
    EXPECT_EQ(pimCloseCalibrator(), kPimErrNotOpen);
    // Finding the device at index 0 reports its type without leaving the default context open.
    EXPECT_EQ(pimFindUSBDevice_M(&allocatedBlock, 0, &type), 0);
    EXPECT_EQ(type, 19u);
    EXPECT_EQ(allocatedBlock.isOpen, 0u);
}

// Every function of the header's twin list is exported, plain and _M.
TEST(PimExports, EveryTwinIsExported)
{
    // The list is built from the same twin header, with the two macros redefined to turn each name
    // into a string in both forms, followed by exports written out by hand.
    const char* names[] = {
#define PIM_TWIN(ret, name, params, args) #name, #name "_M",
#define PIM_TWIN0(ret, name) #name, #name "_M",
#include "Pim/PimTwins.h"
#undef PIM_TWIN
#undef PIM_TWIN0
        "pimOpenUSBCalibrator",        "pimOpenUSBCalibrator_M",  "pimOpenUSBChroma",
        "pimOpenUSBChroma_M",          "pimGetDevicePath",        "pimGetToolkitRev",
        "pimGetToolkitRev_M",          "pimSetVendorProduct",     "pimGetCaldataBlockAddress",
        "pimInventoryCalibrators_M",   "pimGetCalibratorCount_M", "pimGetCalibratorPresence_M",
        "pimSetCalibrationFileFolder",
    };
    // RTLD_NOLOAD only returns a handle when the library is already loaded, here by the test
    // binary's own link.
    void* self = dlopen(PIM_LIBRARY_NAME, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(self, nullptr);
    for (const char* name : names)
        EXPECT_NE(dlsym(self, name), nullptr) << name;
    dlclose(self);
}

} // namespace
} // namespace pimtest
