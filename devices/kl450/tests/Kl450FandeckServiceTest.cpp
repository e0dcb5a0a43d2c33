// A fandeck exported by a 45/0 spectrophotometer (colour specifications with a SingleAngle geometry and the
// whole measurement tail), uploaded with `qnd send -d` through qndd: the device receives the fandeck's image.

#include "Kl450ServiceFixture.h"

namespace Kl450Test {
namespace {

Bytes ReadBytes(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

TEST_F(Kl450Service, ASingleAngleFandeckUploadedWithQndArrivesAsItsImage)
{
    ASSERT_NO_FATAL_FAILURE(startWithDevice("E2E-45-0"));
    const Bytes cxf = ReadBytes(QND_FANDECK_DATA "/single-angle.cxf");
    const Bytes golden = ReadBytes(QND_FANDECK_DATA "/sample.fdk");
    ASSERT_FALSE(cxf.empty());
    ASSERT_FALSE(golden.empty());

    auto [exit, printed] =
        qnd({"send", "-t", "90", "-p", mPath, "-d", writeTemporary("single-angle.cxf", cxf), kDevice,
             "Upload", "FileType=Fandeck", "SKU=GT-2024", "FileID=FD-45-0"});
    EXPECT_EQ(exit, 0) << printed;
    ASSERT_EQ(printed.rfind("code: 0\n", 0), 0u) << printed << deviceLog();
    EXPECT_EQ(fetch({"get-file", "GT-2024.fdk"}), golden);
}

} // namespace
} // namespace Kl450Test
