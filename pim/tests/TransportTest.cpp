/*
 * Drives the transport layer against simulated colorimeters through PimFixture and checks what
 * reaches the device. Each frame byte must go out as its own vendor control request, and bad
 * frames or closed contexts must send nothing. Replies are clamped and may be cut short, and a
 * failing request ends its frame. The open tests cover picking a device by enumeration index,
 * retrying while another context holds it, and releasing a context's own claim on reopen.
 */
#include "PimFixture.h"

#include <string>

using namespace pimtest;

namespace {

class TransportTest : public PimFixture
{
protected:
    // Opened without any command traffic.
    qnd::sim::ColorimeterModel& openComm(std::uint32_t type = 4)
    {
        // The request log is cleared after ChromaOpenComm_M so that the open's own requests don't
        // count toward the assertions that follow.
        auto& model = attach(type);
        EXPECT_EQ(0, ChromaOpenComm_M(ctx(), 1, 0));
        model.clearLog();
        return model;
    }
};

TEST_F(TransportTest, EveryFrameByteIsOneVendorRequestCountingDownInIndex)
{
    auto& model = openComm();
    std::uint8_t reply[8] = {};
    std::uint16_t length = 0;
    const Bytes version{1, 0};
    ASSERT_EQ(0, ChromaSendGetData_M(ctx(), 0, version.data(), 2, reply, &length));
    const Bytes period{5, 17, 0xAA, 0xBB, 0xCC, 0xDD};
    ASSERT_EQ(0, ChromaSendGetData_M(ctx(), 0, period.data(), 6, reply, &length));

    const auto requests = model.requests();
    // Two frames of 2 and 6 bytes give 2 + 6 = 8 requests.
    ASSERT_EQ(8u, requests.size());
    // For each request, request is the byte, value is its position in the frame, and index is the
    // number of bytes still to come after it. For example, byte 17 sits at position 1 of the
    // six-byte frame, so its index is 6 - 1 - 1 = 4.
    const std::uint16_t expected[8][3] = {{1, 0, 1},    {0, 1, 0},    {5, 0, 5},    {17, 1, 4},
                                          {0xAA, 2, 3}, {0xBB, 3, 2}, {0xCC, 4, 1}, {0xDD, 5, 0}};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(0xC2, requests[i].requestType);
        EXPECT_EQ(expected[i][0], requests[i].request) << i;
        EXPECT_EQ(expected[i][1], requests[i].value) << i;
        EXPECT_EQ(expected[i][2], requests[i].index) << i;
        EXPECT_EQ(8, requests[i].length);
    }
}

TEST_F(TransportTest, BadFramesAndClosedContextsSendNothing)
{
    auto& model = openComm();
    std::uint8_t reply[8] = {};
    std::uint16_t length = 0;
    const Bytes frame{6, 1, 2, 3, 4, 5, 6};
    // A one-byte frame and a seven-byte frame are both refused with -1 before any request is made.
    EXPECT_EQ(-1, IOSendGetData_M(ctx(), 0, frame.data(), 1, reply, &length));
    EXPECT_EQ(-1, IOSendGetData_M(ctx(), 0, frame.data(), 7, reply, &length));
    DeviceContext closed{};
    // A zero-filled context was never opened, so it reports kPimErrNotOpen rather than -1.
    EXPECT_EQ(kPimErrNotOpen, IOSendGetData_M(&closed, 0, frame.data(), 2, reply, &length));
    EXPECT_TRUE(model.requests().empty());
}

TEST_F(TransportTest, ReplyCountIsClampedToWhatTheReplyHolds)
{
    auto& model = openComm();
    const Bytes frame{1, 6};
    struct Case
    {
        std::uint8_t claimed;
        std::uint16_t expected;
    } cases[] = {{0, 0}, {3, 3}, {7, 6}, {255, 6}};
    for (const auto& c : cases) {
        // The device's reply now claims c.claimed data bytes, and length reports at most 6. A
        // claim of 7 or 255 gives 6, while 0 and 3 pass through unchanged.
        model.overrideCount(6, c.claimed, 1);
        std::uint8_t reply[10];
        // The 0xEE fill and the starting length of 99 show that the call overwrites length and
        // touches nothing past the sixth reply byte.
        std::memset(reply, 0xEE, sizeof reply);
        std::uint16_t length = 99;
        ASSERT_EQ(0, IOSendGetData_M(ctx(), 0, frame.data(), 2, reply, &length));
        EXPECT_EQ(c.expected, length) << int(c.claimed);
        for (int i = 6; i < 10; ++i)
            EXPECT_EQ(0xEE, reply[i]) << "byte beyond the reply written";
    }
}

TEST_F(TransportTest, FailedRequestEndsTheFrameWithItsStatusCutTo16Bits)
{
    auto& model = openComm();
    struct Case
    {
        int usbStatus;
        PimResult result;
        const char* line;
    } cases[] = {
        {qnd::usb::kErrorTimeout, 16465, "transaction timed out\n"},
        {qnd::usb::kErrorPipe, 16463, "Pipe has stalled, error needs to be cleared\n"},
        {qnd::usb::kErrorOverflow, 744, "data overrun\n"},
        {qnd::usb::kErrorIo, 749, "device not responding\n"},
        {qnd::usb::kErrorNoDevice, 704,
         "Unknown USB error: 0xE00002C0 - system: 0x38 sub: 0x000 code: 0x02C0\n"},
        {qnd::usb::kErrorInvalidParam, 706, "invalid argument\n"},
        {qnd::usb::kErrorBusy, 709, "device already open by other process\n"},
        {qnd::usb::kErrorOther, 700,
         "Unknown USB error: 0xE00002BC - system: 0x38 sub: 0x000 code: 0x02BC\n"},
    };
    const Bytes frame{4, 13, 1, 1, 1};
    for (const auto& c : cases) {
        model.clearLog();
        // The third control request of the five-byte frame fails, and the two requests before it
        // reach the device.
        failRequest(3, c.usbStatus);
        std::uint8_t reply[8] = {};
        std::uint16_t length = 0;
        // The failing status prints one line to stdout, which is compared exactly along with the
        // returned result.
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.result, IOSendGetData_M(ctx(), 0, frame.data(), 5, reply, &length));
        EXPECT_EQ(c.line, testing::internal::GetCapturedStdout());
        // The failed third request never reached the device; nothing followed it.
        EXPECT_EQ(2u, model.requests().size());
    }
}

TEST_F(TransportTest, OpenFindsTheIndexedDeviceAndReportsItsHardwarePath)
{
    attach(4);
    attach(9);
    // Index 1 picks the second device in enumeration order.
    ASSERT_EQ(0, IOInit_M(ctx(), 1));
    const auto devices = qnd::usb::Bus::Get().enumerate();
    ASSERT_EQ(2u, devices.size());
    EXPECT_EQ(devices[1].hardwarePath, std::string(ctx()->devicePath));
    EXPECT_NE(nullptr, ctx()->usbDevice);
    EXPECT_EQ(0, IOClose_M(ctx()));
    EXPECT_EQ(nullptr, ctx()->usbDevice);
    // Closing clears the device handle and the master port but keeps devicePath.
    EXPECT_EQ(0u, ctx()->masterPort);
    EXPECT_EQ(devices[1].hardwarePath, std::string(ctx()->devicePath)) << "the path stays after close";

    EXPECT_EQ(-1, IOInit_M(ctx(), 2)) << "fewer devices than index + 1";
    // With the expected vendor changed, the only attached device no longer matches at index 0.
    piSetProductInfo(kVendor + 1, kColorimeter);
    EXPECT_EQ(-1, IOInit_M(ctx(), 0)) << "another vendor's device";
}

TEST_F(TransportTest, ADeviceHeldElsewhereIsTriedFiveTimesASecondApart)
{
    auto& model = attach(4);
    ASSERT_EQ(0, IOInit_M(ctx(), 0));
    DeviceContext other{};
    // ctx() already holds the model, so this open is tried five times with a 1000 ms sleep each,
    // recorded by the fake clock, and then returns -1.
    EXPECT_EQ(-1, IOInit_M(&other, 0));
    EXPECT_EQ(std::vector<unsigned>(5, 1000u), mClock.sleeps);
    EXPECT_EQ(nullptr, other.usbDevice);
    EXPECT_EQ(0u, other.masterPort) << "nothing stays held by a failed open";
    IOClose_M(ctx());
    EXPECT_EQ(0, IOInit_M(&other, 0)) << "free again once closed";
    IOClose_M(&other);
    // The two successful opens are ctx() first and then other.
    EXPECT_EQ(2, model.openCount());
}

TEST_F(TransportTest, ReopeningAContextReleasesTheDeviceItHeld)
{
    attach(4);
    ASSERT_EQ(0, IOInit_M(ctx(), 0));
    // Reopening an open context must release its own claim first; otherwise the busy retries would
    // record sleeps.
    ASSERT_EQ(0, IOInit_M(ctx(), 0)) << "the context's own claim must not block it";
    EXPECT_TRUE(mClock.sleeps.empty());
}

TEST_F(TransportTest, StandardRequestsSelectTheFirstConfiguration)
{
    attach(4);
    std::uint32_t port = 0;
    std::uint32_t iterator = 0;
    PimUSBDevice* device = nullptr;
    char path[64];
    // The Ex entry point fills the port, iterator, device and path out-parameters that the
    // following calls use.
    ASSERT_EQ(0, IOInitEx(0, &port, &iterator, &device, kColorimeter, path, sizeof path));
    EXPECT_EQ(0, ConfigureAnchorDevice(device));
    std::uint8_t data[8] = {};
    EXPECT_EQ(0, VendorRequestTO(device, 0, 0, 0, data)) << "a frame byte of its own";
    EXPECT_EQ(0, MacUSBClose(port, device));
    // A null device is rejected with -1, even when the length pointer is also null.
    EXPECT_EQ(-1, IOSendGetDataEx(nullptr, 0, data, 2, data, nullptr));
    EXPECT_EQ(nullptr, DealWithInterface(1));
    EXPECT_EQ(1, isIOUSBDeviceInterface182());
}

} // namespace

namespace {

TEST_F(TransportTest, AShortOrLostReplyIsNeverDecoded)
{
    auto& model = openComm();
    (void)model;
    // The device's 8-byte reply cut to 4 bytes: it claims five data bytes and holds two.
    qnd::sim::Fault shortReply;
    shortReply.kind = qnd::sim::FaultKind::ShortReply;
    shortReply.target = qnd::sim::FaultTarget::Control;
    // A skip of 1 lets the first control request through and cuts the reply of the next one to 4
    // bytes.
    shortReply.skip = 1;
    shortReply.shortLength = 4;
    faults().inject(shortReply);
    std::uint64_t ticks = 5;
    EXPECT_EQ(kPimErrShortReply, ChromaGetIntegrationTime_M(ctx(), &ticks));
    // ticks keeps its old value because the cut reply is never decoded.
    EXPECT_EQ(5u, ticks);

    // Unplugged in the middle of a frame.
    qnd::sim::Fault unplug;
    unplug.kind = qnd::sim::FaultKind::Disconnect;
    unplug.target = qnd::sim::FaultTarget::Control;
    unplug.skip = 1;
    faults().inject(unplug);
    testing::internal::CaptureStdout();
    // The disconnect hits after the first request, so this call returns 704 and later calls keep
    // failing. Their printed error lines are captured and dropped.
    EXPECT_EQ(704, ChromaGetIntegrationTime_M(ctx(), &ticks));
    EXPECT_NE(0, ChromaGetIntegrationTime_M(ctx(), &ticks)) << "gone for good";
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(5u, ticks);
}

} // namespace

namespace {

TEST_F(TransportTest, FramesAndRepliesAreLoggedAtTraceLevel)
{
    openComm();
    std::vector<std::string> lines;
    qnd::usb::SetLogger([&](int level, const std::string& message) {
        // Only level-0 messages that start with the [Pim] prefix are kept, so other library
        // logging can't change the count.
        if (level == 0 && message.rfind("[Pim]", 0) == 0)
            lines.push_back(message);
    });
    std::uint64_t ticks = 0;
    ASSERT_EQ(0, ChromaGetIntegrationTime_M(ctx(), &ticks));
    // The logger is reset before the asserts so that a failing assert can't leave the lambda
    // holding a reference to a dead local.
    qnd::usb::SetLogger(nullptr);
    ASSERT_EQ(1u, lines.size());
    // The log writes one line per frame, holding the sent bytes and the reply bytes in hex.
    EXPECT_EQ("[Pim] - frame 01 06 -> reply 06 00 0F 42 40\n", lines[0]);
}

} // namespace
