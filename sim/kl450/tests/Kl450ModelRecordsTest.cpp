// Many stored records at once, as `qnd-usbsim act DEVICE add-records COUNT` asks for them:
// read back through the device's own command pipes, the way a host sees them.

#include "kl450/DeviceConstants.h"
#include "qnd/sim/Kl450Model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using qnd::sim::Kl450Model;
using Bytes = Kl450Model::Bytes;

// One command through the pipes: the length announcement, the command, then its answer
// (opcode, status word, payload).
Bytes Exchange(Kl450Model& model, std::uint16_t opcode, const Bytes& parameters = {})
{
    // The command is the opcode, high byte first, followed by the parameters.
    Bytes command(2 + parameters.size());
    command[0] = static_cast<std::uint8_t>(opcode >> 8);
    command[1] = static_cast<std::uint8_t>(opcode);
    std::copy(parameters.begin(), parameters.end(), command.begin() + 2);
    qnd::sim::ControlSetup announce;
    announce.requestType = kl450::kAnnounceRequestType;
    announce.request = kl450::kAnnounceRequest;
    // The announcement carries the command length split over value (high 16 bits) and index (low
    // 16 bits).
    announce.value = static_cast<std::uint16_t>(command.size() >> 16);
    announce.index = static_cast<std::uint16_t>(command.size());
    Bytes none;
    Bytes answer;
    // A failing step is reported, but the test goes on with whatever the answer holds, possibly
    // nothing.
    if (model.control(announce, none) != qnd::usb::kSuccess ||
        model.writePipe(kl450::kCommandEndpoint, command) != qnd::usb::kSuccess ||
        model.readPipe(kl450::kAnswerEndpoint, 0x20000, answer) != qnd::usb::kSuccess)
        ADD_FAILURE() << "no answer to opcode " << opcode;
    return answer;
}

std::size_t RecordCount(Kl450Model& model)
{
    const Bytes answer = Exchange(model, 0x7819);
    // An answer is the opcode and status word, four bytes, then the payload; only a two-byte count
    // makes six bytes, and anything else counts as zero.
    return answer.size() == 6 ? static_cast<std::size_t>((answer[4] << 8) | answer[5]) : 0;
}

// The record's bytes after the opcode and status word.
Bytes Record(Kl450Model& model, std::uint16_t index)
{
    const Bytes answer =
        Exchange(model, 0x7820, {static_cast<std::uint8_t>(index >> 8), static_cast<std::uint8_t>(index)});
    return answer.size() < 4 ? Bytes{} : Bytes(answer.begin() + 4, answer.end());
}

int Act(Kl450Model& model, const std::vector<std::string>& words, const Bytes& data, std::string& text)
{
    Bytes out;
    return model.act("add-records", words, data, out, text);
}

TEST(Kl450ModelRecords, AddedRecordsAreNumberedAfterTheStoredOnesAndKeepTheirContent)
{
    Kl450Model model;
    model.addRecord({0x12, 0x34, 0xEE});
    const Bytes payload{0xFF, 0xFF, 0x07, 0xEA, 3, 14, 9, 26, 53, 0xA5};
    std::string text;
    // Three hundred copies after the one stored record occupy indexes 1 to 300.
    ASSERT_EQ(Act(model, {"300"}, payload, text), qnd::usb::kSuccess) << text;
    ASSERT_EQ(RecordCount(model), 301u);
    EXPECT_EQ(Record(model, 0), (Bytes{0x12, 0x34, 0xEE})) << "a record stored before is left as it was";
    // The chosen indexes cross the byte boundary: 255 must start 0x00 0xFF and 256 must start 0x01
    // 0x00, replacing the payload's 0xFF 0xFF.
    for (const std::uint16_t index : {1, 2, 255, 256, 300}) {
        SCOPED_TRACE(index);
        Bytes expected = payload;
        expected[0] = static_cast<std::uint8_t>(index >> 8);
        expected[1] = static_cast<std::uint8_t>(index);
        EXPECT_EQ(Record(model, index), expected);
    }
}

TEST(Kl450ModelRecords, RefusedRequestsStoreNothing)
{
    const struct
    {
        const char* why;
        std::size_t storedBefore;
        std::vector<std::string> words;
        Bytes payload;
    } cases[] = {
        {"a payload too short to carry its number", 0, {"2"}, {0x01}},
        {"no payload", 0, {"2"}, {}},
        {"more than the 16-bit count can say", 1, {"65535"}, {0, 0, 1}},
        {"a count beyond 16 bits", 0, {"65536"}, {0, 0, 1}},
        {"no count", 0, {}, {0, 0, 1}},
        {"a count that is no number", 0, {"many"}, {0, 0, 1}},
        {"a negative count", 0, {"-1"}, {0, 0, 1}},
    };
    // Each case gets a fresh model, and each refusal must explain itself in text and leave the
    // count unchanged. With one record stored, 65535 more would make 65536, one past what the
    // 16-bit count can hold.
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.why);
        Kl450Model model;
        for (std::size_t i = 0; i < entry.storedBefore; ++i)
            model.addRecord({0, 0, 9});
        std::string text;
        EXPECT_NE(Act(model, entry.words, entry.payload, text), qnd::usb::kSuccess);
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(RecordCount(model), entry.storedBefore);
    }
}

} // namespace
