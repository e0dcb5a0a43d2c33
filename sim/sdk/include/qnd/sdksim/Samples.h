#pragma once

// The samples of the stand-in SDKs. A spectrum is 36 floats, 380 to 730 nm in
// 10 nm steps, and tells where and how it was taken, so that tests can read
// back the labels and the order the plug-ins give it:
//   band 0: x / 1000      (the head's x on a table, else the measurement counter)
//   band 1: y / 1000      (the head's y on a table, else 0)
//   band 2: sample / 1000 (the sample's number within its measurement)
//   band 3: index / 10    (the result index's place in "AvailableResultIndexesKey")
//   band 4: mode / 100    (ModeCode of the SDK mode)
//   bands 5-35: a reflectance rising from 0.2 to 0.7 towards long wavelengths.
// The tristimulus reads give L*a*b* of that spectrum for D50 and the CIE 1931 2°
// observer: CIE tables at 10 nm summed straight, scaled so that the perfect
// diffuser has L* 100; emission spectra against the tables' D50 white, an
// equal-energy radiance of 1 having Y 100.

#include <array>
#include <string>

namespace qnd::sdksim {

constexpr int kBands = 36;
using Spectrum = std::array<float, kBands>;

struct SampleTag
{
    float x = 0;
    float y = 0;
    int sample = 0;
    int index = 0;
    int mode = 0;
};

// 1 and up for every SDK mode name of the four SDKs; 0 for an unknown one.
int ModeCode(const std::string& sdkMode);

Spectrum MakeSpectrum(const SampleTag& tag);
// The tag MakeSpectrum wrote (x and y to 0.01).
SampleTag ReadSpectrum(const float* spectrum);

struct Xyz
{
    double x = 0, y = 0, z = 0;
};
// XYZ of a reflectance under D50 (Y 100 for reflectance 1), or of a radiance.
Xyz XyzOfSpectrum(const float* spectrum, bool emission);
// The D50 white of the tables (Y 100).
Xyz TableWhite();
std::array<float, 3> LabOfSpectrum(const float* spectrum, bool emission);

} // namespace qnd::sdksim
