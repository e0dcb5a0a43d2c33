#pragma once

// Simulated display colorimeter: speaks the colorimeter command protocol (one
// vendor control request per frame byte, replies of up to six data bytes) over
// an EEPROM image of its calibrator type, with a light model from which tests
// compute the readings the library must report.

#include "qnd/sim/DeviceModel.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qnd::sim {

// What the sensor sees: pulse frequencies of its three light-to-frequency
// channels (the single-channel models use channel 0 only) and the display.
struct ColorimeterLight
{
    double channelHz[3] = {0.0, 0.0, 0.0};
    double darkHz[3] = {0.0, 0.0, 0.0}; // added to every channel reading
    double refreshHz = 0.0;             // display refresh; 0: no refresh to find
};

// How the hardware counts: fixed per calibrator type (see MakeColorimeterConfig).
struct ColorimeterConfig
{
    std::uint32_t calibratorType = 0; // the type the library should find
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::string serial;
    std::string version;                // the version text of command 0 (at most 5 characters)
    std::vector<std::uint8_t> eeprom;   // 128 (address wraps), 256 or 300 bytes
    std::vector<std::uint8_t> extended; // extended EEPROM of the PLL-based models (16-bit addresses)
    bool eepromReadOnly = false;
    bool pll = false;               // PLL-based command set (types 10..12)
    bool edgeFamily = false;        // 16-bit edge-timing command set (types 19..27)
    double clockPeriod = 1e-6;      // seconds per integration tick
    double tickPeriod = 1e-6;       // seconds per period-counter tick
    int countFactor = 1;            // integration counts are doubled (2) on the halving models
    int edgesPerPeriod = 2;         // edge commands count half periods (1: whole periods)
    int periodCountFactor = 1;      // period commands report this many times the time
    double seqPeriodFactor = 1.0;   // the sequential commands 10..12 time this fraction of their periods
    bool singleSensor = false;      // every channel command reads channel 0
    bool wPeriodsTimeEdges = false; // the W period commands count edges (type 21), not periods
    std::uint32_t integrationTicks = 1000000;
    ColorimeterLight light;
};

// The factory calibration every simulated colorimeter carries, so that tests
// can derive expected values: W40 = 1000 ns, W42 = 100, W44..W48 = 1, 2, 3
// (reference counts 1e6, 2e6, 3e6), tick 2^-20 s, the matrices below.
struct ColorimeterCalibration
{
    static constexpr std::uint32_t kSerial = 0x12345678;
    static constexpr std::uint16_t kW40 = 1000;
    static constexpr std::uint16_t kW42 = 100;
    static constexpr std::uint16_t kW44[3] = {1, 2, 3};
    static constexpr float kTick = 1.0f / 1048576.0f;
    static constexpr float kM1[9] = {0.5f, 0.25f, 0.125f, 0.25f, 1.0f, 0.0625f, 0.0625f, 0.125f, 2.0f};
    static constexpr float kM2[9] = {0.75f, 0.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f, 0.0f, 0.25f};
    static constexpr std::uint32_t kTimeM1 = 1700000000;
    static constexpr std::uint32_t kTimeM2 = 1600000000;
    static constexpr std::uint16_t kCalDataVersion = 13;
    static constexpr std::uint32_t kSaturationLimit = 5000000;
};

// The light under which a frequency-family colorimeter with the calibration
// above reads the tristimulus values X, Y, Z: channel values v = M1^-1 XYZ,
// frequencies v / K with K = 1, 2, 3 the reference periods. Channels that would
// need a negative frequency are left at 0 (the result is then not reachable).
ColorimeterLight LightForXYZ(double X, double Y, double Z);

// What the library reports for `light` on a colorimeter with the calibration above:
// channel values v = K f through the 3x3 row-major `matrix` (the factory M1 when null),
// luminance Y times `unit` (the library's factor of the unit asked for), chromaticities x, y, z.
struct ColorimeterReading
{
    double Y = 0.0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
};
ColorimeterReading ExpectedReading(const ColorimeterLight& light, const double* matrix = nullptr,
                                   double unit = 1.0);

// A consistent device of `calibratorType` (2, 4..11, 13, 14, 16, 19..27) with
// the calibration above and a default light (no refresh, channels of some kHz).
ColorimeterConfig MakeColorimeterConfig(std::uint32_t calibratorType, const std::string& serial = "SIM0001");

// Big-endian writers for building EEPROM images.
void PutU16(std::vector<std::uint8_t>& image, std::size_t address, std::uint16_t value);
void PutU32(std::vector<std::uint8_t>& image, std::size_t address, std::uint32_t value);
void PutFloat(std::vector<std::uint8_t>& image, std::size_t address, float value);

class ColorimeterModel : public DeviceModel
{
public:
    // A frame the device received and the data bytes it answered.
    struct Frame
    {
        std::vector<std::uint8_t> bytes;
        std::vector<std::uint8_t> reply;
    };

    explicit ColorimeterModel(ColorimeterConfig config);

    usb::DeviceInfo describe() const override;
    int control(const ControlSetup& setup, std::vector<std::uint8_t>& data) override;
    void opened() override;
    void closed() override;

    // Light and state.
    void setLight(const ColorimeterLight& light);
    ColorimeterLight light() const;
    void setVersion(const std::string& version);
    std::vector<std::uint8_t> eeprom() const;
    void setEEPROMByte(std::size_t address, std::uint8_t value);
    std::vector<std::uint8_t> extendedEEPROM() const;
    std::uint32_t integrationTicks() const;
    std::uint32_t darkRegister(int channel) const;
    struct PllRegisters
    {
        std::uint8_t c = 0;
        std::uint16_t n = 0;
        std::uint16_t r = 0;
    };
    PllRegisters pllRegisters() const;
    const ColorimeterConfig& config() const { return mConfig; }

    // Observation.
    std::vector<Frame> frames() const;
    std::vector<ControlSetup> requests() const;
    void clearLog();
    int openCount() const;

    // Protocol faults, counted from the moment they are armed (transfer faults:
    // wrap the model in a FaultModel).
    // The next `times` replies to `code` echo `echo` instead.
    void overrideEcho(std::uint8_t code, std::uint8_t echo, int times);
    // The next `times` replies to `code` claim `count` data bytes (short replies, or
    // counts beyond what the 8-byte reply can hold).
    void overrideCount(std::uint8_t code, std::uint8_t count, int times);
    // Values the lock detector reports, in order; the last one repeats.
    void setLockScript(std::vector<std::uint8_t> values);
    // Versions answered to the next version reads, before the configured one.
    void queueVersions(std::vector<std::string> versions);

private:
    std::vector<std::uint8_t> execute(const std::vector<std::uint8_t>& frame);
    std::vector<std::uint8_t> executeEdgeFamily(const std::vector<std::uint8_t>& frame, bool& handled);
    std::vector<std::uint8_t> executePll(const std::vector<std::uint8_t>& frame, bool& handled);
    std::uint8_t readMain(std::size_t address) const;
    void writeMain(std::size_t address, std::uint8_t value);
    std::size_t mainIndex(std::size_t address) const;
    double channelHz(int channel) const;
    std::uint32_t integrationCount(int channel) const;
    std::uint32_t periodTime(int channel, double periods) const;
    std::uint32_t edgeTime(int channel, double edges) const;
    std::uint32_t timeoutValue(int channel) const;
    int standardRequest(const ControlSetup& setup, std::vector<std::uint8_t>& data);

    mutable std::mutex mMutex;
    ColorimeterConfig mConfig;
    std::vector<std::uint8_t> mFrame;
    std::vector<Frame> mFrames;
    std::vector<ControlSetup> mRequests;
    int mOpenCount = 0;

    // Values latched by a trigger for the green and blue reads that follow it.
    bool mLatched = false;
    std::uint32_t mLatch[3] = {0, 0, 0};
    std::uint8_t mLatchStatus[3] = {0, 0, 0};

    std::uint16_t mEdges[3] = {2048, 2048, 2048};
    std::uint32_t mDark[3] = {0, 0, 0};
    PllRegisters mPll;
    std::uint32_t mPllPeriod = 0;
    std::uint8_t mDataFormat = 0;
    std::uint8_t mTriggerMode = 0;
    std::vector<std::uint8_t> mLockScript{255};
    std::size_t mLockIndex = 0;
    std::deque<std::string> mVersionQueue;

    struct Override
    {
        int echoTimes = 0;
        std::uint8_t echo = 0;
        int countTimes = 0;
        std::uint8_t count = 0;
    };
    std::map<std::uint8_t, Override> mOverrides;
};

} // namespace qnd::sim
