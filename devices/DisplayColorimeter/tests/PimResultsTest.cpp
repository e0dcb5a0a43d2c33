// The colorimeter library's results in words: its own codes, and a USB transfer's platform
// status that the library cut to 16 bits.

#include "PimResults.h"

#include "Pim/PimContext.h"

#include <gtest/gtest.h>

namespace {

TEST(PimResults, EveryResultIsSaidInWordsWithItsNumber)
{
    struct Row
    {
        long result;
        const char* sentence;
    };
    const Row rows[] = {
        {0, ""},
        {kPimErrDeviceTimeout, "the colorimeter did not finish measuring in time (-601)"},
        {kPimErrSaturated, "the light is too bright for the colorimeter (-603)"},
        {16465, "the colorimeter did not answer on USB in time (16465)"}, // 0xE0004051
        {749, "the exchange with the colorimeter failed on USB: device not responding (749)"},
        {0x404F,
         "the exchange with the colorimeter failed on USB: Pipe has stalled, error needs to be cleared "
         "(16463)"},
        {0x1234, "the exchange with the colorimeter failed on USB (4660)"}, // no such platform status
        {-4711, "the colorimeter or its library failed (-4711)"},
        {0x10000, "the colorimeter or its library failed (65536)"}, // not a status cut to 16 bits
    };
    for (const Row& row : rows)
        EXPECT_EQ(DisplayColorimeter::PimResultSentence(row.result), row.sentence) << row.result;
}

} // namespace
