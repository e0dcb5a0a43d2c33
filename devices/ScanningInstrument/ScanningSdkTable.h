#pragma once

// The table of one handle SDK's functions (ScanningSdk) made from its prefix: every SDK
// of the family has the same function shapes under its own names. Expands to the
// file-local table `kSdk`.
//     QND_SCANNING_SDK_TABLE(Z6PRO3, Z6PRO3_Device_, Z6PRO3_Point, "Z6PRO3T_", z6Pro3::__FPtr_...)

#include "ChartScanController.h"
#include "ScanningSdk.h"

#include <vector>

// clang-format off
#define QND_SCANNING_SDK_TABLE(P, DEVICE, POINT, TABLE_PREFIX, HANDLER) \
    namespace { \
 \
    DEVICE* Handle(void* device) \
    { \
        return static_cast<DEVICE*>(device); \
    } \
 \
    POINT Point(ScanningPoint point) \
    { \
        return POINT{point.x, point.y}; \
    } \
 \
    int GetDevices(std::vector<void*>& devices) \
    { \
        DEVICE** list = nullptr; \
        int count = 0; \
        const int result = P##_GetDevices(&list, &count); \
        devices.clear(); \
        if (result == 0 && list) \
            for (int i = 0; i < count; ++i) \
                devices.push_back(list[i]); \
        return result; \
    } \
 \
    int RowBegins(DEVICE*, unsigned row, void* context) \
    { \
        return ChartScanController::ScanRowBeginCallbackInternal(row, context); \
    } \
 \
    int RowEnds(DEVICE*, unsigned row, void* context) \
    { \
        return ChartScanController::ScanRowEndCallbackInternal(row, context); \
    } \
 \
    int ScanChart(void* device, int rows, int columns, void* context, ScanningPoint topLeft, \
                  ScanningPoint botLeft, ScanningPoint botRight) \
    { \
        return P##_ScanChart(Handle(device), rows, columns, RowBegins, RowEnds, context, Point(topLeft), \
                                Point(botLeft), Point(botRight)); \
    } \
 \
    int GetPosition(void* device, ScanningPoint* position) \
    { \
        POINT point{0, 0}; \
        const int result = P##_GetPosition(Handle(device), &point); \
        position->x = point.x; \
        position->y = point.y; \
        return result; \
    } \
 \
    const ScanningSdk kSdk = { \
        #P, \
        TABLE_PREFIX, \
        [] { return P##_RegisterTableExtensions(); }, \
        GetDevices, \
        [](void* d) { return P##_OpenDevice(Handle(d)); }, \
        [](void* d) { return P##_CloseDevice(Handle(d)); }, \
        [](const char* key) { return P##_GetGlobalOptionD(key); }, \
        [](const char* key, const char* value) { return P##_SetGlobalOption(key, value); }, \
        [](void* d, const char* key) { return P##_GetOptionD(Handle(d), key); }, \
        [](void* d, const char* key, char* buffer, int* size) { \
            return P##_GetOption(Handle(d), key, buffer, size); \
        }, \
        [](void* d, const char* key, const char* value) { return P##_SetOption(Handle(d), key, value); }, \
        [](void* context) { \
            return P##_RegisterDeviceEventHandler(context ? HANDLER : nullptr, \
                                                     context); \
        }, \
        [](void* d) { return P##_MoveToHomePosition(Handle(d)); }, \
        [](void* d, ScanningPoint p) { return P##_SetPosition(Handle(d), Point(p)); }, \
        GetPosition, \
        [](void* d) { return P##_Calibrate(Handle(d)); }, \
        [](void* d) { return P##_TriggerMeasurement(Handle(d)); }, \
        [](void* d) { return P##_GetNumberOfAvailableSamples(Handle(d)); }, \
        [](void* d, float* spectrum, int sample) { return P##_GetSpectrum(Handle(d), spectrum, sample); }, \
        [](void* d, float* lab, int sample) { return P##_GetTriStimulus(Handle(d), lab, sample); }, \
        [](void* d, ScanningPoint start, ScanningPoint end) { \
            return P##_Scan(Handle(d), Point(start), Point(end)); \
        }, \
        ScanChart, \
    }; \
 \
    } // namespace
// clang-format on
