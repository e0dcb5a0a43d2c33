#pragma once

#include "QuenraDevice/QNBase.h"

#include <gtest/gtest.h>

// Fails a test that leaves framework objects alive that it did not find alive.
class LiveObjectCheck : public testing::Test
{
protected:
    void SetUp() override { mLiveBefore = QNDebugGetLiveObjectCount(nullptr); }
    void TearDown() override
    {
        EXPECT_EQ(QNDebugGetLiveObjectCount(nullptr), mLiveBefore) << "framework objects leaked";
    }

private:
    long mLiveBefore = 0;
};
