#pragma once

// The reference types of the device layer: device records, commands, their responses and
// receipts, measurements and the device center. Each is a framework object (QNRetain,
// QNRelease, QNCopy, __QNDynamicCastHelper with the type's name, e.g. "QNDeviceRef").

#include "QuenraDevice/QNBase.h"

QN_EXTERN_C_BEGIN

typedef struct __QNDevice* QNDeviceRef;
typedef struct __QNDeviceCommand* QNDeviceCommandRef;
typedef struct __QNDeviceCommandResponse* QNDeviceCommandResponseRef;
typedef struct __QNReceipt* QNReceiptRef;
typedef struct __QNMeasurement* QNMeasurementRef;
typedef struct __QNMeasurementSet* QNMeasurementSetRef;
typedef struct __QNMeasurementColor* QNMeasurementColorRef;
typedef struct __QNDeviceCenter* QNDeviceCenterRef;

QN_EXTERN_C_END
