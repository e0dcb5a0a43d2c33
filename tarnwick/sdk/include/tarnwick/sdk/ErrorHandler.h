#pragma once

// The interface's memory of its last failure and its list of error callbacks.
// The last failure is published as the read-only global options "LastError",
// "LastErrorText" and "LastErrorNumber".

#include "tarnwick/sdk/Tarnwick.h"
#include "tarnwick/utilities/ReadWriteMutex.h"
#include "tarnwick/utilities/TarnwickException.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

// Exception numbers to result numbers; filled when the library is loaded.
struct TarnwickErrorCodesHolder
{
    static const std::map<std::int64_t, TW_ResultType> smErrorCodes;
};

class ErrorHandler
{
public:
    static std::shared_ptr<ErrorHandler> Instance();

    ErrorHandler(const ErrorHandler&) = delete;
    ErrorHandler& operator=(const ErrorHandler&) = delete;

    void ClearLastError();
    void SetLastError(std::int64_t number, const std::string& text);
    void SetError(const std::string& function, const TarnwickException& exception);
    void SetError(const std::string& function, const std::string& text);
    void SetError(const std::string& function);
    TW_ResultType GetLastError() const;
    std::int64_t GetLastErrorNumber() const { return mLastErrorNumber; }
    static TW_ResultType ExceptionNumberToErrorType(std::int64_t number);

    TW_ResultType AddErrorHandler(TW_ErrorCallback callback, void* user);
    TW_ResultType RemoveErrorHandler(TW_ErrorCallback callback);
    void CallCallback();

private:
    ErrorHandler();

    static std::shared_ptr<ErrorHandler> mInstance;

    std::int64_t mLastErrorNumber = 0;
    std::string mLastErrorText;
    std::string mFunctionName;
    std::string mExceptionText;
    std::map<TW_ErrorCallback, void*> mCallbacks;
    Orvesta::Utilities::BoostHelpers::ReadWriteMutex mLock;
};

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
