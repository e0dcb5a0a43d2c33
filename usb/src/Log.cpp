#include "qnd/usb/Usb.h"

#include <mutex>

namespace qnd::usb {

namespace {

std::mutex& LoggerMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::function<void(int, const std::string&)>& Logger()
{
    static std::function<void(int, const std::string&)> logger;
    return logger;
}

} // namespace

void SetLogger(std::function<void(int level, const std::string& message)> logger)
{
    std::lock_guard<std::mutex> lock(LoggerMutex());
    Logger() = std::move(logger);
}

void Log(int level, const std::string& message)
{
    // Copied out so that a slow sink never holds up SetLogger, and a sink that
    // logs again does not deadlock.
    std::function<void(int, const std::string&)> logger;
    {
        std::lock_guard<std::mutex> lock(LoggerMutex());
        logger = Logger();
    }
    if (logger)
        logger(level, message);
}

} // namespace qnd::usb
