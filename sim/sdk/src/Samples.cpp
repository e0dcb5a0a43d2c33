/*
 * Converts between the simulated SDKs' spectra and the colour values and labels read from them.
 * MakeSpectrum hides a SampleTag (position, sample, index and a mode code from ModeCode) in the
 * first five bands of a spectrum, and ReadSpectrum recovers it from those bands. XyzOfSpectrum
 * weights each band by the D50 table for reflectance, or by 1 for emission, and by the
 * colour-matching table. It then scales the sums so that a flat spectrum of 1 has Y 100.
 * LabOfSpectrum turns that XYZ into CIELAB against TableWhite, the XYZ of a flat reflectance of 1.
 */
#include "qnd/sdksim/Samples.h"

#include <cmath>

namespace qnd::sdksim {

namespace {

// CIE 1931 2° colour-matching functions, 380 to 730 nm in 10 nm steps.
constexpr double kCmf[kBands][3] = {
    {0.001368, 0.000039, 0.006450}, {0.004243, 0.000120, 0.020050}, {0.014310, 0.000396, 0.067850},
    {0.043510, 0.001210, 0.207400}, {0.134380, 0.004000, 0.645600}, {0.283900, 0.011600, 1.385600},
    {0.348280, 0.023000, 1.747060}, {0.336200, 0.038000, 1.772110}, {0.290800, 0.060000, 1.669200},
    {0.195360, 0.090980, 1.287640}, {0.095640, 0.139020, 0.812950}, {0.032010, 0.208020, 0.465180},
    {0.004900, 0.323000, 0.272000}, {0.009300, 0.503000, 0.158200}, {0.063270, 0.710000, 0.078250},
    {0.165500, 0.862000, 0.042160}, {0.290400, 0.954000, 0.020300}, {0.433450, 0.994950, 0.008750},
    {0.594500, 0.995000, 0.003900}, {0.762100, 0.952000, 0.002100}, {0.916300, 0.870000, 0.001650},
    {1.026300, 0.757000, 0.001100}, {1.062200, 0.631000, 0.000800}, {1.002600, 0.503000, 0.000340},
    {0.854450, 0.381000, 0.000190}, {0.642400, 0.265000, 0.000050}, {0.447900, 0.175000, 0.000020},
    {0.283500, 0.107000, 0.000000}, {0.164900, 0.061000, 0.000000}, {0.087400, 0.032000, 0.000000},
    {0.046770, 0.017000, 0.000000}, {0.022700, 0.008210, 0.000000}, {0.011359, 0.004102, 0.000000},
    {0.005790, 0.002091, 0.000000}, {0.002899, 0.001047, 0.000000}, {0.001440, 0.000520, 0.000000},
};

// CIE illuminant D50, relative spectral power, 380 to 730 nm in 10 nm steps.
constexpr double kD50[kBands] = {
    24.488, 29.871, 49.308, 56.513,  60.034,  57.818,  74.825,  87.247, 90.612, 91.368, 95.109, 91.963,
    95.724, 96.613, 97.129, 102.099, 100.755, 102.317, 100.000, 97.735, 98.918, 93.499, 97.688, 99.269,
    99.042, 95.722, 98.857, 95.667,  98.190,  103.003, 99.133,  87.381, 91.604, 92.889, 76.854, 86.511,
};

// The position in this table is the mode code that ModeCode returns and MakeSpectrum stores: index
// plus 1, so "ReflectanceSpot" is 1 and "SingleAmbientLight" is 14. Inserting or reordering
// entries changes the codes that tagged spectra carry.
const char* const kModes[] = {
    "ReflectanceSpot",     "ReflectanceScan",     "ReflectanceM3Spot", "ReflectanceM3Scan",
    "EmissionSpot",        "EmissionScan",        "AmbientLightSpot",  "AmbientLightScan",
    "DualReflectanceSpot", "DualReflectanceScan", "SingleReflectance", "ScanningReflectance",
    "SingleEmission",      "SingleAmbientLight",
};

// This is the CIELAB companding function: cube root above kEpsilon ((6/29)^3, about 0.008856),
// linear below it, and the two branches meet at kEpsilon. For example, t = 0.005 is on the linear
// branch: (903.3 × 0.005 + 16) / 116 ≈ 0.1769, which makes L = 116 × 0.1769 − 16 ≈ 4.52.
double LabF(double t)
{
    constexpr double kEpsilon = 216.0 / 24389.0;
    constexpr double kKappa = 24389.0 / 27.0;
    return t > kEpsilon ? std::cbrt(t) : (kKappa * t + 16.0) / 116.0;
}

// Returns the factor that brings Y of a flat spectrum of 1 to exactly 100. Reflectance sums D50 ×
// ȳ over the bands, and emission sums ȳ alone. The factor is recomputed on every call.
double Scale(bool emission)
{
    double sum = 0;
    for (int band = 0; band < kBands; ++band)
        sum += (emission ? 1.0 : kD50[band]) * kCmf[band][1];
    return 100.0 / sum;
}

} // namespace

// A linear search over kModes that is exact and case-sensitive. It returns 0 for an unknown name,
// so 0 is never a valid mode code.
int ModeCode(const std::string& sdkMode)
{
    for (std::size_t i = 0; i < sizeof kModes / sizeof kModes[0]; ++i) {
        if (sdkMode == kModes[i])
            return static_cast<int>(i) + 1;
    }
    return 0;
}

// Bands 0–4 carry the tag as fractions: x/1000, y/1000, sample/1000, index/10 and mode/100. For
// example, x 280.5 becomes 0.2805. Bands 5 onward form a ramp from 0.2 at band 5 to 0.7 at the
// last band, because (band−5)/(kBands−6) reaches 1 at band kBands−1.
Spectrum MakeSpectrum(const SampleTag& tag)
{
    Spectrum spectrum{};
    spectrum[0] = tag.x / 1000.0f;
    spectrum[1] = tag.y / 1000.0f;
    spectrum[2] = static_cast<float>(tag.sample) / 1000.0f;
    spectrum[3] = static_cast<float>(tag.index) / 10.0f;
    spectrum[4] = static_cast<float>(tag.mode) / 100.0f;
    for (int band = 5; band < kBands; ++band)
        spectrum[band] = 0.2f + 0.5f * static_cast<float>(band - 5) / static_cast<float>(kBands - 6);
    return spectrum;
}

// Undoes MakeSpectrum's scaling and needs at least five floats. x and y are rounded to hundredths:
// 0.2805 × 100000 rounds to 28050, which gives 280.50. The other fields are rounded to the nearest
// integer, so finer detail than this is lost.
SampleTag ReadSpectrum(const float* spectrum)
{
    SampleTag tag;
    tag.x = static_cast<float>(std::round(spectrum[0] * 100000.0) / 100.0);
    tag.y = static_cast<float>(std::round(spectrum[1] * 100000.0) / 100.0);
    tag.sample = static_cast<int>(std::lround(spectrum[2] * 1000.0));
    tag.index = static_cast<int>(std::lround(spectrum[3] * 10.0));
    tag.mode = static_cast<int>(std::lround(spectrum[4] * 100.0));
    return tag;
}

// Reads kBands floats from the spectrum. A band's weight is its value times D50 for reflectance,
// or times 1 for emission. The weighted colour-matching values are summed, then normalised by
// Scale.
Xyz XyzOfSpectrum(const float* spectrum, bool emission)
{
    Xyz xyz;
    for (int band = 0; band < kBands; ++band) {
        const double weight = spectrum[band] * (emission ? 1.0 : kD50[band]);
        xyz.x += weight * kCmf[band][0];
        xyz.y += weight * kCmf[band][1];
        xyz.z += weight * kCmf[band][2];
    }
    const double scale = Scale(emission);
    xyz.x *= scale;
    xyz.y *= scale;
    xyz.z *= scale;
    return xyz;
}

// The white is always taken on the reflectance branch (a perfect diffuser under D50), whatever the
// sample's kind.
Xyz TableWhite()
{
    Spectrum one;
    one.fill(1.0f);
    return XyzOfSpectrum(one.data(), false);
}

// Emission XYZ is divided by the same reflectance white, so an emission's Lab is relative to D50
// paper white. Example: a flat reflectance of 0.18 gives a ratio of 0.18, cbrt gives 0.5646, and L
// = 116 × 0.5646 − 16 ≈ 49.50, with a and b at 0.
std::array<float, 3> LabOfSpectrum(const float* spectrum, bool emission)
{
    const Xyz white = TableWhite();
    const Xyz xyz = XyzOfSpectrum(spectrum, emission);
    const double fx = LabF(xyz.x / white.x);
    const double fy = LabF(xyz.y / white.y);
    const double fz = LabF(xyz.z / white.z);
    return {static_cast<float>(116.0 * fy - 16.0), static_cast<float>(500.0 * (fx - fy)),
            static_cast<float>(200.0 * (fy - fz))};
}

} // namespace qnd::sdksim
