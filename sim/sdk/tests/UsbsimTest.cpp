// The SDKs over a running qnd-usbsim, as a plug-in under qndd meets them:
// scenario words from the command line, the bus device held while open, and
// words kept for a restarted plug-in.

#include "../../bus/tests/UsbsimTool.h"
#include "SdkTestSupport.h"
#include "Z6Pro3SDK.h"
#include "Z6StudioSDK.h"
#include "qnd/sdksim/Samples.h"

using namespace qnd;
using namespace qnd::sdksim;
using namespace qnd::sdksim::test;
using sim::usbsimtest::RunningUsbsim;

namespace {

class UsbsimSdk : public ::testing::Test
{
protected:
    void SetUp() override
    {
        for (Control* control : AllControls())
            control->reset();
        ASSERT_TRUE(mServer.running());
        usb::Bus::Install(usb::CreateSimulationBus(mServer.socket()));
    }
    void TearDown() override
    {
        for (Control* control : AllControls())
            control->reset();
    }
    std::string attach(const std::string& model, const std::string& serial, const std::string& parent = "")
    {
        const std::string before = listing();
        std::vector<std::string> args = {"attach", model, "--serial", serial};
        if (!parent.empty())
            args.insert(args.end(), {"--parent", parent});
        EXPECT_EQ(mServer.run(args), 0);
        for (const auto& device : usb::Bus::Get().enumerate()) {
            if (device.serial == serial)
                return device.hardwarePath;
        }
        return std::string();
    }
    std::string listing()
    {
        std::string text;
        for (const auto& device : usb::Bus::Get().enumerate())
            text += device.hardwarePath + "\n";
        return text;
    }
    Z6PRO3_Device_* openTable()
    {
        Z6PRO3_Device_** list = nullptr;
        int count = 0;
        EXPECT_EQ(Z6PRO3_RegisterTableExtensions(), 0);
        EXPECT_EQ(Z6PRO3_GetDevices(&list, &count), 0);
        EXPECT_EQ(count, 1);
        if (count < 1)
            return nullptr;
        EXPECT_EQ(Z6PRO3_OpenDevice(list[0]), 0);
        return list[0];
    }

    RunningUsbsim mServer{QND_USBSIM_PATH};
};

TEST_F(UsbsimSdk, HoldsTheBusDeviceWhileOpenAndTakesWordsFromTheCommandLine)
{
    const std::string table = attach("z6iO3", "T-1", "dock");
    const std::string instrument = attach("z6Pro3", "P3-1", "dock");
    auto* device = openTable();
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(mServer.run({"open", instrument}), 3); // busy
    EXPECT_EQ(mServer.run({"open", table}), 3);

    // A word given before a call holds for it.
    EXPECT_EQ(mServer.run({"scenario", "P3-1", "head=M3", "fail=Calibrate:13"}), 0);
    EXPECT_NE(std::string(Z6PRO3_GetOptionD(device, "AvailableMeasurementModes")).find("ReflectanceM3Scan"),
              std::string::npos);
    EXPECT_EQ(Z6PRO3_Calibrate(device), 13);
    EXPECT_EQ(Z6PRO3_Calibrate(device), 0);
    EXPECT_EQ(mServer.run({"scenario", "T-1", "option.Z6PRO3T_FirmwareVersion=9.9"}), 0);
    EXPECT_STREQ(Z6PRO3_GetOptionD(device, "Z6PRO3T_FirmwareVersion"), "9.9");

    // A bad word is refused with its reason and changes nothing.
    EXPECT_NE(mServer.run({"scenario", "P3-1", "head=Standard", "sensor=Floor"}), 0);
    EXPECT_STREQ(Z6PRO3_GetOptionD(device, "DeviceHeadSensorKey"), "M3");
    EXPECT_NE(mServer.run({"scenario", "NO-SUCH", "head=M3"}), 0);

    // Measuring and scanning over the socket.
    ASSERT_EQ(Z6PRO3_SetOption(device, "PatchesPerLine", "4"), 0);
    ASSERT_EQ(Z6PRO3_SetOption(device, "MeasurementMode", "ReflectanceScan"), 0);
    ASSERT_EQ(Z6PRO3_Calibrate(device), 0);
    // A pitch inside the outer patches: the run-up and run-out patches are read too.
    ASSERT_EQ(Z6PRO3_Scan(device, Z6PRO3_Point{20, 10}, Z6PRO3_Point{30, 10}), 0);
    ASSERT_EQ(Z6PRO3_GetNumberOfAvailableSamples(device), 4);
    float spectrum[36];
    ASSERT_EQ(Z6PRO3_GetSpectrum(device, spectrum, 3), 0);
    EXPECT_FLOAT_EQ(ReadSpectrum(spectrum).x, 40.0f);

    // Closed, the bus device is free for anyone.
    ASSERT_EQ(Z6PRO3_CloseDevice(device), 0);
    EXPECT_EQ(mServer.run({"open", instrument}), 0);
    EXPECT_EQ(mServer.run({"open", table}), 0);
}

TEST_F(UsbsimSdk, EventsFromTheCommandLineReachTheHandlerAndSettingsOutliveTheSdksState)
{
    attach("z6iO3", "T-1", "dock");
    attach("z6Pro3", "P3-1", "dock");
    auto* device = openTable();
    ASSERT_NE(device, nullptr);
    static EventLog* sEvents = nullptr;
    EventLog events;
    sEvents = &events;
    ASSERT_EQ(Z6PRO3_RegisterDeviceEventHandler(
                  [](Z6PRO3_Device_*, unsigned event, void*) { sEvents->add(event); }, nullptr),
              0);
    // No SDK call is made: the SDK thread sees the words come.
    EXPECT_EQ(mServer.run({"scenario", "P3-1", "event=button", "head=M3"}), 0);
    ASSERT_TRUE(events.waitFor(2));
    EXPECT_EQ(events.seen(), (std::vector<unsigned>{1, 3}));

    // Undocking over the bus.
    EXPECT_EQ(mServer.run({"detach", "P3-1"}), 0);
    ASSERT_TRUE(events.waitFor(3));
    EXPECT_EQ(events.seen().back(), 18u);
    Z6PRO3_RegisterDeviceEventHandler(nullptr, nullptr);

    // A plug-in started again (the SDK forgets everything) meets the same settings.
    attach("z6Pro3", "P3-1", "dock");
    EXPECT_EQ(mServer.run({"scenario", "P3-1", "head=M3"}), 0);
    Z6PRO3_SetGlobalOption("Reset", "All");
    device = openTable();
    ASSERT_NE(device, nullptr);
    EXPECT_STREQ(Z6PRO3_GetOptionD(device, "DeviceHeadSensorKey"), "M3");
}

TEST_F(UsbsimSdk, TheZ6StudioSdkConnectsAsTheScenarioSays)
{
    const std::string path = attach("z6Studio", "S-1");
    EXPECT_EQ(mServer.run({"scenario", "S-1", "connected=5,0", "sensor=Projector"}), 0);
    EXPECT_EQ(Z6STUDIO_IsConnected(), 5);
    EXPECT_EQ(Z6STUDIO_IsConnected(), 0);
    EXPECT_STREQ(Z6STUDIO_GetOption("VantorDeviceIdentifier"), path.c_str());
    EXPECT_STREQ(Z6STUDIO_GetOption("AvailableMeasurementModes"), "SingleEmission");
    EXPECT_EQ(mServer.run({"open", path}), 3);
    EXPECT_EQ(Z6STUDIO_SetOption("Reset", "All"), 0);
    EXPECT_EQ(mServer.run({"open", path}), 0);
}

} // namespace
