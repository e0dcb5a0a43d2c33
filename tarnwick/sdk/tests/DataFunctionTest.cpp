// The measurement, record and settings functions against the simulated device:
// outputs, results and the command bytes the device received.

#include "InterfaceFixture.h"
#include "PayloadBuilders.h"

#include "kl450/DeviceConstants.h"

#include <cstring>
#include <functional>
#include <memory>

namespace tarnwick_test {
namespace {

using Fault = qnd::sim::Kl450Model::Fault;

// Each test starts with the device opened and the command log cleared, so Sent and commandLog see
// only the commands the test itself caused. Answer and Status make the model reply to one opcode
// with a chosen payload or status.
class DataFunctionTest : public InterfaceTest
{
protected:
    void SetUp() override
    {
        InterfaceTest::SetUp();
        // Opening exchanges commands with the model, and clearing the log after it keeps those
        // exchanges out of every check on what was sent.
        Open();
        model->clearCommandLog();
    }
    // Makes the device answer `opcode` with this payload.
    void Answer(std::uint16_t opcode, const Bytes& payload)
    {
        // Only the payload is set, so the reply for this opcode carries these bytes with the
        // model's other reply settings left as built.
        Fault fault;
        fault.payload = payload;
        model->setFault(opcode, fault);
    }
    // Makes the model answer `opcode` with this status; the tests expect each status to turn into
    // a fixed result code, such as 21 or 5.
    void Status(std::uint16_t opcode, std::uint16_t status)
    {
        Fault fault;
        fault.status = status;
        model->setFault(opcode, fault);
    }
    // The parameters of the last command with `opcode`.
    Bytes Sent(std::uint16_t opcode) const
    {
        // Walks the log from its newest end, so when a test sends the same opcode twice the later
        // parameters are compared.
        const auto log = model->commandLog();
        for (auto record = log.rbegin(); record != log.rend(); ++record)
            if (record->opcode == opcode)
                return record->parameters;
        // A missing command fails the test here, and the empty bytes returned make the caller's
        // comparison fail as well.
        ADD_FAILURE() << "no command " << std::hex << opcode;
        return {};
    }
};

// Every function with a handle: 0 and 11 are refused before the device is
// asked; a free slot gives the selection's result (4001 for TW_GetLab).
TEST_F(DataFunctionTest, HandlesAndSelectionComeFirst)
{
    float lab[3];
    TW_ApertureType aperture;
    unsigned count = 0;
    unsigned short shortCount = 0;
    bool flag = false;
    long time = 0;
    auto record = std::make_unique<sRecordData>();
    unsigned short answer = 0;
    TW_DeviceMode mode;
    sClockData clock{};
    sDeltaEData deltaE{};
    sDiskSpaceData space{};
    sBatteryData battery{};
    // 77440 bytes is the image size the display test below sends whole; the same buffer serves
    // GetPreview and DisplayImage here.
    std::vector<unsigned char> image(77440);
    // `rangeOnly` marks the functions that check only that the handle is in range and then act on
    // the selected device, so they give 0 on a free slot instead of 13.
    struct Call
    {
        const char* name;
        bool rangeOnly;
        std::function<TW_ResultType(TW_deviceHandleType)> call;
    };
    const std::vector<Call> calls = {
        {"GetMultiColorData", false, [&](auto h) { return TW_GetMultiColorData(h, &count, nullptr); }},
        {"TriggerMeasurement", false, [&](auto h) { return TW_TriggerMeasurement(h, eApertureSmall); }},
        {"GetPreview", false, [&](auto h) { return TW_GetPreview(h, image.data()); }},
        {"EnablePreview", false, [&](auto h) { return TW_EnablePreview(h, true); }},
        {"GetRecordData", false, [&](auto h) { return TW_GetRecordData(h, 0, record.get()); }},
        {"DeleteRecordData", false, [&](auto h) { return TW_DeleteRecordData(h, 0, false, &answer); }},
        {"GetClock", false, [&](auto h) { return TW_GetClock(h, &clock); }},
        {"SetClock", false, [&](auto h) { return TW_SetClock(h, clock); }},
        {"GetLanguages", false, [&](auto h) { return TW_GetLanguages(h, &shortCount, nullptr); }},
        {"SetLanguage", false, [&](auto h) { return TW_SetLanguage(h, 1); }},
        {"EnableRefresh", false, [&](auto h) { return TW_EnableRefresh(h, true); }},
        {"GetAperture", true, [&](auto h) { return TW_GetAperture(h, &aperture); }},
        {"SetAperture", true, [&](auto h) { return TW_SetAperture(h, eApertureAuto); }},
        {"GetCalibrationStatus", true, [&](auto h) { return TW_GetCalibrationStatus(h, &flag); }},
        {"CalibrateDevice", true, [&](auto h) { return TW_CalibrateDevice(h); }},
        {"GetTimeToCalibrate", true, [&](auto h) { return TW_GetTimeToCalibrate(h, &time); }},
        {"GetDeviceMode", true, [&](auto h) { return TW_GetDeviceMode(h, &mode); }},
        {"SetDeviceMode", true, [&](auto h) { return TW_SetDeviceMode(h, eDeviceModeGeneral); }},
        {"GetDeltaE", true, [&](auto h) { return TW_GetDeltaE(h, &deltaE); }},
        {"SetDeltaE", true, [&](auto h) { return TW_SetDeltaE(h, deltaE); }},
        {"DisplayImage", true, [&](auto h) { return TW_DisplayImage(h, image.data()); }},
        {"GetDiskSpace", true, [&](auto h) { return TW_GetDiskSpace(h, &space); }},
        {"GetBatteryState", true, [&](auto h) { return TW_GetBatteryState(h, &battery); }},
    };
    // Handles 0 and 11 lie on either side of the valid range, so each call is refused with 4001.
    for (const auto& c : calls) {
        EXPECT_EQ(c.call(0), 4001) << c.name;
        EXPECT_EQ(c.call(11), 4001) << c.name;
    }
    EXPECT_EQ(TW_GetLab(0, lab, lab, &aperture), 4001);
    EXPECT_EQ(TW_Reboot(11), 4001);
    // Nothing reached the device: all the refusals above happen in the interface.
    EXPECT_TRUE(model->commandLog().empty());

    // Slot 2 is free: its empty device-type name is refused (13); range-only
    // functions work on the selected device whatever their slot holds.
    for (const auto& c : calls)
        EXPECT_EQ(c.call(3), c.rangeOnly ? 0 : 13) << c.name;
    // TW_GetLab is not in the table because on slot 3 it gives 4001, like the out-of-range
    // handles, rather than 13 or 0.
    EXPECT_EQ(TW_GetLab(3, lab, lab, &aperture), 4001);
}

TEST_F(DataFunctionTest, LabValuesAndTheirFailures)
{
    const float a[3] = {50.5f, -3.25f, 7.0f};
    const float d65[3] = {51.0f, 2.0f, -8.5f};
    model->setLab(a, d65);
    float gotA[3] = {0}, gotD65[3] = {0};
    TW_ApertureType aperture = eApertureAuto;
    // The caller passes eApertureAuto, but the aperture that comes back is the one the model
    // reports, eApertureSmall.
    ASSERT_EQ(TW_GetLab(1, gotA, gotD65, &aperture), 0);
    EXPECT_FLOAT_EQ(gotA[1], -3.25f);
    EXPECT_FLOAT_EQ(gotD65[2], -8.5f);
    EXPECT_EQ(aperture, eApertureSmall);

    float untouched[3] = {9, 9, 9};
    // With this status TW_GetLab gives 5 and leaves both arrays as they were.
    Status(0x7817, 0x3323);
    EXPECT_EQ(TW_GetLab(1, untouched, untouched, &aperture), 5);
    EXPECT_EQ(untouched[0], 9);
    // A null array is refused with 13.
    EXPECT_EQ(TW_GetLab(1, nullptr, untouched, &aperture), 13);
}

TEST_F(DataFunctionTest, MultiColourListCountCapacityAndDamage)
{
    model->setMultiColor(MultiColorList({{"Deck-A", "C1"}, {"Deck-B", "C2"}, {"Deck-C", "C3"}}));
    unsigned count = 99;
    // A null array with a count asks only how many entries there are; `count` goes from 99 to 3.
    ASSERT_EQ(TW_GetMultiColorData(1, &count, nullptr), 0);
    EXPECT_EQ(count, 3u);
    std::vector<sMultiColorData> entries(3);
    ASSERT_EQ(TW_GetMultiColorData(1, &count, entries.data()), 0);
    EXPECT_STREQ(entries[1].colorID, "C2");

    // The list grew between the calls: the array is not overrun.
    model->setMultiColor(MultiColorList({{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}}));
    // `count` also gives the array's capacity: with 2, only two of the four entries are written
    // and `count` comes back as 2. entries[2] still holds "C3" from the call before, which shows
    // nothing was written past the capacity.
    count = 2;
    ASSERT_EQ(TW_GetMultiColorData(1, &count, entries.data()), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(entries[1].colorID, "2");
    EXPECT_STREQ(entries[2].colorID, "C3");

    // Entries announced but not sent: 16, those before written.
    model->setMultiColor(MultiColorList({{"A", "1"}}, 3));
    count = 3;
    // The list announces 3 entries but sends 1: the result is 16, and `count` reports the one
    // entry that was written.
    EXPECT_EQ(TW_GetMultiColorData(1, &count, entries.data()), 16);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(LastErrorText(),
              "Unknown exception in TW_GetMultiColorData:\nMulti-colour entry 1 runs past the "
              "received data");
    // Invalid UTF-16 in a kept text.
    model->setMultiColor(MultiColorList({{"A", "1"}}));
    // Built by hand as an entry count of 1 followed by six bytes, with the text after them being a
    // lone surrogate. The UTF-16 check fails even though the entry is otherwise whole.
    Bytes bad{0, 0, 0, 1, 1, 2, 3, 4, 5, 6};
    PutUnits(bad, kLoneSurrogate);
    model->setMultiColor(bad);
    EXPECT_EQ(TW_GetMultiColorData(1, &count, entries.data()), 16);
    EXPECT_EQ(LastErrorText(), "Unknown exception in TW_GetMultiColorData:\nInvalid UTF-16");

    // A payload longer than the function's 32 KiB buffer is refused by the core.
    model->setMultiColor(Bytes(40000, 0));
    // 40000 bytes is more than 32768, so the reply is refused with 3 before anything is decoded,
    // and `count` keeps its 7.
    count = 7;
    EXPECT_EQ(TW_GetMultiColorData(1, &count, nullptr), 3);
    EXPECT_EQ(count, 7u);
    // A null `count` is refused with 13.
    EXPECT_EQ(TW_GetMultiColorData(1, nullptr, nullptr), 13);
}

TEST_F(DataFunctionTest, ApertureCalibrationAndTime)
{
    // 258 is sent as its low byte, 2, and reading the aperture back then gives eApertureAuto.
    ASSERT_EQ(TW_SetAperture(1, static_cast<TW_ApertureType>(258)), 0);
    EXPECT_EQ(Sent(0x7824), Bytes{2});
    TW_ApertureType aperture = eApertureSmall;
    ASSERT_EQ(TW_GetAperture(1, &aperture), 0);
    EXPECT_EQ(aperture, eApertureAuto);
    Status(0x7825, 0x3305);
    // The failure status gives 24, and the aperture is overwritten rather than left as it was.
    EXPECT_EQ(TW_GetAperture(1, &aperture), 24);
    EXPECT_EQ(aperture, eApertureSmall); // 0 after a failure

    bool calibrated = false;
    // With a reply byte of 2, the device reads as calibrated.
    Answer(0x7828, {2});
    ASSERT_EQ(TW_GetCalibrationStatus(1, &calibrated), 0);
    EXPECT_TRUE(calibrated);
    Status(0x7828, 0x3302);
    // After a failure the flag is cleared, not left true.
    EXPECT_EQ(TW_GetCalibrationStatus(1, &calibrated), 21);
    EXPECT_FALSE(calibrated);

    long time = -5;
    // The four bytes are read as an unsigned 32-bit value: 4294967295, not -1.
    Answer(0x782E, {0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_EQ(TW_GetTimeToCalibrate(1, &time), 0);
    EXPECT_EQ(time, 4294967295L);
    Status(0x782E, 0x3323);
    time = -5;
    // Unlike the aperture and the calibration flag, the time is left untouched on failure, so it
    // keeps its -5.
    EXPECT_EQ(TW_GetTimeToCalibrate(1, &time), 5);
    EXPECT_EQ(time, -5);

    // Handle 7 names a free slot; the selected device calibrates.
    model->clearCommandLog();
    // The free slot still yields 0 and exactly one command sent to the selected device.
    EXPECT_EQ(TW_CalibrateDevice(7), 0);
    EXPECT_EQ(model->commandLog().size(), 1u);
    EXPECT_EQ(TW_TriggerMeasurement(1, eApertureMedium), 0);
    // eApertureMedium goes out as the single byte 1.
    EXPECT_EQ(Sent(0x7835), Bytes{1});
    EXPECT_EQ(TW_EnablePreview(1, false), 0);
    EXPECT_EQ(Sent(0x7834), Bytes{0});
}

TEST_F(DataFunctionTest, PreviewBytesPassThrough)
{
    const Bytes preview{1, 2, 3, 4, 5};
    model->setPreview(preview);
    // The buffer is filled with 0xEE, so a byte past the five-byte preview that is still 0xEE
    // shows that only the reply's bytes were copied.
    std::vector<unsigned char> data(64996, 0xEE);
    ASSERT_EQ(TW_GetPreview(1, data.data()), 0);
    EXPECT_TRUE(std::equal(preview.begin(), preview.end(), data.begin()));
    EXPECT_EQ(data[5], 0xEE);
}

TEST_F(DataFunctionTest, RecordsReadDeletedAndIndexesBounded)
{
    RecordSpec spec;
    spec.audio = "chime";
    // The model holds one record with the audio name "chime"; the decoded name has ".wav" added.
    model->addRecord(Record(spec));
    auto record = std::make_unique<sRecordData>();
    ASSERT_EQ(TW_GetRecordData(1, 0, record.get()), 0);
    EXPECT_STREQ(record->audioFileName, "chime.wav");
    // The record index goes out as two bytes.
    EXPECT_EQ(Sent(0x7820), (Bytes{0, 0}));

    // 65,536 would be record 0: refused before the device is asked.
    model->clearCommandLog();
    // 65536 does not fit in the two-byte index, where it would wrap to 0, so both calls are
    // refused with 13 and no command is logged.
    EXPECT_EQ(TW_GetRecordData(1, 65536, record.get()), 13);
    unsigned short answer = 0;
    EXPECT_EQ(TW_DeleteRecordData(1, 65536, false, &answer), 13);
    EXPECT_TRUE(model->commandLog().empty());

    // A failure leaves the record as it was; the answer is written all the same.
    std::memset(record.get(), 0xEE, sizeof(sRecordData));
    // The model has only record 0, so index 5 gives 21, and the 0xEE fill shows that the record
    // was not written.
    EXPECT_EQ(TW_GetRecordData(1, 5, record.get()), 21); // no record 5
    EXPECT_EQ(record->recordNumber, 0xEEEE);
    Fault fault;
    fault.status = 0x3302;
    // Even with a failure status, the two reply bytes are read high byte first into `answer`:
    // 0x12, 0x34 gives 0x1234.
    fault.payload = Bytes{0x12, 0x34};
    model->setFault(0x7833, fault);
    EXPECT_EQ(TW_DeleteRecordData(1, 0, false, &answer), 21);
    EXPECT_EQ(answer, 0x1234);
    model->clearFaults();

    // Deleting all ignores the index and carries the guard.
    ASSERT_EQ(TW_DeleteRecordData(1, 70000, true, &answer), 0);
    Bytes all{0, 0};
    for (int shift = 24; shift >= 0; shift -= 8)
        all.push_back(static_cast<std::uint8_t>(kl450::kDeleteAllRecordsGuard >> shift));
    EXPECT_EQ(Sent(0x7833), all);
    EXPECT_EQ(TW_GetRecordData(1, 0, record.get()), 21);
}

TEST_F(DataFunctionTest, ModeClockAndLanguages)
{
    // 259 is sent as its low byte, 3, and reading the mode back gives eDeviceModeSync.
    ASSERT_EQ(TW_SetDeviceMode(1, static_cast<TW_DeviceMode>(259)), 0);
    EXPECT_EQ(Sent(0x7829), Bytes{3});
    TW_DeviceMode mode = eDeviceModeUndefined;
    ASSERT_EQ(TW_GetDeviceMode(1, &mode), 0);
    EXPECT_EQ(mode, eDeviceModeSync);
    // A failure status still answers 0 with the reply's byte.
    Fault fault;
    fault.status = 0x3305;
    fault.payload = Bytes{4};
    model->setFault(0x782A, fault);
    // GetDeviceMode ignores the failure status: it gives 0 and takes the mode from the reply byte
    // 4, which reads as eDeviceModeRemote.
    EXPECT_EQ(TW_GetDeviceMode(1, &mode), 0);
    EXPECT_EQ(mode, eDeviceModeRemote);

    const sClockData clock{2012, 2, 29, 13, 5, 9};
    ASSERT_EQ(TW_SetClock(1, clock), 0);
    // The year goes out as two bytes, high first (2012 = 0x07DC), followed by one byte each for
    // month 2, day 29 = 0x1D, hour 13 = 0x0D, minute 5 and second 9.
    EXPECT_EQ(Sent(0x7904), (Bytes{0x07, 0xDC, 0x02, 0x1D, 0x0D, 0x05, 0x09}));
    sClockData got{};
    ASSERT_EQ(TW_GetClock(1, &got), 0);
    EXPECT_EQ(got.year, 2012);
    EXPECT_EQ(got.second, 9);
    Status(0x970A, 0x3302);
    sClockData untouched{1, 1, 1, 1, 1, 1};
    // Reading the clock uses its own opcode; a failure status there gives 21 and leaves
    // `untouched` as it was.
    EXPECT_EQ(TW_GetClock(1, &untouched), 21);
    EXPECT_EQ(untouched.year, 1);

    unsigned short count = 0;
    // The model's own language list has two entries, the second of which is "Deutsch".
    ASSERT_EQ(TW_GetLanguages(1, &count, nullptr), 0);
    EXPECT_EQ(count, 2);
    std::vector<sLanguageData> languages(2);
    ASSERT_EQ(TW_GetLanguages(1, &count, languages.data()), 0);
    EXPECT_STREQ(languages[1].name, "Deutsch");
    // Four languages are announced but one is sent: the result is 16, and `count` drops from 2 to
    // 1, the number written.
    Answer(0x7830, LanguageList({{3, "Fran\xC3\xA7"}}, 4));
    count = 2;
    EXPECT_EQ(TW_GetLanguages(1, &count, languages.data()), 16);
    EXPECT_EQ(count, 1);
    ASSERT_EQ(TW_SetLanguage(1, 1), 0);
    // Language 1 goes out as two bytes, high first.
    EXPECT_EQ(Sent(0x7831), (Bytes{0, 1}));
}

TEST_F(DataFunctionTest, DeltaEDisplayAndRefresh)
{
    const sDeltaEData settings{1.5f, -2.0f, 0.25f, 3.0f, 4.0f};
    ASSERT_EQ(TW_SetDeltaE(1, settings), 0);
    sDeltaEData got{};
    ASSERT_EQ(TW_GetDeltaE(1, &got), 0);
    EXPECT_FLOAT_EQ(got.priorityFandeckOffset, -2.0f);
    EXPECT_FLOAT_EQ(got.deWeightFactorH, 4.0f);
    Status(0x7837, 0x3302);
    // Unlike the clock, a failure here zeroes every field of the output.
    EXPECT_EQ(TW_GetDeltaE(1, &got), 21);
    EXPECT_EQ(got.matchPerformanceTolerance, 0.0f);
    EXPECT_EQ(got.deWeightFactorH, 0.0f);
    // Longer than the 64-byte buffer: refused by the core, zeros.
    Answer(0x7837, Bytes(100, 0x41));
    // A 100-byte reply is over the 64-byte buffer, so it gives 3 and the field set to 7 comes back
    // as 0.
    got.deWeightFactorL = 7;
    EXPECT_EQ(TW_GetDeltaE(1, &got), 3);
    EXPECT_EQ(got.deWeightFactorL, 0.0f);

    std::vector<unsigned char> image(77440, 0x3C);
    ASSERT_EQ(TW_DisplayImage(1, image.data()), 0);
    // All 77440 bytes reach the model unchanged.
    EXPECT_EQ(model->displayedImage(), Bytes(77440, 0x3C));
    ASSERT_EQ(TW_EnableRefresh(1, true), 0);
    // Enabling and disabling refresh use different opcodes but send the same four parameter bytes.
    EXPECT_EQ(Sent(0x7901), (Bytes{0, 0, 0x10, 0}));
    ASSERT_EQ(TW_EnableRefresh(1, false), 0);
    EXPECT_EQ(Sent(0x7900), (Bytes{0, 0, 0x10, 0}));
}

TEST_F(DataFunctionTest, StorageFiguresAreTheDevicesOrZero)
{
    struct Case
    {
        Bytes payload;
        TW_ResultType expected;
        std::int64_t total, used, free;
    };
    const Case cases[] = {
        {StorageDescription({"SN", "b", "c", "Total 1000", "Used 400", "Free 600"}), 0, 1000, 400, 600},
        {StorageDescription({"SN", "b", "c", "Total 1000", "Used 400"}), 16, 0, 0, 0},
        {StorageDescription({"SN", "b", "c", "Total", "Used 400", "Free 600"}), 16, 0, 0, 0},
        {Bytes{0, 0, 0, 6, 'S', 0}, 16, 0, 0, 0}, // six announced, one sent
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        Answer(0x7812, cases[i].payload);
        // The figures start at -1, so zeros afterwards show that the function wrote them even when
        // it failed.
        sDiskSpaceData space{-1, -1, -1};
        EXPECT_EQ(TW_GetDiskSpace(1, &space), cases[i].expected) << i;
        EXPECT_EQ(space.totalDiskSpace, cases[i].total) << i;
        EXPECT_EQ(space.usedDiskSpace, cases[i].used) << i;
        EXPECT_EQ(space.freeDiskSpace, cases[i].free) << i;
    }
    Status(0x7812, 0x3302);
    sDiskSpaceData space{-1, -1, -1};
    // A failure status gives 21 and zeros, as the decode failures do.
    EXPECT_EQ(TW_GetDiskSpace(1, &space), 21);
    EXPECT_EQ(space.totalDiskSpace, 0);

    model->clearFaults();
    // Lead byte 1, then 00 00 0F A0 read high byte first as 4000, then trail byte 2.
    model->setBattery({1, 0, 0, 0x0F, 0xA0, 2});
    sBatteryData battery{};
    ASSERT_EQ(TW_GetBatteryState(1, &battery), 0);
    EXPECT_EQ(battery.leadByte, 1);
    EXPECT_EQ(battery.value, 4000u);
    EXPECT_EQ(battery.trailByte, 2);
    Status(0x7905, 0x3323);
    // This status gives 5, and the value is zeroed.
    EXPECT_EQ(TW_GetBatteryState(1, &battery), 5);
    EXPECT_EQ(battery.value, 0u);
}

TEST_F(DataFunctionTest, ExchangeFailuresAndNoDevice)
{
    Fault silent;
    silent.noAnswer = true;
    model->setFault(0x7905, silent);
    sBatteryData battery{7, 7, 7};
    // With no answer at all, the exchange fails with 3 and the value is zeroed.
    EXPECT_EQ(TW_GetBatteryState(1, &battery), 3);
    EXPECT_EQ(battery.value, 0u);
    model->setFault(0x782A, silent);
    TW_DeviceMode mode = eDeviceModeSync;
    EXPECT_EQ(TW_GetDeviceMode(1, &mode), 3);
    // On the same failure the mode is set to eDeviceModeUndefined, not left at eDeviceModeSync.
    EXPECT_EQ(mode, eDeviceModeUndefined);

    // With the manager destroyed and every device detached, each call gives 2, and the mode is
    // still reset to undefined.
    TarnwickDeviceManager::Destroy();
    DetachAll();
    mode = eDeviceModeSync;
    EXPECT_EQ(TW_GetDeviceMode(1, &mode), 2);
    EXPECT_EQ(mode, eDeviceModeUndefined);
    sClockData clock{};
    EXPECT_EQ(TW_GetClock(1, &clock), 2);
    EXPECT_EQ(TW_GetBatteryState(1, &battery), 2);
}

} // namespace
} // namespace tarnwick_test
