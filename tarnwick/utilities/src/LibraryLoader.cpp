/*
 * The constructor obtains a POSIX implementation through NewInstance, GetLibraryPath forwards to
 * it, and GetExecutablePath reads the running program's path from /proc.
 */
#include "tarnwick/utilities/LibraryLoader.h"

#include "tarnwick/utilities/LibraryLoaderImpl.h"

#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace Orvesta::Utilities::Tools {

SmartPointer<LibraryLoader::Impl> LibraryLoader::Impl::NewInstance(const std::string& name, int location)
{
    // An empty name throws std::invalid_argument before any lookup, and the boundary turns it into
    // InvalidArgumentException.
    TW_BOUNDARY_BEGIN
    if (name.empty())
        throw std::invalid_argument("empty library name!");
    return SmartPointer<Impl>(new Orvesta::Platform::Posix::LibraryLoaderImpl(name, location));
    TW_BOUNDARY_END
}

LibraryLoader::LibraryLoader(const std::string& name, int location)
{
    TW_BOUNDARY_BEGIN
    mImpl = Impl::NewInstance(name, location);
    TW_BOUNDARY_END
}

std::string LibraryLoader::GetLibraryPath() const
{
    TW_BOUNDARY_BEGIN
    return mImpl->GetLibraryPath();
    TW_BOUNDARY_END
}

std::string LibraryLoader::GetExecutablePath()
{
    char path[PATH_MAX];
    // readlink does not add a terminator, so one byte is kept free for it; failure or an empty
    // result gives an empty string, and a path realpath can't resolve is returned as read.
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (length <= 0)
        return "";
    path[length] = '\0';
    char real[PATH_MAX];
    if (::realpath(path, real) == nullptr)
        return path;
    return real;
}

} // namespace Orvesta::Utilities::Tools
