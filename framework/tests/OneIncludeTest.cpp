// QuenraDevice/QuenraDevice.h says it is everything in one include: a program that includes
// it alone reaches every installed header's interface.

#include "QuenraDevice/QuenraDevice.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// QuenraDevice.h includes every header the framework installs (QN_PUBLIC_HEADERS, the
// install's own list).
TEST(OneInclude, IncludesEveryInstalledHeader)
{
    std::ifstream file(std::string(QN_HEADER_FOLDER) + "/QuenraDevice.h");
    std::stringstream text;
    text << file.rdbuf();
    ASSERT_FALSE(text.str().empty());
    std::istringstream names(QN_PUBLIC_HEADERS);
    int checked = 0;
    for (std::string name; names >> name;) {
        if (name == "QuenraDevice.h")
            continue;
        ++checked;
        EXPECT_NE(text.str().find("#include \"QuenraDevice/" + name + "\""), std::string::npos) << name;
    }
    EXPECT_GT(checked, 0);
}

// What the headers left out before: the center, devices, commands and responses, reached
// through the one include alone.
TEST(OneInclude, TheCenterAndItsObjectsComeWithIt)
{
    QNDeviceCommandRef command = QNDeviceCommandCreate(QNConstStringCreateWithCString("Measure"));
    QNDeviceCommandResponseRef response = QNDeviceCommandResponseCreate(command);
    QNDeviceRef device = QNDeviceCreate();
    EXPECT_EQ(QNDeviceCommandResponseGetCode(response), 0);
    EXPECT_NE(&QNDeviceCenterGetDistributedCenter, nullptr);
    QNRelease(device);
    QNRelease(response);
    QNRelease(command);
}

} // namespace
