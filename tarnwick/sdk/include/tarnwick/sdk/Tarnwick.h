#pragma once

// The exported TW_ interface of the tarnwick SDK. Every function answers a
// TW_ResultType (TW_GetDeviceCount a count); none lets an exception out. The
// last failure is kept as the options "LastError", "LastErrorText" and
// "LastErrorNumber". Calls may come from several threads: the interface
// serialises them.

#include "tarnwick/core/TWTypes.h"

#include <cstddef>
#include <cstdint>

#define TW_EXPORT __attribute__((visibility("default")))

extern "C" {

// 1 to 10 name a slot of the handle table; 0 is no handle.
typedef std::uint32_t TW_deviceHandleType;

// Called on the failing call's thread: function name, result, exception text, user pointer.
typedef void (*TW_ErrorCallback)(const char* function, TW_ResultType result, const char* text, void* user);

// Buffer size of the unsized TW_GetOption and TW_GetInfo, terminator included.
enum
{
    TW_DefaultAnswerSize = 4096
};

// Results of a failed upload or listing whose earlier state could not be put back: what the
// device holds may be cut or empty (its file, or its file list Versions.dat).
enum
{
    TW_ResultFileMayBeDamaged = 4003,
    TW_ResultFileListMayBeDamaged = 4004
};

// Texts in records are zero-terminated UTF-8 of at most 259 bytes.
enum
{
    TW_TextFieldSize = 260
};

typedef enum TW_DeviceMode
{
    eDeviceModeUndefined = 0,
    eDeviceModeGeneral = 1,
    eDeviceModeBattery = 2,
    eDeviceModeSync = 3,
    eDeviceModeRemote = 4,
    eDeviceModeBootLoader = 8,
    eDeviceModeForce32Bit = 0x7FFFFFFF
} TW_DeviceMode;

// One entry of the multi-colour list; entries lie back to back.
typedef struct sMultiColorData
{
    std::uint8_t colorBytes[6];
    char deviceFileID[TW_TextFieldSize];
    char colorID[TW_TextFieldSize];
    std::uint8_t tailByte;
} sMultiColorData;

// Calendar date and time of a stored record (internal to the interface).
typedef struct sDateTime
{
    std::int32_t year;
    std::int32_t month;
    std::int32_t day;
    std::int32_t hour;
    std::int32_t minute;
    std::int32_t second;
} sDateTime;

// One stored measurement record.
typedef struct sRecordData
{
    std::uint16_t recordNumber;
    double julianDate;
    std::uint8_t rgbA[3];
    std::uint8_t rgbD65[3];
    char deviceFileID[TW_TextFieldSize];
    char colorID[TW_TextFieldSize];
    char textTag[TW_TextFieldSize];
    char audioFileName[TW_TextFieldSize];
    std::uint8_t tailByte;
    std::uint8_t image[20000];
} sRecordData;

typedef struct sClockData
{
    std::uint16_t year;
    std::uint8_t month;
    std::uint8_t day;
    std::uint8_t hour;
    std::uint8_t minute;
    std::uint8_t second;
} sClockData;

typedef struct sLanguageData
{
    std::uint16_t languageNumber;
    char name[TW_TextFieldSize];
} sLanguageData;

typedef struct sDiskSpaceData
{
    std::int64_t totalDiskSpace;
    std::int64_t usedDiskSpace;
    std::int64_t freeDiskSpace;
} sDiskSpaceData;

typedef struct sBatteryData
{
    std::uint8_t leadByte;
    std::uint32_t value;
    std::uint8_t trailByte;
} sBatteryData;

typedef enum TW_FileMode
{
    eFileModeRead = 0,
    eFileModeWrite = 1,
    eFileModeForce32Bit = 0x7FFFFFFF
} TW_FileMode;

// 0: a name TW_FileOpen does not recognise; 3 to 5 are unused.
typedef enum TW_FileType
{
    eFileTypeUnknown = 0,
    eFileTypeBootloader = 1,
    eFileTypeFirmware = 2,
    eFileTypeWelcomeScreen = 6,
    eFileTypeFandeck = 7,
    eFileTypeDataFile = 8,
    eFileTypePreview = 9,
    eFileTypeSound = 10,
    eFileTypeMeasurementScreen = 12,
    eFileTypeStartSound = 13,
    eFileTypeEndSound = 14,
    eFileTypeMulticolorSound = 15,
    eFileTypeBinaryFandeck = 17,
    eFileTypeSyncImage = 18,
    eFileTypeDeviceSettings = 19,
    eFileTypeInversionMatrix = 20,
    eFileTypeCSVFile = 21,
    eFileTypeForce32Bit = 0x7FFFFFFF
} TW_FileType;

// The record of one file: what a client uploads, what TW_GetVersionInfo lists.
typedef struct sFileMetaData
{
    std::uint32_t fileType; // a TW_FileType number
    char FileID[TW_TextFieldSize];
    char deviceFileName[TW_TextFieldSize];
    char SKU[TW_TextFieldSize];
    char Description[TW_TextFieldSize];
    char VersionString[TW_TextFieldSize];
    std::int64_t byteLength;
    char fileURL[TW_TextFieldSize];
} sFileMetaData;

// One transfer's object: the client puts the upload's record in and hands the
// object to TW_FileOpen, which fills the header, then to the other three.
typedef struct sFileObject
{
    std::int32_t bytesTransferred;
    std::int32_t chunkSize;
    TW_FileMode mode;
    char nameEnding[4]; // the name's last three characters as given
    TW_FileType type;
    std::uint32_t deviceHandle; // 0 once the transfer is closed
    TW_ResultType openResult;
    sFileMetaData record;
} sFileObject;

// One fandeck of the device: its file name and whether it is enabled.
typedef struct sSelectedFandeck
{
    char deviceFileName[TW_TextFieldSize];
    std::uint8_t enabled;
} sSelectedFandeck;

// Error handler
TW_EXPORT TW_ResultType TW_AddErrorHandler(TW_ErrorCallback xCallback, void* user);
TW_EXPORT TW_ResultType TW_RemoveErrorHandler(TW_ErrorCallback xCallback);

// Device handles and device messages
TW_EXPORT int TW_GetDeviceCount(void);
TW_EXPORT TW_ResultType TW_OpenDevice(unsigned int index, int* handle);
TW_EXPORT TW_ResultType TW_CloseDevice(TW_deviceHandleType handle);
TW_EXPORT TW_ResultType TW_EnableDeviceInterrupt(TW_deviceHandleType handle, bool xEnable);
TW_EXPORT TW_ResultType TW_AddDeviceMessageHandler(TW_DeviceMessageCallback xCallback, void* user);
TW_EXPORT TW_ResultType TW_RemoveDeviceMessageHandler(TW_DeviceMessageCallback xCallback);

// Options and device information. The unsized forms copy at most
// TW_DefaultAnswerSize bytes; longer answers are cut at a character boundary.
TW_EXPORT TW_ResultType TW_SetOption(const char* xKey, const char* xValue);
TW_EXPORT TW_ResultType TW_GetOption(const char* xKey, char* buffer);
TW_EXPORT TW_ResultType TW_GetOptionEx(const char* xKey, char* buffer, std::size_t size);
TW_EXPORT TW_ResultType TW_GetInfo(TW_deviceHandleType handle, const char* xKey, unsigned char* buffer);
TW_EXPORT TW_ResultType TW_GetInfoEx(TW_deviceHandleType handle, const char* xKey, unsigned char* buffer,
                                     std::size_t size);

// Measurement and calibration
TW_EXPORT TW_ResultType TW_GetLab(TW_deviceHandleType handle, float* xLabA, float* xLabD65,
                                  TW_ApertureType* aperture);
// With entries, *count is the array's capacity on the way in; at most that
// many entries are written and *count says how many. Without, only the count.
TW_EXPORT TW_ResultType TW_GetMultiColorData(TW_deviceHandleType handle, unsigned int* count,
                                             sMultiColorData* entries);
TW_EXPORT TW_ResultType TW_TriggerMeasurement(TW_deviceHandleType handle, TW_ApertureType aperture);
// data holds 64,996 bytes.
TW_EXPORT TW_ResultType TW_GetPreview(TW_deviceHandleType handle, unsigned char* data);
TW_EXPORT TW_ResultType TW_EnablePreview(TW_deviceHandleType handle, bool Status);
TW_EXPORT TW_ResultType TW_GetAperture(TW_deviceHandleType deviceHandle, TW_ApertureType* aperture);
TW_EXPORT TW_ResultType TW_SetAperture(TW_deviceHandleType deviceHandle, TW_ApertureType aperture);
TW_EXPORT TW_ResultType TW_GetCalibrationStatus(TW_deviceHandleType deviceHandle, bool* calibrated);
TW_EXPORT TW_ResultType TW_CalibrateDevice(TW_deviceHandleType deviceHandle);
TW_EXPORT TW_ResultType TW_GetTimeToCalibrate(TW_deviceHandleType deviceHandle, long* time);

// Stored measurement records (indexes 0 to 65,535)
TW_EXPORT TW_ResultType TW_GetRecordData(TW_deviceHandleType handle, unsigned int xIndex,
                                         sRecordData* record);
TW_EXPORT TW_ResultType TW_DeleteRecordData(TW_deviceHandleType handle, unsigned int Index, bool all,
                                            unsigned short* answer);

// Device settings and state
TW_EXPORT TW_ResultType TW_GetDeviceMode(TW_deviceHandleType deviceHandle, TW_DeviceMode* mode);
TW_EXPORT TW_ResultType TW_SetDeviceMode(TW_deviceHandleType deviceHandle, TW_DeviceMode mode);
TW_EXPORT TW_ResultType TW_GetClock(TW_deviceHandleType handle, sClockData* clock);
TW_EXPORT TW_ResultType TW_SetClock(TW_deviceHandleType handle, sClockData clock);
// Entries and count as for TW_GetMultiColorData.
TW_EXPORT TW_ResultType TW_GetLanguages(TW_deviceHandleType handle, unsigned short* count,
                                        sLanguageData* entries);
TW_EXPORT TW_ResultType TW_SetLanguage(TW_deviceHandleType handle, unsigned short index);
TW_EXPORT TW_ResultType TW_GetDeltaE(TW_deviceHandleType deviceHandle, sDeltaEData* settings);
TW_EXPORT TW_ResultType TW_SetDeltaE(TW_deviceHandleType deviceHandle, sDeltaEData settings);
// image holds 77,440 bytes.
TW_EXPORT TW_ResultType TW_DisplayImage(TW_deviceHandleType deviceHandle, unsigned char* image);
TW_EXPORT TW_ResultType TW_EnableRefresh(TW_deviceHandleType handle, bool Status);
TW_EXPORT TW_ResultType TW_GetDiskSpace(TW_deviceHandleType deviceHandle, sDiskSpaceData* space);
TW_EXPORT TW_ResultType TW_GetBatteryState(TW_deviceHandleType deviceHandle, sBatteryData* battery);
// Restarts the device and waits (2 s to about 31 s) until it answers again.
TW_EXPORT TW_ResultType TW_Reboot(TW_deviceHandleType deviceHandle);

// Device files, firmware and fandeck uploads: one transfer at a time. The
// open reports the chunk size; writes and reads take at most that many bytes.
TW_EXPORT TW_ResultType TW_FileOpen(unsigned int devHandle, unsigned char* xName, TW_FileMode fmode,
                                    unsigned int* bufSize, sFileObject* file);
TW_EXPORT TW_ResultType TW_FileWrite(sFileObject* file, unsigned char* data, unsigned int* xBytes);
// *xBytes: room in the buffer on the way in, bytes delivered (0 at the end) out.
TW_EXPORT TW_ResultType TW_FileRead(sFileObject* file, unsigned char* buffer, unsigned int* xBytes);
TW_EXPORT TW_ResultType TW_FileClose(sFileObject* file);

// Fandecks on the device and the record of what was installed. Entries and
// counts as for TW_GetMultiColorData; name holds TW_TextFieldSize bytes.
TW_EXPORT TW_ResultType TW_GetSelectedFandeck(TW_deviceHandleType handle, unsigned int* count,
                                              sSelectedFandeck* entries);
TW_EXPORT TW_ResultType TW_GetPreferredFandeck(TW_deviceHandleType handle, char* name);
TW_EXPORT TW_ResultType TW_EnableFandeck(TW_deviceHandleType handle, unsigned char* xFandeck, bool xStatus);
TW_EXPORT TW_ResultType TW_SetPreferredFandeck(TW_deviceHandleType handle, unsigned char* xFandeck);
TW_EXPORT TW_ResultType TW_DeleteFandeck(TW_deviceHandleType handle, unsigned char* xFandeck,
                                         const char* FileID);
TW_EXPORT TW_ResultType TW_DeleteCSVFile(TW_deviceHandleType handle, unsigned char* xCSVFile);
// With count: the installed files (count in: capacity of records, out:
// records written; without records, how many there are). Without count:
// drops the records that no longer describe the device.
TW_EXPORT TW_ResultType TW_GetVersionInfo(unsigned int handle, int* count, sFileMetaData* records);

} // extern "C"

// The records are shared with callers in other builds: their layout is fixed.
static_assert(sizeof(sMultiColorData) == 527 && offsetof(sMultiColorData, deviceFileID) == 6 &&
                  offsetof(sMultiColorData, colorID) == 266 && offsetof(sMultiColorData, tailByte) == 526,
              "sMultiColorData layout");
static_assert(sizeof(sDateTime) == 24 && offsetof(sDateTime, second) == 20, "sDateTime layout");
static_assert(sizeof(sRecordData) == 21064 && offsetof(sRecordData, julianDate) == 8 &&
                  offsetof(sRecordData, rgbA) == 16 && offsetof(sRecordData, rgbD65) == 19 &&
                  offsetof(sRecordData, deviceFileID) == 22 && offsetof(sRecordData, colorID) == 282 &&
                  offsetof(sRecordData, textTag) == 542 && offsetof(sRecordData, audioFileName) == 802 &&
                  offsetof(sRecordData, tailByte) == 1062 && offsetof(sRecordData, image) == 1063,
              "sRecordData layout");
static_assert(sizeof(sClockData) == 8 && offsetof(sClockData, month) == 2 &&
                  offsetof(sClockData, second) == 6,
              "sClockData layout");
static_assert(sizeof(sLanguageData) == 262 && offsetof(sLanguageData, name) == 2, "sLanguageData layout");
static_assert(sizeof(sDeltaEData) == 20 && offsetof(sDeltaEData, deWeightFactorH) == 16,
              "sDeltaEData layout");
static_assert(sizeof(sDiskSpaceData) == 24 && offsetof(sDiskSpaceData, freeDiskSpace) == 16,
              "sDiskSpaceData layout");
static_assert(sizeof(sBatteryData) == 12 && offsetof(sBatteryData, value) == 4 &&
                  offsetof(sBatteryData, trailByte) == 8,
              "sBatteryData layout");

static_assert(sizeof(sFileMetaData) == 1576 && offsetof(sFileMetaData, FileID) == 4 &&
                  offsetof(sFileMetaData, VersionString) == 1044 &&
                  offsetof(sFileMetaData, byteLength) == 1304 && offsetof(sFileMetaData, fileURL) == 1312,
              "sFileMetaData layout");
static_assert(sizeof(sFileObject) == 1608 && offsetof(sFileObject, nameEnding) == 12 &&
                  offsetof(sFileObject, deviceHandle) == 20 && offsetof(sFileObject, record) == 32,
              "sFileObject layout");
static_assert(sizeof(sSelectedFandeck) == 261, "sSelectedFandeck layout");

// Exported under its type-encoded name.
TW_EXPORT TW_ResultType TW_IsConnected();
// Reserved: answers 0 and never calls its callback.
TW_EXPORT TW_ResultType TW_ReadFandeckInformation(unsigned int,
                                                  TW_ResultType (*)(unsigned char*, unsigned long*, void*),
                                                  void*);
