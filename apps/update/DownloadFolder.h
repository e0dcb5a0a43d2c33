#pragma once

// A new folder only this process's user can enter (0700), under TMPDIR (else /tmp),
// that holds one download under a fixed name. Nothing from the feed names a local
// file. The folder and whatever is in it go when the object goes.

#include <memory>
#include <string>

namespace QuenraUpdate {

class DownloadFolder
{
public:
    // The one name a downloaded release is stored under.
    static constexpr const char* kPackageName = "QND Manager.deb";

    // A new folder, or null with `problem` set.
    static std::unique_ptr<DownloadFolder> Create(std::string& problem);
    ~DownloadFolder();
    DownloadFolder(const DownloadFolder&) = delete;
    DownloadFolder& operator=(const DownloadFolder&) = delete;

    // The folder's absolute path.
    const std::string& path() const { return mPath; }
    // The absolute path of the package in it.
    std::string packagePath() const { return mPath + "/" + kPackageName; }

private:
    explicit DownloadFolder(std::string path) : mPath(std::move(path)) {}

    std::string mPath;
};

} // namespace QuenraUpdate
