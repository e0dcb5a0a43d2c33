#pragma once

// The device class of the KL450 hand-held colour-matching device, over the TW_ interface
// of tarnwick with one open device handle. Every TW_ call is made on the main loop; the
// SDK's message thread only filters device messages and hands them over.

#include "QuenraDevice/DevicePluginKit.h"
#include "tarnwick/sdk/Tarnwick.h"

#include <pthread.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace QuenraDevice {
class RunLoopTimer;
}

class kl450 : public QuenraDevice::DevicePlugin
{
public:
    kl450(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID);
    ~kl450() override;

    // ---- Virtual operations ----
    void logIfError(const char* function, int result) override;
    QuenraDevice::Error sdkError2Error(int sdkResult) override;
    const char* sdkGetLastError() override;
    QuenraDevice::DevicePluginConnectResult connect() override;
    bool disconnect() override;
    QuenraDevice::Error calibrate() override;
    QuenraDevice::Error measure(QuenraDevice::MutableMeasurementSet& set) override;
    QuenraDevice::Error setMode(const std::string& mode) override;
    bool wantsAdvancedMeasurements() override;
    void advancedMeasure(const QuenraDevice::Command& command) override;
    bool getPluginHandlesDisconnection() override;
    void willHandleCommand(const QuenraDevice::Command& command) override;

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

    // ---- Device files ----
    TW_ResultType writeFile(const sFileMetaData* record, QuenraDevice::Data* data);
    TW_ResultType writeSyncImageFromBuffer();
    TW_ResultType readFile(std::string name, QuenraDevice::Data* data);
    static const char* _typeString(TW_FileType type);

    // ---- SDK results in words (kl450Results.cpp) ----
    // The sentence of an SDK result: the one table for answers and logs alike.
    static std::string resultSentence(int result);
    // The sentence, followed by the SDK's own text of the failure when it has one.
    static std::string resultMessage(int result, const std::string& sdkText);

    // ---- Conversions ----
    static std::string deviceModeToString(TW_DeviceMode mode);
    static TW_DeviceMode stringToDeviceMode(const std::string& text);
    static std::string apertureTypeToString(TW_ApertureType aperture);
    static TW_ApertureType stringToApertureType(const std::string& text);

    TW_deviceHandleType deviceHandle() const { return mDeviceHandle; }
    bool isInSync() const { return mIsInSync; }
    bool hasPendingMeasureCommand() const { return static_cast<bool>(mPendingMeasureCommand); }

private:
    // The SDK opens no device at a higher place than this among the attached KL450s.
    static constexpr int kHighestOpenIndex = 1;
    // Opens the device at this plug-in's path, and no other, out of `count` attached; its
    // handle, or 0 with the reason set for the launch's answer.
    TW_deviceHandleType openOwnDevice(int count);
    // Registers the device's own commands: their handlers and, in the table's order, their
    // listing.
    void registerCustomCommands();
    // A refusal the plug-in makes before any SDK call, with its own message.
    QuenraDevice::Error refuse(QuenraDevice::Error code, const std::string& message);
    // No failure of an earlier answer speaks for the next one.
    void forgetFailure();
    // Logs an SDK result under the function's name and passes it on as the code.
    QuenraDevice::Error sdkStep(const char* function, TW_ResultType result);
    // The calibration state and "IsInSync" after a sync change, posted.
    void refreshCalibrationAndSync();
    // The number of stored records (0 when it cannot be read; `result` says why).
    int recordCount(TW_ResultType& result);
    // A name from a client that may reach the device as a file or fandeck name; else the
    // response is refused with `code` (a file name's 38, a fandeck name's 13 or 4002).
    bool acceptableName(const std::string& name, QuenraDevice::Error code,
                        QuenraDevice::MutableResponse& response);
    // The chunk loop of a write transfer and its close: the first failing chunk's result,
    // else the close's.
    TW_ResultType writeChunks(sFileObject& file, unsigned int chunkSize, const QuenraDevice::Data* data,
                              const char* function, bool logChunks);
    // The room an upload to the device file `name` has: the instrument's free storage, and
    // what the file it replaces stores (given back when it is opened for writing).
    // The upload's record in the instrument's file list takes room too, written after the
    // file: an upload that fits without it would be undone at its last step.
    struct Room
    {
        std::string name;
        std::uint64_t free = 0;
        std::uint64_t replaced = 0;
        std::uint64_t record = 0;
        std::uint64_t needed(std::uint64_t length) const { return length + record; }
        bool fits(std::uint64_t length) const { return needed(length) <= free + replaced; }
        // "F bytes free[ (R more if the NAME it replaces is stored)], N needed[ (the file and
        // its record of B bytes in the instrument's file list)]".
        std::string figures(std::uint64_t length) const;
    };
    // Nothing when the device does not say.
    std::optional<Room> roomFor(const std::string& name, const sFileMetaData& record);
    // The SDK's version records (false: no memory for them; `result` says what the SDK answered).
    bool readVersionRecords(std::vector<sFileMetaData>& records, TW_ResultType& result);
    bool enableFandeck(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response,
                       bool enable);

    // ---- The device's own commands, one branch each ----
    bool beginSyncCommand(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response);
    bool endSyncCommand(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response);
    bool rebootCommand(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response);
    bool setClockCommand(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response);
    bool setDeviceSettingsCommand(const QuenraDevice::Command& command,
                                  QuenraDevice::MutableResponse& response);
    bool setDeltaECommand(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response);
    bool getMeasurementsCommand(const QuenraDevice::Command& command,
                                QuenraDevice::MutableResponse& response);
    bool getMeasurementImageAtIndexCommand(const QuenraDevice::Command& command,
                                           QuenraDevice::MutableResponse& response);
    bool deleteAllMeasurementsCommand(const QuenraDevice::Command& command,
                                      QuenraDevice::MutableResponse& response);
    bool deleteMeasurementAtIndexCommand(const QuenraDevice::Command& command,
                                         QuenraDevice::MutableResponse& response);
    bool setSyncImageCommand(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response);
    bool enableFandeckCommand(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response);
    bool disableFandeckCommand(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response);
    bool downloadCommand(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response);
    bool uploadCommand(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response);
    bool getPreferredFandeckCommand(const QuenraDevice::Command& command,
                                    QuenraDevice::MutableResponse& response);
    bool setPreferredFandeckCommand(const QuenraDevice::Command& command,
                                    QuenraDevice::MutableResponse& response);
    bool hiddenCleanCommand(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response);
    bool getFilesCommand(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response);
    bool deleteFileCommand(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response);
    // Posts a response with `code` and `message` for a command named `name` that this
    // plug-in makes itself (a calibration the device started).
    void postDeviceStartedResponse(const char* name, QuenraDevice::Error code, const char* message = "");
    // The calibration test of the message handler: false drops the message.
    bool passesCalibrationTest();
    // Reads the calibrated flag and publishes it with the software-measurement flag.
    void publishCalibrationFromDevice(bool logResult);
    // Measures and answers: the set, or why there is none.
    void sendMeasurement(QuenraDevice::MutableResponse& response);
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
    // The last failure sdkError2Error passed on and the SDK's text of it, until a response
    // takes them.
    int mFailureCode = 0;
    std::string mFailureText;
};
