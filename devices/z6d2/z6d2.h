#pragma once

// The device class of the z6d2 family of display colorimeters: emissive Yxy and, on the
// models that measure it, ambient light, through the colorimeter library. Every operation
// runs on the plug-in's main thread and returns when the colorimeter has answered.

#include "DisplayColorimeterPlugin.h"

#include <string>
#include <vector>

class z6d2 : public DisplayColorimeterPlugin
{
public:
    z6d2(QNStringRef devicePath, QNStringRef pluginPath, QNStringRef instanceID);

    void displayName(std::string& name) override;
    ~z6d2() override;
    // The library's codes reach the response as they are; their words come from the
    // family's table (PimResultSentence), for the last code of the command being answered.
    QuenraDevice::Error sdkError2Error(int sdkError) override;
    const char* sdkGetLastError() override;
    void willHandleCommand(const QuenraDevice::Command& command) override;
    QuenraDevice::Error measure(QuenraDevice::MutableMeasurementSet& set) override;
    // SetScreenType and SetDisplayMeasureType beside the family's commands.
    bool processCommand(const QuenraDevice::Command& command,
                        QuenraDevice::MutableResponse& response) override;

protected:
    void publishSerialNumber() override;
    std::vector<std::string> offeredModes() override;

private:
    std::string mLastError; // the words of the last library code of this command; "" for none
};
