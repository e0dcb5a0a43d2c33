/*
 * Exercises Protocol's three header forms from end to end. The writers are checked against golden
 * bytes, the reader against partial, mixed and malformed streams, and the re-writer and Relay
 * against the writer's own output. Packets come either from Write, which collects what
 * WriteToSocket hands a TestSink, or are built by hand with Be32 and Cat when the bytes must be
 * ones no writer produces. Protocol::Create reads them back from a TestBuffer, and the tests check
 * the buffer's remaining length to see what was consumed or dropped. The fixture pins the
 * process-wide clock, because version-3 headers carry Now() as their timestamp.
 */
#include "qnd/protocol/Protocol.h"

#include "TestBytes.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Eight different bytes, so a version-3 header must show 1 through 8 at offsets 24 to 31. A
// swapped half or a wrong byte order would show up there.
std::uint64_t FixedClock()
{
    return 0x0102030405060708ull;
}

class ProtocolTest : public ::testing::Test
{
protected:
    // The clock is one atomic function pointer shared by the whole process. TearDown passes
    // nullptr, which SetClock turns back into the wall clock, so later tests are unaffected.
    void SetUp() override { Protocol::SetClock(&FixedClock); }
    void TearDown() override { Protocol::SetClock(nullptr); }
};

// Returns every write the sink got, joined together. A refused write is recorded as a test
// failure, but whatever was written is still returned.
Bytes Write(unsigned version, const Bytes& payload, Protocol::Type type, Protocol::Notification notification,
            unsigned pid)
{
    TestSink sink;
    EXPECT_TRUE(Protocol::WriteToSocket(&sink, payload.data(), unsigned(payload.size()), version, type,
                                        notification, pid));
    return sink.all();
}

// Gives the four bytes in big-endian order, the order every header word takes on the wire. For
// example, 24 gives 00 00 00 18.
Bytes Be32(std::uint32_t v)
{
    return {Bytes::value_type(v >> 24), Bytes::value_type(v >> 16), Bytes::value_type(v >> 8),
            Bytes::value_type(v)};
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

// ---- Writers: golden bytes per header form ----

TEST_F(ProtocolTest, WriterGoldenBytesPerForm)
{
    // Legacy form: length 19 is a 12-byte header, 3 payload bytes and a 4-byte zero trailer. Type
    // 4 and notification 2 follow the length, and the pid 77 has no field to go in.
    const Bytes payload = {'a', 'b', 'c'};
    const Bytes legacy =
        Write(1, payload, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, 77);
    EXPECT_EQ(legacy, (Bytes{0, 0, 0, 19, 0, 0, 0, 4, 0, 0, 0, 2, 'a', 'b', 'c', 0, 0, 0, 0}));

    // Version 2: the marker, then length 27 (24 + 3), wire version 1, pid 0x1234, type 4 and
    // notification 1.
    const Bytes v2 =
        Write(2, payload, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand, 0x1234);
    EXPECT_EQ(v2, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 27, 0, 0, 0,   1,   0,  0,
                         0x12, 0x34, 0,    0,    0, 4, 0, 0,  0, 1, 'a', 'b', 'c'}));

    // Version 3: length 35 (32 + 3), wire version 3, pid 9, type 1 and notification 0. Then come
    // the clock's eight bytes, high word first.
    const Bytes v3 = Write(3, payload, Protocol::kProtocolTypeAck, Protocol::kProtocolNotificationNone, 9);
    EXPECT_EQ(v3, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 35, 0, 0, 0, 3, 0, 0, 0,   9,   0,  0,
                         0,    1,    0,    0,    0, 0, 1, 2,  3, 4, 5, 6, 7, 8, 'a', 'b', 'c'}));
}

TEST_F(ProtocolTest, Version3WithTenBytePayloadHasLength42)
{
    const Bytes out =
        Write(3, Bytes(10, 0xAB), Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand, 1);
    // 42 is a 32-byte header plus 10 payload bytes, which is 0x2A in the length word.
    ASSERT_EQ(out.size(), 42u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 12),
              (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0x2A, 0, 0, 0, 3}));
}

TEST_F(ProtocolTest, EachPartIsItsOwnWrite)
{
    const Bytes payload = {1, 2};
    for (unsigned version : {1u, 2u, 3u}) {
        TestSink sink;
        ASSERT_TRUE(Protocol::WriteToSocket(&sink, payload.data(), 2, version, Protocol::kProtocolTypePost,
                                            Protocol::kProtocolNotificationMessage, 5));
        // The legacy form writes header, payload and trailer separately. The other forms write
        // header and payload, so the payload is always the second write.
        ASSERT_EQ(sink.writes.size(), version == 1 ? 3u : 2u) << "version " << version;
        EXPECT_EQ(sink.writes[1], payload);
        EXPECT_EQ(sink.writes[0].size(), version == 1 ? 12u : version == 2 ? 24u : 32u);
    }
    // A zero-length payload leaves only the header write.
    TestSink empty; // no payload: no empty write
    ASSERT_TRUE(Protocol::WriteToSocket(&empty, nullptr, 0, 2, Protocol::kProtocolTypeRegister,
                                        Protocol::kProtocolNotificationStatus, 5));
    EXPECT_EQ(empty.writes.size(), 1u);
}

TEST_F(ProtocolTest, WriterRefusesUnknownVersionAndOversizedPayload)
{
    TestSink sink;
    // Versions 0 and 4 fall outside 1 to 3, so EncodeHeader's overhead is 0 and the write is
    // refused.
    EXPECT_FALSE(Protocol::WriteToSocket(&sink, "x", 1, 0, Protocol::kProtocolTypePost,
                                         Protocol::kProtocolNotificationNone, 1));
    EXPECT_FALSE(Protocol::WriteToSocket(&sink, "x", 1, 4, Protocol::kProtocolTypePost,
                                         Protocol::kProtocolNotificationNone, 1));
    std::uint8_t header[Protocol::kMaxHeaderSize];
    // The same payload bound in every form, so that whatever one form carries, every form can.
    for (unsigned version : {1u, 2u, 3u}) {
        // kMaxPayloadLength is accepted and one more byte is refused, in each form alike.
        EXPECT_EQ(Protocol::EncodeHeader(header, Protocol::kMaxPayloadLength + 1, version, 4, 0, 0, 0), 0u)
            << version;
        EXPECT_NE(Protocol::EncodeHeader(header, Protocol::kMaxPayloadLength, version, 4, 0, 0, 0), 0u)
            << version;
    }
    // Neither refused write put any bytes on the sink.
    EXPECT_TRUE(sink.writes.empty());
}

// ---- Reader ----

TEST_F(ProtocolTest, RoundTripEveryFormAndFields)
{
    const Bytes payload = {'h', 'e', 'l', 'l', 'o'};
    for (unsigned version : {1u, 2u, 3u}) {
        TestBuffer buffer;
        buffer.append(Write(version, payload, Protocol::kProtocolTypePost,
                            Protocol::kProtocolNotificationResponse, 4242));
        auto packet = Protocol::Create(&buffer);
        ASSERT_TRUE(packet) << "version " << version;
        // Create took exactly the one packet, so nothing is left.
        EXPECT_EQ(buffer.length(), 0u);
        EXPECT_EQ(packet->GetProtocolVersion(), version);
        EXPECT_EQ(packet->GetType(), Protocol::kProtocolTypePost);
        EXPECT_EQ(packet->GetNotification(), Protocol::kProtocolNotificationResponse);
        EXPECT_EQ(packet->GetDataLength(), payload.size());
        EXPECT_EQ(Bytes(packet->GetData(), packet->GetData() + packet->GetDataLength()), payload);
        // Legacy has no pid or version field, so both read as 0. Form 2 is written with wire
        // version 1.
        EXPECT_EQ(packet->GetProcessID(), version == 1 ? 0u : 4242u);
        EXPECT_EQ(packet->GetWireVersion(), version == 1 ? 0u : version == 2 ? 1u : 3u);
        // Only the 32-byte header carries a timestamp, here the pinned clock.
        EXPECT_EQ(packet->GetTimestamp(), version == 3 ? FixedClock() : 0u);
    }
}

TEST_F(ProtocolTest, LayoutDescriptorPerForm)
{
    // Mirrors Layout: the byte offsets of length, wire version, pid, type, notification and
    // timestamp, with the header size in the top six bits.
    auto descriptor = [](unsigned len, unsigned ver, unsigned pid, unsigned type, unsigned notif, unsigned ts,
                         unsigned header) {
        return len | ver << 3 | pid << 7 | type << 11 | notif << 16 | ts << 21 | header << 26;
    };
    // Legacy points version and pid at offset 0, the length word. Version 2's timestamp offset is
    // 0 because it has none.
    const std::uint32_t expected[] = {descriptor(0, 0, 0, 4, 8, 0, 12), descriptor(4, 8, 12, 16, 20, 0, 24),
                                      descriptor(4, 8, 12, 16, 20, 24, 32)};
    for (unsigned version : {1u, 2u, 3u}) {
        TestBuffer buffer;
        buffer.append(
            Write(version, {}, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationNone, 1));
        auto packet = Protocol::Create(&buffer);
        ASSERT_TRUE(packet);
        EXPECT_EQ(packet->GetLayoutDescriptor(), expected[version - 1]) << "version " << version;
    }
}

TEST_F(ProtocolTest, WaitsForFourBytesThenForTheWholePacket)
{
    const Bytes packet =
        Write(3, {1, 2, 3}, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, 1);
    TestBuffer buffer;
    // With any prefix short of the whole packet, Create returns nothing and keeps every byte, so
    // the buffer holds i + 1 bytes.
    for (std::size_t i = 0; i + 1 < packet.size(); ++i) {
        buffer.append({packet[i]});
        EXPECT_FALSE(Protocol::Create(&buffer)) << "after " << i + 1 << " bytes";
        EXPECT_EQ(buffer.length(), i + 1);
    }
    // The last byte completes the packet, and all 36 bytes are consumed.
    buffer.append({packet.back()});
    EXPECT_TRUE(Protocol::Create(&buffer));
    EXPECT_EQ(buffer.length(), 0u);
}

TEST_F(ProtocolTest, TwoPacketsInOneBufferComeOutInOrder)
{
    TestBuffer buffer;
    // A legacy and a version-2 packet share one stream. Each Create takes exactly one and tells
    // the forms apart by the marker.
    buffer.append(Write(1, {7}, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand, 0));
    buffer.append(Write(2, {8, 9}, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage, 3));
    auto first = Protocol::Create(&buffer);
    auto second = Protocol::Create(&buffer);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->GetNotification(), Protocol::kProtocolNotificationCommand);
    EXPECT_EQ(second->GetNotification(), Protocol::kProtocolNotificationMessage);
    EXPECT_EQ(second->GetDataLength(), 2u);
    // The buffer is now empty, so there is nothing more to read.
    EXPECT_FALSE(Protocol::Create(&buffer));
}

TEST_F(ProtocolTest, WireVersionTwoIsReadAsVersionTwo)
{
    TestBuffer buffer;
    // Wire version 2 is written by hand because the writer sends 1 for form 2. The reader maps 1
    // and 2 to the 24-byte layout, and length 24 means an empty payload.
    buffer.append(Cat({Be32(0xFFFFFFFF), Be32(24), Be32(2), Be32(5), Be32(4), Be32(3)}));
    auto packet = Protocol::Create(&buffer);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->GetProtocolVersion(), 2u);
    EXPECT_EQ(packet->GetDataLength(), 0u);
}

// Every invalid packet empties the whole buffer, packets behind it included.
TEST_F(ProtocolTest, InvalidPacketsEmptyTheBuffer)
{
    const Bytes good = Write(2, {1}, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, 1);
    // Each length case sits just past a bound. For example, kMaxPayloadLength + 17 is one payload
    // byte over the 12-byte header plus 4-byte trailer, 23 is below 24, and 12 is below the legacy
    // minimum of 16.
    const struct
    {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"wire version 4", Cat({Be32(0xFFFFFFFF), Be32(24), Be32(4), Be32(1), Be32(4), Be32(0)})},
        {"wire version 0", Cat({Be32(0xFFFFFFFF), Be32(24), Be32(0), Be32(1), Be32(4), Be32(0)})},
        {"legacy notification 6", Cat({Be32(16), Be32(4), Be32(6), Be32(0)})},
        {"type 7", Cat({Be32(0xFFFFFFFF), Be32(24), Be32(1), Be32(1), Be32(7), Be32(0)})},
        {"length 0", Cat({Be32(0xFFFFFFFF), Be32(0), Be32(1), Be32(1), Be32(4), Be32(0)})},
        {"length above the cap, judged before its bytes arrive",
         Cat({Be32(0xFFFFFFFF), Be32(Protocol::kMaxLength + 1), Be32(3), Be32(1), Be32(4), Be32(0), Be32(0),
              Be32(0)})},
        {"version-2 payload above what a version-3 relay can carry",
         Cat({Be32(0xFFFFFFFF), Be32(Protocol::kMaxLength), Be32(1), Be32(1), Be32(4), Be32(0)})},
        {"legacy payload above what a version-3 relay can carry",
         Cat({Be32(Protocol::kMaxPayloadLength + 17), Be32(4), Be32(0), Be32(0)})},
        {"length below the marker header",
         Cat({Be32(0xFFFFFFFF), Be32(23), Be32(1), Be32(1), Be32(4), Be32(0)})},
        {"length below the version-3 header",
         Cat({Be32(0xFFFFFFFF), Be32(24), Be32(3), Be32(1), Be32(4), Be32(0), Be32(0), Be32(0)})},
        {"legacy length below header and trailer", Cat({Be32(12), Be32(4), Be32(0), Be32(0)})},
    };
    for (const auto& c : cases) {
        TestBuffer buffer;
        buffer.append(c.bytes);
        buffer.append(good);
        // The bad packet and the good one queued behind it are both gone.
        EXPECT_FALSE(Protocol::Create(&buffer)) << c.what;
        EXPECT_EQ(buffer.length(), 0u) << c.what;
        // After the buffer is emptied, the next packet starts cleanly at offset 0.
        buffer.append(good); // the connection's next packet reads fine
        EXPECT_TRUE(Protocol::Create(&buffer)) << c.what;
    }
}

// A header says all there is to judge: with a bad type or notification the stream is out of
// step, and waiting for the payload its length announces would leave the connection silent.
TEST_F(ProtocolTest, BadHeaderIsJudgedBeforeItsPayloadArrives)
{
    // Each header announces length 1000 but is refused with no payload present. The 00 01 02 03
    // case has no marker, so it is read as legacy and refused.
    const struct
    {
        const char* what;
        Bytes header;
    } cases[] = {
        {"legacy type 99", Cat({Be32(1000), Be32(99), Be32(1)})},
        {"legacy notification 6", Cat({Be32(1000), Be32(4), Be32(6)})},
        {"legacy form read from 00 01 02 03", Cat({Be32(0x00010203), Be32(0x00010203), Be32(0x00010203)})},
        {"version 2 type 99", Cat({Be32(0xFFFFFFFF), Be32(1000), Be32(1), Be32(1), Be32(99), Be32(1)})},
        {"version 3 notification 7",
         Cat({Be32(0xFFFFFFFF), Be32(1000), Be32(3), Be32(1), Be32(4), Be32(7), Be32(0), Be32(0)})},
    };
    for (const auto& c : cases) {
        TestBuffer buffer;
        buffer.append(c.header);
        EXPECT_FALSE(Protocol::Create(&buffer)) << c.what;
        EXPECT_EQ(buffer.length(), 0u) << c.what;
    }
    // A sound header still waits for its payload.
    TestBuffer buffer;
    // Wire version 1, type 4 and notification 1 pass, so Create waits and all 24 header bytes stay
    // put.
    buffer.append(Cat({Be32(0xFFFFFFFF), Be32(1000), Be32(1), Be32(1), Be32(4), Be32(1)}));
    EXPECT_FALSE(Protocol::Create(&buffer));
    EXPECT_EQ(buffer.length(), 24u);
}

TEST_F(ProtocolTest, LengthAtTheCapWaitsForItsBytes)
{
    TestBuffer buffer;
    // A length exactly at kMaxLength is not refused. It waits, keeping the 32 header bytes.
    buffer.append(Cat({Be32(0xFFFFFFFF), Be32(Protocol::kMaxLength), Be32(3), Be32(1), Be32(4), Be32(0),
                       Be32(0), Be32(0)}));
    EXPECT_FALSE(Protocol::Create(&buffer));
    EXPECT_EQ(buffer.length(), 32u);
}

// Every header field is taken to host order, whatever the payload length: a valid
// empty-payload packet with a non-zero notification (Register) must be accepted.
TEST_F(ProtocolTest, EmptyPayloadHeadersAreConvertedWhole)
{
    // Type 2, pid 99 and length 24: these three notifications must survive an empty payload.
    for (std::uint32_t notification : {0u, 2u, 5u}) {
        TestBuffer buffer;
        buffer.append(Cat({Be32(0xFFFFFFFF), Be32(24), Be32(1), Be32(99), Be32(2), Be32(notification)}));
        auto packet = Protocol::Create(&buffer);
        ASSERT_TRUE(packet) << notification;
        EXPECT_EQ(packet->GetNotification(), notification);
        EXPECT_EQ(packet->GetType(), Protocol::kProtocolTypeRegister);
        EXPECT_EQ(packet->GetProcessID(), 99u);
    }
    // The 64-bit timestamp is also swapped to host order when no payload follows.
    TestBuffer buffer; // version 3, empty payload: timestamp converted too
    buffer.append(
        Write(3, {}, Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationDeviceClose, 1));
    auto packet = Protocol::Create(&buffer);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->GetNotification(), Protocol::kProtocolNotificationDeviceClose);
    EXPECT_EQ(packet->GetTimestamp(), FixedClock());
}

TEST_F(ProtocolTest, TypeZeroPassesTheReader)
{
    TestBuffer buffer;
    // Length 16 is the legacy header plus trailer. The reader bounds type only from above, so 0
    // passes.
    buffer.append(Cat({Be32(16), Be32(0), Be32(0), Be32(0)}));
    auto packet = Protocol::Create(&buffer);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->GetType(), 0u);
    EXPECT_EQ(packet->GetDataLength(), 0u);
}

// The legacy writer's announced length is what it sends, so a legacy stream of several
// packets stays in step.
TEST_F(ProtocolTest, LegacyStreamStaysInStep)
{
    TestBuffer buffer;
    buffer.append(
        Write(1, {1, 2, 3}, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationCommand, 0));
    buffer.append(Write(1, {}, Protocol::kProtocolTypeRegister, Protocol::kProtocolNotificationStatus, 0));
    buffer.append(Write(1, {9}, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationMessage, 0));
    std::vector<std::uint32_t> sizes;
    // Three legacy packets of 3, 0 and 1 payload bytes come out in order. This only works if each
    // announced length covers its trailer.
    while (auto packet = Protocol::Create(&buffer))
        sizes.push_back(packet->GetDataLength());
    EXPECT_EQ(sizes, (std::vector<std::uint32_t>{3, 0, 1}));
    EXPECT_EQ(buffer.length(), 0u);
}

// ---- Re-writer ----

TEST_F(ProtocolTest, RewriterChangesOnlyTheHeaderForm)
{
    TestBuffer buffer;
    buffer.append(
        Write(2, {5, 6, 7}, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, 321));
    auto packet = Protocol::Create(&buffer);
    ASSERT_TRUE(packet);

    TestSink own;
    // Writing at kOwnVersion gives back the version-2 bytes the packet arrived in.
    ASSERT_TRUE(packet->WriteToSocket(&own, Protocol::kOwnVersion));
    EXPECT_EQ(own.all(),
              Write(2, {5, 6, 7}, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, 321));

    TestSink v3;
    ASSERT_TRUE(packet->WriteToSocket(&v3, 3));
    EXPECT_EQ(v3.all(),
              Write(3, {5, 6, 7}, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, 321));

    TestSink legacy;
    // The legacy form has no pid field, so 321 is dropped.
    ASSERT_TRUE(packet->WriteToSocket(&legacy, 1));
    EXPECT_EQ(legacy.all(),
              Write(1, {5, 6, 7}, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, 0));

    TestSink replaced; // the hub writes the sender's verified process id
    // The third argument replaces the received pid 321 with 55.
    ASSERT_TRUE(packet->WriteToSocket(&replaced, 3, 55u));
    EXPECT_EQ(replaced.all(),
              Write(3, {5, 6, 7}, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationStatus, 55));
}

// The hub's relay: the bytes a packet taken from a sharing buffer is written with are the
// re-writer's, and every receiver gets the one received payload, not a copy of it.
TEST_F(ProtocolTest, RelaySharesThePayloadAndWritesEachForm)
{
    SharingTestBuffer buffer;
    const Bytes payload = {9, 8, 7, 6, 5};
    const Bytes packetBytes =
        Write(3, payload, Protocol::kProtocolTypePost, Protocol::kProtocolNotificationResponse, 4);
    // 33 bytes are the full 32-byte header plus one payload byte. That is enough for the buffer to
    // learn the 37-byte total.
    buffer.append(Bytes(packetBytes.begin(), packetBytes.begin() + 33));
    EXPECT_FALSE(Protocol::Create(&buffer));
    EXPECT_EQ(buffer.expected, packetBytes.size()) << "the buffer learns the packet's length from its header";
    buffer.append(Bytes(packetBytes.begin() + 33, packetBytes.end()));
    auto packet = Protocol::Create(&buffer);
    ASSERT_TRUE(packet);
    EXPECT_EQ(buffer.length(), 0u);

    // One Relay, with pid 77, serves every receiver and form.
    Protocol::Relay relay(*packet, 77);
    std::vector<SharingTestSink> sinks(4);
    const unsigned versions[] = {1, 2, 3, 3};
    for (std::size_t i = 0; i < sinks.size(); ++i) {
        ASSERT_TRUE(relay.writeTo(&sinks[i], versions[i]));
        EXPECT_EQ(sinks[i].all(), Write(versions[i], payload, Protocol::kProtocolTypePost,
                                        Protocol::kProtocolNotificationResponse, versions[i] == 1 ? 0 : 77))
            << "version " << versions[i];
        // Each sink gets one shared buffer, the very pointer the packet's data lives at.
        ASSERT_EQ(sinks[i].shared.size(), 1u);
        EXPECT_EQ(sinks[i].shared[0].get(), packet->GetData());
    }
    // An unknown version is refused for a relay too.
    EXPECT_FALSE(relay.writeTo(&sinks[0], 4));
}

TEST_F(ProtocolTest, VersionThreeCopyCarriesTheWritersTime)
{
    TestBuffer buffer;
    // A hand-made version-3 header whose timestamp is 42, in the low word.
    buffer.append(Cat({Be32(0xFFFFFFFF), Be32(32), Be32(3), Be32(1), Be32(4), Be32(1), Be32(0), Be32(42)}));
    auto packet = Protocol::Create(&buffer);
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->GetTimestamp(), 42u);
    TestSink sink;
    ASSERT_TRUE(packet->WriteToSocket(&sink, 3));
    TestBuffer again;
    again.append(sink.all());
    auto copy = Protocol::Create(&again);
    ASSERT_TRUE(copy);
    // Re-writing stamps the writer's own clock, not the 42 it received.
    EXPECT_EQ(copy->GetTimestamp(), FixedClock());
}

TEST_F(ProtocolTest, NotificationNames)
{
    // Any value with no case, such as 7, gets an empty string.
    EXPECT_STREQ(Protocol::NotificationName(1), "kProtocolNotificationCommand");
    EXPECT_STREQ(Protocol::NotificationName(7), "");
}

} // namespace
