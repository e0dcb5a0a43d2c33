#pragma once

// Everything the framework offers, in one include.

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNBase.h"
#include "QuenraDevice/QNCoder.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"

#ifdef __cplusplus
#include "QuenraDevice/Hash.h"
#include "QuenraDevice/NumberText.h"
#include "QuenraDevice/RunLoop.h"
#include "QuenraDevice/Settings.h"
#endif
