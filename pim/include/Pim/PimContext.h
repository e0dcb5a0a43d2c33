#pragma once

// The device context record of the colorimeter library and the types every
// part of its interface shares. The first 1,560 bytes of DeviceContext are
// copied out byte for byte by ChromaReturnCalHeader and
// ChromaReturnEEPROMStructure, so their layout is fixed and checked below.
// Every number is in host byte order.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Results of the library: 0, a negative library code below, or a failed USB
// transfer's platform status cut to 16 bits and sign-extended (a positive
// number such as 749). Callers treat every non-zero result as a failure.
typedef long PimResult;

// The open USB device behind a context (opaque).
typedef struct PimUSBDevice PimUSBDevice;

enum
{
    kPimOK = 0,
    kPimErrGeneral = -1,
    kPimErrEmptyVersion = -112,
    kPimErrNoRefresh = -200,
    kPimErrMatrix = -500,
    kPimErrZeroTristimulus = -501,
    kPimErrNoIntegrationTime = -502,
    kPimErrTypeNotAllowed = -503,
    kPimErrNotAvailable = -504,
    kPimErrNotProgrammed = -506,
    kPimErrZeroTimingWord = -507,
    kPimErrAlreadyOpen = -508,
    kPimErrNotOpen = -509,
    kPimErrBadEcho = -510,
    kPimErrShortReply = -513,
    kPimErrBadArgument = -517,
    kPimErrNoMemory = -518,
    kPimErrEEPROMNotWritable = -519,
    kPimErrDarkOutOfRange = -600,
    kPimErrDeviceTimeout = -601,
    kPimErrPLLNotLocked = -602,
    kPimErrSaturated = -603,
    kPimErrNoFactoryData = -1000,
    kPimErrOldCalData = -1001,
    kPimErrZeroFitValue = -1002,
    kPimErrBlankPodID = -1003,
};

// The EEPROM structure (392 bytes): the device's EEPROM fields as parsed at open.
// Floats are kept as read (binary32); erased fields hold 0xFF bit patterns.
typedef struct PimEEPROMStructure
{
    uint16_t eepromSize; // 0, 128, 256 or 300
    uint8_t reserved2[6];
    uint64_t serialNumber;
    float M1[9];     // calibration slot 1, row-major
    uint16_t W40;    // integration clock period in nanoseconds
    uint16_t W42;    // reference divisor
    uint16_t W44[3]; // reference values red, green, blue (W44, W46, W48)
    uint8_t reserved62[2];
    uint64_t timeM1;
    float M2[9]; // calibration slot 0, the factory matrix
    uint8_t reserved108[4];
    uint64_t timeM2;
    float tickLength;
    uint8_t reserved124[4];
    uint64_t timeStamp;
    uint8_t byte102;
    uint8_t reserved137[3];
    uint32_t darkCurrents[3]; // float bit patterns; integer counts for types 11 and 12
    uint8_t reserved152;
    uint8_t typeLetter;
    uint8_t reserved154[4];
    uint8_t configByte;
    uint8_t reserved159;
    uint16_t calDataVersion; // 0xFFFF: not programmed
    uint8_t reserved162[2];
    uint32_t pllWords[3]; // per-channel words of types 10..12
    uint8_t reserved176[8];
    uint64_t timeouts[3]; // per-channel time-out values (other types)
    float ambientFactors[3];
    uint8_t reserved220[4];
    uint64_t saturationLimits[3];
    uint8_t reserved248[36];
    char nameSlot1[4];
    char nameSlot0[4];
    float M3[9];
    char nameSlot2[4];
    uint8_t reserved332[4];
    uint64_t timeM3;
    float M4[9];
    char nameSlot3[4];
    uint64_t timeM4;
} PimEEPROMStructure;

// One colorimeter. Owned by the caller, zero-filled before first use; the
// library never allocates or clears one. Not safe for two threads at once.
typedef struct DeviceContext
{
    // Calibration header, bytes 0..1167.
    uint32_t connectionKind; // 1 USB, 0 serial-kind (still opened over USB)
    uint32_t isOpen;
    uint32_t calibratorType;
    uint16_t usbIndex;
    uint8_t reserved14[2];
    uint64_t rawCounts[3];
    uint64_t edgeCounts[3];
    uint64_t periodCounts[3];
    uint64_t progressiveCounts[3];
    uint64_t integrationTicks;
    uint16_t initStatus; // 0 ok, 1 EEPROM not programmed, 2 zero timing word
    uint8_t reserved122[6];
    double monitorFrequency;
    double scaledRGB[3];
    double lcdValues[3];
    double periodScaledRGB[3];
    uint16_t numPeriodsToMeasure;
    uint16_t measureFlags;
    uint16_t firmwareNumber;
    uint16_t gammaFirmwareNumber;
    double tickLength;
    double clockPeriod;
    uint64_t referenceCounts[3];
    double referencePeriods[3];
    double activeMatrix[9];
    uint8_t reserved352[288];
    double ambientMatrix[9];
    uint32_t activeCalibration;
    uint8_t reserved716[4];
    double luminanceFactor;
    double wrLuminanceFactors[3];
    uint32_t luminanceState;
    uint8_t reserved756[4];
    double darkCurrent[3];
    uint8_t sigmaConfig;
    uint8_t reserved785[7];
    uint64_t sigmaDarkCounts[3];
    uint16_t numMeasToAvg;
    uint16_t numDarkMeas;
    uint8_t reserved820[4];
    double lcdTargetCount;
    double lcdTargetTime;
    uint8_t reserved840[3];
    uint8_t periodsPerChannel[3];
    uint8_t edgesPerChannel[3];
    uint8_t reserved849;
    uint16_t progressiveSteps[3];
    uint8_t reserved856[24];
    uint16_t edgeSumCount;
    uint16_t monitorPeriods;
    uint16_t seqEdgeCounts[3];
    uint16_t edgeCountsW[3];
    double channel1Coefficients[8];
    uint8_t timeoutFlags[3];
    uint8_t timeoutSeconds;
    uint32_t syncMode;
    double ambientFactors[3];
    int64_t pllSettleStatus;
    int64_t pllSettleSeconds;
    int64_t saturationLimits[3];
    uint8_t saturationFlags;
    uint8_t timeoutWarning;
    uint16_t simModeNumEdges;
    uint16_t simW4Words[9];
    uint8_t reserved1054[2];
    uint64_t simW4Counts[12];
    uint8_t reserved1152[2];
    uint8_t timeoutWarningsEnabled;
    uint8_t reserved1155[5];
    double timerPeriod;

    // EEPROM structure, bytes 1168..1559.
    PimEEPROMStructure eeprom;

    // Connection state.
    uint64_t connectionWord;
    PimUSBDevice* usbDevice; // the open device, null when none
    uint32_t masterPort;
    uint32_t deviceIterator;
    uint8_t timeOutFlag;
    uint64_t timeOutValue;
    char devicePath[4096];
} DeviceContext;

// A colour measurement: luminance Y and chromaticity x, y, z.
typedef struct dYxy
{
    double Y;
    double x;
    double y;
    double z;
} dYxy;

// One stored calibration.
typedef struct CalibrationRecord
{
    uint8_t status;
    double matrix[9];
    int64_t time;
    char tag[5]; // four name characters and a terminator
} CalibrationRecord;

// The caller's decoded view of a colorimeter EEPROM: host numbers, matrices
// widened to doubles, stored times as date text (empty for an erased time).
// Callers read it by offset, so the layout is fixed and checked below.
typedef struct DecodedEEPROM
{
    uint8_t reserved0[8];
    uint64_t serialNumber;
    double M1[9];
    char nameCal1[4];
    uint8_t reserved92;
    char nameCal0[4];
    uint8_t reserved97[7];
    double clockPeriod;
    double referenceDivisor;
    uint16_t referenceValues[3];
    char dateM1[32];
    uint8_t reserved158[2];
    double M2[9];
    char dateM2[32];
    double tickLength;
    char dateStamp[32];
    uint8_t byte102;
    uint8_t reserved305[7];
    double darkCurrents[3];
    uint64_t darkCounts[3];
    uint8_t configByte;
    uint8_t podID;
    uint8_t reservedBytes[4];
    uint16_t calDataVersion;
    double channelFloats[3];
    uint16_t measurementTimeout;
    uint8_t timeoutControl;
    uint8_t reserved395[5];
    uint64_t channelWords[3];
    double ambientFactors[3];
    uint64_t saturationLimits[3];
    double M3[9];
    char nameCal2[4];
    uint8_t reserved548;
    char dateM3[32];
    uint8_t reserved581[3];
    double M4[9];
    char nameCal3[4];
    uint8_t reserved660;
    char dateM4[32];
    uint8_t reserved693[54];
    char configurationDate[32];
} DecodedEEPROM;

// One entry of the calibrator inventory.
typedef struct PimCalibratorEntry
{
    uint32_t present;
    uint32_t calibratorType;
    uint16_t usbIndex;
} PimCalibratorEntry;

#ifdef __cplusplus
} // extern "C"
#endif

#ifdef __cplusplus
#define PIM_STATIC_ASSERT static_assert
#else
#define PIM_STATIC_ASSERT _Static_assert
#endif

// The widths the interface relies on.
PIM_STATIC_ASSERT(sizeof(PimResult) == 8, "results are 64-bit");
PIM_STATIC_ASSERT(sizeof(float) == 4 && sizeof(double) == 8, "binary32 and binary64");
PIM_STATIC_ASSERT(sizeof(dYxy) == 32, "dYxy");
PIM_STATIC_ASSERT(sizeof(CalibrationRecord) == 96, "CalibrationRecord");
PIM_STATIC_ASSERT(sizeof(PimEEPROMStructure) == 392, "EEPROM structure");

#define PIM_AT(type, field, off) PIM_STATIC_ASSERT(offsetof(type, field) == (off), #field)
PIM_AT(CalibrationRecord, matrix, 8);
PIM_AT(CalibrationRecord, time, 80);
PIM_AT(CalibrationRecord, tag, 88);
PIM_AT(DecodedEEPROM, serialNumber, 8);
PIM_AT(DecodedEEPROM, M1, 16);
PIM_AT(DecodedEEPROM, nameCal1, 88);
PIM_AT(DecodedEEPROM, nameCal0, 93);
PIM_AT(DecodedEEPROM, clockPeriod, 104);
PIM_AT(DecodedEEPROM, referenceDivisor, 112);
PIM_AT(DecodedEEPROM, referenceValues, 120);
PIM_AT(DecodedEEPROM, dateM1, 126);
PIM_AT(DecodedEEPROM, M2, 160);
PIM_AT(DecodedEEPROM, dateM2, 232);
PIM_AT(DecodedEEPROM, tickLength, 264);
PIM_AT(DecodedEEPROM, dateStamp, 272);
PIM_AT(DecodedEEPROM, byte102, 304);
PIM_AT(DecodedEEPROM, darkCurrents, 312);
PIM_AT(DecodedEEPROM, darkCounts, 336);
PIM_AT(DecodedEEPROM, configByte, 360);
PIM_AT(DecodedEEPROM, podID, 361);
PIM_AT(DecodedEEPROM, reservedBytes, 362);
PIM_AT(DecodedEEPROM, calDataVersion, 366);
PIM_AT(DecodedEEPROM, channelFloats, 368);
PIM_AT(DecodedEEPROM, measurementTimeout, 392);
PIM_AT(DecodedEEPROM, timeoutControl, 394);
PIM_AT(DecodedEEPROM, channelWords, 400);
PIM_AT(DecodedEEPROM, ambientFactors, 424);
PIM_AT(DecodedEEPROM, saturationLimits, 448);
PIM_AT(DecodedEEPROM, M3, 472);
PIM_AT(DecodedEEPROM, nameCal2, 544);
PIM_AT(DecodedEEPROM, dateM3, 549);
PIM_AT(DecodedEEPROM, M4, 584);
PIM_AT(DecodedEEPROM, nameCal3, 656);
PIM_AT(DecodedEEPROM, dateM4, 661);
PIM_AT(DecodedEEPROM, configurationDate, 747);
PIM_STATIC_ASSERT(sizeof(DecodedEEPROM) >= 779, "DecodedEEPROM");
PIM_AT(PimEEPROMStructure, serialNumber, 8);
PIM_AT(PimEEPROMStructure, M1, 16);
PIM_AT(PimEEPROMStructure, W40, 52);
PIM_AT(PimEEPROMStructure, W42, 54);
PIM_AT(PimEEPROMStructure, W44, 56);
PIM_AT(PimEEPROMStructure, timeM1, 64);
PIM_AT(PimEEPROMStructure, M2, 72);
PIM_AT(PimEEPROMStructure, timeM2, 112);
PIM_AT(PimEEPROMStructure, tickLength, 120);
PIM_AT(PimEEPROMStructure, timeStamp, 128);
PIM_AT(PimEEPROMStructure, byte102, 136);
PIM_AT(PimEEPROMStructure, darkCurrents, 140);
PIM_AT(PimEEPROMStructure, typeLetter, 153);
PIM_AT(PimEEPROMStructure, configByte, 158);
PIM_AT(PimEEPROMStructure, calDataVersion, 160);
PIM_AT(PimEEPROMStructure, pllWords, 164);
PIM_AT(PimEEPROMStructure, timeouts, 184);
PIM_AT(PimEEPROMStructure, ambientFactors, 208);
PIM_AT(PimEEPROMStructure, saturationLimits, 224);
PIM_AT(PimEEPROMStructure, nameSlot1, 284);
PIM_AT(PimEEPROMStructure, nameSlot0, 288);
PIM_AT(PimEEPROMStructure, M3, 292);
PIM_AT(PimEEPROMStructure, nameSlot2, 328);
PIM_AT(PimEEPROMStructure, timeM3, 336);
PIM_AT(PimEEPROMStructure, M4, 344);
PIM_AT(PimEEPROMStructure, nameSlot3, 380);
PIM_AT(PimEEPROMStructure, timeM4, 384);

PIM_AT(DeviceContext, isOpen, 4);
PIM_AT(DeviceContext, calibratorType, 8);
PIM_AT(DeviceContext, usbIndex, 12);
PIM_AT(DeviceContext, rawCounts, 16);
PIM_AT(DeviceContext, edgeCounts, 40);
PIM_AT(DeviceContext, periodCounts, 64);
PIM_AT(DeviceContext, progressiveCounts, 88);
PIM_AT(DeviceContext, integrationTicks, 112);
PIM_AT(DeviceContext, initStatus, 120);
PIM_AT(DeviceContext, monitorFrequency, 128);
PIM_AT(DeviceContext, scaledRGB, 136);
PIM_AT(DeviceContext, lcdValues, 160);
PIM_AT(DeviceContext, periodScaledRGB, 184);
PIM_AT(DeviceContext, numPeriodsToMeasure, 208);
PIM_AT(DeviceContext, measureFlags, 210);
PIM_AT(DeviceContext, firmwareNumber, 212);
PIM_AT(DeviceContext, gammaFirmwareNumber, 214);
PIM_AT(DeviceContext, tickLength, 216);
PIM_AT(DeviceContext, clockPeriod, 224);
PIM_AT(DeviceContext, referenceCounts, 232);
PIM_AT(DeviceContext, referencePeriods, 256);
PIM_AT(DeviceContext, activeMatrix, 280);
PIM_AT(DeviceContext, ambientMatrix, 640);
PIM_AT(DeviceContext, activeCalibration, 712);
PIM_AT(DeviceContext, luminanceFactor, 720);
PIM_AT(DeviceContext, wrLuminanceFactors, 728);
PIM_AT(DeviceContext, luminanceState, 752);
PIM_AT(DeviceContext, darkCurrent, 760);
PIM_AT(DeviceContext, sigmaConfig, 784);
PIM_AT(DeviceContext, sigmaDarkCounts, 792);
PIM_AT(DeviceContext, numMeasToAvg, 816);
PIM_AT(DeviceContext, numDarkMeas, 818);
PIM_AT(DeviceContext, lcdTargetCount, 824);
PIM_AT(DeviceContext, lcdTargetTime, 832);
PIM_AT(DeviceContext, reserved840, 840);
PIM_AT(DeviceContext, periodsPerChannel, 843);
PIM_AT(DeviceContext, edgesPerChannel, 846);
PIM_AT(DeviceContext, progressiveSteps, 850);
PIM_AT(DeviceContext, edgeSumCount, 880);
PIM_AT(DeviceContext, monitorPeriods, 882);
PIM_AT(DeviceContext, seqEdgeCounts, 884);
PIM_AT(DeviceContext, edgeCountsW, 890);
PIM_AT(DeviceContext, channel1Coefficients, 896);
PIM_AT(DeviceContext, timeoutFlags, 960);
PIM_AT(DeviceContext, timeoutSeconds, 963);
PIM_AT(DeviceContext, syncMode, 964);
PIM_AT(DeviceContext, ambientFactors, 968);
PIM_AT(DeviceContext, pllSettleStatus, 992);
PIM_AT(DeviceContext, pllSettleSeconds, 1000);
PIM_AT(DeviceContext, saturationLimits, 1008);
PIM_AT(DeviceContext, saturationFlags, 1032);
PIM_AT(DeviceContext, timeoutWarning, 1033);
PIM_AT(DeviceContext, simModeNumEdges, 1034);
PIM_AT(DeviceContext, simW4Words, 1036);
PIM_AT(DeviceContext, simW4Counts, 1056);
PIM_AT(DeviceContext, timeoutWarningsEnabled, 1154);
PIM_AT(DeviceContext, timerPeriod, 1160);
PIM_AT(DeviceContext, eeprom, 1168);
PIM_AT(DeviceContext, connectionWord, 1560);
#undef PIM_AT

#define PIM_CAL_HEADER_SIZE 1168
#define PIM_EEPROM_STRUCTURE_SIZE 392
#define PIM_DEVICE_PATH_SIZE 4096
