#pragma once

#include "tarnwick/utilities/LibraryLoader.h"

#include <string>

namespace Orvesta::Platform::Posix {

class LibraryLoaderImpl : public Orvesta::Utilities::Tools::LibraryLoader::Impl
{
public:
    LibraryLoaderImpl(const std::string& name, int location);
    ~LibraryLoaderImpl() override;
    std::string GetLibraryPath() const override;
    void* doResolve(const std::string& name) override;

private:
    void LoadLibrary(const std::string& name, int location);
    void LookInBundleFrameworksFolder(const std::string& name);
    void LookRelativePath(const std::string& path);
    void LookAbsolutePath(const std::string& path);
    void LookForIdentifier(const std::string& identifier);
    void UnloadLibrary();
    // The bundle at `path`: the object file itself, or X.framework/X.
    bool TakeBundle(const std::string& path);

    bool mHaveBundle = false;
    std::string mBundlePath;     // what was found
    std::string mExecutablePath; // the shared object inside it
    void* mHandle = nullptr;     // dlopen handle once the code is loaded
};

} // namespace Orvesta::Platform::Posix
