// The z6Pro3 SDK's functions as the shared device class calls them.

#include "z6Pro3.h"

#include "ChartScanController.h"

namespace {

Z6PRO3_Device_* Handle(void* device)
{
    return static_cast<Z6PRO3_Device_*>(device);
}

Z6PRO3_Point Point(ScanningPoint point)
{
    return Z6PRO3_Point{point.x, point.y};
}

int GetDevices(std::vector<void*>& devices)
{
    Z6PRO3_Device_** list = nullptr;
    int count = 0;
    const int result = Z6PRO3_GetDevices(&list, &count);
    devices.clear();
    if (result == 0 && list)
        for (int i = 0; i < count; ++i)
            devices.push_back(list[i]);
    return result;
}

int RowBegins(Z6PRO3_Device_*, unsigned row, void* context)
{
    return ChartScanController::ScanRowBeginCallbackInternal(row, context);
}

int RowEnds(Z6PRO3_Device_*, unsigned row, void* context)
{
    return ChartScanController::ScanRowEndCallbackInternal(row, context);
}

int ScanChart(void* device, int rows, int columns, void* context, ScanningPoint topLeft,
              ScanningPoint botLeft, ScanningPoint botRight)
{
    return Z6PRO3_ScanChart(Handle(device), rows, columns, RowBegins, RowEnds, context, Point(topLeft),
                            Point(botLeft), Point(botRight));
}

int GetPosition(void* device, ScanningPoint* position)
{
    Z6PRO3_Point point{0, 0};
    const int result = Z6PRO3_GetPosition(Handle(device), &point);
    position->x = point.x;
    position->y = point.y;
    return result;
}

const ScanningSdk kSdk = {
    "Z6PRO3",
    "Z6PRO3T_",
    [] { return Z6PRO3_RegisterTableExtensions(); },
    GetDevices,
    [](void* d) { return Z6PRO3_OpenDevice(Handle(d)); },
    [](void* d) { return Z6PRO3_CloseDevice(Handle(d)); },
    [](const char* key) { return Z6PRO3_GetGlobalOptionD(key); },
    [](const char* key, const char* value) { return Z6PRO3_SetGlobalOption(key, value); },
    [](void* d, const char* key) { return Z6PRO3_GetOptionD(Handle(d), key); },
    [](void* d, const char* key, char* buffer, int* size) {
        return Z6PRO3_GetOption(Handle(d), key, buffer, size);
    },
    [](void* d, const char* key, const char* value) { return Z6PRO3_SetOption(Handle(d), key, value); },
    [](void* context) {
        return Z6PRO3_RegisterDeviceEventHandler(context ? z6Pro3::__FPtr_Z6PRO3_DeviceEventHandler : nullptr,
                                                 context);
    },
    [](void* d) { return Z6PRO3_MoveToHomePosition(Handle(d)); },
    [](void* d, ScanningPoint p) { return Z6PRO3_SetPosition(Handle(d), Point(p)); },
    GetPosition,
    [](void* d) { return Z6PRO3_Calibrate(Handle(d)); },
    [](void* d) { return Z6PRO3_TriggerMeasurement(Handle(d)); },
    [](void* d) { return Z6PRO3_GetNumberOfAvailableSamples(Handle(d)); },
    [](void* d, float* spectrum, int sample) { return Z6PRO3_GetSpectrum(Handle(d), spectrum, sample); },
    [](void* d, float* lab, int sample) { return Z6PRO3_GetTriStimulus(Handle(d), lab, sample); },
    [](void* d, ScanningPoint start, ScanningPoint end) {
        return Z6PRO3_Scan(Handle(d), Point(start), Point(end));
    },
    ScanChart,
};

} // namespace

const ScanningSdk& z6Pro3::Sdk()
{
    return kSdk;
}
