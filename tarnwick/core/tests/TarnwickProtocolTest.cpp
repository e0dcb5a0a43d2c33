/*
 * Checks the low-level Tarnwick protocol against a scripted fake USB device. Each test scripts the
 * answer the fake will return, calls one protocol method, and then inspects both the method's
 * result and the fake's record of what was sent: command bytes, announced length, answer capacity
 * and timeout. The fixture shares one fake device between the protocol and the test, so scripting
 * and inspecting go through the same object. Static helpers that map status words and event words
 * are checked with tables and need no device.
 */
#include "tarnwick/core/TarnwickProtocol.h"
#include "FakeUsbDevice.h"
#include "tarnwick/utilities/TarnwickException.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Orvesta::DeviceDriver::Tarnwick::LowLevel;
using Orvesta::DeviceDriver::Tarnwick::TarnwickException;
using tarnwick_test::FakeUsbDevice;

namespace {

struct ProtocolTest : ::testing::Test
{
    std::shared_ptr<FakeUsbDevice> device = std::make_shared<FakeUsbDevice>();
    // Built after device because members initialise in declaration order; declaring this above
    // device would hand the protocol an empty pointer.
    TarnwickProtocol protocol{device};
};

} // namespace

TEST(TarnwickProtocolResults, StatusWordTable)
{
    // Each pair is a device status word and the result getResult must give for it; 0x3400 and
    // 0x0000 are expected to give 16, like several listed words.
    const std::pair<std::uint16_t, int> table[] = {
        {0x3300, 16}, {0x3301, 0},  {0x3302, 21}, {0x330A, 29}, {0x330B, 34}, {0x330C, 16}, {0x330F, 16},
        {0x3310, 30}, {0x3313, 33}, {0x3314, 35}, {0x3316, 37}, {0x3317, 44}, {0x3322, 55}, {0x3323, 5},
        {0x3324, 56}, {0x3325, 57}, {0x3326, 16}, {0x3327, 0},  {0x33FF, 3},  {0x3400, 16}, {0x0000, 16}};
    // The status is streamed in hex into the failure message so that a mismatch names the word.
    for (const auto& [status, result] : table)
        EXPECT_EQ(TarnwickProtocol::getResult(status), result) << std::hex << status;
}

TEST_F(ProtocolTest, GetInfoSendsTheKeysCommandAndFormatsItsAnswer)
{
    // One row per call: the command GetInfo must send for the key, the raw answer the fake
    // returns, the status GetInfo must return and the text expected in the buffer afterwards.
    struct Case
    {
        const char* key;
        ByteVector command;
        ByteVector answer;
        std::uint16_t status;
        const char* text;
    };
    // Four leading bytes, then two zero-terminated strings; only the first, ABC, is expected, and
    // the row sends it under status 0x3327 while GetInfo must still report 0x3301.
    const ByteVector serials{0, 0, 0, 2, 'A', 'B', 'C', 0, 'D', 'E', 'F', 0};
    // The expected texts fix the formatting per key. Seven ChipId bytes give the first byte, a
    // dash, then lowercase hex of the rest, while eight bytes give uppercase hex with no dash.
    // BootloaderVersion keeps eight of nine characters. GetNbrOfEntries shows two bytes as eight
    // hex digits. An unknown key still sends a two-byte command of zeros.
    const Case cases[] = {
        {"ChipId",
         {0x78, 0x07},
         FakeUsbDevice::Answer(0x3301, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD}),
         0x3301,
         "01-23456789abcd"},
        {"ChipId",
         {0x78, 0x07},
         FakeUsbDevice::Answer(0x3301, {0xAB, 0x2D, 0x01, 0x02, 0x03, 0x04, 0x05, 0xEF}),
         0x3301,
         "AB2D0102030405EF"},
        {"FirmwareVersion",
         {0x77, 0x01},
         FakeUsbDevice::Answer(0x3301, {'2', '.', '1', 0, '0', ' ', 'x', 'y'}),
         0x3301,
         "2.10"},
        {"BootloaderVersion",
         {0x78, 0x2D},
         FakeUsbDevice::Answer(0x3301, {'1', '2', '3', '4', '5', '6', '7', '8', '9'}),
         0x3301,
         "12345678"},
        {"SerialNumber", {0x78, 0x12}, FakeUsbDevice::Answer(0x3327, serials), 0x3301, "ABC"},
        {"SerialNumber", {0x78, 0x12}, FakeUsbDevice::Answer(0x3301, {0, 0, 0, 0, 'X', 0}), 0x3301, ""},
        {"InfoStrings", {0x78, 0x12}, FakeUsbDevice::Answer(0x3301, {'I', 'n', 'f', 'o', 0}), 0x3301, "Info"},
        {"GetBufferSize",
         {0x78, 0x11},
         FakeUsbDevice::Answer(0x3301, {0, 0, 0x10, 0x14}),
         0x3301,
         "00001000"},
        {"GetNbrOfEntries", {0x78, 0x19}, FakeUsbDevice::Answer(0x3301, {0, 7}), 0x3301, "00000007"},
        {"PIPE_On", {0x78, 0x13, 1}, FakeUsbDevice::Answer(0x3301, {'o', 'k', 0}), 0x3301, "ok"},
        {"PIPE_Off", {0x78, 0x13, 0}, FakeUsbDevice::Answer(0x3301, {'o', 'k', 0}), 0x3301, "ok"},
        {"EnterBootLoader",
         {0x78, 0x10, 0x42, 0x4C, 0x44, 0x52},
         FakeUsbDevice::Answer(0x3301, {'b', 0}),
         0x3301,
         "b"},
        {"RebootDevice", {0x77, 0x14}, FakeUsbDevice::Answer(0x3301, {'r', 0}), 0x3301, "r"},
        {"SomethingElse", {0x00, 0x00}, FakeUsbDevice::Answer(0x3301, {'u', 'n', 0}), 0x3301, "un"},
        // Errors leave the text untouched.
        {"ChipId", {0x78, 0x07}, FakeUsbDevice::Answer(0x3302, {1, 2, 3, 4, 5, 6, 7}), 0x3302, "untouched"},
        // An answer without a terminator ends with what was received.
        {"InfoStrings", {0x78, 0x12}, FakeUsbDevice::Answer(0x3301, {'a', 'b'}), 0x3301, "ab"},
    };
    for (const auto& c : cases) {
        // Cleared each round so that sent[0] is this call's command; the size check then proves
        // GetInfo sends exactly one command.
        device->sent.clear();
        device->Script(c.answer);
        char text[64];
        // Pre-filled so the error row can show that the buffer is left as it was.
        std::strcpy(text, "untouched");
        EXPECT_EQ(protocol.GetInfo(c.key, text, sizeof(text)), c.status) << c.key;
        EXPECT_STREQ(text, c.text) << c.key;
        ASSERT_EQ(device->sent.size(), 1u);
        EXPECT_EQ(device->sent[0].command, c.command) << c.key;
        EXPECT_EQ(device->sent[0].announced, c.command.size());
        // Every key asks for the same answer capacity, whatever its command.
        EXPECT_EQ(device->sent[0].answerCapacity, TarnwickProtocol::kInfoAnswer);
    }
}

TEST_F(ProtocolTest, GetInfoIsBoundedByTheCallersBufferAndFailureLeavesItAlone)
{
    // A nine-character answer into a five-byte buffer leaves four characters plus the terminator.
    device->Script(FakeUsbDevice::Answer(0x3301, {'l', 'o', 'n', 'g', 't', 'e', 'x', 't', 0}));
    char small[5] = "xxxx";
    EXPECT_EQ(protocol.GetInfo("InfoStrings", small, sizeof(small)), 0x3301);
    EXPECT_STREQ(small, "long");

    // With no answer at all, GetInfo reports 0x33FF and the buffer keeps its old text.
    device->Script(std::nullopt);
    char text[16] = "keep";
    EXPECT_EQ(protocol.GetInfo("ChipId", text, sizeof(text)), 0x33FF);
    EXPECT_STREQ(text, "keep");

    device->sent.clear();
    // This key is answered without any exchange, so sent stays empty; the 16-byte buffer holds 15
    // characters of the path plus the terminator.
    EXPECT_EQ(protocol.GetInfo("VantorDeviceIdentifier", text, sizeof(text)), 0x3301);
    EXPECT_STREQ(text, "/sys/devices/qn"); // the path, cut to the buffer
    EXPECT_TRUE(device->sent.empty());
}

TEST_F(ProtocolTest, AnswersNeverOverrunTheirDestination)
{
    // A payload longer than the caller's vector: exchange failed, nothing copied.
    ByteVector small(4, 0xEE);
    device->Script(FakeUsbDevice::Answer(0x3301, ByteVector(10, 1)));
    EXPECT_EQ(protocol.GetDeltaE(small), 3);
    EXPECT_EQ(small, ByteVector(4, 0xEE));

    // An answer longer than the command's answer buffer.
    device->Script(FakeUsbDevice::Answer(0x3301, ByteVector(70000, 1)));
    // big is large enough, so the failure result 3 comes from the command's own answer limit
    // rather than from the destination.
    ByteVector big(70000);
    EXPECT_EQ(protocol.GetMultiColor(big), 3);

    // A file piece larger than the caller's buffer, or without its head.
    std::uint8_t buffer[8] = {0};
    unsigned long length = sizeof(buffer);
    // Four head bytes and nine data bytes, one more than the eight-byte buffer; FileRead must fail
    // and leave length at 8.
    device->Script(FakeUsbDevice::Answer(0x3301, ByteVector(4 + 9, 7)));
    EXPECT_EQ(protocol.FileRead(length, buffer), 0x33FF);
    EXPECT_EQ(length, sizeof(buffer));
    device->Script(ByteVector{0, 0, 0x33, 0x01, 0, 0});
    EXPECT_EQ(protocol.FileRead(length, buffer), 0x33FF);
    // The four leading bytes hold 3 and three bytes follow, so length comes back as 3.
    device->Script(FakeUsbDevice::Answer(0x3301, {0, 0, 0, 3, 'a', 'b', 'c'}));
    EXPECT_EQ(protocol.FileRead(length, buffer), 0x3301);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 3), "abc");
    // The requested capacity is the caller's length at call time plus the fixed overhead; length
    // was still 8 here because the two failed reads left it unchanged.
    EXPECT_EQ(device->sent.back().answerCapacity, 8 + TarnwickProtocol::kFileReadOverhead);

    // Short answers carry an unknown status.
    device->Script(ByteVector{0, 0, 0x33});
    // Three bytes cannot hold a whole status word, so the result is 16, the same as for unlisted
    // words in the status table.
    EXPECT_EQ(protocol.CalibrateDevice(), 16);

    // Inputs shorter than their command needs are refused.
    EXPECT_THROW(protocol.DisplayImage(ByteVector(100)), TarnwickException);
    EXPECT_THROW(protocol.SetDateTime(ByteVector(6)), TarnwickException);
}

TEST_F(ProtocolTest, StatusIndependentOutputs)
{
    ByteVector mode(1, 0xEE);
    // 0x3323 maps to 5 in the status table, yet GetDeviceMode must return 0 and still write the
    // mode byte 8.
    device->Script(FakeUsbDevice::Answer(0x3323, {8}));
    EXPECT_EQ(protocol.GetDeviceMode(mode), 0);
    EXPECT_EQ(mode[0], 8);
    device->Script(std::nullopt);
    EXPECT_EQ(protocol.GetDeviceMode(mode), 3);

    std::uint16_t count = 0;
    // Status 0x3304 must give result 23 while the count 5 is still written.
    device->Script(FakeUsbDevice::Answer(0x3304, {0, 5}));
    EXPECT_EQ(protocol.DeleteRecordData(3, false, count), 23);
    EXPECT_EQ(count, 5);
    // Record 3 is sent high byte first in the third and fourth bytes, and the last four bytes are
    // zero when the flag is false.
    EXPECT_EQ(device->sent.back().command, (ByteVector{0x78, 0x33, 0, 3, 0, 0, 0, 0}));
    EXPECT_EQ(device->sent.back().answerCapacity, TarnwickProtocol::kCountAnswer);
    protocol.DeleteRecordData(3, true, count);
    // With the flag set, the record field is zero and four fixed bytes fill the tail.
    EXPECT_EQ(device->sent.back().command, (ByteVector{0x78, 0x33, 0, 0, 0x44, 0x45, 0x4C, 0x41}));

    device->Script(std::nullopt);
    // GenerateInterrupt returns text, not a status: a failed exchange gives an error name, and a
    // reply gives its own text even under the unlisted status 0x3399.
    EXPECT_EQ(protocol.GenerateInterrupt(0), "DeviceCommunicationError");
    device->Script(FakeUsbDevice::Answer(0x3399, {'O', 'K', 0}));
    EXPECT_EQ(protocol.GenerateInterrupt(0x2204), "OK");
    // The 16-bit code is sent high byte first.
    EXPECT_EQ(device->sent.back().command, (ByteVector{0x78, 0x15, 0x22, 0x04}));
}

TEST_F(ProtocolTest, FandeckNamesEndAtTheFirstEvenZeroUnit)
{
    // Names are read in two-byte units and end at the first zero unit. Here the units are A 0, 0
    // B, then 0 0, so A,0,0,B and the terminating 0,0 are sent, followed by the index 2.
    protocol.SetFandeck(ByteVector{'A', 0, 0, 'B', 0, 0, 'C', 0}, 2);
    EXPECT_EQ(device->sent.back().command, (ByteVector{0x78, 0x22, 'A', 0, 0, 'B', 0, 0, 2}));
    protocol.DeleteFandeck(ByteVector{'X', 0, 'Y'}); // unterminated: the vector's end bounds it
    // The lone trailing Y is not a whole unit and is dropped, and a zero unit is appended as the
    // terminator.
    EXPECT_EQ(device->sent.back().command, (ByteVector{0x78, 0x32, 'X', 0, 0, 0}));
}

TEST_F(ProtocolTest, CommandsUseFiniteTimeouts)
{
    protocol.CalibrateDevice();
    // CalibrateDevice must use the default timeout, while FlashData must use the long one.
    EXPECT_EQ(device->sent.back().timeout, TarnwickProtocol::kDefaultCommandTimeout);
    protocol.FlashData(2, 10);
    EXPECT_EQ(device->sent.back().timeout, TarnwickProtocol::kDefaultLongCommandTimeout);
}

TEST_F(ProtocolTest, EventWordsAreMappedAndOnlyTheFirstReadAborts)
{
    // Raw words and the codes MapEventWord must give: 0 gives 0x2009, 1 gives 1 and 2 gives 0.
    // 0x0100 and the sampled words from 0x2201 to 0x2208, 0x2210 to 0x2217, 0x2220 to 0x2227 and
    // 0x2250 to 0x2258 pass through unchanged. Every other sampled word gives 99.
    const std::pair<std::uint16_t, std::uint32_t> table[] = {
        {0, 0x2009},      {1, 1},           {2, 0},           {3, 99},          {0xFF, 99},
        {0x0100, 0x0100}, {0x2201, 0x2201}, {0x2208, 0x2208}, {0x2209, 99},     {0x2210, 0x2210},
        {0x2217, 0x2217}, {0x2218, 99},     {0x2220, 0x2220}, {0x2227, 0x2227}, {0x2250, 0x2250},
        {0x2258, 0x2258}, {0x2259, 99},     {0xFFFF, 99}};
    for (const auto& [raw, code] : table)
        EXPECT_EQ(TarnwickProtocol::MapEventWord(raw), code) << std::hex << raw;

    // Only a call made with true aborts; the two later calls with false must leave the abort count
    // at 1. Word 2 maps to 0, as in the table.
    device->ScriptEvent(0x2204);
    EXPECT_EQ(protocol.WaitForDeviceEvent(true), 0x2204u);
    EXPECT_EQ(device->aborts, 1);
    device->ScriptEvent(0x0002);
    EXPECT_EQ(protocol.WaitForDeviceEvent(false), 0u);
    EXPECT_EQ(protocol.WaitForDeviceEvent(false), 0x2009u); // nothing read: detached
    EXPECT_EQ(device->aborts, 1);
}
