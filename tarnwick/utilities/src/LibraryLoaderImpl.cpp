/*
 * Finds a library by one of several location kinds, records a bundle path and the file to open,
 * and opens that file with dlopen only when the first symbol is resolved. LoadLibrary dispatches
 * to one Look* method, each ending in TakeBundle or, for identifiers, a handle that is already
 * open. doResolve opens lazily and looks up symbols, and UnloadLibrary closes the handle and
 * clears every field so a new load is accepted.
 */
#include "tarnwick/utilities/LibraryLoaderImpl.h"

#include <dlfcn.h>
#include <sys/stat.h>

namespace Orvesta::Platform::Posix {

using namespace Orvesta::Utilities::Exceptions;
using Orvesta::Utilities::Tools::LibraryLoader;

namespace {

// Parent folder of a path, or "." when it has no slash: "/opt/app/bin/tool" gives "/opt/app/bin".
std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// True when stat succeeds, for files and directories alike.
bool Exists(const std::string& path)
{
    struct stat info
    {
    };
    return ::stat(path.c_str(), &info) == 0;
}

} // namespace

LibraryLoaderImpl::LibraryLoaderImpl(const std::string& name, int location)
{
    TW_BOUNDARY_BEGIN
    LoadLibrary(name, location);
    TW_BOUNDARY_END
}

LibraryLoaderImpl::~LibraryLoaderImpl()
{
    UnloadLibrary();
}

void LibraryLoaderImpl::LoadLibrary(const std::string& name, int location)
{
    // A second load without UnloadLibrary in between throws.
    TW_BOUNDARY_BEGIN
    if (mHaveBundle)
        throw RuntimeException("Library already loaded.", TW_STACK_TRACE_ENTRY());
    // ExecutableFolder and RelativePath take the same route, resolving name against the
    // executable's folder; any other value throws.
    switch (location) {
    case LibraryLoader::BundleFrameworksFolder:
        LookInBundleFrameworksFolder(name);
        break;
    case LibraryLoader::ExecutableFolder:
    case LibraryLoader::RelativePath:
        LookRelativePath(name);
        break;
    case LibraryLoader::AbsolutePath:
        LookAbsolutePath(name);
        break;
    case LibraryLoader::BundleIdentifier:
        LookForIdentifier(name);
        break;
    default:
        throw ResourceNotAvailableException("Unknown location specified.", TW_STACK_TRACE_ENTRY());
    }
    TW_BOUNDARY_END
}

// Records a found path. For a directory, the file to open is inside it and named after the last
// component without its extension: "/opt/Frameworks/logging.framework" gives
// "/opt/Frameworks/logging.framework/logging". Any other path is opened as is. Returns false,
// changing nothing, when stat fails.
bool LibraryLoaderImpl::TakeBundle(const std::string& path)
{
    struct stat info
    {
    };
    if (::stat(path.c_str(), &info) != 0)
        return false;
    mBundlePath = path;
    if (S_ISDIR(info.st_mode)) {
        // X.framework/X
        std::string base = path;
        // Trailing slashes are trimmed so the last component is not empty.
        while (base.size() > 1 && base.back() == '/')
            base.pop_back();
        base = base.substr(base.rfind('/') + 1);
        const auto dot = base.rfind('.');
        // dot > 0 keeps a name whose only dot is its first character, such as ".lib", whole.
        if (dot != std::string::npos && dot > 0)
            base = base.substr(0, dot);
        mExecutablePath = path + "/" + base;
    } else
        mExecutablePath = path;
    mHaveBundle = true;
    return true;
}

void LibraryLoaderImpl::LookInBundleFrameworksFolder(const std::string& name)
{
    TW_BOUNDARY_BEGIN
    const std::string program = LibraryLoader::GetExecutablePath();
    if (program.empty())
        throw ResourceNotAvailableException("Can't get application's main bundle.", TW_STACK_TRACE_ENTRY());
    // The library is looked for in a Frameworks folder beside the executable's folder: for
    // "/opt/app/bin/tool" that is "/opt/app/bin/../Frameworks/<name>".
    const std::string frameworks = FolderOf(program) + "/../Frameworks";
    if (!Exists(frameworks))
        throw ResourceNotAvailableException("Can't get applications Framework folder.",
                                            TW_STACK_TRACE_ENTRY());
    const std::string path = frameworks + "/" + name;
    if (!Exists(path))
        throw ResourceNotAvailableException("Can't find '" + name + "'.", TW_STACK_TRACE_ENTRY());
    if (!TakeBundle(path))
        throw ResourceNotAvailableException("Can't create '" + name + "' bundle. (" + path + ")",
                                            TW_STACK_TRACE_ENTRY());
    TW_BOUNDARY_END
}

void LibraryLoaderImpl::LookRelativePath(const std::string& path)
{
    TW_BOUNDARY_BEGIN
    const std::string program = LibraryLoader::GetExecutablePath();
    if (program.empty() || !Exists(program))
        throw ResourceNotAvailableException("Executable path doesn't exist: " + program + ".",
                                            TW_STACK_TRACE_ENTRY());
    const std::string full = FolderOf(program) + "/" + path;
    if (!Exists(full))
        throw ResourceNotAvailableException("Relative path doesn't exist.", TW_STACK_TRACE_ENTRY());
    if (!TakeBundle(full))
        throw ResourceNotAvailableException("Could not create bundle from URL.", TW_STACK_TRACE_ENTRY());
    TW_BOUNDARY_END
}

void LibraryLoaderImpl::LookAbsolutePath(const std::string& path)
{
    // Only paths that begin with '/' and exist are accepted.
    TW_BOUNDARY_BEGIN
    if (path.empty() || path.front() != '/' || !Exists(path))
        throw ResourceNotAvailableException("Absolute path doesn't exist: " + path + ".",
                                            TW_STACK_TRACE_ENTRY());
    if (!TakeBundle(path))
        throw ResourceNotAvailableException("Could not create bundle from URL.", TW_STACK_TRACE_ENTRY());
    TW_BOUNDARY_END
}

void LibraryLoaderImpl::LookForIdentifier(const std::string& identifier)
{
    TW_BOUNDARY_BEGIN
    // Only objects the process already loaded count, as with a bundle the
    // system already knows; nothing new is loaded here.
    void* handle = ::dlopen(identifier.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr)
        throw ResourceNotAvailableException("No bundle with this identifier exist's: '" + identifier + "'.",
                                            TW_STACK_TRACE_ENTRY());
    // The handle is stored now, so doResolve skips its own dlopen, and UnloadLibrary's dlclose
    // balances the reference this dlopen took.
    mHandle = handle;
    mBundlePath = identifier;
    mExecutablePath = identifier;
    mHaveBundle = true;
    TW_BOUNDARY_END
}

void* LibraryLoaderImpl::doResolve(const std::string& name)
{
    TW_BOUNDARY_BEGIN
    if (!mHaveBundle)
        throw ResourceNotAvailableException("No bundle available.", TW_STACK_TRACE_ENTRY());
    // The library is opened on first use only. On failure all bundle state is cleared, so the
    // loader ends unloaded and LoadLibrary may run again.
    if (mHandle == nullptr) {
        mHandle = ::dlopen(mExecutablePath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (mHandle == nullptr) {
            mHaveBundle = false;
            mBundlePath.clear();
            mExecutablePath.clear();
            throw ResourceNotAvailableException("Can't make bundle executable.", TW_STACK_TRACE_ENTRY());
        }
    }
    // A missing symbol yields null from dlsym; no exception is raised here.
    return ::dlsym(mHandle, name.c_str());
    TW_BOUNDARY_END
}

std::string LibraryLoaderImpl::GetLibraryPath() const
{
    return mHaveBundle ? mBundlePath : std::string();
}

// Runs from the destructor too, and closes only a handle that was opened.
void LibraryLoaderImpl::UnloadLibrary()
{
    if (mHandle != nullptr)
        ::dlclose(mHandle);
    mHandle = nullptr;
    mHaveBundle = false;
    mBundlePath.clear();
    mExecutablePath.clear();
}

} // namespace Orvesta::Platform::Posix
