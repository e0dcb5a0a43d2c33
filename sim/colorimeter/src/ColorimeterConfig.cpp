// EEPROM images and counting constants of each simulated calibrator type.

#include "qnd/sim/Colorimeter.h"

#include "qnd/usb/DeviceIds.h"

#include <cstring>

namespace qnd::sim {

// Big-endian: PutU16(e, 40, 1000) stores 0x03 then 0xE8. at() throws std::out_of_range when the
// value does not fit in the image.
void PutU16(std::vector<std::uint8_t>& image, std::size_t address, std::uint16_t value)
{
    image.at(address) = std::uint8_t(value >> 8);
    image.at(address + 1) = std::uint8_t(value);
}

void PutU32(std::vector<std::uint8_t>& image, std::size_t address, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        image.at(address + i) = std::uint8_t(value >> (24 - 8 * i));
}

// memcpy copies the float's bit pattern without conversion, which is then stored big-endian. On
// IEEE-754 platforms 1.0f becomes 3F 80 00 00.
void PutFloat(std::vector<std::uint8_t>& image, std::size_t address, float value)
{
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    PutU32(image, address, bits);
}

namespace {

using Cal = ColorimeterCalibration;

struct TypeRow
{
    std::uint32_t type;
    const char* version;
    char letter;
};

// Version text and EEPROM letter that make the library decide each type.
constexpr TypeRow kRows[] = {
    {2, "3.55", 'X'},  {4, "4.10", 'X'},  {5, "1.05", 'X'},  {6, "1.05", 'X'},  {7, "4.10", 'W'},
    {8, "4.10", 'l'},  {9, "4.10", 'L'},  {10, "3.02", 'X'}, {11, "3.10", 'X'}, {13, "1.05", 'F'},
    {14, "1.05", 'D'}, {16, "1.50", 'D'}, {19, "6.00", 'X'}, {20, "6.00", 'L'}, {21, "6.00", 'U'},
    {22, "6.00", 'T'}, {23, "5.01", 'A'}, {24, "5.01", '5'}, {25, "6.00", 'E'}, {26, "5.01", 'B'},
    {27, "6.00", 'M'},
};

// Fills bytes 0..127. M1 takes 4..39 and M2 54..89 as nine row-major floats each, and calibration
// data version 13 goes at 126. Byte 121 is not written here, since MakeColorimeterConfig writes
// the type letter there afterwards.
void MainLayout(std::vector<std::uint8_t>& e)
{
    PutU32(e, 0, Cal::kSerial);
    for (int i = 0; i < 9; ++i)
        PutFloat(e, 4 + 4 * i, Cal::kM1[i]);
    PutU16(e, 40, Cal::kW40);
    PutU16(e, 42, Cal::kW42);
    for (int i = 0; i < 3; ++i)
        PutU16(e, 44 + 2 * i, Cal::kW44[i]);
    PutU32(e, 50, Cal::kTimeM1);
    for (int i = 0; i < 9; ++i)
        PutFloat(e, 54 + 4 * i, Cal::kM2[i]);
    PutU32(e, 90, Cal::kTimeM2);
    PutFloat(e, 94, Cal::kTick);
    PutU32(e, 98, Cal::kTimeM1);
    // Three zero floats at offsets 103, 107 and 111. The PLL types overwrite them with integer
    // counts.
    for (int i = 0; i < 3; ++i)
        PutFloat(e, 103 + 4 * i, 0.0f);
    PutU16(e, 126, Cal::kCalDataVersion);
}

// Stores only the first three entries of each matrix, at scattered offsets. Bytes not written
// here, such as 4..5 and 20..23, keep the 0xFF fill.
void CompactLayout(std::vector<std::uint8_t>& e)
{
    PutFloat(e, 0, Cal::kM1[0]);
    PutU16(e, 6, Cal::kW42);
    PutU32(e, 8, Cal::kSerial);
    PutU32(e, 12, Cal::kTimeM1);
    PutFloat(e, 16, Cal::kM2[0]);
    PutU32(e, 24, Cal::kTimeM2);
    PutFloat(e, 28, Cal::kM1[1]);
    PutFloat(e, 32, Cal::kM1[2]);
    PutFloat(e, 36, Cal::kM2[1]);
    PutFloat(e, 40, Cal::kM2[2]);
    for (int i = 0; i < 3; ++i)
        PutFloat(e, 44 + 4 * i, 0.0f);
    PutU16(e, 126, Cal::kCalDataVersion);
}

} // namespace

ColorimeterConfig MakeColorimeterConfig(std::uint32_t type, const std::string& serial)
{
    ColorimeterConfig c;
    c.calibratorType = type;
    c.vendorId = usb::ids::kQuenraVendorId;
    c.productId = type == 27 ? usb::ids::kColorTintoDisplayLiteProductId : usb::ids::kZ6d2ProductId;
    c.serial = serial;
    char letter = 'X';
    // A type with no row keeps an empty version and the letter 'X'.
    for (const auto& row : kRows)
        if (row.type == type) {
            c.version = row.version;
            letter = row.letter;
        }

    const bool compact = type == 14 || type == 16;
    const bool single = type == 5 || type == 6 || type == 13 || type == 14 || type == 21;
    // Sizes: type 27 gets 300 bytes, type 5 gets 128 and every other type 256. All start as 0xFF.
    c.eeprom.assign(type == 27 ? 300 : (type == 5 ? 128 : 256), 0xFF);
    if (compact)
        CompactLayout(c.eeprom);
    else if (type != 5)
        MainLayout(c.eeprom);
    c.eeprom[121] = std::uint8_t(letter);
    if (type == 5) {
        // No writable EEPROM; only what the open reads.
        PutU16(c.eeprom, 126, Cal::kCalDataVersion);
        c.eepromReadOnly = true;
    }

    // Page 2: large per-channel time-outs and the measurement time-out.
    if (c.eeprom.size() >= 256 && !compact) {
        for (int i = 0; i < 3; ++i)
            PutU32(c.eeprom, 128 + 4 * i, 0x7FFFFFFF);
        if (type == 20 || type == 25)
            for (int i = 0; i < 3; ++i)
                PutFloat(c.eeprom, 144 + 4 * i, 1.0f + 0.5f * float(i));
    }
    if (type == 27) {
        const char customer[] = "CUSTOMER-SERIAL-0001";
        // The 20 characters are copied without their terminator into 260..279. The time goes to
        // 285..288, the 10-character revision (trailing space included) to 289..298, and 0x01 to
        // 299.
        std::memcpy(&c.eeprom[260], customer, 20);
        PutU32(c.eeprom, 285, Cal::kTimeM1);
        const char revision[] = "REV-A1.00 ";
        std::memcpy(&c.eeprom[289], revision, 10);
        c.eeprom[299] = 0x01;
    }

    c.pll = type >= 10 && type <= 12;
    c.edgeFamily = type >= 19 && type <= 27;
    if (c.pll) {
        c.extended.assign(256, 0xFF);
        // Channel i gets 100+i at extended offset 128+4i, 1.0f at 144+4i and the saturation limit
        // at 156+4i. In the main image it gets the dark count 10, 20 or 30 at 103+4i.
        for (int i = 0; i < 3; ++i) {
            PutU32(c.extended, 128 + 4 * i, 100u + unsigned(i));
            PutFloat(c.extended, 144 + 4 * i, 1.0f);
            PutU32(c.extended, 156 + 4 * i, Cal::kSaturationLimit);
            // Integer dark counts in place of the dark floats.
            PutU32(c.eeprom, 103 + 4 * i, 10u * unsigned(i + 1));
        }
        c.eeprom[115] = 0x3C;
    }

    // Counting constants as the library expects them of each type.
    c.clockPeriod = Cal::kW40 * 1e-9;
    c.tickPeriod = double(Cal::kTick);
    if (type == 7)
        c.clockPeriod = 5e-6;
    if (compact)
        c.clockPeriod = 32e-6;
    if (type == 5) {
        c.clockPeriod = 1e-6;
        c.tickPeriod = 1e-6;
    }
    if (compact)
        c.tickPeriod = 1e-6;
    if (type == 19 || type == 20 || type == 21 || type == 22 || type == 25 || type == 27)
        c.countFactor = 2;
    c.wPeriodsTimeEdges = type == 21;
    if (type == 5 || type == 6) {
        c.edgesPerPeriod = 1;
        c.periodCountFactor = 2;
    }
    // Their sequential period commands time half periods; the library doubles them.
    if (type == 19 || type == 20)
        c.seqPeriodFactor = 0.5;
    c.singleSensor = single;
    // Default light: 9, 10 and 11 kHz, with no dark offset and no refresh.
    c.light.channelHz[0] = 9000.0;
    c.light.channelHz[1] = 10000.0;
    c.light.channelHz[2] = 11000.0;
    return c;
}

// Only channelHz is used; darkHz and refreshHz have no effect. Example with the default light: v =
// 9000, 20000, 33000 gives XYZ = 13625, 24312.5, 69062.5 and s = 107000, so Y = 24312.5, x ≈
// 0.127, y ≈ 0.227. An all-zero light makes s zero and the chromaticities NaN.
ColorimeterReading ExpectedReading(const ColorimeterLight& light, const double* matrix, double unit)
{
    double m[9];
    for (int i = 0; i < 9; ++i)
        m[i] = matrix ? matrix[i] : double(Cal::kM1[i]);
    const double v[3] = {light.channelHz[0], 2.0 * light.channelHz[1], 3.0 * light.channelHz[2]};
    double xyz[3] = {0, 0, 0};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            xyz[r] += m[3 * r + c] * v[c];
    const double s = xyz[0] + xyz[1] + xyz[2];
    ColorimeterReading reading;
    reading.Y = xyz[1] * unit;
    reading.x = xyz[0] / s;
    reading.y = xyz[1] / s;
    reading.z = xyz[2] / s;
    return reading;
}

ColorimeterLight LightForXYZ(double X, double Y, double Z)
{
    // Inverse of the 3x3 factory matrix by its adjugate.
    double m[9];
    for (int i = 0; i < 9; ++i)
        m[i] = Cal::kM1[i];
    // For the factory M1 the determinant is about 0.868, so the inverse exists.
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    const double inv[9] = {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
                           (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
                           (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                           (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
                           (m[0] * m[4] - m[1] * m[3]) / det};
    const double xyz[3] = {X, Y, Z};
    ColorimeterLight light;
    for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (int k = 0; k < 3; ++k)
            v += inv[3 * c + k] * xyz[k];
        // Reference period of channel c: W44[c] * 1e11 / (W42 * W40) * W40 ns.
        const double K = Cal::kW44[c] * (1e11 / (double(Cal::kW42) * Cal::kW40)) * Cal::kW40 * 1e-9;
        // Example: XYZ 13625, 24312.5, 69062.5 gives back 9000, 10000 and 11000 Hz. A channel with
        // v at or below zero is set to 0, and ExpectedReading then no longer returns the XYZ asked
        // for.
        light.channelHz[c] = v > 0 ? v / K : 0.0;
    }
    return light;
}

} // namespace qnd::sim
