/*
 * Binds an optional logging library once per process and gives each Loggable its own logger
 * instance from it. BindLibrary resolves four entry points under std::call_once. Construction and
 * copying ask the factory for a fresh instance, destruction and assignment hand it back, and log
 * forwards text. When the library or any entry point is missing, every pointer stays null and
 * these calls do nothing.
 */
#include "tarnwick/utilities/Loggable.h"

#include "tarnwick/utilities/LibraryLoader.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace Orvesta::Utilities::Logging {

using Orvesta::Utilities::Tools::LibraryLoader;

namespace {

// Process-wide binding. The loader is never released: logger objects may still
// be destroyed by module terminators after static destruction began, and
// calling into unloaded code then would crash the process at exit.
struct Binding
{
    std::once_flag once;
    std::atomic<bool> triedToLoadSharedLib{false};
    std::shared_ptr<LibraryLoader>* loader = nullptr;
    std::atomic<Loggable_ImplNewInstanceFunction> newInstance{nullptr};
    std::atomic<Loggable_ImplReleaseInstanceFunction> releaseInstance{nullptr};
    std::atomic<Loggable_ImplSetLogLevelFunction> setLogLevel{nullptr};
    std::atomic<Loggable_ImplSetCallbackFunctionFunction> setCallbackFunction{nullptr};
};

Binding& TheBinding()
{
    static Binding* binding = new Binding;
    return *binding;
}

} // namespace

void Loggable::BindLibrary()
{
    Binding& binding = TheBinding();
    std::call_once(binding.once, [&binding] {
        // Set before any attempt, so it reads true even when loading fails.
        binding.triedToLoadSharedLib = true;
        const std::string name = "logging.framework";
        std::shared_ptr<LibraryLoader> loader;
        try {
            // First tries ../Frameworks/logging.framework relative to the executable's folder,
            // then logging.framework beside the executable; if both throw, the functions stay
            // null.
            loader = std::make_shared<LibraryLoader>("../Frameworks/" + name, LibraryLoader::RelativePath);
        } catch (...) {
            try {
                loader = std::make_shared<LibraryLoader>(name, LibraryLoader::ExecutableFolder);
            } catch (...) {
                return;
            }
        }
        binding.loader = new std::shared_ptr<LibraryLoader>(loader);
        try {
            // All four are resolved before any is stored, and newInstance is stored last, so a
            // thread that sees a factory also sees the other three. If any resolution throws, all
            // four are reset to null.
            auto newInstance =
                loader->resolveFunction<Loggable_ImplNewInstanceFunction>("Loggable_ImplNewInstance");
            auto release =
                loader->resolveFunction<Loggable_ImplReleaseInstanceFunction>("Loggable_ImplReleaseInstance");
            auto level =
                loader->resolveFunction<Loggable_ImplSetLogLevelFunction>("Loggable_ImplSetLogLevel");
            auto callback = loader->resolveFunction<Loggable_ImplSetCallbackFunctionFunction>(
                "Loggable_ImplSetCallbackFunction");
            binding.releaseInstance = release;
            binding.setLogLevel = level;
            binding.setCallbackFunction = callback;
            binding.newInstance = newInstance;
        } catch (...) {
            binding.newInstance = nullptr;
            binding.releaseInstance = nullptr;
            binding.setLogLevel = nullptr;
            binding.setCallbackFunction = nullptr;
        }
    });
}

bool Loggable::IsLoggingLibraryPresent()
{
    BindLibrary();
    return TheBinding().newInstance.load() != nullptr;
}

Loggable::Loggable(const std::string& loggerName) : mLoggerName(loggerName)
{
    MakeInstance();
}

// A copy asks for its own instance instead of sharing other's, so each object releases exactly the
// instance it got.
Loggable::Loggable(const Loggable& other) : mLoggerName(other.mLoggerName)
{
    MakeInstance();
}

Loggable& Loggable::operator=(const Loggable& other)
{
    if (this != &other) {
        ReleaseInstance();
        mLoggerName = other.mLoggerName;
        MakeInstance();
    }
    return *this;
}

Loggable::~Loggable()
{
    ReleaseInstance();
}

void Loggable::MakeInstance()
{
    BindLibrary();
    mLoggerInstance = nullptr;
    // Factory exceptions are swallowed, leaving this object without a logger.
    if (auto factory = TheBinding().newInstance.load()) {
        try {
            mLoggerInstance = factory(mLoggerName.c_str());
        } catch (...) {
            mLoggerInstance = nullptr;
        }
    }
}

void Loggable::ReleaseInstance()
{
    if (auto release = TheBinding().releaseInstance.load()) {
        try {
            release(mLoggerInstance);
        } catch (...) {
        }
    }
    mLoggerInstance = nullptr;
}

void Loggable::log(LogLevel level, const std::string& text) const
{
    // Nothing is written when there is no instance or it has no log function.
    if (mLoggerInstance != nullptr && mLoggerInstance->log != nullptr)
        mLoggerInstance->log(mLoggerInstance, level, text.c_str());
}

} // namespace Orvesta::Utilities::Logging
