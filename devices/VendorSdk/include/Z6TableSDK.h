/* The call shapes that the z6Pro and z6Pro3 SDKs share: an instrument SDK
 * with a table extension, every name under one prefix (Z6 for the z6Pro,
 * Z6PRO3 for the z6Pro3). Z6ProSDK.h and Z6Pro3SDK.h declare theirs with
 * QND_Z6_TABLE_SDK(prefix) and say what each library does behind them.
 *
 *  - prefix_Device_: opaque instrument handle.
 *  - prefix_Point: table coordinates in millimetres; home is (0, 0).
 *  - prefix_ScanRowCallback: answers 0 to go on, 2110 when cancelled, 2111
 *    when the row failed.
 *  - prefix_GetNumberOfAvailableSamples: a count of the selected result index
 *    ("ResultIndexKey"), not a result.
 *  - Results: prefix_OK and the prefix_ERROR_ and prefix_SCAN_ values.
 */
#ifndef QND_Z6_TABLE_SDK_H
#define QND_Z6_TABLE_SDK_H

#define QND_Z6_TABLE_SDK(P)                                                                                  \
    typedef struct P##_Device_ P##_Device_;                                                                  \
                                                                                                             \
    typedef struct P##_Point                                                                                 \
    {                                                                                                        \
        float x;                                                                                             \
        float y;                                                                                             \
    } P##_Point;                                                                                             \
                                                                                                             \
    typedef void (*P##_DeviceEventHandler)(P##_Device_ * device, unsigned event, void* context);             \
    typedef int (*P##_ScanRowCallback)(P##_Device_ * device, unsigned row, void* context);                   \
                                                                                                             \
    enum                                                                                                     \
    {                                                                                                        \
        P##_OK = 0,                                                                                          \
        P##_ERROR_UNKNOWN_OPTION = 10, /* unknown option, bad value or argument */                           \
        P##_ERROR_BUSY = 11,           /* another process holds the instrument */                            \
        P##_ERROR_NO_DEVICE = 12,      /* no instrument, not open, or gone */                                \
        P##_ERROR_NOT_CALIBRATED = 13, /* the current mode is not calibrated */                              \
        P##_ERROR_BUFFER_TOO_SMALL = 14,                                                                     \
        P##_SCAN_CANCELLED = 2110,                                                                           \
        P##_SCAN_FAILED = 2111                                                                               \
    };                                                                                                       \
                                                                                                             \
    int P##_RegisterTableExtensions(void);                                                                   \
    int P##_GetDevices(P##_Device_*** devices, int* count);                                                  \
    int P##_OpenDevice(P##_Device_* device);                                                                 \
    int P##_CloseDevice(P##_Device_* device);                                                                \
    const char* P##_GetGlobalOptionD(const char* key);                                                       \
    int P##_SetGlobalOption(const char* key, const char* value);                                             \
    const char* P##_GetOptionD(P##_Device_* device, const char* key);                                        \
    int P##_GetOption(P##_Device_* device, const char* key, char* buffer, int* size);                        \
    int P##_SetOption(P##_Device_* device, const char* key, const char* value);                              \
    int P##_RegisterDeviceEventHandler(P##_DeviceEventHandler handler, void* context);                       \
    int P##_MoveToHomePosition(P##_Device_* device);                                                         \
    int P##_SetPosition(P##_Device_* device, P##_Point position);                                            \
    int P##_GetPosition(P##_Device_* device, P##_Point* position);                                           \
    int P##_Calibrate(P##_Device_* device);                                                                  \
    int P##_TriggerMeasurement(P##_Device_* device);                                                         \
    int P##_GetNumberOfAvailableSamples(P##_Device_* device);                                                \
    int P##_GetSpectrum(P##_Device_* device, float spectrum[36], int sample);                                \
    int P##_GetTriStimulus(P##_Device_* device, float lab[3], int sample);                                   \
    int P##_Scan(P##_Device_* device, P##_Point start, P##_Point end);                                       \
    int P##_ScanChart(P##_Device_* device, int rows, int columns, P##_ScanRowCallback begin,                 \
                      P##_ScanRowCallback end, void* context, P##_Point topLeft, P##_Point botLeft,          \
                      P##_Point botRight);

#endif
