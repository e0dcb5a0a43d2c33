// The z6Pro docked in its z6iO table through the whole service: qndd with the built
// bundles, both on the simulation bus (qnd-usbsim), this process as a client.

#include "ScanningTestSupport.h"
#include "ServiceFixture.h"

#include "QuenraDevice/Testing/StatusRecorder.h"

#include <sys/stat.h>

namespace ScanningTest {
namespace {

constexpr double kWait = 90.0;
const char* const kDevice = "z6Pro";

class z6ProService : public ServiceFixture
{
protected:
    void SetUp() override
    {
        startService({"QND_PLUGIN_CONNECT_RETRY_DELAY=0.1", "QND_PLUGIN_CONNECT_TIMEOUT=90",
                      "QND_LAUNCH_LOCK_WAIT=90"});
        ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
    }
    void TearDown() override
    {
        if (HasFailure()) {
            std::ifstream file(mFolder + "/log/device_z6Pro.log");
            std::cerr << "device_z6Pro.log:\n" << file.rdbuf() << "\n";
        }
        ServiceFixture::TearDown();
    }
};

TEST_F(z6ProService, TheTableScansAChartWholeAndRowByRowInBothDirections)
{
    const std::string table = attach("z6iO", "E2E-T", "dock");
    attach("z6Pro", "E2E-I", "dock");
    ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
    ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kWait));
    auto ask = [&](const std::string& name, const Arguments& arguments = {}) {
        return Ask(kDevice, name, arguments, table, kWait);
    };
    ASSERT_EQ(ask("Calibrate").code, 0) << qnddLog();
    ASSERT_EQ(ask("SetMode", {{"Mode", "ScanningReflectance"}}).code, 0);
    ASSERT_EQ(ask("SetAttribute", {{"key", "PatchesPerLine"}, {"value", "6"}}).code, 0);
    const std::vector<std::string> columns = {"0", "1", "2", "3", "4", "5"};
    auto collect = [&](const Arguments& chart, std::size_t count) {
        ResponseCollector collector(kDevice, "Measure", chart, table);
        EXPECT_TRUE(runUntil(kWait, [&] {
            return collector.answers.size() >= count ||
                   (!collector.answers.empty() && collector.answers.back().code != 0);
        }));
        return collector.answers;
    };
    const std::vector<Answer> whole = collect(Chart(""), 4);
    ASSERT_EQ(whole.size(), 4u);
    for (std::size_t r = 0; r < 4; ++r) {
        EXPECT_EQ(whole[r].code, 0);
        EXPECT_EQ(Labels(whole[r], "Row"), std::vector<std::string>(6, std::to_string(r)));
        EXPECT_EQ(Labels(whole[r], "Column"), columns);
    }
    // Row by row the head runs forwards, backwards, forwards, backwards: the columns stay.
    for (int r = 0; r < 4; ++r) {
        const std::vector<Answer> row = collect(Chart(std::to_string(r)), 1);
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0].code, 0) << row[0].message;
        EXPECT_EQ(Labels(row[0], "Row"), std::vector<std::string>(6, std::to_string(r)));
        EXPECT_EQ(Labels(row[0], "Column"), columns);
    }
}

} // namespace
} // namespace ScanningTest
