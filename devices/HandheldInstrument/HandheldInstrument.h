#pragma once

// The device class of the two hand-held spectrophotometers, z6Studio and ColorTinto:
// one code over the SDK table of each (HandheldSdk.h). The instrument's sensor sits in
// one of several positions, which decide the modes it offers; the class follows the
// sensor, calibrates every mode in one go, and measures spectra with Lab for D50 and the
// 2-degree observer. The SDK serves one instrument per process and tells which through
// its "VantorDeviceIdentifier".

#include "HandheldSdk.h"

#include "QuenraDevice/DevicePluginKit.h"

#include <optional>
#include <string>
#include <vector>

class HandheldInstrument : public QuenraDevice::DevicePlugin
{
public:
    HandheldInstrument(const HandheldSdk& sdk, QNStringRef devicePath, QNStringRef pluginPath,
                       QNStringRef instanceID);

    void displayName(std::string& name) override;
    ~HandheldInstrument() override;
    QuenraDevice::Error sdkError2Error(int sdkError) override;
    const char* sdkGetLastError() override;
    QuenraDevice::DevicePluginConnectResult connect() override;
    bool disconnect() override;
    QuenraDevice::Error calibrate() override;
    QuenraDevice::Error measure(QuenraDevice::MutableMeasurementSet& set) override;
    QuenraDevice::Error setMode(const std::string& mode) override;
    bool processCommand(const QuenraDevice::Command& command,
                        QuenraDevice::MutableResponse& response) override;

    // The modes that PositionModes gives the sensor position and the SDK lists, in that order.
    void supportedModeList(std::vector<std::string>& modes) const;
    // Publishes the modes of the current position and selects the position's mode; answers
    // that mode, or "" when the position has none or the SDK did not take it.
    const char* configureMode(const std::string& position);
    QuenraDevice::Error changeMode(const std::string& mode);
    const char* measurementModeForMode(const std::string& mode) const;
    // On the main loop, after the SDK's messages.
    void positionChanged();
    void buttonPressed();
    std::string sensorPosition() const;
    void lostCalibration();

    // The SDK's message callback, for the concrete class's static handler: hands a button
    // press or a sensor move to the main loop without waiting, through the class's own
    // performers; the SDK's thread does nothing else.
    template <class ButtonPressPerformer, class PositionChangePerformer, class Plugin>
    static void HandOverDeviceMessage(int message, void* context)
    {
        if (context == nullptr)
            return;
        Plugin& plugin = static_cast<Plugin&>(*static_cast<HandheldInstrument*>(context));
        if (message == kMessageButtonPressed)
            QuenraDevice::PerformOnMainLoop<ButtonPressPerformer>(plugin);
        else if (message == kMessageSensorMoved)
            QuenraDevice::PerformOnMainLoop<PositionChangePerformer>(plugin);
    }

    static constexpr int kMessageButtonPressed = 0;
    static constexpr int kMessageSensorMoved = 2;
    // The numeric sensor position at which the button calibrates.
    static constexpr int kCalibrationPosition = 2001;

private:
    // Copies of the SDK's option texts, taken before the next SDK call spoils them.
    std::optional<std::string> optionText(const char* key) const;
    std::string option(const char* key) const;
    void logResult(const char* function, int result);
    void logSignature(const char* signature) const;
    // Resets the SDK; the instrument itself only when it is known to be this plug-in's.
    void resetSdk(bool ownInstrument);
    // Whether the instrument the SDK will take is this plug-in's (else `why` says which it
    // would take): the SDK serves one per computer, the first it finds on the bus.
    bool sdkWouldTakeOwnInstrument(std::string& why) const;
    bool askConnected();
    void publishSoftwareMeasurement(const std::string& mode);

    const HandheldSdk& mSdk;
    // What sdkGetLastError hands out: the SDK's own text dies at the next call.
    std::string mLastError;
    bool mHandlerRegistered = false;
    // The SDK holds this plug-in's own instrument (connect found it).
    bool mConnected = false;
};
