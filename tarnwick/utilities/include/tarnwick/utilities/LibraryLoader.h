#pragma once

// Loads a shared object by name from one of five kinds of location and hands
// out its functions by name. A "bundle" here is either a shared object file or
// a folder "X.framework" holding the shared object "X". Relative locations are
// resolved against the real executable (/proc/self/exe), never the current
// directory, so that nothing outside the installation chooses the code loaded.

#include "tarnwick/utilities/SmartPointer.h"

#include <string>

namespace Orvesta::Utilities::Tools {

class LibraryLoader
{
public:
    enum LocationType
    {
        BundleFrameworksFolder = 0,
        ExecutableFolder = 1,
        RelativePath = 2,
        AbsolutePath = 3,
        BundleIdentifier = 4,
    };

    class Impl
    {
    public:
        virtual ~Impl() = default;
        virtual std::string GetLibraryPath() const = 0;
        virtual void* doResolve(const std::string& name) = 0;
        static SmartPointer<Impl> NewInstance(const std::string& name, int location);
    };

    LibraryLoader(const std::string& name, int location);
    virtual ~LibraryLoader() = default;
    virtual std::string GetLibraryPath() const;

    template <class F> F resolveFunction(const std::string& name)
    {
        return reinterpret_cast<F>(mImpl->doResolve(name));
    }

    // The real path of the running program ("" when it cannot be read).
    static std::string GetExecutablePath();

private:
    SmartPointer<Impl> mImpl;
};

} // namespace Orvesta::Utilities::Tools
