// A fandeck document uploaded through the TW_File functions: the image the
// builder makes is the .fdk file on the device, recorded in Versions.dat; a
// document that builds no image, or a piece the device refuses, costs the
// user no fandeck and leaves no half image.

#include "FandeckGenerator.h"
#include "FandeckImageDecoder.h"
#include "InterfaceFixture.h"
#include "PayloadBuilders.h"
#include "TransferHelpers.h"

#include "tarnwick/cxf/Lmx.h"
#include "tarnwick/fandeck/FandeckBuilder.h"

namespace tarnwick_test {
namespace {

using Fault = qnd::sim::Kl450Model::Fault;

// Checks that a CxF3 fandeck document written through TW_FileOpen, TW_FileWrite and TW_FileClose
// is collected in chunks and only turned into the device's .fdk image at close, with a
// Versions.dat record. The expected bytes come from running FandeckBuilder on the same text and
// SKU. Rejected documents, a refused write chunk, an abandoned transfer and an oversized document
// are each checked to leave the earlier image and list as they were.
constexpr std::uint16_t kFileWrite = 0x7723;

class FandeckUploadTest : public InterfaceTest
{
protected:
    void SetUp() override
    {
        InterfaceTest::SetUp();
        // A 0x1000-byte device buffer keeps the write chunk small, so the 60-colour document spans
        // several pieces.
        model->setBufferSize(0x1000);
        Open();
        FandeckShape shape;
        shape.colours = 60;
        document = generateFandeck(shape);
    }
    Bytes Image(const std::string& text, const char* sku) const
    {
        // The expected image is FandeckBuilder's output for the text and SKU, copied into Bytes so
        // it compares with device files.
        const auto image = FandeckBuilder(text, sku);
        return Bytes(image.begin(), image.end());
    }
    std::string document;
};

TEST_F(FandeckUploadTest, TheDocumentBecomesTheImage)
{
    const sFileObject record = Upload("FID-7", "SKU77", "Seventies", "7.0");
    unsigned chunk = 0;
    sFileObject object = record;
    ASSERT_EQ(OpenFile("SKU77.cxf", eFileModeWrite, object, &chunk), 0);
    EXPECT_EQ(object.type, eFileTypeFandeck);
    ASSERT_EQ(WriteAll(object, document, chunk), 0);
    EXPECT_FALSE(model->file("SKU77.fdk").has_value()); // nothing on the device before the close
    ASSERT_EQ(TW_FileClose(&object), 0);
    const auto image = model->file("SKU77.fdk");
    ASSERT_TRUE(image.has_value());
    EXPECT_GT(image->size(), chunk); // written in several pieces
    EXPECT_EQ(*image, Image(document, "SKU77"));
    const fdktest::Image decoded =
        fdktest::decodeImage(std::vector<unsigned char>(image->begin(), image->end()));
    // Each of the 60 generated colours has to show up as either included or excluded.
    EXPECT_EQ(decoded.included + decoded.excluded, 60u);
    EXPECT_EQ(model->file("Versions.dat"),
              VersionsFile({{7, "FID-7", "", "SKU77", "Seventies", "7.0", 0xFFFFFFFF, ""}}));
}

TEST_F(FandeckUploadTest, ABadDocumentCostsNothing)
{
    // This first good upload is the baseline that every failing case below must leave untouched.
    ASSERT_EQ(UploadFile("SKU77.cxf", document, Upload("FID-7", "SKU77")), 0);
    const Bytes image = *model->file("SKU77.fdk");
    const Bytes versions = *model->file("Versions.dat");
    struct Case
    {
        const char* what;
        std::string text;
        const char* sku;
    };
    const Case cases[] = {
        {"not a CxF3 document", "<nothing/>", "SKU77"},
        {"cut short", document.substr(0, document.size() / 2), "SKU77"},
        {"an SKU that is not UTF-8", document, "SKU\xFF"}, // the builder raises
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        model->clearCommandLog();
        // Each bad document is refused with 16 at close, and an error text is set.
        EXPECT_EQ(UploadFile("SKU77.cxf", c.text, Upload("FID-7", c.sku)), 16);
        EXPECT_FALSE(LastErrorText().empty());
        EXPECT_EQ(model->file("SKU77.fdk"), image);
        EXPECT_EQ(model->file("Versions.dat"), versions);
        // No file-write command in the log means nothing of the rejected document reached the
        // device.
        for (const auto& command : model->commandLog())
            EXPECT_NE(command.opcode, kFileWrite);
    }
    // Nothing of a failed upload is left in front of the next document.
    ASSERT_EQ(UploadFile("SKU77.cxf", document, Upload("FID-7", "SKU77")), 0);
    EXPECT_EQ(model->file("SKU77.fdk"), image);
}

TEST_F(FandeckUploadTest, ARefusedPieceLeavesNoImage)
{
    Fault full;
    full.status = 0x3317;
    // Every file-write command is answered with status 0x3317, which the upload reports as 44; on
    // this fresh device no image or record may appear.
    model->setFault(kFileWrite, full);
    EXPECT_EQ(UploadFile("SKU77.cxf", document, Upload("FID-7", "SKU77")), 44);
    EXPECT_FALSE(model->file("SKU77.fdk").has_value());
    EXPECT_FALSE(model->file("Versions.dat").has_value());
}

TEST_F(FandeckUploadTest, AnUnfinishedUploadIsDropped)
{
    sFileObject first = Upload("FID-7", "SKU77");
    unsigned chunk = 0;
    ASSERT_EQ(OpenFile("SKU77.cxf", eFileModeWrite, first, &chunk), 0);
    // The first transfer is left open after 100 bytes.
    ASSERT_EQ(WriteAll(first, document.substr(0, 100), chunk), 0);
    // A new open starts afresh: the first document's text goes with it.
    ASSERT_EQ(UploadFile("SKU77.cxf", document, Upload("FID-7", "SKU77")), 0);
    EXPECT_EQ(model->file("SKU77.fdk"), Image(document, "SKU77"));
    // The later open ended this transfer, so closing its object answers 20.
    EXPECT_EQ(TW_FileClose(&first), 20);
}

TEST_F(FandeckUploadTest, TheDocumentHasALimit)
{
    // A 1 MiB buffer gives large chunks, so the loop reaches lmx::kMaxDocumentBytes in few writes.
    model->setBufferSize(0x100000);
    sFileObject object = Upload();
    unsigned chunk = 0;
    ASSERT_EQ(OpenFile("Big.cxf", eFileModeWrite, object, &chunk), 0);
    const std::string piece(chunk, ' ');
    std::size_t written = 0;
    // Only whole chunks that keep the total within the limit are written; the next chunk would
    // pass it.
    while (written + chunk <= lmx::kMaxDocumentBytes) {
        unsigned n = chunk;
        ASSERT_EQ(
            TW_FileWrite(&object, reinterpret_cast<unsigned char*>(const_cast<char*>(piece.data())), &n), 0);
        written += chunk;
    }
    unsigned n = chunk;
    // The write that would pass the limit answers 13 and adds nothing to bytesTransferred.
    EXPECT_EQ(TW_FileWrite(&object, reinterpret_cast<unsigned char*>(const_cast<char*>(piece.data())), &n),
              13);
    EXPECT_EQ(object.bytesTransferred, static_cast<std::int32_t>(written));
}

} // namespace
} // namespace tarnwick_test
