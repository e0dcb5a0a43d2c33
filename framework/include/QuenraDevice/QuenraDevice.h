#pragma once

// Everything the framework offers, in one include: every header it installs (C programs get
// the C interface, C++ ones the classes too).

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
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNMeasurement.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/QNString.h"

#ifdef __cplusplus
#include "QuenraDevice/Hash.h"
#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/SettingKeys.h"
#include "QuenraDevice/Settings.h"
#include "QuenraDevice/TextList.h"
#include "QuenraDevice/Utilities.h"
#endif
