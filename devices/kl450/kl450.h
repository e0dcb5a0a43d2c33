#pragma once

// The device class of the KL450 hand-held colour-matching device, over the TW_ interface
// of tarnwick with one open device handle. Every TW_ call is made on the main loop; the
// SDK's message thread only filters device messages and hands them over.

#include "QuenraDevice/DevicePluginKit.h"
#include "tarnwick/sdk/Tarnwick.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>

namespace QuenraDevice {
class RunLoopTimer;
}

class kl450 : public QuenraDevice::DevicePlugin
{
public:
    kl450(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID);
    ~kl450() override;

    // ---- Virtual operations ----
    QuenraDevice::Error sdkError2Error(int sdkResult) override;
    const char* sdkGetLastError() override;
    QuenraDevice::DevicePluginConnectResult connect() override;
    bool disconnect() override;
    QuenraDevice::Error calibrate() override;
    QuenraDevice::Error measure(QuenraDevice::MutableMeasurementSet& set) override;
    QuenraDevice::Error setMode(const std::string& mode) override;
    bool wantsAdvancedMeasurements() override;
    void advancedMeasure(const QuenraDevice::Command& command) override;
    bool processCommand(const QuenraDevice::Command& command,
                        QuenraDevice::MutableResponse& response) override;
    bool getPluginHandlesDisconnection() override;

    // ---- Device record refreshes ----
    void updateDiskSpace();
    void updateDeltaEInDevice();
    void updateCalibrationInternallyAndPost();

    // ---- Hold flag: lets the process outlive a reboot or a boot-loader entry ----
    void setShouldHoldDeviceHandle(bool hold);
    bool getShouldHoldDeviceHandle();

    // ---- Device messages ----
    static void __deviceMessageFunction(TW_DeviceMessage message, const char* serialNumber,
                                        unsigned int handle, void* user);
    // The filter, on the SDK's message thread.
    void deviceMessageFunction(TW_DeviceMessage message, unsigned int handle);
    // The handler, on the main loop.
    void messageCallback(TW_DeviceMessage message);
    void measuringChanged(bool measuring);
    void previewModeChanged(bool preview);
    static const char* _stringMessage(TW_DeviceMessage message);

    // ---- Measurement ----
    void processMeasurementCallback();

    // ---- Conversions ----
    static std::string deviceModeToString(TW_DeviceMode mode);
    static TW_DeviceMode stringToDeviceMode(const std::string& text);
    static std::string apertureTypeToString(TW_ApertureType aperture);
    static TW_ApertureType stringToApertureType(const std::string& text);

    TW_deviceHandleType deviceHandle() const { return mDeviceHandle; }
    bool isInSync() const { return mIsInSync; }
    bool hasPendingMeasureCommand() const { return static_cast<bool>(mPendingMeasureCommand); }

private:
    // Registers the device's own commands with their arguments, in the table's order.
    void registerCustomCommands();
    // Posts a response with `code` and an empty message for a command named `name` that
    // this plug-in makes itself (a calibration the device started).
    void postDeviceStartedResponse(const char* name, QuenraDevice::Error code);
    // The calibration test of the message handler: false drops the message.
    bool passesCalibrationTest();
    // Reads the calibrated flag and publishes it with the software-measurement flag.
    void publishCalibrationFromDevice(bool logResult);
    // Answers the pending Measure with `code` and `message` and forgets it.
    void answerPendingMeasure(QuenraDevice::Error code, const std::string& message);
    void startMeasureTimer();
    void stopMeasureTimer();
    void measureTimedOut();
    // Zero-terminated text of an information key (empty when the read fails).
    std::string infoText(const char* key, bool log);

    std::unique_ptr<QuenraDevice::Data> mSyncImageData;
    // Read and cleared on the SDK's message thread, armed on the main loop.
    std::atomic<bool> mIgnoreCalibrationMessages{false};
    std::atomic<bool> mIgnoreNextCalibrationMessage{false};
    // Compared by the message filter on the SDK's message thread.
    std::atomic<TW_deviceHandleType> mDeviceHandle{0};
    bool mIsInSync = false;
    std::unique_ptr<QuenraDevice::Command> mPendingMeasureCommand;
    bool mShouldHoldDeviceHandle = false;
    bool mMessageHandlerAdded = false;
    pthread_mutex_t mHandleLock;
    // Answers a Measure the device never completes.
    std::shared_ptr<QuenraDevice::RunLoopTimer> mMeasureTimer;
    // The text sdkGetLastError hands the framework for a response.
    char mLastError[TW_DefaultAnswerSize] = {};
    // The message of a refusal the plug-in makes itself, for the response being answered;
    // empty: the SDK's last error text.
    std::string mOwnMessage;
    // The SDK's text of the last failure sdkError2Error passed on, until a response takes it.
    std::string mFailureText;
};
