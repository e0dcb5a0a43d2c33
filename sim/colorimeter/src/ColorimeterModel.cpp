/*
 * Simulates a USB colorimeter. control() answers standard descriptor and configuration requests
 * itself and builds vendor IN requests, one byte per request, into frames. A complete frame goes
 * to execute(), which tries the PLL commands, then the edge-family commands, then the common set,
 * and returns the echoed code followed by its payload. Readings are computed from the configured
 * light, and mLatch keeps all three channels from one measurement for the reads that follow it.
 * control() and the accessors lock mMutex, so the test hooks (overrides, lock script, version
 * queue) are shared with request handling.
 */
#include "qnd/sim/Colorimeter.h"

#include "Pim/PimOpcodes.h"

#include <algorithm>
#include <cmath>

namespace qnd::sim {

namespace op = pim::opcode;

namespace {

constexpr std::uint8_t kVendorIn = 0xC2;

// Clamps to the uint32 range. Zero, negative values and NaN give 0, because the negated comparison
// is also true for NaN. Values at or above 4294967295 saturate. Otherwise the value is rounded
// half away from zero, so 2.5 gives 3.
std::uint32_t Rounded(double value)
{
    if (!(value > 0.0))
        return 0;
    if (value >= 4294967295.0)
        return 0xFFFFFFFFu;
    return std::uint32_t(std::llround(value));
}

// Appends in big-endian order: 0x01020304 becomes 01 02 03 04.
void Append32(std::vector<std::uint8_t>& d, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        d.push_back(std::uint8_t(v >> (24 - 8 * i)));
}

// Reads f[at..at+3] as big-endian. Callers check the frame length first, for example n == 6 for at
// == 2.
std::uint32_t Get32(const std::vector<std::uint8_t>& f, std::size_t at)
{
    return (std::uint32_t(f[at]) << 24) | (std::uint32_t(f[at + 1]) << 16) | (std::uint32_t(f[at + 2]) << 8) |
           f[at + 3];
}

} // namespace

ColorimeterModel::ColorimeterModel(ColorimeterConfig config) : mConfig(std::move(config)) {}

// Release 0x0100 and class 0xFF are the same values the device descriptor in standardRequest()
// reports.
usb::DeviceInfo ColorimeterModel::describe() const
{
    usb::DeviceInfo info;
    info.vendorId = mConfig.vendorId;
    info.productId = mConfig.productId;
    info.release = 0x0100;
    info.deviceClass = 0xFF;
    info.serial = mConfig.serial;
    info.product = "Display Colorimeter";
    info.manufacturer = "Quenra";
    return info;
}

// Drops any half-built frame, so bytes sent before a reopen cannot complete a command. openCount()
// reports the counter.
void ColorimeterModel::opened()
{
    std::lock_guard<std::mutex> lock(mMutex);
    ++mOpenCount;
    mFrame.clear();
}

void ColorimeterModel::closed()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFrame.clear();
}

// Called from control() with mMutex already held. GET_DESCRIPTOR is served for the device
// descriptor (0x0100) and the configuration descriptor (0x0200); every other descriptor stalls.
int ColorimeterModel::standardRequest(const ControlSetup& setup, std::vector<std::uint8_t>& data)
{
    if (setup.requestType == 0x80 && setup.request == 6) {
        std::vector<std::uint8_t> descriptor;
        if (setup.value == 0x0100)
            descriptor = {18,
                          1,
                          0x00,
                          0x02,
                          0xFF,
                          0,
                          0,
                          64,
                          std::uint8_t(mConfig.vendorId & 0xFF),
                          std::uint8_t(mConfig.vendorId >> 8),
                          std::uint8_t(mConfig.productId & 0xFF),
                          std::uint8_t(mConfig.productId >> 8),
                          0x00,
                          0x01,
                          1,
                          2,
                          3,
                          1};
        else if (setup.value == 0x0200)
            descriptor = {9, 2, 18, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 0, 0xFF, 0, 0, 0};
        else
            return usb::kErrorPipe;
        // A short read is honoured: a host asking for 8 bytes of the 18-byte device descriptor
        // gets the first 8.
        descriptor.resize(std::min<std::size_t>(descriptor.size(), setup.length));
        data = descriptor;
        return usb::kSuccess;
    }
    // SET_CONFIGURATION accepts only configuration 1, the value the configuration descriptor
    // reports.
    if (setup.requestType == 0x00 && setup.request == 9)
        return setup.value == 1 ? usb::kSuccess : usb::kErrorPipe;
    if (setup.requestType == 0x40 && setup.request == 0xA0)
        return usb::kSuccess; // RAM write of the USB controller: accepted, not used
    return usb::kErrorPipe;
}

int ColorimeterModel::control(const ControlSetup& setup, std::vector<std::uint8_t>& data)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Every request is logged before dispatch, standard ones included.
    mRequests.push_back(setup);
    if (setup.requestType != kVendorIn)
        return standardRequest(setup, data);

    // Each request carries one frame byte: its position in wValue, the bytes
    // still to come in wIndex. Byte 0 counts the bytes that follow it.
    if (setup.value == 0)
        mFrame.clear();
    // A byte out of sequence discards the frame and is answered with zeros. For example, position
    // 3 arriving while 2 bytes are held resets the frame. Position 0 was cleared just above, so it
    // always starts a new frame.
    if (setup.value != mFrame.size()) {
        mFrame.clear();
        data.assign(std::min<std::size_t>(setup.length, 8), 0);
        return usb::kSuccess;
    }
    mFrame.push_back(setup.request);
    std::vector<std::uint8_t> reply(8, 0);
    // Byte 0 counts the bytes after it, so the frame [3, code, a, b] is complete at 4 bytes.
    const std::size_t expected = std::size_t(mFrame[0]) + 1;
    // Only frames declaring 1 to 5 following bytes execute. Any other count grows until 6 bytes
    // are held and is then dropped.
    if (mFrame[0] >= 1 && mFrame[0] <= 5 && mFrame.size() == expected) {
        std::vector<std::uint8_t> d = execute(mFrame);
        // mFrame[0] >= 1 guarantees that the code byte exists.
        const std::uint8_t code = mFrame[1];
        bool countOverridden = false;
        auto it = mOverrides.find(code);
        if (it != mOverrides.end()) {
            Override& o = it->second;
            // An echo override replaces the echoed code byte for the next echoTimes executed
            // frames of that code.
            if (o.echoTimes > 0 && !d.empty()) {
                d[0] = o.echo;
                --o.echoTimes;
            }
            // A count override reports o.count as the length whatever the payload holds, and it
            // cuts the payload to at most o.count bytes.
            if (o.countTimes > 0) {
                --o.countTimes;
                countOverridden = true;
                reply[1] = o.count;
                d.resize(std::min<std::size_t>(o.count, 6));
            }
        }
        // The log keeps the payload after overrides but before the 6-byte cap.
        mFrames.push_back({mFrame, d});
        // Reply layout: byte 0 stays 0, byte 1 is the length, and bytes 2..7 carry up to 6 payload
        // bytes. A red count (code plus 4 bytes) gives a length of 5.
        d.resize(std::min<std::size_t>(d.size(), 6));
        if (!countOverridden)
            reply[1] = std::uint8_t(d.size());
        std::copy(d.begin(), d.end(), reply.begin() + 2);
        mFrame.clear();
    } else if (mFrame.size() >= 6)
        mFrame.clear();
    // The reply is cut to wLength, and to at most 8 bytes.
    reply.resize(std::min<std::size_t>(setup.length, 8));
    data = reply;
    return usb::kSuccess;
}

std::size_t ColorimeterModel::mainIndex(std::size_t address) const
{
    // A 128-byte part ignores the top address bit.
    return mConfig.eeprom.size() == 128 ? (address & 0x7F) : address;
}

// Addresses past the EEPROM read as 0xFF.
std::uint8_t ColorimeterModel::readMain(std::size_t address) const
{
    const std::size_t i = mainIndex(address);
    return i < mConfig.eeprom.size() ? mConfig.eeprom[i] : 0xFF;
}

// Writes are dropped when the EEPROM is read-only or the address is out of range.
void ColorimeterModel::writeMain(std::size_t address, std::uint8_t value)
{
    const std::size_t i = mainIndex(address);
    if (!mConfig.eepromReadOnly && i < mConfig.eeprom.size())
        mConfig.eeprom[i] = value;
}

// A single-sensor model reads channel 0 for every channel. The frequency is light plus dark.
double ColorimeterModel::channelHz(int channel) const
{
    const int c = mConfig.singleSensor ? 0 : channel;
    return mConfig.light.channelHz[c] + mConfig.light.darkHz[c];
}

std::uint32_t ColorimeterModel::integrationCount(int channel) const
{
    // Pulses counted over the integration time.
    const double seconds = double(mConfig.integrationTicks) * mConfig.clockPeriod;
    // Example: 1000 ticks at a clockPeriod of 1e-3 is 1 s, so countFactor 1 at 500 Hz counts 500.
    // PLL models subtract the dark register and floor the result at 0.
    double count = std::round(mConfig.countFactor * channelHz(channel) * seconds);
    if (mConfig.pll)
        count = std::max(0.0, count - double(mDark[channel]));
    return Rounded(count);
}

// Returns the ticks spanning `periods` periods. At 100 Hz, a tickPeriod of 1e-6 and a factor of 1,
// 10 periods give 100000. A zero, negative or NaN frequency gives 0.
std::uint32_t ColorimeterModel::periodTime(int channel, double periods) const
{
    const double f = channelHz(channel);
    if (!(f > 0.0))
        return 0;
    return Rounded(mConfig.periodCountFactor * periods / (f * mConfig.tickPeriod));
}

std::uint32_t ColorimeterModel::edgeTime(int channel, double edges) const
{
    const double f = channelHz(channel);
    if (!(f > 0.0))
        return 0;
    // With 2 edges per period, 20 edges at 100 Hz and a tickPeriod of 1e-6 give 100000 ticks.
    return Rounded(edges / (mConfig.edgesPerPeriod * f * mConfig.tickPeriod));
}

// Reads a big-endian time-out from main EEPROM bytes 128+4*channel to 128+4*channel+3; channel 1
// uses bytes 132..135. On a 128-byte part, mainIndex wraps these to 4..7. Past the end, every byte
// reads 0xFF, so the time-out is 0xFFFFFFFF.
std::uint32_t ColorimeterModel::timeoutValue(int channel) const
{
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i)
        v = (v << 8) | readMain(128 + 4 * std::size_t(channel) + std::size_t(i));
    return v;
}

std::vector<std::uint8_t> ColorimeterModel::execute(const std::vector<std::uint8_t>& f)
{
    const std::uint8_t code = f[1];
    const std::size_t n = f.size();
    std::vector<std::uint8_t> d{code};
    // Each frame clears the latch, so a latched green or blue read must directly follow the
    // command that latched.
    const bool latched = mLatched;
    mLatched = false;

    bool handled = false;
    // The handler order decides which meaning wins when an opcode appears in more than one set.
    // Unknown codes return only the echoed code.
    if (mConfig.pll) {
        auto r = executePll(f, handled);
        if (handled)
            return r;
    }
    // The three-channel models with time-out firmware share the timed edge
    // commands 16..18 with the 16-bit family.
    if (mConfig.edgeFamily || (code >= op::kRedEdges && code <= op::kBlueEdges)) {
        auto r = executeEdgeFamily(f, handled);
        if (handled)
            return r;
    }

    switch (code) {
    case op::kGetVersion: {
        std::string version = mConfig.version;
        // Queued versions are each used once before the configured version returns.
        if (!mVersionQueue.empty()) {
            version = mVersionQueue.front();
            mVersionQueue.pop_front();
        }
        // At most 5 characters fit after the code byte.
        for (char c : version.substr(0, 5))
            d.push_back(std::uint8_t(c));
        return d;
    }
    case op::kRedCount:
        // One integration of all channels; green and blue wait for their reads.
        for (int c = 0; c < 3; ++c)
            mLatch[c] = integrationCount(c);
        mLatched = true;
        Append32(d, mLatch[0]);
        return d;
    case op::kGreenCount:
    case op::kBlueCount:
        Append32(d, latched ? mLatch[code - 1] : integrationCount(code - 1));
        // The latch survives only a green read, so blue can follow; a blue read ends it.
        mLatched = latched && code == op::kGreenCount;
        return d;
    case op::kPeriodCount:
    case op::kPeriodCountFine:
        // Returns the refresh period in ticks: 60 Hz with a tickPeriod of 1e-6 gives 16667.
        Append32(d, mConfig.light.refreshHz > 0.0
                        ? Rounded(1.0 / (mConfig.light.refreshHz * mConfig.tickPeriod))
                        : 0);
        return d;
    case op::kSetIntegrationTime:
        // Ignored unless exactly 4 argument bytes follow the code.
        if (n == 6)
            mConfig.integrationTicks = Get32(f, 2);
        return d;
    case op::kGetIntegrationTime:
        Append32(d, mConfig.integrationTicks);
        return d;
    case op::kWriteEEPROMByte:
        // The address is a single byte, mapped through mainIndex.
        if (n == 4)
            writeMain(f[2], f[3]);
        return d;
    case op::kReadEEPROMByte:
        if (n == 3) {
            d.push_back(f[2]);
            d.push_back(readMain(f[2]));
        }
        return d;
    case op::kRedPeriods:
    case op::kGreenPeriods:
    case op::kBluePeriods:
        // The period count is scaled by seqPeriodFactor before it is timed.
        if (n == 3)
            Append32(d, periodTime(code - 10, f[2] * mConfig.seqPeriodFactor));
        return d;
    case op::kRGBPeriods:
        // Three edge counts in f[2..4]; green and blue are then read from the latch.
        if (n == 5) {
            for (int c = 0; c < 3; ++c)
                mLatch[c] = edgeTime(c, f[2 + c]);
            mLatched = true;
            Append32(d, mLatch[0]);
        }
        return d;
    default:
        return d;
    }
}

// Sets handled to false on the default case, so execute() falls through to the common set.
std::vector<std::uint8_t> ColorimeterModel::executeEdgeFamily(const std::vector<std::uint8_t>& f,
                                                              bool& handled)
{
    const std::uint8_t code = f[1];
    const std::size_t n = f.size();
    std::vector<std::uint8_t> d{code};
    handled = true;
    switch (code) {
    case op::kRedEdges:
    case op::kGreenEdges:
    case op::kBlueEdges:
        // The 16-bit count is big-endian in f[2..3]. wPeriodsTimeEdges chooses the edge formula
        // over the period formula.
        if (n == 4) {
            // Sequential: time of n periods of one channel.
            const double count = double((f[2] << 8) | f[3]);
            Append32(d, mConfig.wPeriodsTimeEdges ? edgeTime(code - op::kRedEdges, count)
                                                  : periodTime(code - op::kRedEdges, count));
            return d;
        }
        if (code == op::kRedEdges && n == 6) {
            // Edges that fit the time-out of f[5] seconds; the rest are missed.
            for (int c = 0; c < 3; ++c) {
                const double want = f[2 + c];
                // Example: f[5] = 2 s at 50 Hz fits floor(2*2*50) = 200 edges. Asking for 255
                // latches the time of 200 edges with status 55.
                const double fit = std::floor(f[5] * 2.0 * channelHz(c));
                const double k = std::min(want, fit);
                mLatch[c] = edgeTime(c, k);
                mLatchStatus[c] = std::uint8_t(want - k);
            }
            mLatched = true;
            Append32(d, mLatch[0]);
            d.push_back(mLatchStatus[0]);
            return d;
        }
        // A bare frame returns that channel's latched time and status.
        if (n == 2) {
            Append32(d, mLatch[code - op::kRedEdges]);
            d.push_back(mLatchStatus[code - op::kRedEdges]);
            return d;
        }
        return d;
    case op::kRedChannelW:
        if (n == 3) {
            for (int c = 0; c < 3; ++c)
                mLatch[c] = integrationCount(c);
            mLatched = true;
            Append32(d, mLatch[0]);
        }
        return d;
    case op::kSetNumEdges:
        // Value in f[2..3], channel in f[4]. Channels of 3 or more are ignored.
        if (n == 5 && f[4] < 3)
            mEdges[f[4]] = std::uint16_t((f[2] << 8) | f[3]);
        return d;
    case op::kGetNumEdges:
        if (n == 3 && f[2] < 3) {
            d.push_back(f[2]);
            d.push_back(std::uint8_t(mEdges[f[2]] >> 8));
            d.push_back(std::uint8_t(mEdges[f[2]] & 0xFF));
        }
        return d;
    case op::kRGBEdges: {
        // Bit c is set when channel c times nothing (0) or exceeds its EEPROM time-out, and the
        // time is clamped to that time-out. A blue time-out alone gives status 0x04.
        std::uint8_t status = 0;
        for (int c = 0; c < 3; ++c) {
            std::uint32_t t = edgeTime(c, mEdges[c]);
            const std::uint32_t limit = timeoutValue(c);
            if (t == 0 || t > limit) {
                t = limit;
                status |= std::uint8_t(1u << c);
            }
            mLatch[c] = t;
        }
        mLatched = true;
        Append32(d, mLatch[0]);
        d.push_back(status);
        return d;
    }
    case op::kSingleChannelFreq:
        // Always returns the channel 0 integration and a zero status byte.
        Append32(d, integrationCount(0));
        d.push_back(0);
        return d;
    case op::kLEDControl: // and op::kWriteEEPROMByteX, told apart by length
        // A 4-byte frame echoes f[3]. A 5-byte frame writes the 16-bit address in f[2..3]
        // directly, with no 128-byte wrap.
        if (n == 4)
            d.push_back(f[3]);
        else if (n == 5) {
            const std::size_t address = (std::size_t(f[2]) << 8) | f[3];
            if (!mConfig.eepromReadOnly && address < mConfig.eeprom.size())
                mConfig.eeprom[address] = f[4];
        }
        return d;
    case op::kReadEEPROMByteX:
        if (n == 5) {
            const std::size_t address = (std::size_t(f[2]) << 8) | f[3];
            // Only the low address byte is echoed.
            d.push_back(f[3]);
            d.push_back(address < mConfig.eeprom.size() ? mConfig.eeprom[address] : 0xFF);
        }
        return d;
    default:
        handled = false;
        return {};
    }
}

std::vector<std::uint8_t> ColorimeterModel::executePll(const std::vector<std::uint8_t>& f, bool& handled)
{
    const std::uint8_t code = f[1];
    const std::size_t n = f.size();
    std::vector<std::uint8_t> d{code};
    handled = true;
    // Everything except calibrator type 10 has the register commands.
    const bool registers = mConfig.calibratorType != 10;
    switch (code) {
    case op::kSetPLLPeriod:
        if (n == 6)
            mPllPeriod = Get32(f, 2);
        return d;
    case op::kGetPLLPeriod:
        Append32(d, mPllPeriod);
        return d;
    case op::kWriteExtendedEEPROMByte:
        if (n == 5) {
            const std::size_t a = (std::size_t(f[2]) << 8) | f[3];
            if (a < mConfig.extended.size())
                mConfig.extended[a] = f[4];
        }
        return d;
    case op::kReadExtendedEEPROMByte:
        if (n == 4) {
            const std::size_t a = (std::size_t(f[2]) << 8) | f[3];
            d.push_back(f[2]);
            d.push_back(f[3]);
            d.push_back(a < mConfig.extended.size() ? mConfig.extended[a] : 0xFF);
        }
        return d;
    case op::kSetDarkCurrentRed:
    case op::kSetDarkCurrentGreen:
    case op::kSetDarkCurrentBlue:
        if (n == 6)
            mDark[code - op::kSetDarkCurrentRed] = Get32(f, 2);
        return d;
    case op::kSetMeasDataFormat:
        // The format is kept unless exactly one argument byte follows.
        mDataFormat = n == 3 ? f[2] : mDataFormat;
        return d;
    case op::kGetMeasDataFormat:
        d.push_back(mDataFormat);
        return d;
    case op::kSetTriggerMode:
        mTriggerMode = n == 3 ? f[2] : mTriggerMode;
        return d;
    case op::kGetTriggerMode:
        d.push_back(mTriggerMode);
        return d;
    default:
        break;
    }
    // The range test relies on the register opcodes lying between kSetPLLRegisterC and
    // kReadLockDetect.
    if (!registers || code < op::kSetPLLRegisterC || code > op::kReadLockDetect) {
        handled = false;
        return {};
    }
    switch (code) {
    case op::kSetPLLRegisterC:
        if (n == 3)
            mPll.c = f[2];
        return d;
    case op::kGetPLLRegisterC:
        d.push_back(mPll.c);
        return d;
    case op::kSetPLLRegisterN:
    case op::kSetPLLRegisterR:
        if (n == 4)
            (code == op::kSetPLLRegisterN ? mPll.n : mPll.r) = std::uint16_t((f[2] << 8) | f[3]);
        return d;
    case op::kGetPLLRegisterN:
    case op::kGetPLLRegisterR: {
        const std::uint16_t v = code == op::kGetPLLRegisterN ? mPll.n : mPll.r;
        d.push_back(std::uint8_t(v >> 8));
        d.push_back(std::uint8_t(v & 0xFF));
        return d;
    }
    default: // op::kReadLockDetect
    {
        // Returns the script values in order, then repeats the last one, because the index stops
        // at the script size.
        const std::uint8_t v = mLockScript[std::min(mLockIndex, mLockScript.size() - 1)];
        if (mLockIndex < mLockScript.size())
            ++mLockIndex;
        d.push_back(v);
        return d;
    }
    }
}

void ColorimeterModel::setLight(const ColorimeterLight& light)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mConfig.light = light;
}

ColorimeterLight ColorimeterModel::light() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConfig.light;
}

void ColorimeterModel::setVersion(const std::string& version)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mConfig.version = version;
}

std::vector<std::uint8_t> ColorimeterModel::eeprom() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConfig.eeprom;
}

// Bypasses both eepromReadOnly and the 128-byte wrap.
void ColorimeterModel::setEEPROMByte(std::size_t address, std::uint8_t value)
{
    std::lock_guard<std::mutex> lock(mMutex);
    if (address < mConfig.eeprom.size())
        mConfig.eeprom[address] = value;
}

std::vector<std::uint8_t> ColorimeterModel::extendedEEPROM() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConfig.extended;
}

std::uint32_t ColorimeterModel::integrationTicks() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mConfig.integrationTicks;
}

std::uint32_t ColorimeterModel::darkRegister(int channel) const
{
    std::lock_guard<std::mutex> lock(mMutex);
    // channel must be 0..2.
    return mDark[channel];
}

ColorimeterModel::PllRegisters ColorimeterModel::pllRegisters() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mPll;
}

std::vector<ColorimeterModel::Frame> ColorimeterModel::frames() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFrames;
}

std::vector<ControlSetup> ColorimeterModel::requests() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mRequests;
}

// Overrides, the lock script and queued versions are kept.
void ColorimeterModel::clearLog()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFrames.clear();
    mRequests.clear();
}

int ColorimeterModel::openCount() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mOpenCount;
}

// times counts executed frames of that code. The count override of the same entry is left
// unchanged.
void ColorimeterModel::overrideEcho(std::uint8_t code, std::uint8_t echo, int times)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOverrides[code].echo = echo;
    mOverrides[code].echoTimes = times;
}

void ColorimeterModel::overrideCount(std::uint8_t code, std::uint8_t count, int times)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mOverrides[code].count = count;
    mOverrides[code].countTimes = times;
}

void ColorimeterModel::setLockScript(std::vector<std::uint8_t> values)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // An empty list becomes {255}. Resetting the index restarts the script.
    mLockScript = values.empty() ? std::vector<std::uint8_t>{255} : std::move(values);
    mLockIndex = 0;
}

void ColorimeterModel::queueVersions(std::vector<std::string> versions)
{
    std::lock_guard<std::mutex> lock(mMutex);
    // Versions are appended, and kGetVersion consumes one per call.
    for (auto& v : versions)
        mVersionQueue.push_back(std::move(v));
}

} // namespace qnd::sim
