// The colour-matching device through the whole service: calibration, measurement and the
// device's events; files with the qnd client.

#include "Kl450ServiceFixture.h"

#include "QuenraDevice/Testing/ResponseRecorder.h"

namespace Kl450Test {
namespace {

using QuenraDevice::Testing::ResponseRecorder;

// Runs one device through a whole session: a plug-in started by the first command, calibrations
// and measurements both asked for and started by the device, faulted commands, a Measure time-out,
// then an unplug and a new attach served by a new plug-in process. Each step relies on the device
// state the earlier ones leave, so their order matters.
TEST_F(Kl450Service, CalibrateSetModeMeasureAndDeviceEventsThroughQndd)
{
    // The measure time-out is set short here, since near the end a Measure the device never
    // completes must be answered by it well inside kWait.
    startService({"QND_PLUGIN_CONNECT_RETRY_DELAY=0.1", "QND_PLUGIN_CONNECT_TIMEOUT=90",
                  "QND_LAUNCH_LOCK_WAIT=90", "QND_KL450_MEASURE_TIMEOUT=3"});
    ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
    // Both observers exist before the device is attached, so the first status records and the
    // first BeginCalibrate response are not missed.
    StatusHistory status;
    ResponseRecorder responses(kDevice);
    mPath = attach("kl450", "E2E-KL450");
    ASSERT_FALSE(mPath.empty());
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kWait));
    // Scripts the simulated device with two multi-colour entries of deck-A, two Lab triples (under
    // Ill=A and D65 in the printed output below) and calibration state 0.
    act(mPath, {"multicolor", "deck-A", "1001", "deck-A", "1002"});
    act(mPath, {"lab", "40", "5", "-5", "41", "6", "-6"});
    act(mPath, {"calibrated", "0"});

    // The first command starts the plug-in.
    const Answer calibrated = ask("Calibrate");
    ASSERT_TRUE(calibrated.received) << qnddLog();
    EXPECT_EQ(calibrated.code, 0) << calibrated.message;
    // Waits for a non-proxy record whose latest calibration status is 1; only such records fill
    // the serial, modes and attributes checked next.
    ASSERT_TRUE(runUntil(kWait, [&] { return !status.proxy && status.calibrations.back() == 1; }));
    EXPECT_EQ(status.serial, "E2E-KL450");
    EXPECT_EQ(status.modes, std::vector<std::string>{"SingleReflectance"});
    for (const char* key : {"FirmwareVersion", "BootloaderVersion", "Firmware", "Bootloader", "ChipId",
                            "TotalDiskSpace", "FreeDiskSpace", "UsedDiskSpace", "MatchPerformanceTolerance",
                            "PriorityFandeckOffset", "DEWeightFactorL", "DEWeightFactorC", "DEWeightFactorH"})
        EXPECT_FALSE(status.attribute(key).empty()) << key;
    EXPECT_EQ(status.attribute("ModelName"), "KL450");
    EXPECT_EQ(status.attribute("IsInSync"), "false");
    // The last two distinct calibration statuses must be -1 then 1.
    const std::vector<int> tail(status.calibrations.end() - 2, status.calibrations.end());
    EXPECT_EQ(tail, (std::vector<int>{-1, 1}));
    // The single Calibrate command must yield exactly one BeginCalibrate and one Calibrate
    // response.
    ASSERT_TRUE(runUntil(kWait, [&] { return responses.countOf("BeginCalibrate") == 1; }));
    EXPECT_EQ(responses.countOf("Calibrate"), 1);

    // Setting the one mode the device lists is expected to answer 4, not 0.
    EXPECT_EQ(ask("SetMode", {{"Mode", "SingleReflectance"}}).code, 4);

    const Answer measured = ask("Measure");
    ASSERT_EQ(measured.code, 0) << measured.message;
    // One measurement per multi-colour entry: the first holds both Lab colours and a third colour,
    // and the second's first colour carries ColorId 1002.
    ASSERT_EQ(measured.measurements.size(), 2u);
    ASSERT_EQ(measured.measurements[0].colors.size(), 3u);
    EXPECT_EQ(measured.measurements[0].colors[0].values, (std::vector<double>{40, 5, -5}));
    EXPECT_EQ(measured.measurements[0].colors[1].values, (std::vector<double>{41, 6, -6}));
    EXPECT_EQ(measured.measurements[1].colors[0].attributes.at("ColorId"), "1002");
    auto [qndCode, sent] = qnd({"send", "-t", "90", "-p", mPath, kDevice, "Measure"});
    EXPECT_EQ(qndCode, 0);
    // What a person sees: every measurement with its values, the Lab ones on the first.
    EXPECT_NE(
        sent.find(
            "code: 0\nmessage: \nmeasurement 0: Reflective\n  Lab (Ill=A, Obs=10, Aperture=Small): 40 5 -5\n"
            "  Lab (Ill=D65, Obs=10, Aperture=Small): 41 6 -6\n  ColorInfo (DeviceFileID=deck-A, "
            "ColorId=1001):\n"
            "measurement 1: Reflective\n  ColorInfo (DeviceFileID=deck-A, ColorId=1002):\n"),
        std::string::npos)
        << sent;

    // A calibration the device starts itself, then one that fails.
    std::size_t before = responses.entries.size();
    // The four device events must yield, in order, the four responses listed in `started`, the
    // last one with code 5.
    act(mPath, {"event", "0x2252"});
    act(mPath, {"event", "0x2253"});
    act(mPath, {"event", "0x2252"});
    act(mPath, {"event", "0x2255"});
    ASSERT_TRUE(runUntil(kWait, [&] { return responses.entries.size() >= before + 4; }));
    const std::pair<const char*, int> started[] = {
        {"BeginCalibrate", 0}, {"Calibrate", 0}, {"BeginCalibrate", 0}, {"Calibrate", 5}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(responses.entries[before + i].command, started[i].first) << i;
        EXPECT_EQ(responses.entries[before + i].code, started[i].second) << i;
    }
    // After the failing calibration the recorded status falls back to 0.
    ASSERT_TRUE(runUntil(kWait, [&] { return status.calibrations.back() == 0; }));

    // A refused calibration leaves nothing armed: the device's next failing one is heard.
    act(mPath, {"opcode-fault", "0x7818", "status=0x3302"});
    // The opcode fault makes this Calibrate fail, and it is cleared right after so that later
    // commands go through.
    EXPECT_NE(ask("Calibrate").code, 0);
    act(mPath, {"clear-opcode-faults"});
    act(mPath, {"event", "0x2206"}); // a marker behind what the refused calibration still sends
    // Waiting for Preview to turn true lets whatever the refused calibration still sends arrive
    // before the next Calibrate.
    ASSERT_TRUE(runUntil(kWait, [&] { return status.attribute("Preview") == "true"; }));
    act(mPath, {"calibrated", "1"});
    EXPECT_EQ(ask("Calibrate").code, 0);
    act(mPath, {"event", "0x2207"});
    ASSERT_TRUE(runUntil(kWait, [&] { return status.attribute("Preview") == "false"; }));
    // Counting restarts after that successful calibration, so only the second refused one and the
    // device events that follow are looked at.
    before = responses.entries.size();
    act(mPath, {"opcode-fault", "0x7818", "status=0x3302"});
    EXPECT_NE(ask("Calibrate").code, 0);
    act(mPath, {"clear-opcode-faults"});
    act(mPath, {"event", "0x2252"});
    act(mPath, {"event", "0x2255"});
    // Exactly one Calibrate with code 5 must arrive: the refused command must neither answer the
    // device's failure twice nor swallow it.
    ASSERT_TRUE(runUntil(kWait, [&] {
        return std::count_if(responses.entries.begin() + static_cast<long>(before), responses.entries.end(),
                             [](const auto& e) { return e.command == "Calibrate" && e.code == 5; }) == 1;
    }));

    // A measurement the device starts: "BeginMeasure", then the set; "Measuring" meanwhile.
    act(mPath, {"calibrated", "1"});
    ASSERT_EQ(ask("Calibrate").code, 0);
    before = responses.entries.size();
    act(mPath, {"event", "0x2203"});
    // Measuring turns true between the two events, before any measurement set is reported.
    ASSERT_TRUE(runUntil(kWait, [&] { return status.attribute("Measuring") == "true"; }));
    act(mPath, {"event", "0x2208"});
    ASSERT_TRUE(runUntil(kWait, [&] {
        // Here measurements is compared as a count: the set must hold two measurements, one per
        // multi-colour entry.
        return std::any_of(responses.entries.begin() + static_cast<long>(before), responses.entries.end(),
                           [](const auto& e) { return e.command == "Measure" && e.measurements == 2; });
    }));
    // The first response after `before` must be BeginMeasure, and Measuring must be false again
    // once the set has arrived.
    EXPECT_EQ(responses.entries[before].command, "BeginMeasure");
    EXPECT_EQ(status.attribute("Measuring"), "false");

    // A device that never completes a Measure: the time-out answers it. A client that
    // claims to be the device is triggered like any other and waits the same.
    act(mPath, {"calibrated", "0"});
    // With calibration state 0 the Measure never completes and the time-out answers 16; a command
    // claiming source=hardware gets the same.
    EXPECT_EQ(ask("Measure").code, 16);
    EXPECT_EQ(ask("Measure", {{"source", "hardware"}}).code, 16);

    // Unplugged: the plug-in ends; attached again, a new one serves it.
    const std::string firstPid = status.pid;
    // The pid comes from the daemon's DeviceProcessPID attribute and must be known before the
    // unplug.
    ASSERT_FALSE(firstPid.empty());
    auto [detachCode, detached] = usbsim({"detach", mPath});
    EXPECT_EQ(detachCode, 0) << detached;
    EXPECT_TRUE(runUntil(kWait, [&] { return processGone(std::stoi(firstPid)); }));
    mPath = attach("kl450", "E2E-KL450");
    ASSERT_TRUE(waitForNotices(3, kWait)) << qnddLog();
    const Answer again = ask("Measure");
    EXPECT_EQ(again.code, 0) << again.message;
    // The Measure after the new attach is served by another plug-in process, whose pid must differ
    // from the first.
    ASSERT_TRUE(runUntil(kWait, [&] { return !status.pid.empty() && status.pid != firstPid; }));
    EXPECT_FALSE(mQndd->exited(0));
}

// Two units with different Lab values, each addressed at its own path, are calibrated and measured
// in turn three times; every answer must carry its own unit's first Lab triple.
TEST_F(Kl450Service, TwoDevicesAreEachServedByTheirOwnPlugin)
{
    // Each plug-in is a process of its own and opens the device at its own path only: the
    // first keeps working whatever the second does, and the second works too.
    startService({"QND_PLUGIN_CONNECT_RETRY_DELAY=0.1", "QND_PLUGIN_CONNECT_TIMEOUT=90",
                  "QND_LAUNCH_LOCK_WAIT=90", "QND_KL450_MEASURE_TIMEOUT=20"});
    ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
    struct Device
    {
        std::string serial;
        std::vector<std::string> lab;
        std::string path;
    };
    // Each device's Lab values (under A, then D65): whose measurement an answer carries.
    std::vector<Device> devices = {{"FIRST", {"40", "5", "-5", "41", "6", "-6"}, ""},
                                   {"SECOND", {"60", "-2", "7", "61", "-3", "8"}, ""}};
    for (Device& device : devices) {
        device.path = attach("kl450", device.serial);
        ASSERT_FALSE(device.path.empty());
    }
    ASSERT_TRUE(waitForNotices(2, kWait)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kWait));
    // Each unit gets one multi-colour entry, its own Lab values and calibration state 0.
    for (const Device& device : devices) {
        act(device.path, {"multicolor", "deck-A", "1001"});
        std::vector<std::string> words{"lab"};
        words.insert(words.end(), device.lab.begin(), device.lab.end());
        act(device.path, words);
        act(device.path, {"calibrated", "0"});
    }

    // The first's plug-in starts first, then the second's beside it; then by turns.
    for (int round = 0; round < 3; ++round) {
        for (const Device& device : devices) {
            SCOPED_TRACE(device.serial + " round " + std::to_string(round));
            // The unit's path picks which unit is asked, since both have the same device name.
            const Answer calibrated = Ask(kDevice, "Calibrate", {}, device.path, kWait);
            ASSERT_TRUE(calibrated.received) << qnddLog();
            ASSERT_EQ(calibrated.code, 0) << calibrated.message;
            const Answer measured = Ask(kDevice, "Measure", {}, device.path, kWait);
            ASSERT_EQ(measured.code, 0) << measured.message;
            ASSERT_EQ(measured.measurements.size(), 1u);
            ASSERT_FALSE(measured.measurements[0].colors.empty());
            // Only the first triple, the one under A, is compared with the first colour.
            const std::vector<double> lab = {std::stod(device.lab[0]), std::stod(device.lab[1]),
                                             std::stod(device.lab[2])};
            EXPECT_EQ(measured.measurements[0].colors[0].values, lab);
        }
    }
}

TEST_F(Kl450Service, ADepartedUnitsPluginServesNothingAndTheOtherUnitIsServedAtItsOwnPath)
{
    // Two units; this process, a client, keeps the first's plug-in running. Once the first
    // leaves, its plug-in reaches no other unit: the second stands first on the bus then,
    // and is served by its own plug-in at its own path.
    startService(
        {"QND_PLUGIN_CONNECT_RETRY_DELAY=0.1", "QND_PLUGIN_CONNECT_TIMEOUT=90", "QND_LAUNCH_LOCK_WAIT=90"});
    ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
    const std::string first = attach("kl450", "UNIT-K1");
    const std::string second = attach("kl450", "UNIT-K2");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    ASSERT_TRUE(waitForNotices(2, kWait)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kWait));
    // These files exist only on the second unit, so any of them showing up in an answer at the
    // first unit's path would come from the wrong unit.
    const Bytes onlySecond = Pattern(5000, 7);
    const Bytes secondSound = Pattern(40000, 11);
    act(second, {"put-file", "OnlyK2.csv"}, onlySecond);
    act(second, {"put-file", "StartSound.wav"}, secondSound);

    // This first command at the first unit's path makes its plug-in run before the unit leaves.
    const Answer started = Ask(kDevice, "GetMeasurements", {}, first, kWait);
    ASSERT_TRUE(started.received) << qnddLog();
    ASSERT_EQ(started.code, 0) << started.message;

    auto [detachCode, detached] = usbsim({"detach", first});
    ASSERT_EQ(detachCode, 0) << detached;

    const Bytes upload = Pattern(30000, 13);
    struct Departed
    {
        const char* name;
        std::vector<std::pair<std::string, std::string>> arguments;
        const Bytes* data;
    };
    // A download, an upload carrying data and a measurement query, all sent to the departed path.
    const Departed rows[] = {
        {"Download", {{"filename", "OnlyK2.csv"}}, nullptr},
        {"Upload", {{"FileType", "StartSound"}, {"FileID", "SND"}}, &upload},
        {"GetMeasurements", {}, nullptr},
    };
    for (const Departed& row : rows) {
        SCOPED_TRACE(row.name);
        const Answer answer = Ask(kDevice, row.name, row.arguments, first, kWait, row.data);
        ASSERT_TRUE(answer.received) << qnddLog();
        // Answered as departed, by the plug-in while it lives or by the daemon after it;
        // never by the other unit.
        EXPECT_EQ(answer.code, -1020) << answer.message;
        EXPECT_EQ(answer.message, "the instrument was disconnected");
        // No data may come back, so none of the second unit's OnlyK2.csv can come through the
        // first path.
        EXPECT_FALSE(answer.hasData);
        std::cout << row.name << " at the departed unit's path: " << answer.code << " \"" << answer.message
                  << "\"\n";
    }
    // fetch reads at mPath, so it now checks the second unit: its sound unchanged shows the Upload
    // at the departed path did not land there.
    mPath = second;
    EXPECT_EQ(fetch({"get-file", "StartSound.wav"}), secondSound);

    const Answer own = Ask(kDevice, "Download", {{"filename", "OnlyK2.csv"}}, second, kWait);
    EXPECT_EQ(own.code, 0) << own.message;
    EXPECT_EQ(own.data, onlySecond);

    // The client's list must name the second unit's path and no longer the first's.
    auto [listed, list] = qnd({"list", "-w", "3"});
    EXPECT_EQ(listed, 0) << list;
    EXPECT_NE(list.find("path: " + second + "\n"), std::string::npos) << list;
    EXPECT_EQ(list.find("path: " + first + "\n"), std::string::npos) << list;
}

// Moves a 100000-byte file both ways with the qnd client, lists the device's files and checks that
// a path-like file name is refused.
TEST_F(Kl450Service, FilesUploadedAndDownloadedWithTheQndClient)
{
    ASSERT_NO_FATAL_FAILURE(startWithDevice("E2E-FILES"));
    // Byte i is i*13+1 cut to eight bits, e.g. i 20 gives 261, stored as 5; the same bytes go to
    // in.bin for the upload.
    Bytes csv(100000);
    for (std::size_t i = 0; i < csv.size(); ++i)
        csv[i] = static_cast<std::uint8_t>(i * 13 + 1);
    const std::string in = mFolder + "/in.bin";
    const std::string out = mFolder + "/out.bin";
    std::ofstream(in, std::ios::binary)
        .write(reinterpret_cast<const char*>(csv.data()), static_cast<std::streamsize>(csv.size()));
    // Put on the device directly, so the Download below reads what the simulated device holds.
    act(mPath, {"put-file", "Colours.csv"}, csv);

    auto [downloadCode, downloaded] =
        qnd({"send", "-t", "90", "-p", mPath, "-o", out, kDevice, "Download", "filename=Colours.csv"});
    ASSERT_EQ(downloadCode, 0) << downloaded;
    EXPECT_NE(downloaded.find("code: 0"), std::string::npos) << downloaded;
    std::ifstream file(out, std::ios::binary);
    const Bytes got((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, csv);

    // in.bin is uploaded as an EndSound; the device stores it as EndSound.wav, which is read back
    // through qnd-usbsim rather than the service.
    auto [uploadCode, uploaded] = qnd({"send", "-t", "90", "-p", mPath, "-d", in, kDevice, "Upload",
                                       "FileType=EndSound", "FileID=SND-1", "VersionString=Sound 1.5"});
    ASSERT_EQ(uploadCode, 0) << uploaded;
    EXPECT_NE(uploaded.find("code: 0"), std::string::npos) << uploaded;
    auto [fileCode, fileBytes] = usbsim({"act", mPath, "get-file", "EndSound.wav"});
    EXPECT_EQ(fileCode, 0);
    EXPECT_EQ(Bytes(fileBytes.begin(), fileBytes.end()), csv);

    // The GetFiles answer is printed decoded and must name the uploaded file's type and FileID.
    auto [listCode, listed] = qnd({"send", "-t", "90", "-p", mPath, kDevice, "GetFiles"});
    ASSERT_EQ(listCode, 0) << listed;
    EXPECT_NE(listed.find("decoded:"), std::string::npos) << listed;
    EXPECT_NE(listed.find("EndSound"), std::string::npos) << listed;
    EXPECT_NE(listed.find("SND-1"), std::string::npos) << listed;

    // A name that is no plain file name never reaches the device.
    auto [refusedCode, refused] =
        qnd({"send", "-t", "90", "-p", mPath, kDevice, "Download", "filename=../../etc/passwd"});
    // The refusal is answered with code 38 and makes qnd exit with 1, not 0.
    EXPECT_NE(refused.find("code: 38"), std::string::npos) << refused;
    EXPECT_EQ(refusedCode, 1);
}

} // namespace
} // namespace Kl450Test
