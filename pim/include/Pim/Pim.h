#pragma once

// Pim: access library of the display colorimeters. A plain function interface:
// every function returns 0, a negative library code (PimContext.h) or a failed
// USB transfer's status. NAME_M functions take a DeviceContext first; their
// plain twins work on the default context `allocatedBlock`, shared by the whole
// process (so the plain functions must not be called from two threads at once).
// The library starts no threads and takes no locks of its own.

#include "Pim/PimContext.h"

#ifdef __cplusplus
extern "C" {
#endif

#pragma GCC visibility push(default)

// Globals.
extern DeviceContext allocatedBlock; // the default context
extern DeviceContext* calData;       // &allocatedBlock
extern PimCalibratorEntry CalsFound[128];
extern uint32_t NumCalsFound;
extern uint32_t gVendorID; // ids every USB open matches; 0 until set
extern uint32_t gProductID;
extern const char toolkit_rev[];

#define PIM_TWIN(ret, name, params, args)                                                                    \
    ret name##_M(DeviceContext* ctx, PIM_TWIN_UNPAREN params);                                               \
    ret name params;
#define PIM_TWIN0(ret, name)                                                                                 \
    ret name##_M(DeviceContext* ctx);                                                                        \
    ret name(void);
#define PIM_TWIN_UNPAREN(...) __VA_ARGS__
#include "Pim/PimTwins.h"
#undef PIM_TWIN
#undef PIM_TWIN0

// Opens of the first USB device (flag non-zero) or of the stored index; the
// plain forms pass 1.
PimResult pimOpenUSBCalibrator_M(DeviceContext* ctx, char* version, uint8_t firstDevice);
PimResult pimOpenUSBCalibrator(char* version);
PimResult pimOpenUSBChroma_M(DeviceContext* ctx, char* version, uint8_t firstDevice);
PimResult pimOpenUSBChroma(char* version);
// Default context only. Always NUL-terminated; -517 when the path was cut.
PimResult pimGetDevicePath(char* buffer, uint32_t length);
// Neither form takes a context.
PimResult pimGetToolkitRev(char* text);
PimResult pimGetToolkitRev_M(char* text);
void pimSetVendorProduct(uint32_t vendor, uint32_t product);
PimResult pimGetCaldataBlockAddress(DeviceContext** address);
// The inventory runs on a context of its own, never the default one.
PimResult pimInventoryCalibrators_M(void);
PimResult pimGetCalibratorCount_M(uint32_t* count);
PimResult pimGetCalibratorPresence_M(int32_t index, PimCalibratorEntry* entry);
// Folder of the user calibration files ("rgbmat.txt", "rgbmatN.txt",
// "caldataN.txt"); null or empty: the working directory. Copied.
PimResult pimSetCalibrationFileFolder(const char* folder);

// The 16-bit method of the display-lite colorimeter, on the default context.
PimResult pimCtdlMeasure16bit(int32_t units, int32_t mode, dYxy* result);
PimResult pimCTDLMeasureLCDSIM(uint16_t units, dYxy* result);
PimResult pimCTDLMeasureCRTAUTODARK(uint16_t units, dYxy* result);
PimResult pimCTDLMeasureRGBPeriod16Bit(uint32_t* red, uint32_t* green, uint32_t* blue, uint16_t eR,
                                       uint16_t eG, uint16_t eB);

// The plain form always opens the first matching device.
PimResult ChromaOpenUSBCalibrator_M(DeviceContext* ctx, char* version, uint8_t firstDevice);
PimResult ChromaOpenUSBCalibrator(char* version);

// The library's version text.
const char* ChromaGetToolkitRev(void);

// Byte conversions (most significant byte first).
uint64_t PIConvertToLong(const uint8_t bytes[4]);
uint32_t PIConvertToFloat(const uint8_t bytes[4]); // the float's bit pattern
uint16_t PIConvertToWord(const uint8_t bytes[2]);
int32_t IsBigEndian(void); // always 0

// USB layer without a context. Platform statuses are 32-bit (IOKit-style numbers).
PimResult IOInitExTO(uint16_t index, uint32_t* masterPort, uint32_t* iterator, PimUSBDevice** device,
                     uint32_t productId, char* path, uint32_t pathLength);
PimResult IOInitEx(uint16_t index, uint32_t* masterPort, uint32_t* iterator, PimUSBDevice** device,
                   uint32_t productId, char* path, uint32_t pathLength);
PimResult IOSendGetDataExTO(PimUSBDevice* device, uint32_t port, const uint8_t* frame, int32_t length,
                            uint8_t* reply, uint16_t* replyLength);
PimResult IOSendGetDataEx(PimUSBDevice* device, uint32_t port, const uint8_t* frame, int32_t length,
                          uint8_t* reply, uint16_t* replyLength);
int32_t piSendGetUSBDataTO(PimUSBDevice* device, const uint8_t* frame, int32_t length, uint8_t* reply,
                           uint16_t* replyLength);
int32_t piSendGetUSBData(PimUSBDevice* device, const uint8_t* frame, int32_t length, uint8_t* reply,
                         uint16_t* replyLength);
PimResult MacUSBOpen(uint32_t* iterator, uint32_t* masterPort, uint32_t productId);
PimUSBDevice* MacUSBOpenDeviceTO(uint32_t iterator, uint32_t masterPort, uint32_t productId, uint16_t index,
                                 char* path, uint32_t pathLength);
PimUSBDevice* MacUSBOpenDevice(uint32_t iterator, uint32_t masterPort, uint32_t productId, uint16_t index,
                               char* path, uint32_t pathLength);
PimResult MacUSBClose(uint32_t masterPort, PimUSBDevice* device);
PimResult MacUSBCloseTO(uint32_t masterPort, PimUSBDevice* device);
int32_t VendorRequestTO(PimUSBDevice* device, uint8_t request, uint16_t value, uint16_t index,
                        uint8_t data[8]);
int32_t VendorRequest(PimUSBDevice* device, uint8_t request, uint16_t value, uint16_t index, uint8_t data[8]);
int32_t AnchorWriteTO(PimUSBDevice* device, uint16_t address, uint16_t length, uint8_t* data);
int32_t AnchorWrite(PimUSBDevice* device, uint16_t address, uint16_t length, uint8_t* data);
PimResult ConfigureAnchorDeviceTO(PimUSBDevice* device);
PimResult ConfigureAnchorDevice(PimUSBDevice* device);
// Interface services do not exist on this platform: always null.
void* DealWithInterface(uint32_t interfaceService);
void piSetProductInfo(uint32_t vendorId, uint32_t productId);
int32_t isIOUSBDeviceInterface182(void);

// Matrix routines (row-major doubles; the caller owns every array).
int32_t MatMult(const double* a, int32_t rowsA, int32_t colsA, const double* b, int32_t rowsB, int32_t colsB,
                double* c);
void Trans(const double* a, int32_t rows, int32_t cols, double* t);
void Invert(double* a, int32_t n);
int32_t A_solve(const double* a, int32_t rowsA, int32_t colsA, const double* b, int32_t rowsB, int32_t colsB,
                double* x);
// Local-time text of a stored time (at least 32 bytes); empty for 0xFFFFFFFF.
void FillDateString(int64_t time, char* text);

#pragma GCC visibility pop

#ifdef __cplusplus
} // extern "C"
#endif
