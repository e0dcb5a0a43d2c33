#pragma once

// Switches the process to a German locale, whose decimal separator is a comma,
// for tests that prove numbers travel the same under any user's locale. The
// machine need not have the locale installed: it is compiled with localedef into
// a private folder.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char** environ;

class DecimalCommaLocale : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "qnd-locale-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            GTEST_SKIP() << "no private temporary folder for the locale";
        mFolder = pattern;
        const std::string target = mFolder + "/de_DE.UTF-8";
        const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", target.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
            GTEST_SKIP() << "localedef is not installed: no decimal-comma locale to test under";
        int status = 0;
        waitpid(pid, &status, 0);
        setenv("LOCPATH", mFolder.c_str(), 1);
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
            GTEST_SKIP() << "the de_DE locale sources are missing: no decimal-comma locale to test under";
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 1.5);
        ASSERT_STREQ(text, "1,5") << "the locale is not in effect";
    }

    void TearDown() override
    {
        std::setlocale(LC_ALL, "C");
        unsetenv("LOCPATH");
        if (!mFolder.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(mFolder, ignored);
        }
    }

private:
    std::string mFolder;
};
