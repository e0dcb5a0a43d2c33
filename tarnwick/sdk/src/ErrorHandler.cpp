/*
 * Keeps one process-wide ErrorHandler that records the last error number and text, publishes them
 * as global properties, and calls registered C callbacks. Error numbers turn into a TW_ResultType
 * through a table built once from inclusive ranges; any number not in it gives 16. SetError
 * records the function name and text, then runs the callbacks, which read the state that
 * SetLastError and SetError left.
 */
#include "tarnwick/sdk/ErrorHandler.h"

#include "tarnwick/utilities/Properties.h"

#include <mutex>
#include <utility>
#include <vector>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

using Orvesta::Utilities::BoostHelpers::ReadLock;
using Orvesta::Utilities::BoostHelpers::WriteLock;
using Utilities::Configuration::Properties;

namespace {

std::map<std::int64_t, TW_ResultType> MakeErrorCodes()
{
    std::map<std::int64_t, TW_ResultType> codes;
    // Both ends are inclusive, so range(0x1004, 0x1007, 3) adds four numbers; emplace keeps the
    // first result given for a number.
    auto range = [&codes](std::int64_t first, std::int64_t last, TW_ResultType result) {
        for (std::int64_t number = first; number <= last; ++number)
            codes.emplace(number, result);
    };
    range(0, 0, 0);
    range(0x1001, 0x1001, 2);
    range(0x1002, 0x1003, 1);
    range(0x1004, 0x1007, 3);
    range(0x1008, 0x1008, 15);
    range(0x1009, 0x100A, 1);
    range(0x1042, 0x1042, 3);
    range(0x1043, 0x1045, 15);
    range(0x1081, 0x1088, 4);
    range(0x10A0, 0x10A7, 15);
    range(0x1101, 0x1103, 4);
    range(0x1104, 0x1105, 13);
    range(0x1106, 0x1106, 4);
    range(0x1181, 0x1183, 4);
    range(0x1184, 0x1185, 15);
    range(0x1186, 0x1187, 4);
    range(0x1201, 0x1201, 4);
    range(0x1202, 0x1202, 13);
    range(0x1203, 0x1203, 4);
    range(0x1401, 0x1401, 15);
    range(0x3005, 0x3005, 13);
    range(0x3081, 0x3081, 2);
    range(0x3082, 0x3083, 13);
    range(0x3101, 0x3101, 1);
    range(0x10001, 0x10002, 13);
    range(0x10003, 0x10006, 15);
    return codes;
}

std::mutex gInstanceMutex;

} // namespace

const std::map<std::int64_t, TW_ResultType> TarnwickErrorCodesHolder::smErrorCodes = MakeErrorCodes();
std::shared_ptr<ErrorHandler> ErrorHandler::mInstance;

// Created on the first call under the mutex; the returned shared_ptr keeps it alive for the
// caller.
std::shared_ptr<ErrorHandler> ErrorHandler::Instance()
{
    std::lock_guard<std::mutex> lock(gInstanceMutex);
    if (!mInstance)
        mInstance.reset(new ErrorHandler());
    return mInstance;
}

ErrorHandler::ErrorHandler()
{
    // Publishes the cleared state at once, so the properties exist before any error.
    SetLastError(0, "");
}

void ErrorHandler::ClearLastError()
{
    SetLastError(0, "");
}

void ErrorHandler::SetLastError(std::int64_t number, const std::string& text)
{
    mLastErrorNumber = number;
    mLastErrorText = text;
    const auto global = Properties::GlobalProperties();
    // Published as the mapped result: number 0 gives "0", and the -1 from the SetError overloads
    // gives "16" because -1 is not in the table.
    global->AddProperty("LastError", std::to_string(ExceptionNumberToErrorType(number)), true);
    global->AddProperty("LastErrorText", text, true);
    global->AddProperty("LastErrorNumber", std::to_string(number), true);
}

void ErrorHandler::SetError(const std::string& function, const TarnwickException& exception)
{
    SetLastError(exception.GetErrorNumber(), "Exception in " + function + ":\n" + exception.what());
    mFunctionName = function;
    mExceptionText = exception.what();
    CallCallback();
}

void ErrorHandler::SetError(const std::string& function, const std::string& text)
{
    SetLastError(-1, "Unknown exception in " + function + ":\n" + text);
    mFunctionName = function;
    mExceptionText = text;
    CallCallback();
}

void ErrorHandler::SetError(const std::string& function)
{
    SetLastError(-1, "Unknown exception in " + function);
    mFunctionName = function;
    mExceptionText.clear();
    CallCallback();
}

TW_ResultType ErrorHandler::GetLastError() const
{
    return ExceptionNumberToErrorType(mLastErrorNumber);
}

TW_ResultType ErrorHandler::ExceptionNumberToErrorType(std::int64_t number)
{
    const auto& codes = TarnwickErrorCodesHolder::smErrorCodes;
    const auto found = codes.find(number);
    return found == codes.end() ? 16 : found->second;
}

TW_ResultType ErrorHandler::AddErrorHandler(TW_ErrorCallback callback, void* user)
{
    WriteLock lock(mLock);
    // One entry per callback pointer: adding the same callback again replaces its user pointer.
    mCallbacks[callback] = user;
    return 0;
}

TW_ResultType ErrorHandler::RemoveErrorHandler(TW_ErrorCallback callback)
{
    WriteLock lock(mLock);
    // A null callback removes all of them.
    if (callback == nullptr)
        mCallbacks.clear();
    else
        mCallbacks.erase(callback);
    return 0;
}

void ErrorHandler::CallCallback()
{
    // Called from a copy, outside the lock: a callback that adds or removes
    // callbacks must not wait for its own reader.
    std::vector<std::pair<TW_ErrorCallback, void*>> callbacks;
    {
        ReadLock lock(mLock);
        callbacks.assign(mCallbacks.begin(), mCallbacks.end());
    }
    // Copied before any callback runs, so a callback that sets a new error does not change what
    // the later callbacks of this round receive.
    const std::string function = mFunctionName;
    const std::string text = mExceptionText;
    const TW_ResultType result = GetLastError();
    for (const auto& [callback, user] : callbacks) {
        // Checked before each call: an error number of 0, or a callback that clears the last
        // error, stops the remaining calls.
        if (mLastErrorNumber == 0)
            return;
        // A callback that raises must not unwind through a C caller.
        try {
            callback(function.c_str(), result, text.c_str(), user);
        } catch (...) {
        }
    }
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
