#pragma once

// The fixture of the hub's own tests (HubFixture.h): the protocol's clock stands still, so a
// relayed packet's time is the hub's; and the text a packet carries.

#include "HubFixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

inline std::string Text(const Protocol& packet)
{
    return std::string(reinterpret_cast<const char*>(packet.GetData()), packet.GetDataLength());
}

inline std::uint64_t FixedClock()
{
    return 777;
}

class DeviceServerTest : public ::testing::Test
{
protected:
    void SetUp() override { Protocol::SetClock(&FixedClock); }
    void TearDown() override { Protocol::SetClock(nullptr); }
};
