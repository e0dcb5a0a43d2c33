// Setting and reading options.

#include "InterfaceFixture.h"

#include <cstring>

namespace tarnwick_test {
namespace {

using OptionTest = InterfaceTest;

TEST_F(OptionTest, SettingOptionsAndTheirRefusals)
{
    Open();
    struct Case
    {
        const char* key;
        const char* value;
        TW_ResultType expected;
        const char* text; // the last error's text after the call
    };
    const Case cases[] = {
        {nullptr, "x", 13, "Exception in TW_SetOption:\nxKey must not be null"},
        {"", "x", 13, "Exception in TW_SetOption:\nxKey must not be empty"},
        {"DeviceType", nullptr, 13, "Exception in TW_SetOption:\nxValue must not be null"},
        {"SDKVersion", "9", 13, "Exception in TW_SetOption:\nProperty is read only and may not be altered"},
        {"Nope", "1", 13,
         "Exception in TW_SetOption:\nProperty \"Nope\" does not exist in Properties::SetValue()"},
        // Not a reset: a device-type name the core refuses.
        {"Reset", "all", 13, "Exception in TW_SetOption:\nUnsupported type for option TW_RESET"},
        {"DeviceType", "Tarnwick128", 13,
         "Exception in TW_SetOption:\nUnsupported device context: Tarnwick128"},
        {"DeviceType", "Tarnwick", 0, ""},
        {"SerialNumber", "renamed", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TW_SetOption(c.key, c.value), c.expected) << (c.key ? c.key : "null");
        EXPECT_EQ(LastErrorText(), c.text) << (c.key ? c.key : "null");
    }
    EXPECT_EQ(Option("SDKVersion"), "0.1.1  Build 94504  ");
    EXPECT_EQ(Option("SerialNumber"), "renamed");

    // Closing the device of a type keeps the handle table.
    EXPECT_EQ(TW_SetOption("Reset", "Tarnwick"), 0);
    unsigned char buffer[64];
    EXPECT_EQ(TW_GetInfo(1, "ChipId", buffer), 0);

    // A selection opens no device: there is none of the type 127, and selecting the first
    // again still works.
    EXPECT_EQ(TW_SetOption("DeviceType", "Tarnwick127"), 0);
    EXPECT_EQ(TW_SetOption("DeviceType", "Tarnwick"), 0);
    EXPECT_EQ(TW_GetInfo(1, "ChipId", buffer), 0);
}

TEST_F(OptionTest, ReadingTheLastErrorLeavesItInPlace)
{
    Open();
    EXPECT_EQ(Option("SDKVersionBuild"), "94504");
    TW_SetOption("Nope", "1");
    const std::string failure =
        "Exception in TW_SetOption:\nProperty \"Nope\" does not exist in Properties::SetValue()";
    EXPECT_EQ(LastErrorText(), failure);
    EXPECT_EQ(LastErrorText(), failure);
    EXPECT_EQ(Option("LastErrorNumber"), "65538");
    EXPECT_EQ(Option("SDKVersion"), "0.1.1  Build 94504  ");
    EXPECT_EQ(LastErrorText(), "");

    char buffer[64] = "untouched";
    EXPECT_EQ(TW_GetOption("Nope", buffer), 13);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(LastErrorText(),
              "Exception in TW_GetOption:\nProperty \"Nope\" does not exist in Properties::GetValue()");
    EXPECT_EQ(TW_GetOption("SDKVersion", nullptr), 13);
    EXPECT_EQ(TW_GetOptionEx("SDKVersion", buffer, 0), 13);
}

TEST_F(OptionTest, DeviceOptionsNeedTheDeviceAndGlobalOnesNone)
{
    DetachAll();
    char buffer[64] = "untouched";
    EXPECT_EQ(TW_GetOption("SerialNumber", buffer), 2);
    EXPECT_STREQ(buffer, "untouched");
    // Global ones do not: the device of the selected type may be another process's.
    EXPECT_EQ(TW_GetOption("SDKVersion", buffer), 0);
    EXPECT_STREQ(buffer, "0.1.1  Build 94504  ");
    EXPECT_EQ(TW_SetOption("DeviceType", "Tarnwick1"), 0);
    EXPECT_EQ(Option("DeviceType"), "Tarnwick1");
}

TEST_F(OptionTest, AnswersAreCutToTheBuffer)
{
    Open();
    // A value of two-byte characters: sized reads never split one.
    std::string value;
    for (int i = 0; i < 3000; ++i)
        value += "\xC3\xA9";
    ASSERT_EQ(TW_SetOption("SerialNumber", value.c_str()), 0);
    char small[8];
    ASSERT_EQ(TW_GetOptionEx("SerialNumber", small, sizeof(small)), 0);
    EXPECT_STREQ(small, "\xC3\xA9\xC3\xA9\xC3\xA9");
    std::vector<char> buffer(TW_DefaultAnswerSize + 8, 'x');
    ASSERT_EQ(TW_GetOption("SerialNumber", buffer.data()), 0);
    EXPECT_EQ(std::strlen(buffer.data()), 4094u);
    EXPECT_EQ(buffer[TW_DefaultAnswerSize], 'x');

    // The dump and a last error quoting a long key are bounded likewise.
    ASSERT_EQ(TW_GetOption("PropertiesDump", buffer.data()), 0);
    EXPECT_LT(std::strlen(buffer.data()), static_cast<std::size_t>(TW_DefaultAnswerSize));
    const std::string longKey(10000, 'k');
    EXPECT_EQ(TW_SetOption(longKey.c_str(), "1"), 13);
    ASSERT_EQ(TW_GetOption("LastErrorText", buffer.data()), 0);
    EXPECT_EQ(std::strlen(buffer.data()), static_cast<std::size_t>(TW_DefaultAnswerSize - 1));
    EXPECT_EQ(buffer[TW_DefaultAnswerSize], 'x');
}

} // namespace
} // namespace tarnwick_test
