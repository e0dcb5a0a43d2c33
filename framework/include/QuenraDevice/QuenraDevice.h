#pragma once

// Everything the framework offers, in one include: every public header (C programs get the
// C interface, C++ ones the classes too).

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNBase.h"
#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNDeviceTypes.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNHardwareManager.h"
#include "QuenraDevice/QNLibrary.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"

#ifdef __cplusplus
#include "QuenraDevice/HandedLock.h"
#include "QuenraDevice/Hash.h"
#include "QuenraDevice/Held.h"
#include "QuenraDevice/LaunchCodes.h"
#include "QuenraDevice/LogLimiter.h"
#include "QuenraDevice/Networking/ISocketEvents.h"
#include "QuenraDevice/Networking/Socket.h"
#include "QuenraDevice/Networking/SocketData.h"
#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/PluginEntryInfo.h"
#include "QuenraDevice/RefObject.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/TextList.h"
#include "QuenraDevice/UniqueFd.h"
#include "QuenraDevice/UsbBus.h"
#include "QuenraDevice/Utilities.h"
#endif
