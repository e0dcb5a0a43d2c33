#pragma once

// What the z6Pro3 and the z6Pro device classes share: the same design over two handle
// SDKs (ScanningSdk). Connect and disconnect, the mode list, the SDK's option texts, the
// measurement reader, the position measurement, the all-modes calibration, the mode switch
// and the commands live here; each device class adds its attributes, events, calibration
// pass, setMode and the rules where the two instruments differ.
//
// Threads: everything runs on the main loop except the SDK's event callback (which only
// hands the event to the main loop) and a table scan's worker. The SDK lock is the base
// class's device mutex; the main loop never waits for it while a scan runs.

#include "ChartScanHost.h"
#include "SampleReading.h"
#include "ScanningSdk.h"

#include "QuenraDevice/DevicePluginKit.h"
#include "QuenraDevice/QNDictionary.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class ChartScanController;

class ScanningPlugin : public QuenraDevice::DevicePlugin, public ChartScanHost
{
public:
    // The instrument's identity on USB and how its SDK is reached.
    struct Identity
    {
        const ScanningSdk* sdk;
        const QuenraDevice::ModeTable<std::string>* modes;
        const QuenraDevice::SdkErrorTable* errors;
        std::uint16_t vendorId;
        std::uint16_t instrumentProductId;
        std::uint16_t tableProductId;
        // "z6Pro3": the class name in log lines ("[z6Pro3::changeMode] - %s\n").
        const char* className;
    };

    ScanningPlugin(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID,
                   const Identity& identity);
    ~ScanningPlugin() override;

    const char* sdkGetLastError() override;
    QuenraDevice::DevicePluginConnectResult connect() override;
    // Home on the table, then the device class's calibration pass; the table's positions
    // are visited and the status and black calibration follow the pass's result.
    QuenraDevice::Error calibrate() override;
    // Forgets the black calibration and, unless a scan holds the instrument, the SDK's
    // calibration ("Reset"); a scan's end makes the SDK call put off meanwhile.
    void clearCalibration() override;
    bool disconnect() override;
    // Notes that the instrument itself went before the base class disconnects it, so that a
    // scan it stops is answered as ended by the departure, not as cancelled.
    void hardwareWasRemoved(const QNHardwareDeviceRef& device) override;
    QuenraDevice::Error measure(QuenraDevice::MutableMeasurementSet& set) override;
    bool wantsAdvancedMeasurements() override;
    void advancedMeasure(const QuenraDevice::Command& command) override;
    // Refuses every command but the table's cancel while a scan runs, then answers the
    // registered commands.
    bool processCommand(const QuenraDevice::Command& command,
                        QuenraDevice::MutableResponse& response) override;

    // 0 unknown, 1 the instrument on its own, 2 in its scanning table.
    enum DeviceType : std::int32_t
    {
        kDeviceTypeUnknown = 0,
        kDeviceTypeAlone = 1,
        kDeviceTypeTable = 2,
    };
    bool inTable() const { return mDeviceType == kDeviceTypeTable; }

    // The system's mode name for an SDK mode and back; empty when the table lacks it.
    std::string newModeFromOldMode(const std::string& mode) const;
    std::string oldModeFromNewMode(const std::string& mode) const;
    // The record's mode list: the SDK's offered modes in its order, those the table
    // lacks left out.
    void supportedModeList(std::vector<std::string>& modes);
    virtual const char* measurementModeForMode(const std::string& mode) const;
    void filterToIlluminationMode(const std::string& index, std::string& out) const;

    QuenraDevice::Error changeMode(const std::string& mode);
    void calibrateBlack(QuenraDevice::MutableResponse& response);
    void measurePositionAndSendResponse(const QuenraDevice::Command& command);
    // One measurement per sample of the last SDK measurement, two representations per
    // result index. Stops at the first failed SDK call, adds nothing and answers it.
    int ReadMeasurementsFromDeviceIntoMeasurementSet(QuenraDevice::MutableMeasurementSet& set, bool reversed,
                                                     int row, int column) override;
    // The SDK calls of the reader, in its order, under the SDK lock; answers the first failed
    // call's result (and `reading` is then of no use). The set is made of it apart
    // (AddReadingToMeasurementSet), with neither the SDK nor its lock.
    int ReadSamplesFromDevice(SampleReading& reading) override;

    virtual void updateSoftwareMeasAvail() = 0;
    // The record's attributes again, in the device class's order; put off while a scan
    // holds the instrument.
    void updateAttributes();
    // The table's instrument arrived or left (on the main loop).
    virtual void deviceConfigurationDidChange() = 0;
    // The measuring head changed (on the main loop); instruments without a head sensor
    // have nothing to do.
    virtual void headChanged() {}
    void buttonPressed();

    // The flag before the count: whoever sees the count move sees the cancel too (or, once
    // the scan has ended, the flag it cleared). Counted first, a test that lets a held row go
    // on the count could find the flag still clear, and the row read and answered as if no
    // cancel had come.
    void setIsCancelled(bool cancelled) override
    {
        mIsCancelled = cancelled;
        if (cancelled)
            ++mCancelsAsked;
    }
    bool isCancelled() const override { return mIsCancelled; }
    // Whether the instrument (the table, when in one) was removed; a scan it stopped is
    // answered kQNErrorDeviceNotConnected with kDepartedText.
    bool hasDeparted() const override { return mDeparted; }
    // The cancels asked so far: the flag is cleared as the scan ends, this count never.
    unsigned cancelsAsked() const { return mCancelsAsked; }
    void setIsMeasuring(bool measuring) { mIsMeasuring = measuring; }
    // The text of a command refused because a table measurement holds the instrument.
    static const char* const kScanRunningText;
    bool isMeasuring() const { return mIsMeasuring; }
    // On the main loop, when a table measurement has made its last SDK call: clears the
    // measuring flag and makes the SDK calls put off meanwhile.
    void scanEnded() override;

    // The SDK's text of an option; "" when the SDK gives none.
    std::string option(const char* key) const override;
    std::string option(const std::string& key) const { return option(key.c_str()); }
    // The buffer form: the text always ends in a terminator, whatever the SDK wrote.
    int bufferOption(const char* key, std::string& text) const;
    // The fixed-size form: a zeroed buffer of `capacity` bytes; the text always ends in a
    // terminator, also when the SDK filled the whole buffer.
    int fixedBufferOption(const char* key, int capacity, std::string& text) const;
    // Sets a device option under the SDK lock and answers the SDK's result.
    int setOption(const std::string& key, const std::string& value) override;
    // "true" when the option is exactly "1", "false" otherwise (also with no text).
    std::string sdkBoolValueToQNDValue(const char* key) const;
    // Attribute rows: an option's text, its flag ("true" when exactly "1"), its text split
    // at ";" as an array, and "Features", a dictionary of booleans, one per option.
    void setOptionAttribute(const char* attribute, const char* key);
    void setFlagAttribute(const char* attribute, const char* key);
    void setSplitAttribute(const char* attribute, const char* key);
    void setFeaturesAttribute(std::initializer_list<const char*> keys);
    // The head's position; answers the SDK's result.
    int position(ScanningPoint& point);

    QuenraDevice::DevicePlugin& devicePlugin() override { return *this; }
    const ScanningSdk& sdk() const override { return *mSdk; }
    ScanningSdk::Handle deviceHandle() const override { return mDevice; }
    // The sleep of the open retry and the disconnect's wait (seconds); tests set a clock.
    static void SleepSeconds(double seconds);

    // A decimal option as a 32-bit integer; 0 when it is not one.
    static long long Integer32(const std::string& text);
    // The pieces between ";" separators, empty pieces dropped.
    static std::vector<std::string> Tokenizer(const std::string& text);

protected:
    // Called for every SDK event on the SDK's thread; hands it to the main loop.
    virtual void deviceEvent(unsigned event) = 0;
    // The device option "Reset" value that forgets the calibration clearCalibration clears.
    virtual const char* calibrationResetValue() const { return "All"; }
    // Whether a failed open is tried once more after 2 seconds.
    virtual bool retriesOpen() const { return true; }
    // The option the record's serial number is read from.
    virtual const char* serialNumberKey() const { return "SerialNumber"; }
    // The "RecognitionKey" a mode selects.
    virtual const char* recognitionForMode(const std::string& mode) const;
    // Options a mode change sets after the recognition (the z6Pro's visor switch).
    virtual void didSelectMode(const std::string& mode) { (void)mode; }
    // Whether a table Measure in this mode reports the head position.
    virtual bool isPositionMode(const std::string& mode) const;
    // The calibration itself, once the head is home and the mode list set: the SDK's result.
    virtual int calibrationPass() = 0;
    // Whether a failed pass still visits the table's positions.
    virtual bool visitsTableAfterFailedCalibration() const { return true; }
    // Whether a calibration ends by updating the attributes.
    virtual bool updatesAttributesAfterCalibration() const { return true; }
    // Writes every attribute row into the cleared record, under the SDK lock.
    virtual void addAttributes(QuenraDevice::MutableDevice& record) = 0;
    // Attribute rows both instruments write: the resolution flags and the black
    // calibration; the table's rows (serial, foil switches named `foilPrefix` +
    // "EnableElectrostaticFoil", firmware, appearance); recognition, indicator and supplier.
    void addCalibrationAttributes(QuenraDevice::MutableDevice& record);
    void addTableAttributes(const char* foilPrefix);
    void addRecognitionAndSupplierAttributes();
    // True in one of `modes` when not calibrated but black calibrated: the modes that
    // measure without a calibration.
    bool measuresUncalibratedIn(std::initializer_list<const char*> modes);
    // An instrument without a mode (or an undefined one) is put in reflectance spot.
    void ensureDefinedMode();
    // The mode list, the mode, software measurement and attributes from the SDK again.
    void refreshModes();
    // A table Measure in a scanning mode: the scan controller answers it.
    void startScan(const QuenraDevice::Command& command);
    // The device class's scan controller, made by the first scan.
    virtual std::unique_ptr<ChartScanController> makeScanController() = 0;
    // The current mode as the SDK has it, by its system name.
    std::string currentSdkModeName() const;
    // Home, holding nothing: the hold option cleared around the move.
    void goHome();
    // Sets the three colour options the tristimulus reads rely on.
    void setColourOptions();
    // The same, each only when the SDK holds another value: what the reader does before the
    // Lab reads of a result index.
    void keepColourOptions();
    // The record's mode and calibration status.
    std::string recordMode();
    int calibrationStatus();
    void publishBlackCalibrated(bool calibrated);
    // Reads the position into a measurement set (the position measurement).
    static void AddPositionMeasurement(QuenraDevice::MutableMeasurementSet& set, const ScanningPoint& point);
    // The SDK's calls that a clearCalibration put off while a scan held the instrument;
    // made when the scan has ended.
    void runDeferredWork();
    bool mResetDeferred = false;
    // Attributes and the table's arrival or departure wait for the scan's end: their SDK
    // calls would wait for the lock a whole-chart scan holds.
    bool mAttributesDeferred = false;
    bool mConfigurationDeferred = false;
    bool mHeadChangeDeferred = false;
    // True (and the work put off) when a scan holds the instrument and the caller is not
    // the scan itself.
    bool deferWhileScanning(bool& flag);
    // Whether the calling thread may call the SDK now: no scan runs, or it is the scan's
    // own worker (a strip pass runs without the SDK lock, so holding the lock elsewhere
    // is not enough).
    bool maySdkBeCalledHere() const;

    // The commands of the instrument and its table, by name (none of them listed).
    void registerCommands();
    // Lists the table's commands and a chart's arguments, for an instrument in its table.
    void listTableCommands();
    // A command that needs the open instrument (answered -1020 without it); `tableOnly`:
    // not a command of the instrument on its own.
    void registerInstrumentCommand(
        const char* name, bool tableOnly,
        std::function<void(const QuenraDevice::Command&, QuenraDevice::MutableResponse&)> answer);
    void setDevicePositionCommand(const QuenraDevice::Command& command,
                                  QuenraDevice::MutableResponse& response);
    void getDevicePositionCommand(QuenraDevice::MutableResponse& response);
    void setAttributeCommand(const QuenraDevice::Command& command, QuenraDevice::MutableResponse& response);

    bool mIsBlackCalibrated = false;
    ScanningSdk::Handle mDevice = nullptr;
    std::int32_t mDeviceType = kDeviceTypeUnknown;
    bool mTableCommandsListed = false;
    const QuenraDevice::ModeTable<std::string>* mModes;
    std::atomic<bool> mIsCancelled{false};
    std::atomic<bool> mDeparted{false};
    std::atomic<unsigned> mCancelsAsked{0};
    std::atomic<bool> mIsMeasuring{false};
    // The sample count of the result index read last.
    std::atomic<int> mNumSamples{0};

    const ScanningSdk* mSdk;
    Identity mIdentity;
    std::unique_ptr<ChartScanController> mScanController;
};
