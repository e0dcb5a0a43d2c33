// QuenraDevice/QuenraDevice.h says it is everything in one include: a program that includes
// it alone reaches every public header's interface.

#include "QuenraDevice/QuenraDevice.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// The headers under `folder` (relative to QN_PUBLIC_HEADERS), subfolders included.
void CollectHeaders(const std::string& folder, std::set<std::string>& headers)
{
    DIR* directory = ::opendir((std::string(QN_PUBLIC_HEADERS) + "/" + folder).c_str());
    ASSERT_NE(directory, nullptr) << folder;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = folder + "/" + name;
        if (name.size() > 2 && name.compare(name.size() - 2, 2, ".h") == 0)
            headers.insert(path);
        else if (name.find('.') == std::string::npos)
            CollectHeaders(path, headers);
    }
    ::closedir(directory);
}

TEST(OneInclude, IncludesEveryPublicHeader)
{
    std::set<std::string> headers;
    CollectHeaders("QuenraDevice", headers);
    headers.erase("QuenraDevice/QuenraDevice.h");
    ASSERT_FALSE(headers.empty());
    std::ifstream file(std::string(QN_PUBLIC_HEADERS) + "/QuenraDevice/QuenraDevice.h");
    std::stringstream text;
    text << file.rdbuf();
    for (const std::string& header : headers)
        EXPECT_NE(text.str().find("#include \"" + header + "\""), std::string::npos) << header;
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
