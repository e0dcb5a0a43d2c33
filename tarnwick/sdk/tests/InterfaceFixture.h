#pragma once

// The TW_ interface over the simulated device: each test starts with free
// handles, no error callbacks and a fresh device manager.

#include "Kl450Fixture.h"

#include "tarnwick/sdk/Tarnwick.h"

#include <string>

namespace tarnwick_test {

class InterfaceTest : public Kl450Test
{
protected:
    void TearDown() override
    {
        TW_RemoveErrorHandler(nullptr);
        for (TW_deviceHandleType handle = 1; handle <= 10; ++handle)
            TW_CloseDevice(handle);
        Kl450Test::TearDown();
    }
    // Opens the first device; its handle is 1.
    void Open()
    {
        int handle = -1;
        ASSERT_EQ(TW_OpenDevice(0, &handle), 0);
        ASSERT_EQ(handle, 1);
    }
    static std::string Option(const char* key)
    {
        char buffer[TW_DefaultAnswerSize] = {0};
        TW_GetOption(key, buffer);
        return buffer;
    }
    static std::string LastErrorText() { return Option("LastErrorText"); }
};

} // namespace tarnwick_test
