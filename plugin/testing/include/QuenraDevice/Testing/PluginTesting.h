#pragma once

// The test library for device classes (qndplugin_testing): one include for a test file.
// PluginTestEnvironment.h shows the shape of a test.

#include "QuenraDevice/Testing/CommandSender.h"
#include "QuenraDevice/Testing/InProcessHub.h"
#include "QuenraDevice/Testing/ManualPluginClock.h"
#include "QuenraDevice/Testing/PluginTestEnvironment.h"
#include "QuenraDevice/Testing/PluginUnderTest.h"
#include "QuenraDevice/Testing/ResponseRecorder.h"
#include "QuenraDevice/Testing/RunUntil.h"
#include "QuenraDevice/Testing/StatusRecorder.h"
#include "QuenraDevice/Testing/TestFolder.h"
