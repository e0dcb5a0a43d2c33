// Every function of the library that exists as a pair: NAME_M takes the device
// context first, NAME forwards the same arguments to NAME_M with the default
// context `allocatedBlock`. Expanded by Pim.h (declarations) and by the library
// (the forwarders). No include guard: this is a list, read once per expansion.
//
// PIM_TWIN(result type, NAME, (parameters after the context), (argument names))
// PIM_TWIN0(result type, NAME) for functions without further parameters.

// USB transport
PIM_TWIN(PimResult, IOInit, (uint16_t index), (index))
PIM_TWIN0(PimResult, IOClose)
PIM_TWIN(PimResult, IOSendGetData,
         (uint32_t port, const uint8_t* frame, int32_t length, uint8_t* reply, uint16_t* replyLength),
         (port, frame, length, reply, replyLength))
// Serial transport: no serial support behind these entry points.
PIM_TWIN(PimResult, IOSendData, (const uint8_t* data, int32_t length), (data, length))
PIM_TWIN0(PimResult, IOClearBuffer)
PIM_TWIN(PimResult, IOInitExisting, (int64_t handle), (handle))
PIM_TWIN0(PimResult, IOCloseExisting)
PIM_TWIN0(PimResult, IOReturnHandle)
PIM_TWIN(void, IOSetCommDebug, (int32_t flag), (flag))
PIM_TWIN0(void, IOSendSerialHeader)

// Command protocol
PIM_TWIN(PimResult, ChromaSendGetData,
         (uint32_t port, const uint8_t* frame, int32_t length, uint8_t* reply, uint16_t* replyLength),
         (port, frame, length, reply, replyLength))
PIM_TWIN(PimResult, ChromaSendDataOnly, (const uint8_t* data, int32_t length), (data, length))
PIM_TWIN0(PimResult, ChromaClearBuffer)
PIM_TWIN(PimResult, ChromaGetVersionString, (char* version), (version))
PIM_TWIN(PimResult, ChromaReadEEPROMByte, (uint8_t address, uint8_t* value), (address, value))
PIM_TWIN(PimResult, ChromaWriteEEPROMByte, (uint8_t address, uint8_t value), (address, value))
PIM_TWIN(PimResult, ChromaForceWriteEEPROMByte, (uint8_t address, uint8_t value), (address, value))
PIM_TWIN(PimResult, ChromaReadEEPROMByteX, (uint16_t address, uint8_t* value), (address, value))
PIM_TWIN(PimResult, ChromaWriteEEPROMByteX, (uint16_t address, uint8_t value), (address, value))
PIM_TWIN(PimResult, ChromaReadExtendedEEPROMByte, (uint16_t address, uint8_t* value), (address, value))
PIM_TWIN(PimResult, ChromaWriteExtendedEEPROMByte, (uint16_t address, uint8_t value), (address, value))
PIM_TWIN(PimResult, SigmaReadExtendedEEPROMByte, (uint16_t address, uint8_t* value), (address, value))
PIM_TWIN(PimResult, SigmaWriteExtendedEEPROMByte, (uint16_t address, uint8_t value), (address, value))

// Open, calibrator type and initialisation
PIM_TWIN(PimResult, ChromaOpenDevice, (uint16_t index, char* version), (index, version))
PIM_TWIN(PimResult, ChromaOpen, (uint16_t port, char* version), (port, version))
PIM_TWIN(PimResult, ChromaOpenUSBAdapter, (char* version), (version))
PIM_TWIN(PimResult, ChromaOpenUSBCalibratorEx, (uint16_t index, char* version), (index, version))
PIM_TWIN(PimResult, ChromaOpenDeviceEx, (uint16_t index, char* version), (index, version))
PIM_TWIN(PimResult, GammaOpenDevice, (uint16_t index, char* version), (index, version))
PIM_TWIN(PimResult, GammaOpenSerial, (uint16_t port, char* version), (port, version))
PIM_TWIN(PimResult, GammaOpenUSB, (char* version), (version))
PIM_TWIN(PimResult, ChromaOpenComm, (uint32_t kind, uint16_t index), (kind, index))
PIM_TWIN(PimResult, ChromaOpenExistingDevice, (int64_t handle, char* version), (handle, version))
PIM_TWIN0(PimResult, ChromaInitialize)
PIM_TWIN0(PimResult, GammaInitialize)
PIM_TWIN0(PimResult, ChromaClose)
PIM_TWIN0(PimResult, GammaClose)
PIM_TWIN0(PimResult, ChromaExistingClose)
PIM_TWIN(PimResult, ChromaDetermineCalibratorType, (const char* version), (version))
PIM_TWIN(PimResult, GammaDetermineCalibratorType, (const char* version), (version))
PIM_TWIN(PimResult, ChromaDetermineEEPROMSize, (uint16_t * size), (size))
PIM_TWIN(PimResult, ChromaGetPortHandle, (int64_t * handle), (handle))
PIM_TWIN(PimResult, ChromaGetTimeOut, (uint8_t * flag, uint64_t* value), (flag, value))
PIM_TWIN(PimResult, ChromaSetTimeOut, (uint8_t flag, uint64_t value), (flag, value))
PIM_TWIN(PimResult, ChromaSetMeasurementTimeOut, (uint64_t value), (value))
PIM_TWIN(void, ChromaSetCommDebugging, (int32_t flag), (flag))
PIM_TWIN0(void, ChromaSendSerialHeader)
PIM_TWIN(PimResult, ChromaReturnCalHeader, (void* header), (header))
PIM_TWIN(PimResult, ChromaReturnEEPROMStructure, (void* structure), (structure))

// EEPROM parsers and access
PIM_TWIN0(PimResult, PIParseChromaEEPROM)
PIM_TWIN0(PimResult, PIParseEEPROMpage2)
PIM_TWIN0(PimResult, PIParseExtendedEEPROM)
PIM_TWIN0(PimResult, GammaParsePS2EEPROM)
PIM_TWIN(PimResult, ChromaReadEEPROM, (uint16_t first, uint16_t end, uint8_t* buffer), (first, end, buffer))
PIM_TWIN(PimResult, SigmaReadEEPROM, (uint16_t first, int32_t count, uint8_t* buffer), (first, count, buffer))
PIM_TWIN(PimResult, SigmaGetDarkCurrent, (uint64_t * red, uint64_t* green, uint64_t* blue),
         (red, green, blue))

// PLL-based device layer (types 10..12)
PIM_TWIN(PimResult, SigmaSetPLLPeriodEx, (double refreshHz), (refreshHz))
PIM_TWIN(PimResult, SigmaSetPLLPeriod, (uint32_t period), (period))
PIM_TWIN(PimResult, SigmaGetPLLPeriod, (uint64_t * period), (period))
PIM_TWIN(PimResult, SigmaSetPLLRegisterC, (uint8_t value), (value))
PIM_TWIN(PimResult, SigmaGetPLLRegisterC, (uint8_t * value), (value))
PIM_TWIN(PimResult, SigmaSetPLLRegisterN, (uint16_t value), (value))
PIM_TWIN(PimResult, SigmaGetPLLRegisterN, (uint16_t * value), (value))
PIM_TWIN(PimResult, SigmaSetPLLRegisterR, (uint16_t value), (value))
PIM_TWIN(PimResult, SigmaGetPLLRegisterR, (uint16_t * value), (value))
PIM_TWIN(PimResult, SigmaReadLockDetect, (uint8_t * value), (value))
PIM_TWIN0(PimResult, SigmaWaitForPLLToSettle)
PIM_TWIN(PimResult, SigmaSetDarkCurrent, (uint32_t red, uint32_t green, uint32_t blue), (red, green, blue))
PIM_TWIN(PimResult, SigmaSetMeasDataFormat, (uint8_t format), (format))
PIM_TWIN(PimResult, SigmaGetMeasDataFormat, (uint8_t * format), (format))
PIM_TWIN(PimResult, SigmaSetTriggerMode, (uint8_t mode), (mode))
PIM_TWIN(PimResult, SigmaGetTriggerMode, (uint8_t * mode), (mode))

// Three-channel and single-channel device layer: single commands
PIM_TWIN(PimResult, ChromaGetIntegrationTime, (uint64_t * ticks), (ticks))
PIM_TWIN(PimResult, ChromaSetIntegrationTime, (uint64_t ticks), (ticks))
PIM_TWIN(PimResult, ChromaMeasureRedChannel, (uint64_t * count), (count))
PIM_TWIN(PimResult, ChromaMeasureGreenChannel, (uint64_t * count), (count))
PIM_TWIN(PimResult, ChromaMeasureBlueChannel, (uint64_t * count), (count))
PIM_TWIN(PimResult, ChromaMeasurePeriod, (uint64_t * count), (count))
PIM_TWIN(PimResult, ChromaMeasurePeriod25uSecRes, (uint64_t * count), (count))
PIM_TWIN(PimResult, ChromaMeasurePeriodHighRes, (uint64_t * count), (count))
PIM_TWIN(PimResult, ChromaMeasureRedPeriod, (uint64_t * count, uint8_t periods), (count, periods))
PIM_TWIN(PimResult, ChromaMeasureGreenPeriod, (uint64_t * count, uint8_t periods), (count, periods))
PIM_TWIN(PimResult, ChromaMeasureBluePeriod, (uint64_t * count, uint8_t periods), (count, periods))
PIM_TWIN(PimResult, ChromaMeasureRGBPeriod, (uint64_t * count, uint8_t red, uint8_t green, uint8_t blue),
         (count, red, green, blue))
PIM_TWIN(PimResult, ChromaMeasureLumEdge, (uint64_t * count, uint8_t edges), (count, edges))
PIM_TWIN(PimResult, GammaMeasureEdge, (uint64_t * count, uint8_t edges), (count, edges))
PIM_TWIN(PimResult, ChromaMeasureRedPeriodW, (uint64_t * count, uint16_t edges), (count, edges))
PIM_TWIN(PimResult, ChromaMeasureGreenPeriodW, (uint64_t * count, uint16_t edges), (count, edges))
PIM_TWIN(PimResult, ChromaMeasureBluePeriodW, (uint64_t * count, uint16_t edges), (count, edges))
PIM_TWIN(PimResult, ChromaMeasureRedChannelW, (uint8_t mode, uint64_t* count), (mode, count))
PIM_TWIN(PimResult, ChromaSetNumEdgesForMeasW, (uint8_t channel, uint16_t edges), (channel, edges))
PIM_TWIN(PimResult, ChromaGetNumEdgesForMeasW, (uint8_t channel, uint16_t* edges), (channel, edges))
PIM_TWIN(PimResult, ChromaMeasureRGBEdgeW, (uint64_t * count), (count))
PIM_TWIN(PimResult, ChromaMeasureRGBEdgeWC5, (uint64_t * count, uint8_t* status), (count, status))
PIM_TWIN(PimResult, ChromaMeasureRGBEdgeTO,
         (uint64_t * count, uint8_t* status, uint8_t red, uint8_t green, uint8_t blue, uint8_t flag),
         (count, status, red, green, blue, flag))
PIM_TWIN(PimResult, ChromaGetGreenDataTO, (uint64_t * count, uint8_t* status), (count, status))
PIM_TWIN(PimResult, ChromaGetBlueDataTO, (uint64_t * count, uint8_t* status), (count, status))
PIM_TWIN(PimResult, ChromaTakeSingleChannelFreqMeas, (uint8_t a, uint8_t b, uint64_t* count, uint8_t* status),
         (a, b, count, status))
PIM_TWIN(PimResult, ChromaLEDControl, (uint8_t a, uint8_t b, uint8_t* value), (a, b, value))

// Three-channel and single-channel device layer: composite readings
PIM_TWIN(PimResult, ChromaMeasureRawData, (uint64_t counts[3]), (counts))
PIM_TWIN(PimResult, ChromaMeasureRGBScaled, (double rgb[3]), (rgb))
PIM_TWIN(PimResult, ChromaMeasureRGBScaledEx, (double rgb[3]), (rgb))
PIM_TWIN(PimResult, ChromaMeasureRGBScaledW, (double rgb[3]), (rgb))
PIM_TWIN(PimResult, ChromaMeasureXYZ, (double xyz[3]), (xyz))
PIM_TWIN(PimResult, ChromaMeasureXYZW, (double xyz[3]), (xyz))
PIM_TWIN(PimResult, ChromaMeasureRGBbyPeriodScaled, (double rgb[3], uint8_t red, uint8_t green, uint8_t blue),
         (rgb, red, green, blue))
PIM_TWIN(PimResult, ChromaMeasureXYZbyPeriod, (double xyz[3], uint8_t red, uint8_t green, uint8_t blue),
         (xyz, red, green, blue))
PIM_TWIN(PimResult, ChromaMeasureXYZAvg, (double xyz[3], double rgb[3], uint16_t count), (xyz, rgb, count))
PIM_TWIN(PimResult, ChromaMeasureRGBAvg, (double rgb[3]), (rgb))
PIM_TWIN(PimResult, ChromaMeasureLCDLum, (double* luminance), (luminance))
PIM_TWIN(PimResult, ChromaMeasureLCDLumEdge, (double* luminance), (luminance))
PIM_TWIN(PimResult, ChromaMeasureLCDLumEdgeEx, (double* luminance), (luminance))
PIM_TWIN(PimResult, ChromaMeasureLCDLumPeriod, (double* luminance), (luminance))
PIM_TWIN(PimResult, ChromaMeasureLCDRed, (double* value), (value))
PIM_TWIN(PimResult, ChromaMeasureLCDGreen, (double* value), (value))
PIM_TWIN(PimResult, ChromaMeasureLCDBlue, (double* value), (value))
PIM_TWIN(PimResult, ChromaConvertRGBToYxyThroughMatrix, (const double rgb[3], double Yxyz[4]), (rgb, Yxyz))
PIM_TWIN(PimResult, ChromaDetermineEquivalentRGBValues, (double rgb[3], double X, double Y, double Z),
         (rgb, X, Y, Z))
PIM_TWIN(PimResult, ChromaDetermineEquivalentRGBValuesEx, (const double xyz[3], double rgb[3]), (xyz, rgb))
PIM_TWIN0(PimResult, ChromaResetDarkCurrent)
PIM_TWIN(PimResult, ChromaStoreDarkCurrent, (const double values[3]), (values))
PIM_TWIN0(PimResult, ChromaResetCalHeaderMeasData)

// Automatic and method-selected Yxy measurement
PIM_TWIN(PimResult, pimAutoMeasureYxy, (int32_t units, dYxy* result), (units, result))
PIM_TWIN(PimResult, pimMeasMonFreqAndSetIntTime, (uint16_t count, double* hz), (count, hz))
PIM_TWIN(PimResult, pimMeasureMonitorFrequency, (double* hz), (hz))
PIM_TWIN(PimResult, pimMeasureYxyEx, (int32_t units, dYxy* result), (units, result))
PIM_TWIN(PimResult, pimMeasureYxy, (int32_t units, dYxy* result), (units, result))
PIM_TWIN(PimResult, pimMeasureYxyAvg, (int32_t units, dYxy* result, double channels[3], int16_t count),
         (units, result, channels, count))
PIM_TWIN(PimResult, pimMeasureLCDYxy, (int32_t units, dYxy* result), (units, result))
PIM_TWIN(PimResult, pimMeasureLCDYxySim, (int32_t units, dYxy* result), (units, result))
PIM_TWIN0(PimResult, pimSetLCDDarkCurrentSim)
PIM_TWIN0(PimResult, pimSetLCDDarkCurrent)
PIM_TWIN0(PimResult, pimSetChromaDarkCurrent)
PIM_TWIN(PimResult, pimMeasureLCDYxySimW, (int32_t units, dYxy* result), (units, result))
PIM_TWIN(PimResult, pimG5Measure, (int32_t units, int32_t method, dYxy* result), (units, method, result))
PIM_TWIN(PimResult, pimMeasureLCDYxySimTO, (int32_t units, dYxy* result), (units, result))
PIM_TWIN(PimResult, pimMeasureLCDYxySeq, (int32_t units, dYxy* result), (units, result))
PIM_TWIN(PimResult, pimMeasureYxyProgressive, (int32_t units, dYxy* result), (units, result))
PIM_TWIN(PimResult, pimDarkMeasureYxy,
         (int32_t units, uint32_t red, uint32_t green, uint32_t blue, uint16_t simultaneous, dYxy* result),
         (units, red, green, blue, simultaneous, result))
PIM_TWIN0(PimResult, pimSetLCDDarkCurrentSeq)
PIM_TWIN(PimResult, pimMeasureLCDYxySimW4, (int32_t units, dYxy* result), (units, result))
PIM_TWIN(PimResult, pimMeasureLCDYxySeqW, (int32_t units, dYxy* result), (units, result))
PIM_TWIN(PimResult, pimMeasureLCDYxyFixedSimW,
         (int32_t units, uint32_t red, uint32_t green, uint32_t blue, dYxy* result),
         (units, red, green, blue, result))

// Luminance, single-channel and ambient measurements
PIM_TWIN(PimResult, pimMeasureLCDLuminanceEdge, (int32_t units, double* luminance), (units, luminance))
PIM_TWIN(PimResult, pimMeasureLCDLuminance, (int32_t units, double* luminance), (units, luminance))
PIM_TWIN(PimResult, pimMeasureLCDLuminanceEdgeEx, (int32_t units, double* luminance), (units, luminance))
PIM_TWIN(PimResult, pimMeasureLCDLuminancePeriod, (int32_t units, double* luminance), (units, luminance))
PIM_TWIN(PimResult, pimMeasureLCDRawDataScaled, (double* value), (value))
PIM_TWIN(PimResult, pimChannel1Measure, (int32_t units, int32_t method, int16_t index, double* luminance),
         (units, method, index, luminance))
PIM_TWIN0(PimResult, pimSetLCDLumDarkCurrent)
PIM_TWIN0(PimResult, pimSetLCDGammaDarkCurrent)
PIM_TWIN0(PimResult, pimSetGammaPlusDarkCurrentEdge)
PIM_TWIN0(PimResult, pimSetGammaPlusDarkCurrent)
PIM_TWIN0(PimResult, pimSetGammaPlusDarkCurrentPeriod)
PIM_TWIN0(PimResult, pimChannel1SetDarkCurrent)
PIM_TWIN(PimResult, pimMeasureAmbient, (int32_t units, dYxy* result), (units, result))
PIM_TWIN(PimResult, pimMeasureAmbientLuminance, (int32_t units, double* luminance), (units, luminance))

// Open, close and device queries
PIM_TWIN(PimResult, pimOpenSerialLCDChromaLum, (uint16_t port, char* version), (port, version))
PIM_TWIN(PimResult, pimOpenSerialLCDChroma, (uint16_t port, char* version), (port, version))
PIM_TWIN(PimResult, pimOpenUSBLCDChromaLum, (uint16_t index, char* version), (index, version))
PIM_TWIN(PimResult, pimOpenUSBLCDChroma, (uint16_t index, char* version), (index, version))
PIM_TWIN(PimResult, pimOpenSerialGamma, (uint16_t port, char* version), (port, version))
PIM_TWIN(PimResult, pimOpenUSBGamma, (char* version), (version))
PIM_TWIN(PimResult, pimOpenCalibrator, (uint16_t port, char* version), (port, version))
PIM_TWIN(PimResult, pimOpenSerialChroma, (uint16_t port, char* version), (port, version))
PIM_TWIN(PimResult, pimOpenUSBAdapter, (char* version), (version))
PIM_TWIN(PimResult, pimOpenUSBChromaEx, (uint16_t index, char* version), (index, version))
PIM_TWIN0(PimResult, pimCloseCalibrator)
PIM_TWIN0(PimResult, pimCloseSerialChroma)
PIM_TWIN0(PimResult, pimCloseGamma)
PIM_TWIN(PimResult, pimGetIntegrationTime, (double* seconds), (seconds))
PIM_TWIN(PimResult, pimSetIntegrationTime, (double seconds), (seconds))
PIM_TWIN(PimResult, pimSetNumPeriodsToMeasure, (uint16_t count), (count))
PIM_TWIN(PimResult, pimGetNumPeriodsToMeasure, (uint16_t * count), (count))
PIM_TWIN0(uint64_t, pimGetCalibratorSerialNumber)
PIM_TWIN(PimResult, pimGetCalibrationDate, (char* text), (text))
PIM_TWIN0(int32_t, pimGetCalibratorType)
PIM_TWIN(PimResult, pimGetRGBvaluesFromYxy, (int32_t units, double rgb[3], dYxy value), (units, rgb, value))

// Library configuration, inventory and device queries
PIM_TWIN(PimResult, pimSupportsFunction, (int32_t question), (question))
PIM_TWIN(PimResult, pimOpenDevice,
         (uint32_t kind, uint16_t index, uint32_t* type, uint8_t* status, char* version),
         (kind, index, type, status, version))
PIM_TWIN(PimResult, pimOpenSerialWRLum, (uint16_t port, char* version), (port, version))
PIM_TWIN(PimResult, pimOpenUSBWRLum, (char* version), (version))
PIM_TWIN(PimResult, pimOpenExistingSerialWRLum, (int64_t handle, char* version), (handle, version))
PIM_TWIN(PimResult, pimOpenExistingSerialChroma, (int64_t handle, char* version), (handle, version))
PIM_TWIN0(PimResult, pimCloseExistingCalibrator)
PIM_TWIN(PimResult, pimFindUSBDevice, (uint16_t index, uint32_t* type), (index, type))
PIM_TWIN(PimResult, pimSendGetData,
         (uint32_t port, const uint8_t* frame, int32_t length, uint8_t* reply, uint16_t* replyLength),
         (port, frame, length, reply, replyLength))
PIM_TWIN(PimResult, pimSetSyncMode, (int32_t mode), (mode))
PIM_TWIN(PimResult, pimGetSyncMode, (int32_t * mode), (mode))
PIM_TWIN(PimResult, pimSetSimModeNumEdges, (uint16_t edges), (edges))
PIM_TWIN(PimResult, pimGetSimModeNumEdges, (uint16_t * edges), (edges))
PIM_TWIN0(PimResult, pimGetLastTimeoutWarning)
PIM_TWIN(PimResult, pimEnableTimeoutWarning, (int32_t flag), (flag))
PIM_TWIN(PimResult, pimSetLCDTargetTime, (double seconds), (seconds))
PIM_TWIN(PimResult, pimGetLCDTargetTime, (double* seconds), (seconds))
PIM_TWIN(PimResult, pimSigmaSetNumDarkMeas, (int32_t count), (count))
PIM_TWIN(PimResult, pimSetNumDarkMeas, (int32_t count), (count))
PIM_TWIN(PimResult, pimGetNumDarkMeas, (uint16_t * count), (count))
PIM_TWIN(PimResult, pimSetNumMeasToAvg, (uint16_t count), (count))
PIM_TWIN(PimResult, pimGetNumMeasToAvg, (uint16_t * count), (count))
PIM_TWIN(PimResult, pimReturnWRLumCalFactors, (double factors[3]), (factors))
PIM_TWIN(PimResult, pimReturnLumCalFactor, (double* factor), (factor))
PIM_TWIN(PimResult, pimGetMeasurementTimeoutSeconds, (double* seconds), (seconds))
PIM_TWIN(PimResult, pimSetMeasurementTimeoutSeconds, (double seconds), (seconds))
PIM_TWIN(PimResult, pimGetMeasurementTimeoutControl, (uint32_t * control), (control))
PIM_TWIN(PimResult, pimSetMeasurementTimeoutControl, (uint32_t control), (control))
PIM_TWIN(PimResult, pimGetCustomerSerialNumber, (char* buffer), (buffer))
PIM_TWIN(PimResult, pimGetHardwareRevision, (char* buffer), (buffer))
PIM_TWIN(PimResult, pimGetConfigurationFlags, (uint8_t * flags), (flags))
PIM_TWIN(PimResult, pimGetConfigurationDate, (uint64_t * date), (date))

// Calibration store
PIM_TWIN0(PimResult, ChromaCopyCalData_1_To_2)
PIM_TWIN0(PimResult, ChromaRestoreCalData_2_To_1)
PIM_TWIN(PimResult, ChromaStoreCalData_1_ToEEPROM, (const CalibrationRecord* record), (record))
PIM_TWIN(PimResult, ChromaStoreCalData_2_ToEEPROM, (const CalibrationRecord* record), (record))
PIM_TWIN0(PimResult, ChromaInitCalData_2)
PIM_TWIN0(PimResult, ChromaResetCalData_2)
PIM_TWIN(PimResult, ChromaGetPodID, (uint8_t * id), (id))
PIM_TWIN(PimResult, ChromaSetPodID, (uint8_t id), (id))
PIM_TWIN(PimResult, ChromaStoreCalDataToEEPROM, (const CalibrationRecord* record, int32_t index),
         (record, index))
PIM_TWIN(PimResult, pimSelectCalibration, (int32_t index), (index))
PIM_TWIN(PimResult, pimReturnActiveCalibration, (int32_t * index), (index))
PIM_TWIN0(PimResult, pimRestoreFactoryCalibration)
PIM_TWIN(PimResult, pimStoreUserCalibrationDataToPod, (CalibrationRecord record), (record))
PIM_TWIN(PimResult, pimStoreLCDCalibrationDataToPod, (CalibrationRecord record), (record))
PIM_TWIN(PimResult, pimStoreUserCalibrationDataToPodEx, (const CalibrationRecord* record), (record))
PIM_TWIN(PimResult, pimStoreCRTCalibrationDataToPod, (CalibrationRecord record), (record))
PIM_TWIN(PimResult, pimRetrieveUserCalibrationDataFromPod, (CalibrationRecord * record), (record))
PIM_TWIN(PimResult, pimRetrieveLCDCalibrationDataFromPod, (CalibrationRecord * record), (record))
PIM_TWIN(PimResult, pimRetrieveCRTCalibrationDataFromPod, (CalibrationRecord * record), (record))
PIM_TWIN(PimResult, pimRetrieveCalibrationDataFromPod, (int32_t index, CalibrationRecord* record),
         (index, record))
PIM_TWIN(PimResult, pimStoreCalibrationDataToPod, (const CalibrationRecord* record, int32_t index),
         (record, index))
PIM_TWIN(PimResult, pimGetAvailableCalibrations, (CalibrationRecord records[4]), (records))

// User calibration fits
PIM_TWIN(PimResult, pimStoreUserCalibration, (const dYxy reference[4], const dYxy measured[4]),
         (reference, measured))
PIM_TWIN(PimResult, pimStoreUserCalibrationEx, (const dYxy reference[4], const double channels[4][3]),
         (reference, channels))
PIM_TWIN(PimResult, pimStoreUserCalibrationRGB, (const dYxy reference[8], const double channels[8][3]),
         (reference, channels))
PIM_TWIN(PimResult, pimStoreUserCalibrationNColors,
         (const dYxy* reference, const double (*channels)[3], int32_t count), (reference, channels, count))
PIM_TWIN(PimResult, pimStoreCalibrationData,
         (const dYxy* reference, const double (*channels)[3], int32_t count, int32_t index),
         (reference, channels, count, index))
PIM_TWIN(PimResult, pimStoreWeightedCalibrationData,
         (const dYxy* reference, const double (*channels)[3], const double* weights, int32_t count,
          int32_t index),
         (reference, channels, weights, count, index))
PIM_TWIN(PimResult, pimStoreWeightedCalibrationDataV2,
         (const dYxy* reference, const double (*channels)[3], const double* weights, int32_t count,
          int32_t index, const char* tag),
         (reference, channels, weights, count, index, tag))

// Decoded EEPROM record and whole-EEPROM transfer
PIM_TWIN(PimResult, ChromaReadEEPROMStruct, (DecodedEEPROM * record), (record))
PIM_TWIN(PimResult, ChromaReadExtendedEEPROMStruct, (DecodedEEPROM * record), (record))
PIM_TWIN(PimResult, ChromaParseEEPROMStruct, (const uint8_t* image, DecodedEEPROM* record), (image, record))
PIM_TWIN(PimResult, ChromaParseExtendedEEPROMStruct, (const uint8_t* image, DecodedEEPROM* record),
         (image, record))
PIM_TWIN(PimResult, ChromaReadEntireEEPROM, (uint8_t * buffer), (buffer))
PIM_TWIN(PimResult, ChromaWriteEntireEEPROM, (const uint8_t* buffer), (buffer))

// Luminance, raw readings, dark current and method-selected Yxy
PIM_TWIN(PimResult, pimMeasureLuminance, (int32_t units, double* luminance), (units, luminance))
PIM_TWIN(PimResult, pimAutoMeasureLuminance, (int32_t units, double* luminance), (units, luminance))
PIM_TWIN(PimResult, pimMeasureRawDataScaled, (double values[3]), (values))
PIM_TWIN(PimResult, pimMeasureWRLuminance, (int32_t units, double values[3]), (units, values))
PIM_TWIN(PimResult, pimMeasureRawData, (uint64_t counts[3]), (counts))
PIM_TWIN(PimResult, pimG4CLMeasure, (int32_t units, int32_t method, dYxy* result), (units, method, result))
PIM_TWIN(PimResult, pimGetRGBvaluesFromYxyEx, (int32_t units, const double Yxy[3], double rgb[3]),
         (units, Yxy, rgb))
PIM_TWIN(PimResult, pimSetDarkCurrent, (uint16_t count), (count))
PIM_TWIN0(PimResult, pimSetDarkCurrentEx)
PIM_TWIN(PimResult, pimGetDarkCurrentEx, (double values[3]), (values))
PIM_TWIN(PimResult, pimGetDarkCurrent, (uint64_t * red, uint64_t* green, uint64_t* blue), (red, green, blue))
