// The device manager and message dispatch against the simulated device:
// connection, identity, options, events, detach and re-attach, boot loader,
// and shutdown with the device attached.

#include "Kl450Fixture.h"
#include "tarnwick/utilities/Properties.h"

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

using namespace tarnwick_test;
using namespace Orvesta::DeviceDriver::Tarnwick;
using LowLevel::ByteVector;
using Utilities::Configuration::Properties;
using Model = qnd::sim::Kl450Model;

namespace {

std::int64_t ErrorNumber(const std::function<void()>& call, std::string* message = nullptr)
{
    try {
        call();
    } catch (const TarnwickException& e) {
        if (message)
            *message = e.what();
        return e.GetErrorNumber();
    }
    return 0;
}

const char* const kSerial = "01-23456789abcd";

} // namespace

TEST(DeviceManager, DeviceTypesAndContexts)
{
    struct Case
    {
        const char* type;
        int context;       // -1: refused
        const char* error; // the message when refused
    };
    const Case cases[] = {
        {"Tarnwick", 0, nullptr},
        {"Tarnwick1", 1, nullptr},
        {"Tarnwick127", 127, nullptr},
        {"Tarnwick128", -1, "Unsupported device context: Tarnwick128"},
        {"Tarnwick-1", -1, "Unsupported device context: Tarnwick-1"},
        {"Foo", -1, "Unsupported device type: Foo"},
    };
    for (const auto& c : cases) {
        std::string message;
        if (c.context >= 0) {
            EXPECT_EQ(TarnwickDeviceManager::Translate(c.type), c.context);
            EXPECT_TRUE(TarnwickDeviceManager::ValidateContextValue(c.type));
        } else {
            EXPECT_EQ(ErrorNumber([&] { TarnwickDeviceManager::ValidateContextValue(c.type); }, &message),
                      0x3083);
            EXPECT_EQ(message, c.error);
        }
    }
    // A tail that is no number raises the conversion's own exception.
    EXPECT_THROW(TarnwickDeviceManager::Translate("TarnwickX"), std::bad_cast);
}

TEST_F(Kl450Test, ConnectsTheActiveDeviceAndReadsItsIdentity)
{
    auto manager = TarnwickDeviceManager::Instance();
    auto global = Properties::GlobalProperties();
    EXPECT_EQ(global->GetValue("UsbConnections"), "1");
    EXPECT_EQ(global->GetValue("SDKVersion"), "0.1.1  Build 94504  ");
    EXPECT_EQ(manager->IsActiveDeviceConnected(false), 0);
    auto device = manager->ActiveDevice();
    EXPECT_EQ(device->GetOption("SerialNumber"), kSerial);
    EXPECT_EQ(device->GetOption("DeviceType"), "Tarnwick"); // global keys through the device
    EXPECT_EQ(ErrorNumber([&] { device->SetOption(nullptr, "x"); }), 0x3005);
    EXPECT_EQ(ErrorNumber([&] { device->SetOption("DeviceType", nullptr); }), 0x3005);
    EXPECT_EQ(ErrorNumber([&] { device->GetOption(nullptr); }), 0x3005);
    EXPECT_EQ(ErrorNumber([&] { device->SetOption("SDKVersion", "2"); }), 0x10001);
    EXPECT_NE(global->GetValue("PropertiesDump").find("SerialNumber: 01-23456789abcd"), std::string::npos);

    // The second index is not attached.
    EXPECT_EQ(device->SetOption("DeviceType", "Tarnwick1"), 0);
    EXPECT_EQ(manager->IsActiveDeviceConnected(false), 2);
    EXPECT_EQ(ErrorNumber([&] { manager->IsActiveDeviceConnected(true); }), 0x1001);
    EXPECT_EQ(ErrorNumber([&] { manager->ActiveDevice(); }), 0x3081);

    // A new manager writes the global properties again.
    manager.reset();
    TarnwickDeviceManager::Destroy();
    EXPECT_EQ(TarnwickDeviceManager::Instance()->GetContext(), 0);
    EXPECT_EQ(global->GetValue("DeviceType"), "Tarnwick");
}

TEST_F(Kl450Test, IdentityFailureAnswers40ThenTheDeviceStaysRegistered)
{
    Model::Fault fault;
    fault.status = 0x3302;
    model->setFault(0x7807, fault);
    auto manager = TarnwickDeviceManager::Instance();
    EXPECT_EQ(manager->IsActiveDeviceConnected(false), 40);
    EXPECT_EQ(manager->IsActiveDeviceConnected(false), 0);
    EXPECT_EQ(manager->ActiveDevice()->GetOption("SerialNumber"), "");
}

TEST_F(Kl450Test, ResetOptionReopensTheDevice)
{
    auto device = OpenActive();
    EXPECT_EQ(model->openCount(), 1u);
    std::string message;
    EXPECT_EQ(ErrorNumber([&] { device->GetOption("Reset"); }, &message), 0x10005);
    EXPECT_EQ(message, "Value of dynamic property wasn't set");
    EXPECT_EQ(ErrorNumber([&] { device->SetOption("Reset", "Bogus"); }), 0x3082);
    EXPECT_EQ(device->SetOption("Reset", "Tarnwick"), 0);
    EXPECT_EQ(device->GetOption("Reset"), "Tarnwick");
    device.reset(); // the caller's reference was the last one
    auto reopened = TarnwickDeviceManager::Instance()->ActiveDevice();
    EXPECT_EQ(model->openCount(), 2u);
    EXPECT_EQ(reopened->GetOption("SerialNumber"), kSerial);
}

TEST_F(Kl450Test, EventsReachHandlersOnTheMessageThread)
{
    auto manager = TarnwickDeviceManager::Instance();
    int user = 0;
    int other = 0;
    EXPECT_EQ(manager->AddDeviceMessageHandler(nullptr, &user), 13);
    EXPECT_EQ(manager->AddDeviceMessageHandler(&MessageLog::Handler, &other), 0);
    EXPECT_EQ(manager->AddDeviceMessageHandler(&MessageLog::Handler, &user), 0); // replaces the user pointer
    auto device = manager->ActiveDevice();

    model->pressButton();
    auto messages = MessageLog::Get().WaitFor(2);
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].message, eDeviceButtonPressed);
    EXPECT_EQ(messages[1].message, eDeviceButtonReleased);
    EXPECT_EQ(messages[0].serial, kSerial);
    EXPECT_EQ(messages[0].flag, 1u);
    EXPECT_EQ(messages[0].user, &user);

    EXPECT_EQ(device->TriggerMeasurement(eApertureSmall), 0);
    EXPECT_EQ(device->CalibrateDevice(), 0);
    model->expireCalibration();
    EXPECT_EQ(device->TriggerMeasurement(eApertureSmall), 0);
    EXPECT_EQ(device->SimulateEvent(0x2221), 1001);
    EXPECT_EQ(device->SimulateEvent(0x2209), 1001); // unknown word
    messages = MessageLog::Get().WaitFor(11);
    EXPECT_EQ(MessageLog::Get().Numbers(),
              (std::vector<int>{eDeviceButtonPressed, eDeviceButtonReleased, eMeasurementStarted,
                                eMeasurementDataAvailable, eMeasurementComplete, eCalibrationStarted,
                                eCalibrationFinished, eCalibrationExpired, eDeviceNotCalibrated, 33,
                                eUnknownDeviceEvent}));

    // Another device arriving is announced without its serial.
    MessageLog::Get().Clear();
    std::string secondPath;
    Attach(secondPath, "KL450-0002");
    messages = MessageLog::Get().WaitFor(1);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages[0].message, eDeviceAttached);
    EXPECT_EQ(messages[0].serial, "unknown");
    EXPECT_EQ(messages[0].flag, 0u);

    // Events of a serial that no open device carries are dropped.
    MessageLog::Get().Clear();
    manager->EventCallback("nobody", 0, 1);
    manager->EventCallback(kSerial, 0, 11); // posted by the interface
    messages = MessageLog::Get().WaitFor(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, eEnterBootLoader);

    EXPECT_EQ(manager->RemoveDeviceMessageHandler(nullptr), 0);
    MessageLog::Get().Clear();
    model->pressButton();
    EXPECT_EQ(device->Preview(true), 0); // the device is still served
    EXPECT_TRUE(MessageLog::Get().Numbers().empty());
}

TEST(DeviceManagerMessages, EventCodeTable)
{
    const std::pair<unsigned long, int> table[] = {
        {1, 0},       {0x2201, 0},  {0, 1},       {0x2009, 3},  {0x2008, 4},  {0x2203, 6},  {0x2204, 7},
        {0x2206, 9},  {0x2207, 10}, {11, 11},     {12, 12},     {0x2250, 13}, {0x2258, 21}, {0x2208, 22},
        {0x2210, 30}, {0x2217, 44}, {0x2220, 31}, {0x2227, 45}, {99, 99},     {0x0100, 99}, {0x2202, 99},
        {0x2205, 99}, {2, -1},      {0x2209, -1}, {0x2259, -1}, {0x2218, -1}};
    for (const auto& [code, expected] : table) {
        int message = -1;
        const bool mapped = TarnwickDeviceManager::MapEventToMessage(code, message);
        EXPECT_EQ(mapped, expected >= 0) << std::hex << code;
        if (mapped) {
            EXPECT_EQ(message, expected) << std::hex << code;
        }
    }
}

TEST_F(Kl450Test, AFullQueueHoldsProducersOnlyWhileItsConsumerRuns)
{
    auto manager = TarnwickDeviceManager::Instance();
    auto device = manager->ActiveDevice();
    static std::promise<void>* release = nullptr;
    static std::atomic<int> delivered{0};
    std::promise<void> gate;
    release = &gate;
    delivered = 0;
    auto blocking = +[](TW_DeviceMessage, const char*, unsigned, void*) {
        static std::shared_future<void> wait = release->get_future().share();
        wait.wait();
        ++delivered;
    };
    manager->AddDeviceMessageHandler(blocking, nullptr);
    std::atomic<int> pushed{0};
    std::thread producer([&] {
        for (int i = 0; i < 60; ++i) {
            manager->EventCallback(kSerial, 0, 0x2204);
            ++pushed;
        }
    });
    // One message is in the handler and 50 wait in the queue: the producer
    // cannot get past 51 until the handler returns.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pushed < 51 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(pushed.load(), 51);
    gate.set_value();
    producer.join();
    while (delivered < 60 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(delivered.load(), 60); // nothing was lost while the consumer ran
    manager->RemoveDeviceMessageHandler(blocking);
    // With the consumer stopped, producers return at once.
    manager->EventCallback(kSerial, 0, 0x2204);
}

TEST_F(Kl450Test, DetachAndReattachAreSeen)
{
    auto manager = TarnwickDeviceManager::Instance();
    manager->AddDeviceMessageHandler(&MessageLog::Handler, nullptr);
    auto device = manager->ActiveDevice();
    Bus().detach(path);
    ASSERT_TRUE(MessageLog::Get().WaitForMessage(eDeviceDisconnected));
    EXPECT_TRUE(device->IsDetached());
    EXPECT_EQ(manager->IsActiveDeviceConnected(false), 2);

    model = Attach(path); // the same device plugged in again
    ASSERT_TRUE(MessageLog::Get().WaitForMessage(eDeviceAttached));
    EXPECT_EQ(manager->IsActiveDeviceConnected(false), 0);
    EXPECT_FALSE(manager->ActiveDevice()->IsDetached());
    EXPECT_EQ(model->openCount(), 1u);
}

TEST_F(Kl450Test, BootLoaderEntryAndRebootReenumerate)
{
    auto manager = TarnwickDeviceManager::Instance();
    auto device = manager->ActiveDevice();
    char text[256];
    // The device leaves the bus at once, but the manager learns it on the
    // device's event thread: until then it still holds the old device.
    // Bounded generously: a loaded machine may take long for either step.
    auto waitUntilLeft = [](std::shared_ptr<TarnwickDevice>& gone) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!gone->IsDetached() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool left = gone->IsDetached();
        gone.reset();
        return left;
    };
    // Poll the way the interface does: reopen and ask for the mode. Opening
    // fails ("No device connected") while the device is away.
    auto waitForMode = [&](std::uint8_t wanted) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            try {
                ByteVector mode(1, 0);
                auto active = manager->ActiveDevice();
                if (active->GetDeviceMode(mode) == 0 && mode[0] == wanted)
                    return true;
            } catch (const TarnwickException&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    // Guard mismatch is refused by the device; the right guard is sent by GetInfo.
    EXPECT_EQ(device->GetInfo("EnterBootLoader", text, sizeof(text)), 0x3301);
    ASSERT_TRUE(waitUntilLeft(device));
    ASSERT_TRUE(waitForMode(8));
    device = manager->ActiveDevice();
    EXPECT_EQ(device->GetOption("SerialNumber"), kSerial); // same identity after re-enumeration
    const std::uint8_t image[4] = {1, 2, 3, 4};
    EXPECT_EQ(device->DownloadData(0, 4, image), 0x3301);
    EXPECT_EQ(device->FlashData(2, 4), 0x3301);
    EXPECT_EQ(model->flashedImage(2), ByteVector(image, image + 4));
    EXPECT_EQ(device->SetAperture(1), 5); // not in the boot loader

    EXPECT_EQ(device->GetInfo("RebootDevice", text, sizeof(text)), 0x3301);
    ASSERT_TRUE(waitUntilLeft(device));
    ASSERT_TRUE(waitForMode(1));
}

TEST_F(Kl450Test, DestroyReturnsOnlyOnceTheManagerIsGone)
{
    // A button press queues two events; the second is still being routed on
    // the device's event thread (holding the manager) when the press has been
    // delivered. Destroy must not leave the manager to that thread.
    for (int round = 0; round < 20; ++round) {
        auto manager = TarnwickDeviceManager::Instance();
        const std::weak_ptr<TarnwickDeviceManager> weak = manager;
        manager->AddDeviceMessageHandler(&MessageLog::Handler, nullptr);
        ASSERT_EQ(manager->IsActiveDeviceConnected(false), 0);
        MessageLog::Get().Clear();
        model->pressButton();
        ASSERT_TRUE(MessageLog::Get().WaitForMessage(eDeviceButtonPressed));
        manager.reset();
        TarnwickDeviceManager::Destroy();
        EXPECT_TRUE(weak.expired()) << "round " << round;
    }
}

TEST_F(Kl450Test, ClosingNeverHangsWhileTheDeviceStaysAttached)
{
    auto manager = TarnwickDeviceManager::Instance();
    manager->AddDeviceMessageHandler(&MessageLog::Handler, nullptr);
    auto device = manager->ActiveDevice();
    // The event thread now waits on an attached device that sends nothing;
    // only releasing its read lets the join return.
    EXPECT_EQ(model->pendingEvents(), 0u);
    device.reset();
    manager.reset();
    TarnwickDeviceManager::Destroy(); // joins the message and event threads
    EXPECT_EQ(Bus().list().size(), 1u);

    // Writing "Reset" with the current type closes the device the same way.
    model->clearFaults();
    device = TarnwickDeviceManager::Instance()->ActiveDevice();
    device->SetOption("Reset", "Tarnwick");
    device.reset();
}

TEST_F(Kl450Test, ProcessExitWithTheDeviceAttachedDoesNotHang)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto manager = TarnwickDeviceManager::Instance();
            manager->AddDeviceMessageHandler(&MessageLog::Handler, nullptr);
            manager->ActiveDevice();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Kl450Test, ResetAllEndsTheEventThreadThroughTheDevice)
{
    auto manager = TarnwickDeviceManager::Instance();
    manager->AddDeviceMessageHandler(&MessageLog::Handler, nullptr);
    auto device = manager->ActiveDevice();
    // What the interface's "Reset" "All" does: the device echoes event 0 ...
    EXPECT_EQ(device->SimulateEvent(0), 1001);
    ASSERT_TRUE(MessageLog::Get().WaitForMessage(eDeviceDisconnected));
    EXPECT_TRUE(device->IsDetached());
    // ... and the manager is rebuilt with its defaults.
    device->SetOption("DeviceType", "Tarnwick1");
    device.reset();
    manager.reset();
    EXPECT_EQ(TarnwickDeviceManager::Destroy(), 0);
    EXPECT_EQ(TarnwickDeviceManager::Instance()->GetContext(), 0);
}

TEST_F(Kl450Test, ARenamedDeviceNoLongerReceivesItsEvents)
{
    auto manager = TarnwickDeviceManager::Instance();
    manager->AddDeviceMessageHandler(&MessageLog::Handler, nullptr);
    auto device = manager->ActiveDevice();
    EXPECT_EQ(device->SetOption("SerialNumber", "renamed"), 0);
    EXPECT_EQ(device->GetOption("SerialNumber"), "renamed");
    model->raiseEvent(0x2203);
    // The event thread still names the device by its first serial: no device
    // carries it any more, so the event is dropped; an attach still arrives.
    std::string secondPath;
    Attach(secondPath, "KL450-0002");
    ASSERT_TRUE(MessageLog::Get().WaitForMessage(eDeviceAttached));
    EXPECT_EQ(MessageLog::Get().Numbers(), std::vector<int>{eDeviceAttached});
}
