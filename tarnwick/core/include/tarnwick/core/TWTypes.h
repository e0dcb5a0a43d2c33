#pragma once

// The types of the TW_ interface that the SDK core produces and consumes. The
// interface's public header includes this one rather than declaring them again.

#include <cstdint>

#ifdef __cplusplus
extern "C" {
#endif

// Result numbers: 0 success, 3 the command exchange failed, 16 an unknown
// device status, 5/21-37/44-57 device statuses, 2 and 40 from connecting, 13
// for a null message handler.
typedef int TW_ResultType;

typedef enum TW_ApertureType
{
    eApertureSmall = 0,
    eApertureMedium = 1,
    eApertureAuto = 2,
    eApertureForce32Bit = 0x7FFFFFFF
} TW_ApertureType;

typedef enum TW_DeviceMessage
{
    eDeviceButtonPressed = 0,
    eDeviceButtonReleased = 1,
    eDeviceDisconnected = 3,
    eDeviceAttached = 4,
    eMeasurementStarted = 6,
    eMeasurementDataAvailable = 7,
    ePreviewOn = 9,
    ePreviewOff = 10,
    eEnterBootLoader = 11,
    eLeaveBootLoader = 12,
    eApertureChanged = 13,
    eDeviceModeChanged = 14,
    eCalibrationStarted = 15,
    eCalibrationFinished = 16,
    eCalibrationExpired = 17,
    eCalibrationFailed = 18,
    eDeviceNotCalibrated = 19,
    eAmbientLightDetected = 20,
    eWhiteTileNotOpen = 21,
    eMeasurementComplete = 22,
    eUnknownDeviceEvent = 99
} TW_DeviceMessage;

typedef struct sDeltaEData
{
    float matchPerformanceTolerance;
    float priorityFandeckOffset;
    float deWeightFactorL;
    float deWeightFactorC;
    float deWeightFactorH;
} sDeltaEData;

typedef void (*TW_DeviceMessageCallback)(TW_DeviceMessage message, const char* serial, unsigned int flag,
                                         void* user);

#ifdef __cplusplus
}
#endif
