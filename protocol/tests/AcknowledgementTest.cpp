// The acknowledgement record: what one side writes the other reads, and short or damaged
// records are refused without reading past them.

#include "qnd/protocol/Acknowledgement.h"
#include "qnd/protocol/Protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using qnd::protocol::Acknowledgement;
using qnd::protocol::AcknowledgementError;

std::vector<std::uint8_t> Bytes(const std::string& text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

TEST(Acknowledgement, RoundTripAndItsLimits)
{
    const std::string longIdentifier(2000, 'u');
    const std::vector<Acknowledgement> records = {
        {2, 4242, "uid-1", "/sys/devices/qnd-sim/usb1/1-1"},
        {0, -1, "", ""},
        {1, 7, longIdentifier, "client"},
    };
    for (const Acknowledgement& sent : records) {
        const auto bytes = Bytes(qnd::protocol::EncodeAcknowledgement(sent));
        EXPECT_EQ(bytes.size(), Protocol::kAckNameOffset + sent.name.size() + 1);
        Acknowledgement read;
        ASSERT_EQ(qnd::protocol::ParseAcknowledgement(bytes.data(), bytes.size(), read),
                  AcknowledgementError::None);
        EXPECT_EQ(read.clientType, sent.clientType);
        EXPECT_EQ(read.processId, sent.processId);
        // The identifier's field keeps its terminator: a longer one is cut to 1,023 bytes.
        EXPECT_EQ(read.processIdentifier, sent.processIdentifier.substr(0, Protocol::kAckIdentifierSize - 1));
        EXPECT_EQ(read.name, sent.name);
    }
}

TEST(Acknowledgement, ShortOrUnterminatedRecordsAreRefused)
{
    Acknowledgement read;
    std::vector<std::uint8_t> bytes(Protocol::kAckNameOffset - 1, 0);
    EXPECT_EQ(qnd::protocol::ParseAcknowledgement(bytes.data(), bytes.size(), read),
              AcknowledgementError::TooShort);
    EXPECT_EQ(qnd::protocol::ParseAcknowledgement(nullptr, 0, read), AcknowledgementError::TooShort);

    bytes.assign(Protocol::kAckNameOffset, 'x');
    EXPECT_EQ(qnd::protocol::ParseAcknowledgement(bytes.data(), bytes.size(), read),
              AcknowledgementError::IdentifierNotTerminated);

    // A name without its terminator ends with the data.
    bytes = Bytes(qnd::protocol::EncodeAcknowledgement({2, 1, "id", "name"}));
    bytes.pop_back();
    bytes.pop_back();
    ASSERT_EQ(qnd::protocol::ParseAcknowledgement(bytes.data(), bytes.size(), read),
              AcknowledgementError::None);
    EXPECT_EQ(read.name, "nam");
}

} // namespace
