#pragma once

// The device class of the z6Studio spectrophotometer: the hand-held class over the
// Z6STUDIO_ functions of its SDK, and the performers that bring the SDK's messages
// to the main loop.

#include "HandheldInstrument.h"

#include "Z6StudioSDK.h"

class z6Studio : public HandheldInstrument
{
public:
    z6Studio(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID);

    // The SDK's table for this class.
    static const HandheldSdk& Sdk();
    // The SDK's message callback, on the SDK's thread; `context` is the device class.
    static void __FPtr_Z6STUDIO_DeviceMessageHandler(Z6STUDIO_DeviceMessage message, const char* text,
                                                     void* context);
};

class z6StudioButtonPressPerformer : public QuenraDevice::DevicePluginPerformer<z6Studio>
{
public:
    using DevicePluginPerformer::DevicePluginPerformer;
    void perform() override { mPlugin.buttonPressed(); }
};

class z6StudioPositionChangePerformer : public QuenraDevice::DevicePluginPerformer<z6Studio>
{
public:
    using DevicePluginPerformer::DevicePluginPerformer;
    void perform() override { mPlugin.positionChanged(); }
};
