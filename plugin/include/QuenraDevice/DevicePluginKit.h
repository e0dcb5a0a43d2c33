#pragma once

// The plug-in kit: what every device class needs beside the virtual operations of
// DevicePlugin, so that a device class speaks only its instrument. Include this one
// header. plugin/tests/example/ExampleDevice.cpp uses each piece; read it first.
//
// The instrument's SDK or library
//   Every call into it holds the device mutex, on whichever thread it runs:
//       const int result = withDevice([&] { return EX_Calibrate(); });
//   or, around several calls, `DeviceMutexGuard guard(*this);`. Never wait for the main
//   loop or for a worker while holding it.
//
// Results to response codes
//   static const SdkErrorTable kErrors({{0, 0}, {12, 23}, {13, 11}}, kQNErrorDevice);
//   setErrorTable(&kErrors);      // in the constructor
//   return sdkError2Error(result); // the base consults the table; unlisted: the default
//   List success too: the table is the whole mapping.
//
// Modes
//   static const ModeTable<std::string> kModes({{"SingleReflectance", "ReflectanceSpot"}, ...});
//   device().setModes(kModes.names());         // in the table's order
//   const std::string* sdkMode = kModes.sdkModeFor(mode);   // null: not offered (answer 7)
//   const std::string* name = kModes.nameFor(sdkModeNow);   // the SDK's mode back to its name
//
// Which instrument is ours
//   if (!MatchesHardwarePath(pathTheSdkReports)) { close it; return kDevicePluginConnectFailed; }
//   Equal ignoring case, or one path continuing the other right after a "/"; never a bare
//   prefix (".../1-1" is not ".../1-10" nor ".../1-1.4"). Pim and tarnwick compare with
//   the same rule (qnd::usb::MatchesHardwarePath).
//
// Events from SDK threads
//   Never work on the SDK's thread: hand the event to the main loop and return.
//       performOnMainLoop([this] { buttonPressed(); });
//   or a named performer, three lines (DevicePluginPerformer.h):
//       class z6StudioButtonPressPerformer : public DevicePluginPerformer<z6Studio> {
//           using DevicePluginPerformer::DevicePluginPerformer;
//           void perform() override { mPlugin.buttonPressed(); } };
//       PerformOnMainLoop<z6StudioButtonPressPerformer>(*this);
//   Either keeps the plug-in alive until the work has run, and never waits for it.
//
// Long work (a scan)
//   DevicePluginWorker mWorker{*this};   // a member; its destructor cancels and joins
//   mWorker.start([this](DevicePluginWorker& w) {
//       for (row...) { if (w.cancelled()) break; withDevice(...); }
//       w.report([this, result] { sendTheResponse(result); });   // runs on the main loop
//   });
//   The main loop cancels with mWorker.cancel() and waits with mWorker.join() (not while
//   holding the device mutex: asserted). A second argument to start is told, on the main
//   loop, what an exception out of the work said: answer the client and clear the state.
//
// Waiting between attempts
//   CurrentPluginClock().sleepSeconds(2.0);  // tests set a clock that does not wait
//   The base class's connect retry pause goes through the same clock.
//
// Commands of the device class
//   registerCommandHandler("GoHome", {}, [this](const Command&, MutableResponse& r) {
//       r.setCode(sdkError2Error(SDK_GoHome()));
//       return true; }, HandlerHolds::kDeviceMutex);   // the base holds the device mutex
//   The second argument is what GetCommands lists: the arguments ({} none), or
//   CommandListing::Unlisted() for a command answered but not offered; a null handler
//   lists a name only. The list keeps the order of registration; dispatch goes by name.
//   The default commands (Measure, Lock, ...) sit in the same table; the gates (the
//   instrument still there, its path, the commands that end the process, the device lock)
//   run once before any handler. A class that refuses commands in some state overrides
//   processCommand and calls runCommandHandler(command, response) after its checks.

// Attributes
//   device().setAttributeForKey("text", key); setIntegerAttributeForKey(42, key);
//   setDoubleAttributeForKey(0.5, key); setBoolAttributeForKey(true, key) ("true"/"false");
//   setArrayAttributeForKey({"a", "b"}, key).
//
// Tests: plugin/testing (qndplugin_testing) runs a device class in the test process
// against an in-process hub and the in-process USB bus; see PluginTesting.h.

#include "QuenraDevice/DeviceMutexGuard.h"
#include "QuenraDevice/DevicePlugin.h"
#include "QuenraDevice/DevicePluginPerformer.h"
#include "QuenraDevice/DevicePluginWorker.h"
#include "QuenraDevice/ModeTable.h"
#include "QuenraDevice/PluginClock.h"
#include "QuenraDevice/SdkErrorTable.h"
