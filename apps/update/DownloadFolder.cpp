/*
 * Creates a private temporary folder for one download and deletes it, with everything inside, when
 * the object goes. Create takes TMPDIR, or /tmp when TMPDIR is unset or empty, makes it absolute,
 * and lets mkdtemp fill in the random suffix in place. So path() and packagePath() are always
 * absolute.
 */
#include "DownloadFolder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace QuenraUpdate {

std::unique_ptr<DownloadFolder> DownloadFolder::Create(std::string& problem)
{
    std::error_code error;
    const char* tmpdir = getenv("TMPDIR");
    std::filesystem::path parent = tmpdir && *tmpdir ? tmpdir : "/tmp";
    parent = std::filesystem::absolute(parent, error);
    if (error) {
        problem = "no folder for the download: " + error.message();
        return nullptr;
    }
    std::string pattern = (parent / "qnd-update-XXXXXX").string();
    // mkdtemp makes the folder 0700 whatever the umask.
    if (!mkdtemp(pattern.data())) {
        problem = "cannot make a download folder in " + parent.string() + ": " + std::strerror(errno);
        return nullptr;
    }
    return std::unique_ptr<DownloadFolder>(new DownloadFolder(pattern));
}

DownloadFolder::~DownloadFolder()
{
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing; if removal fails, the folder is
    // left behind.
    std::filesystem::remove_all(mPath, ignored);
}

} // namespace QuenraUpdate
