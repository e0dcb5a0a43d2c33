/*
 * Checks the byte-level protocol that the Chroma and Sigma calls speak to a simulated colorimeter
 * opened with ChromaOpenComm_M. Each frame is a byte count followed by the command and its
 * arguments, so {2, 8, 121} is command 8 with argument 121. The tests cover EEPROM reads that
 * retry until the reply echoes their command, an early stop on transfer failure, writes skipped
 * when the byte already matches, big-endian integration time, version text, short replies, the
 * type check on extended EEPROM, and 16-bit EEPROM addresses.
 */
#include "PimFixture.h"

using namespace pimtest;

namespace {

class ProtocolTest : public PimFixture
{
protected:
    qnd::sim::ColorimeterModel& openComm(std::uint32_t type = 4)
    {
        auto& model = attach(type);
        EXPECT_EQ(0, ChromaOpenComm_M(ctx(), 1, 0));
        // The log is cleared after the open so each test counts only its own frames.
        model.clearLog();
        return model;
    }
};

TEST_F(ProtocolTest, EEPROMReadRetriesUntilTheReplyEchoesItsCommand)
{
    auto& model = openComm();
    // The model answers the next four reads of command 8 with echo 7. The fifth attempt gets the
    // right echo, so five identical frames go out.
    model.overrideEcho(8, 7, 4);
    std::uint8_t value = 0;
    ASSERT_EQ(0, ChromaReadEEPROMByte_M(ctx(), 121, &value));
    EXPECT_EQ('X', value);
    const auto frames = Frames(model);
    ASSERT_EQ(5u, frames.size());
    for (const auto& f : frames)
        EXPECT_EQ((Bytes{2, 8, 121}), f);

    // Five answers to something else are not an EEPROM byte.
    model.overrideEcho(8, 7, 5);
    value = 0x11;
    // When all five attempts get the wrong echo, the read fails and the caller's byte keeps its
    // old value.
    EXPECT_EQ(kPimErrBadEcho, ChromaReadEEPROMByte_M(ctx(), 121, &value));
    EXPECT_EQ(0x11, value);
}

TEST_F(ProtocolTest, ATransferFailureEndsTheRetriesAtOnce)
{
    auto& model = openComm();
    model.overrideEcho(8, 7, 1);
    failRequest(5, qnd::usb::kErrorIo); // second attempt, its second byte
    std::uint8_t value = 0;
    testing::internal::CaptureStdout();
    // The transfer error code, 749, is returned as it stands, and no further attempt follows.
    EXPECT_EQ(749, ChromaReadEEPROMByte_M(ctx(), 5, &value));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(4u, model.requests().size()) << "the failed fifth request is the last";
}

TEST_F(ProtocolTest, EEPROMWritesOnlyWhatDiffers)
{
    auto& model = openComm();
    ASSERT_EQ(0, ChromaWriteEEPROMByte_M(ctx(), 121, 'X'));
    // Address 121 already holds 'X', so only the comparison read is sent and no write frame
    // follows.
    EXPECT_EQ((std::vector<Bytes>{{2, 8, 121}}), Frames(model));
    model.clearLog();
    ASSERT_EQ(0, ChromaWriteEEPROMByte_M(ctx(), 120, 0x42));
    // When the byte differs, the read is followed by command 7 carrying the address and the new
    // value.
    EXPECT_EQ((std::vector<Bytes>{{2, 8, 120}, {3, 7, 120, 0x42}}), Frames(model));
    EXPECT_EQ(0x42, model.eeprom()[120]);
    model.clearLog();
    ASSERT_EQ(0, ChromaForceWriteEEPROMByte_M(ctx(), 120, 0x42));
    // The forced write skips the comparison read and always sends the write.
    EXPECT_EQ((std::vector<Bytes>{{3, 7, 120, 0x42}}), Frames(model));
}

TEST_F(ProtocolTest, IntegrationTimeIsSentMostSignificantByteFirstAndReadBack)
{
    auto& model = openComm();
    ASSERT_EQ(0, ChromaSetIntegrationTime_M(ctx(), 1000));
    // 1000 is 0x000003E8, sent as 0, 0, 3, 232, and command 6 follows to read the value back.
    EXPECT_EQ((std::vector<Bytes>{{5, 5, 0, 0, 3, 232}, {1, 6}}), Frames(model));
    EXPECT_EQ(1000u, ctx()->integrationTicks);
    EXPECT_EQ(1000u, model.integrationTicks());
    // 2^32 does not fit in the four bytes sent, so it is rejected.
    EXPECT_EQ(kPimErrBadArgument, ChromaSetIntegrationTime_M(ctx(), 0x100000000ull));
}

TEST_F(ProtocolTest, VersionTextIsTheReplyAfterItsEcho)
{
    auto& model = openComm();
    // The buffer is pre-filled so a result that was never written would show.
    char version[8] = "zzzzzzz";
    ASSERT_EQ(0, ChromaGetVersionString_M(ctx(), version));
    EXPECT_STREQ("4.10", version);
    model.queueVersions({""});
    ASSERT_EQ(0, ChromaGetVersionString_M(ctx(), version));
    EXPECT_STREQ("", version);
    model.clearLog();
    // A null buffer is refused before any request goes out.
    EXPECT_EQ(kPimErrBadArgument, ChromaGetVersionString_M(ctx(), nullptr));
    EXPECT_TRUE(model.requests().empty());
}

TEST_F(ProtocolTest, ShortRepliesAreRefusedNotDecoded)
{
    auto& model = openComm();
    std::uint64_t count = 77;
    for (std::uint8_t code : {1, 2, 3}) {
        // The model gives a short reply to channel command code. The read is refused and count
        // keeps its 77.
        model.overrideCount(code, 3, 1);
        const PimResult r = code == 1   ? ChromaMeasureRedChannel_M(ctx(), &count)
                            : code == 2 ? ChromaMeasureGreenChannel_M(ctx(), &count)
                                        : ChromaMeasureBlueChannel_M(ctx(), &count);
        EXPECT_EQ(kPimErrShortReply, r) << int(code);
        EXPECT_EQ(77u, count);
    }
}

TEST_F(ProtocolTest, ExtendedEEPROMBelongsToThePllModels)
{
    openComm(4);
    std::uint8_t value = 0;
    EXPECT_EQ(kPimErrNotAvailable, ChromaReadExtendedEEPROMByte_M(ctx(), 130, &value));
    ChromaClose_M(ctx());
    DeviceContext closed{};
    closed.calibratorType = 11;
    // A zero-initialised context of type 11 was never opened, so the Sigma read reports
    // kPimErrNotOpen.
    EXPECT_EQ(kPimErrNotOpen, SigmaReadExtendedEEPROMByte_M(&closed, 130, &value));
}

TEST_F(ProtocolTest, EEPROMOfTheDisplayLiteIsReachedWithSixteenBitAddresses)
{
    piSetProductInfo(kVendor, kDisplayLite);
    auto& model = openComm(27);
    std::uint8_t value = 0;
    ASSERT_EQ(0, ChromaReadEEPROMByteX_M(ctx(), 299, &value));
    EXPECT_EQ(0x01, value);
    ASSERT_EQ(0, ChromaWriteEEPROMByteX_M(ctx(), 298, 'Z'));
    // Addresses go high byte first: 299 is 1, 43 and 298 is 1, 42. The write first reads 298 with
    // command 25, then writes with command 24.
    EXPECT_EQ((std::vector<Bytes>{{4, 25, 1, 43, 1}, {4, 25, 1, 42, 1}, {4, 24, 1, 42, 'Z'}}), Frames(model));
    EXPECT_EQ('Z', model.eeprom()[298]);
}

} // namespace
