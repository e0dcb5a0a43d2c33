#pragma once

// The device class of the ColorTinto spectrophotometer: the hand-held class over the
// TINTO_ functions of its SDK, and the performers that bring the SDK's messages
// to the main loop.

#include "HandheldInstrument.h"

#include "ColorTintoSDK.h"

class ColorTinto : public HandheldInstrument
{
public:
    ColorTinto(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID);

    // The SDK's table for this class.
    static const HandheldSdk& Sdk();
    // The SDK's message callback, on the SDK's thread; `context` is the device class.
    static void __FPtr_TINTO_DeviceMessageHandler(TINTO_DeviceMessage message, const char* text,
                                                  void* context);
};

class ColorTintoButtonPressPerformer : public QuenraDevice::DevicePluginPerformer<ColorTinto>
{
public:
    using DevicePluginPerformer::DevicePluginPerformer;
    void perform() override { mPlugin.buttonPressed(); }
};

class ColorTintoPositionChangePerformer : public QuenraDevice::DevicePluginPerformer<ColorTinto>
{
public:
    using DevicePluginPerformer::DevicePluginPerformer;
    void perform() override { mPlugin.positionChanged(); }
};
