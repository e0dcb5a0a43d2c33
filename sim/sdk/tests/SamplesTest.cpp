// Lab of the SDKs' spectra and the labels they carry.

#include "qnd/sdksim/Samples.h"
#include "qnd/sdksim/Scenario.h"

#include <gtest/gtest.h>

using namespace qnd::sdksim;

// A flat reflectance r gives X, Y and Z equal to r times the white, so a and b are 0 and only L
// varies.
TEST(SdkSamples, FlatReflectancesGiveGreysOnBothBranchesOfLightness)
{
    const struct
    {
        float reflectance;
        float lightness;
    } cases[] = {
        {1.0f, 100.0f},    // the perfect diffuser
        {0.18f, 49.496f},  // cube-root branch
        {0.005f, 4.5165f}, // linear branch below (6/29)^3
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reflectance);
        Spectrum flat;
        flat.fill(c.reflectance);
        const auto lab = LabOfSpectrum(flat.data(), false);
        EXPECT_NEAR(lab[0], c.lightness, 0.01);
        EXPECT_NEAR(lab[1], 0.0, 0.01);
        EXPECT_NEAR(lab[2], 0.0, 0.01);
    }
}

// TableWhite is checked against the D50 white point (X 96.42, Y 100, Z 82.52) to within 0.1.
TEST(SdkSamples, TablesSumToTheD50WhiteAndAReddishSpectrumIsWarm)
{
    const Xyz white = TableWhite();
    EXPECT_NEAR(white.x, 96.42, 0.1);
    EXPECT_NEAR(white.y, 100.0, 0.1);
    EXPECT_NEAR(white.z, 82.52, 0.1);

    // The ramp runs from 0.05 at the first band to 0.95 at the last, which puts more reflectance
    // at long wavelengths and should give positive a and b.
    Spectrum rising;
    for (int band = 0; band < kBands; ++band)
        rising[band] = 0.05f + 0.9f * static_cast<float>(band) / (kBands - 1);
    const auto lab = LabOfSpectrum(rising.data(), false);
    EXPECT_GT(lab[1], 0.0f);
    EXPECT_GT(lab[2], 0.0f);
    // Emission is measured against the same fixed white: equal energy of 1 has Y 100.
    Spectrum equal;
    equal.fill(1.0f);
    // Emission skips D50, so Scale's ȳ sum alone brings a flat spectrum of 1 to exactly 100.
    EXPECT_NEAR(XyzOfSpectrum(equal.data(), true).y, 100.0, 1e-6);
}

// Tags must survive MakeSpectrum and ReadSpectrum. For example, x 649.99 is stored as 0.64999,
// 0.64999 × 100000 rounds to 64999, and that reads back as 649.99.
TEST(SdkSamples, ReadsBackWhereAndHowASampleWasTaken)
{
    const SampleTag tags[] = {{0, 0, 0, 0, 1},
                              {280.5f, 150.25f, 23, 2, ModeCode("ReflectanceScan")},
                              {649.99f, 499.99f, 999, 9, ModeCode("SingleAmbientLight")}};
    for (const auto& tag : tags) {
        const Spectrum spectrum = MakeSpectrum(tag);
        const SampleTag read = ReadSpectrum(spectrum.data());
        EXPECT_FLOAT_EQ(read.x, tag.x);
        EXPECT_FLOAT_EQ(read.y, tag.y);
        EXPECT_EQ(read.sample, tag.sample);
        EXPECT_EQ(read.index, tag.index);
        EXPECT_EQ(read.mode, tag.mode);
    }
    // An unknown mode name gives code 0.
    EXPECT_EQ(ModeCode("NoSuchMode"), 0);
}

TEST(SdkScenarioWords, TakesTheGrammarAndSaysWhyItRefuses)
{
    // "option.X=a;b" passes because option values are not checked; only a head refuses ';'.
    const char* good[] = {"head=M3",
                          "sensor=WhiteTile",
                          "event=button",
                          "fail=Calibrate:13",
                          "fail=Scan:12:0",
                          "fail=GetTriStimulus:4:1:1",
                          "connected=5,0",
                          "scan.counts=24,23",
                          "scan.maxspeed=80",
                          "scan.fullres=short",
                          "chart.shortrow=-1",
                          "delay=250",
                          "calibration=optional",
                          "emission.count=6",
                          "option.SerialNumber=null",
                          "option.X=a;b",
                          "size=noterminator",
                          "buffer=terminator"};
    for (const char* word : good) {
        ScenarioWord parsed;
        std::string error;
        EXPECT_TRUE(ParseScenarioWord(word, parsed, error)) << word << ": " << error;
    }
    // Each reason is a substring of the expected message. "fail=Scan:x" and "fail=Scan:4:1:y"
    // share the message naming result, count and after. "scan.counts=-1" fails because list
    // entries start at 0.
    const struct
    {
        const char* word;
        const char* reason;
    } bad[] = {
        {"head", "KEY=VALUE"},
        {"=1", "KEY=VALUE"},
        {"colour=red", "unknown"},
        {"sensor=Floor", "sensor is"},
        {"event=explode", "event is"},
        {"fail=Calibrate", "fail is"},
        {"fail=Fly:3", "fail is"},
        {"fail=Scan:x", "result"},
        {"connected=5,,0", "list"},
        {"fail=Scan:4:1:1:1", "fail is"},
        {"fail=Scan:4:1:y", "after"},
        {"scan.counts=-1", "list"},
        {"delay=soon", "number"},
        {"chart.shortrow=-2", "row"},
        {"option.=1", "needs a key"},
        {"size=maybe", "terminator"},
        {"calibration=never", "required"},
    };
    for (const auto& c : bad) {
        ScenarioWord parsed;
        std::string error;
        EXPECT_FALSE(ParseScenarioWord(c.word, parsed, error)) << c.word;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.word << ": " << error;
    }
    std::vector<ScenarioWord> parsed;
    std::string error;
    // The second word fails, so parsed keeps the empty state it had before the call.
    EXPECT_FALSE(ParseScenarioWords({"head=M3", "bogus=1"}, parsed, error));
    EXPECT_TRUE(parsed.empty());
    // A hold counts rows; -1 holds none.
    EXPECT_TRUE(ParseScenarioWords({"hold=1", "hold=-1"}, parsed, error)) << error;
    EXPECT_FALSE(ParseScenarioWords({"hold=later"}, parsed, error));
    EXPECT_NE(error.find("count of rows"), std::string::npos) << error;
}
