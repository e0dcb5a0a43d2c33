#pragma once

// The frame every exported function runs in: the interface lock, the call
// record with its declared parameters, clearing the last error, the handle
// check with the device-type selection, and the guarded block whose failures
// are recorded in the error handler and become result numbers. No exception
// leaves it.

#include "InterfaceLock.h"
#include "InterfaceState.h"

#include "tarnwick/sdk/ErrorHandler.h"
#include "tarnwick/utilities/InterfaceLogger.h"

#include <exception>
#include <memory>
#include <string>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

enum class HandleCheck
{
    kNone,   // no handle
    kSelect, // 1 to 10, then the slot's device type is selected
    kRange,  // 1 to 10 only: works on whatever device type is selected
};

struct FrameVariant
{
    bool selectionFailureIs4001 = false; // TW_GetLab, TW_FileOpen
    bool clearAfterSelection = false;    // TW_GetLab
    bool failureIs16 = false;            // TW_GetInfo
    bool keepLastError = false;          // TW_GetOption clears it itself
};

class InterfaceCall
{
public:
    explicit InterfaceCall(const char* function);
    InterfaceCall(const InterfaceCall&) = delete;
    InterfaceCall& operator=(const InterfaceCall&) = delete;

    // Declaring never fails the call.
    template <typename T>
    void Declare(const char* name, const T* argument, std::size_t count = 1,
                 InterfaceLogger::Direction direction = InterfaceLogger::kDirectionIn) noexcept
    {
        try {
            if (mRecord)
                mRecord->AddParameter(name, std::make_shared<FunctionParameter<T>>(argument, count),
                                      direction);
        } catch (...) {
        }
    }

    template <typename Body>
    TW_ResultType Run(HandleCheck check, TW_deviceHandleType handle, Body&& body,
                      FrameVariant variant = FrameVariant()) noexcept
    {
        try {
            const std::shared_ptr<ErrorHandler> errors = ErrorHandler::Instance();
            if (!variant.clearAfterSelection && !variant.keepLastError)
                errors->ClearLastError();
            if (check != HandleCheck::kNone) {
                const std::string* slot = HandleSlot(handle);
                if (slot == nullptr)
                    return Report(4001);
                if (check == HandleCheck::kSelect) {
                    const TW_ResultType selected = SelectDeviceType(*slot);
                    if (selected != 0)
                        return Report(variant.selectionFailureIs4001 ? 4001 : selected);
                }
            }
            if (variant.clearAfterSelection)
                errors->ClearLastError();
            TW_ResultType failed = 16;
            try {
                return Report(static_cast<TW_ResultType>(body()));
            } catch (const TarnwickException& exception) {
                failed = ErrorHandler::ExceptionNumberToErrorType(exception.GetErrorNumber());
                errors->SetError(mFunction, exception);
            } catch (const std::exception& exception) {
                errors->SetError(mFunction, exception.what());
            } catch (...) {
                errors->SetError(mFunction);
            }
            return Report(variant.failureIs16 ? 16 : failed);
        } catch (...) {
            // Recording itself failed (memory): the call still ends in a number.
            return 16;
        }
    }

    const char* Function() const { return mFunction; }

private:
    TW_ResultType Report(TW_ResultType value) noexcept;
    static TW_ResultType SelectDeviceType(const std::string& name);

    InterfaceLock mLock;
    const char* mFunction;
    std::unique_ptr<InterfaceLogger> mRecord;
};

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
