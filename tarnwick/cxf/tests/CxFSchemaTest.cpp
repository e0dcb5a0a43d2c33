// Documents that use the whole core schema load, yield their numbers, and are written back so that they read
// back equal; the written text is checked by libxml2 itself.
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/xmlschemas.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "FandeckTestDocuments.h"
#include "tarnwick/cxf/CxF.h"

using fdktest::replaced;

namespace {

const std::string kCore = "http://colorexchangeformat.com/CxF3-core";

// Builds one Object, with Id o1 for the lookups by ID. before comes right after CreationDate, then
// ColorValues and DeviceColorValues, each only when its content is non-empty, then after. Callers
// must respect this order, because the binding refuses elements out of order.
std::string objectWith(const std::string& values, const std::string& device = "",
                       const std::string& before = "", const std::string& after = "")
{
    return "<cc:Object ObjectType=\"Target\" Name=\"n\" Id=\"o1\" GUID=\"g-1\">"
           "<cc:CreationDate>2024-03-01T10:00:00+01:00</cc:CreationDate>" +
           before + (values.empty() ? "" : "<cc:ColorValues>" + values + "</cc:ColorValues>") +
           (device.empty() ? "" : "<cc:DeviceColorValues>" + device + "</cc:DeviceColorValues>") + after +
           "</cc:Object>";
}

// Wraps objects in a full document. head goes before Resources (FileInformation here); tail goes
// inside Resources after ObjectCollection, for the specification and profile collections.
std::string documentWith(const std::string& objects, const std::string& head = "",
                         const std::string& tail = "")
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<cc:CxF xmlns:cc=\"" + kCore + "\">" + head +
           "<cc:Resources><cc:ObjectCollection>" + objects + "</cc:ObjectCollection>" + tail +
           "</cc:Resources></cc:CxF>";
}

// Gives each roundTrip a fresh directory, so no two runs share files.
class TempDir
{
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/cxf-schema-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, which is why it writes through pattern.data().
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    // Removes only the two files roundTrip creates; if anything else were left, rmdir would fail
    // quietly and the directory would stay.
    ~TempDir()
    {
        ::unlink((path + "/in.cxf").c_str());
        ::unlink((path + "/out.cxf").c_str());
        ::rmdir(path.c_str());
    }
    std::string path;
};

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Well-formed and namespace-well-formed, as libxml2 judges it on its own.
void expectWellFormed(const std::string& text)
{
    // Uses its own parser with libxml2's defaults apart from no network and no printed messages,
    // so the written text is judged apart from XmlDocument::parse.
    std::unique_ptr<xmlParserCtxt, void (*)(xmlParserCtxtPtr)> context(xmlNewParserCtxt(), xmlFreeParserCtxt);
    // ASSERT in a void helper returns from the helper only; the caller goes on.
    ASSERT_TRUE(context);
    xmlDocPtr doc = xmlCtxtReadMemory(context.get(), text.data(), static_cast<int>(text.size()), nullptr,
                                      nullptr, XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    EXPECT_NE(doc, nullptr) << text;
    // Both flags are needed, because a namespace error can leave a tree and clear only
    // nsWellFormed.
    EXPECT_TRUE(context->wellFormed != 0 && context->nsWellFormed != 0) << text;
    xmlFreeDoc(doc);
}

// loadFile answers 0; writeFile then loadFile gives an equal document whose text is well-formed.
struct Loaded
{
    // first is loaded from the test's text, second from the file that first wrote.
    std::unique_ptr<cc::CxF> first = std::make_unique<cc::CxF>();
    std::unique_ptr<cc::CxF> second = std::make_unique<cc::CxF>();
    // The exact bytes writeFile produced, kept for the tests' substring checks.
    std::string written;
};

// Uses EXPECT throughout, so one failure still lets the later comparisons report. The inner scope
// closes the input file before loadFile reads it. Two comparisons follow: the documents with ==,
// and their writeString output, which shows that a second write gives the first write's text.
Loaded roundTrip(const std::string& text)
{
    TempDir dir;
    Loaded loaded;
    {
        std::ofstream out(dir.path + "/in.cxf", std::ios::binary);
        out << text;
    }
    EXPECT_EQ(loaded.first->loadFile(dir.path + "/in.cxf"), lmx::ELMX_OK) << loaded.first->errorDetail();
    const std::string outPath = dir.path + "/out.cxf";
    // writeFile takes a wide path, made here with the library's own utf8ToWide.
    EXPECT_EQ(loaded.first->writeFile(lmx::utf8ToWide(outPath)), lmx::ELMX_OK);
    loaded.written = slurp(outPath);
    expectWellFormed(loaded.written);
    EXPECT_EQ(loaded.second->loadFile(outPath), lmx::ELMX_OK)
        << loaded.second->errorDetail() << loaded.written;
    EXPECT_TRUE(*loaded.first == *loaded.second) << loaded.written;
    EXPECT_EQ(loaded.second->writeString(), loaded.first->writeString());
    // dir removes both files on return; only the in-memory documents and text survive.
    return loaded;
}

} // namespace

// One object carries every ColorValues kind once, with optional attributes and children. The test
// checks both the numbers each kind yields and the kind reported for it.
TEST(CxFSchema, EveryColourValueKindWithEveryOptionalPart)
{
    const std::string spectrumAttributes =
        " Name=\"s\" MeasureDate=\"2024-03-01T10:00:00Z\" StartWL=\"380\" ColorSpecification=\"CS\"";
    // The reflectance values are split by a newline and a tab as well as spaces. The emissive ones
    // use both exponent spellings.
    const std::string values =
        "<cc:ReflectanceSpectrum" + spectrumAttributes +
        ">0.1 0.2\n\t0.3</cc:ReflectanceSpectrum>"
        "<cc:TransmittanceSpectrum" +
        spectrumAttributes +
        ">0.5 0.25</cc:TransmittanceSpectrum>"
        "<cc:EmissiveSpectrum" +
        spectrumAttributes +
        ">1E2 2.5e-1</cc:EmissiveSpectrum>"
        "<cc:CustomSpectrum Name=\"c\" MeasureDate=\"2024-03-01T10:00:00Z\" ColorSpecification=\"CS\">"
        "<cc:SpectralPoint WL=\"400\">0.5</cc:SpectralPoint><cc:SpectralPoint "
        "WL=\"410\">0.75</cc:SpectralPoint>"
        "</cc:CustomSpectrum>"
        "<cc:ColorSRGB Name=\"r\" ColorSpecification=\"CS\"><cc:MaxRange>255</cc:MaxRange>"
        "<cc:R>255</cc:R><cc:G>0</cc:G><cc:B>128</cc:B></cc:ColorSRGB>"
        "<cc:ColorAdobeRGB ProfileSpecification=\"p\" Name=\"a\" ColorSpecification=\"CS\"><cc:MaxRange>100"
        "</cc:MaxRange><cc:R>10</cc:R><cc:G>20</cc:G><cc:B>30</cc:B><cc:Alpha>0.5</cc:Alpha></"
        "cc:ColorAdobeRGB>"
        "<cc:ColorCIELab Name=\"l\" ColorSpecification=\"CS\"><cc:L>50</cc:L><cc:A>-1.5</cc:A><cc:B>2</cc:B>"
        "</cc:ColorCIELab>"
        "<cc:ColorCIELCh Name=\"h\" ColorSpecification=\"CS\"><cc:L>50</cc:L><cc:C>3</cc:C><cc:H>270</cc:H>"
        "</cc:ColorCIELCh>"
        "<cc:ColorCIEXYZ Name=\"x\" "
        "ColorSpecification=\"CS\"><cc:X>41.2</cc:X><cc:Y>21.3</cc:Y><cc:Z>1.9</cc:Z>"
        "</cc:ColorCIEXYZ>"
        "<cc:ColorEmissiveCIEXYZ Name=\"e\" ColorSpecification=\"CS\"><cc:X>95</cc:X><cc:Y>100</cc:Y>"
        "<cc:Z>108</cc:Z></cc:ColorEmissiveCIEXYZ>"
        "<cc:ColorCIExyY Name=\"y\" ColorSpecification=\"CS\"><cc:x>0.3127</cc:x><cc:y>0.329</cc:y>"
        "<cc:Y>100</cc:Y></cc:ColorCIExyY>"
        "<cc:ColorEmissiveCIExyY Name=\"f\" ColorSpecification=\"CS\"><cc:x>0.31</cc:x><cc:y>0.32</cc:y>"
        "<cc:Y>80</cc:Y></cc:ColorEmissiveCIExyY>"
        "<cc:ColorCIELuv Name=\"u\" ColorSpecification=\"CS\"><cc:L>50</cc:L><cc:U>10</cc:U><cc:V>-10</cc:V>"
        "</cc:ColorCIELuv>"
        "<cc:ColorDensity Name=\"d\" ColorSpecification=\"CS\"><cc:Density>1.45</cc:Density>"
        "<cc:Status>T</cc:Status><cc:Filter>Cyan</cc:Filter><cc:BaseOffset>0.05</cc:BaseOffset></"
        "cc:ColorDensity>"
        "<cc:PrivateSpectrum KeyID=\"k1\" Name=\"p\" MeasureDate=\"2024-03-01T10:00:00Z\" "
        "ColorSpecification=\"CS\">"
        "AAECAw==</cc:PrivateSpectrum>"
        "<cc:PrivateColorValues KeyID=\"k2\" Name=\"q\" "
        "ColorSpecification=\"CS\">BAUG</cc:PrivateColorValues>"
        "<cc:CustomColorSpace Name=\"g\" ColorSpecification=\"CS\"><cc:Value Label=\"gloss\">85</cc:Value>"
        "<cc:Value Label=\"haze\">2</cc:Value></cc:CustomColorSpace>";
    const Loaded loaded = roundTrip(documentWith(objectWith(values)));
    cc::CxF& doc = *loaded.first;
    using K = cc::inner_ColorValues;
    // Listed in document order. The private kinds and CustomColorSpace give empty vectors, and 1E2
    // and 2.5e-1 read as 100 and 0.25.
    const std::vector<std::pair<K::elmx_chosen, std::vector<double>>> expected = {
        {K::EReflectanceSpectrum, {0.1, 0.2, 0.3}},
        {K::ETransmittanceSpectrum, {0.5, 0.25}},
        {K::EEmissiveSpectrum, {100, 0.25}},
        {K::ECustomSpectrum, {0.5, 0.75}},
        {K::EColorSRGB, {255, 0, 128}},
        {K::EColorAdobeRGB, {10, 20, 30, 0.5}},
        {K::EColorCIELab, {50, -1.5, 2}},
        {K::EColorCIELCh, {50, 3, 270}},
        {K::EColorCIEXYZ, {41.2, 21.3, 1.9}},
        {K::EColorEmissiveCIEXYZ, {95, 100, 108}},
        {K::EColorCIExyY, {0.3127, 0.329, 100}},
        {K::EColorEmissiveCIExyY, {0.31, 0.32, 80}},
        {K::EColorCIELuv, {50, 10, -10}},
        {K::EColorDensity, {1.45}},
        {K::EPrivateSpectrum, {}},
        {K::EPrivateColorValues, {}},
        {K::ECustomColorSpace, {}},
    };
    // An ASSERT, because the loop indexes expected by the same counter.
    ASSERT_EQ(doc.get_SizeOfColorValues(0), expected.size());
    for (std::size_t e = 0; e < expected.size(); ++e) {
        K::elmx_chosen kind = K::Echoice_not_set;
        // kind is an output; starting it at Echoice_not_set shows whether it was written.
        EXPECT_EQ(doc.colorValuesToVector(0, e, kind), expected[e].second) << e;
        EXPECT_EQ(kind, expected[e].first) << e;
    }
    // Density's children keep the order written (Density, Status, Filter, BaseOffset), so indices
    // 1 and 2 are Status and Filter.
    const cc::ColorDensity density = doc.get_ColorDensity(0);
    EXPECT_EQ(density.number("BaseOffset").value(), 0.05);
    EXPECT_EQ(density.children[1].text, "T");
    EXPECT_EQ(density.children[2].text, "Cyan");
    EXPECT_EQ(doc.get_ColorAdobeRGB(0).maxRange.value(), 100);
    // Every value in this object names the specification CS.
    EXPECT_EQ(doc.get_ColorSpaceSpecification(L"o1", 0), "CS");
    // Index 16, the seventeenth entry, is the CustomColorSpace; its first Value holds 85.
    EXPECT_EQ(doc.get_ColorValues(0)[16].elements[0].number("Value").value(), 85.0);
}

// All ten DeviceColorValues kinds in one object, from self-closing elements with only attributes
// to recipes and private data.
TEST(CxFSchema, EveryDeviceColourKind)
{
    const std::string device =
        "<cc:ColorHTML HTML=\"#80FF00\" Name=\"h\" ColorSpecification=\"CS\"/>"
        "<cc:ColorNotation Notation=\"5R 4/14\" Name=\"n\" ColorSpecification=\"CS\"/>"
        "<cc:ColorRGB ProfileSpecification=\"p\" Name=\"r\" "
        "ColorSpecification=\"CS\"><cc:MaxRange>255</cc:MaxRange>"
        "<cc:R>1</cc:R><cc:G>2</cc:G><cc:B>3</cc:B></cc:ColorRGB>"
        "<cc:ColorHSL Name=\"s\" "
        "ColorSpecification=\"CS\"><cc:Hue>120</cc:Hue><cc:Saturation>50</cc:Saturation>"
        "<cc:Lightness>25</cc:Lightness></cc:ColorHSL>"
        "<cc:ColorCMYK ProfileSpecification=\"p\" Name=\"Standard\" "
        "ColorSpecification=\"CS\"><cc:Cyan>10</cc:Cyan>"
        "<cc:Magenta>20</cc:Magenta><cc:Yellow>30</cc:Yellow><cc:Black>40</cc:Black></cc:ColorCMYK>"
        "<cc:ColorCMYKPlusN ProfileSpecification=\"p\" Name=\"n\" "
        "ColorSpecification=\"CS\"><cc:Cyan>1</cc:Cyan>"
        "<cc:Magenta>2</cc:Magenta><cc:Yellow>3</cc:Yellow><cc:Black>4</cc:Black>"
        "<cc:SpotColor Name=\"Orange\"><cc:Percentage>50</cc:Percentage></cc:SpotColor></cc:ColorCMYKPlusN>"
        "<cc:ColorCustom Name=\"spot\" ColorSpecification=\"CS\"><cc:SpotColor Name=\"Silver\">"
        "<cc:Percentage>100</cc:Percentage></cc:SpotColor></cc:ColorCustom>"
        "<cc:ColorTonvaleSorvella ProfileSpecification=\"p\" Name=\"six\" ColorSpecification=\"CS\">"
        "<cc:Cyan>1</cc:Cyan><cc:Magenta>2</cc:Magenta><cc:Yellow>3</cc:Yellow><cc:Black>4</cc:Black>"
        "<cc:Orange>5</cc:Orange><cc:Green>6</cc:Green></cc:ColorTonvaleSorvella>"
        "<cc:ColorRecipe Name=\"mix\" "
        "Units=\"Percent\"><cc:CreationDate>2024-03-01T10:00:00Z</cc:CreationDate>"
        "<cc:Colorant Name=\"White\">87.5</cc:Colorant><cc:Colorant Name=\"Oxide\">12.5</cc:Colorant>"
        "</cc:ColorRecipe>"
        "<cc:PrivateColorValues KeyID=\"k\" ColorSpecification=\"CS\">AAAA</cc:PrivateColorValues>";
    const Loaded loaded = roundTrip(documentWith(objectWith("", device)));
    const cc::CxF& doc = *loaded.first;
    using D = cc::inner_DeviceColorValues;
    EXPECT_EQ(doc.get_DeviceColorValues(0).size(), 10u);
    // Holds only because the kinds are written here in the enumeration's order, 0 to 9.
    for (std::uint32_t kind = 0; kind < 10; ++kind)
        EXPECT_EQ(doc.indexOfColorSpace(0, static_cast<D::elmx_chosen>(kind)), kind);
    EXPECT_EQ(*doc.get_DeviceColorHTML(0).at(0).attribute("HTML"), "#80FF00");
    EXPECT_EQ(*doc.get_DeviceColorNotation(0).at(0).attribute("Notation"), "5R 4/14");
    EXPECT_EQ(doc.get_DeviceColorRgb(0).at(0).values, (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(doc.get_DeviceColorRgb(0).at(0).maxRange.value(), 255);
    EXPECT_EQ(doc.get_DeviceColorHSL(0).at(0).values, (std::vector<double>{120, 50, 25}));
    EXPECT_EQ(doc.get_DeviceColorCMYK(0).at(0).values, (std::vector<double>{10, 20, 30, 40}));
    // The four CMYK values come first, and the SpotColor is kept as the last child.
    const cc::ColorCMYKPlusN plusN = doc.get_DeviceColorCMYKPlusN(0).at(0);
    EXPECT_EQ(plusN.values, (std::vector<double>{1, 2, 3, 4}));
    EXPECT_EQ(plusN.children.back().name, "SpotColor");
    // The ColorCustom's only child is its SpotColor.
    EXPECT_EQ(doc.get_DeviceColorValuesForType(0, D::EColorCustom).at(0).elements.at(0).children.size(), 1u);
    EXPECT_EQ(doc.get_DeviceColorColorTonvaleSorvella(0).at(0).number("Green").value(), 6.0);
    // CreationDate and the two Colorant elements.
    EXPECT_EQ(doc.get_DeviceColorColorColorRecipe(0).at(0).children.size(), 3u);
    EXPECT_EQ(doc.get_DeviceColorPrivateColorValues(0).at(0).children.at(0).text, "AAAA");
}

// Reads three ColorSpecifications, one per geometry form (single angle, sphere, none), and a
// profile back through the lookups by ID. Then single edits of the same document each break one
// rule.
TEST(CxFSchema, ColourSpecificationsWithEachGeometry)
{
    const std::string specifications =
        "<cc:ColorSpecificationCollection>"
        "<cc:ColorSpecification Id=\"CS-45-0\"><cc:TristimulusSpec><cc:Illuminant>D50</cc:Illuminant>"
        "<cc:Observer>2_Degree</cc:Observer><cc:Method>E308_Table5</cc:Method></cc:TristimulusSpec>"
        "<cc:MeasurementSpec><cc:MeasurementType>Spectrum_Reflectance</cc:MeasurementType><cc:GeometryChoice>"
        "<cc:SingleAngle><cc:IlluminationAngle>45</cc:IlluminationAngle><cc:MeasurementAngle>0</"
        "cc:MeasurementAngle>"
        "</cc:SingleAngle></cc:GeometryChoice><cc:WavelengthRange StartWL=\"380\" Increment=\"10\"/>"
        "<cc:CalibrationStandard>XRGA</cc:CalibrationStandard>"
        "<cc:Device><cc:Model>m</cc:Model><cc:SerialNumber>42</cc:SerialNumber>"
        "<cc:DeviceFilter>Filter_None</cc:DeviceFilter></cc:Device><cc:Backing>White</cc:Backing>"
        "</cc:MeasurementSpec></cc:ColorSpecification>"
        "<cc:ColorSpecification Id=\"CS-d8\"><cc:MeasurementSpec><cc:MeasurementType>Colorimetric_Reflectance"
        "</cc:MeasurementType><cc:GeometryChoice><cc:SphereGeometry>Specular_Excluded</cc:SphereGeometry>"
        "</cc:GeometryChoice></cc:MeasurementSpec></cc:ColorSpecification>"
        "<cc:ColorSpecification Id=\"CS-none\"><cc:MeasurementSpec><cc:MeasurementType>Spectrum_Emissive"
        "</cc:MeasurementType></cc:MeasurementSpec></cc:ColorSpecification>"
        "</cc:ColorSpecificationCollection>"
        "<cc:ProfileCollection><cc:Profile Id=\"P1\" Name=\"press\">AAEC</cc:Profile></cc:ProfileCollection>";
    const Loaded loaded = roundTrip(
        documentWith(objectWith("<cc:ColorCIELab ColorSpecification=\"CS-d8\"><cc:L>1</cc:L><cc:A>2</cc:A>"
                                "<cc:B>3</cc:B></cc:ColorCIELab>"),
                     "", specifications));
    const cc::CxF& doc = *loaded.first;
    EXPECT_EQ(doc.get_SizeOfColorSpecification(), 3u);
    // children[0] is the TristimulusSpec and children[1] the MeasurementSpec.
    const cc::ColorSpecification single = doc.get_ColorSpecificationByID(L"CS-45-0");
    ASSERT_EQ(single.children.size(), 2u);
    const cc::Node& measurement = single.children[1];
    // GeometryChoice is the second child of MeasurementSpec and holds the SingleAngle.
    EXPECT_EQ(measurement.children.at(1).children.at(0).name, "SingleAngle");
    // MeasurementType, GeometryChoice, WavelengthRange, CalibrationStandard, Device and Backing.
    EXPECT_EQ(measurement.children.size(), 6u); // a Backing after the Device is kept as it stands
    // CS-d8 has no TristimulusSpec, so its MeasurementSpec is child 0.
    EXPECT_EQ(doc.get_ColorSpecificationByID(L"CS-d8").children.at(0).children.at(1).children.at(0).text,
              "Specular_Excluded");
    EXPECT_EQ(doc.get_ProfileByID(L"P1").text, "AAEC");

    // The parts the binding checks refuse what breaks them.
    const auto numberOf = [&](const std::string& from, const std::string& to) {
        // The object holds no values, so only the specifications can cause the error. from must
        // occur in the text, or replace receives npos and throws.
        std::string text = documentWith(objectWith(""), "", specifications);
        text.replace(text.find(from), from.size(), to);
        lmx::elmx_error error = lmx::ELMX_OK;
        // The constructor reports its result through error; only that code is returned.
        cc::CxF document(text, &error);
        return static_cast<int>(error);
    };
    // An Id starting with a digit is not an NCName.
    EXPECT_EQ(numberOf("Id=\"CS-d8\"", "Id=\"8-d\""), lmx::ELMX_VALUE_BAD_FORMAT);
    // Enumerations are compared as written, so an inner space matches none.
    EXPECT_EQ(numberOf("<cc:Illuminant>D50", "<cc:Illuminant>D 50"), lmx::ELMX_VALUE_NOT_ENUMERATED);
    EXPECT_EQ(numberOf("<cc:MeasurementAngle>0<", "<cc:MeasurementAngle>zero<"), lmx::ELMX_VALUE_BAD_FORMAT);
    // Without Observer, the TristimulusSpec lacks a required child.
    EXPECT_EQ(numberOf("<cc:Observer>2_Degree</cc:Observer>", ""), lmx::ELMX_MANDATORY_ELEMENT_MISSING);
    // An empty GeometryChoice has none of its choices.
    EXPECT_EQ(numberOf("<cc:SphereGeometry>Specular_Excluded</cc:SphereGeometry>", ""),
              lmx::ELMX_MANDATORY_ELEMENT_MISSING);
    // Removing the whole MeasurementSpec leaves CS-none with nothing it requires.
    EXPECT_EQ(numberOf("<cc:MeasurementSpec><cc:MeasurementType>Spectrum_Emissive</cc:MeasurementType>"
                       "</cc:MeasurementSpec>",
                       ""),
              lmx::ELMX_MANDATORY_ELEMENT_MISSING);
    EXPECT_EQ(numberOf("<cc:Profile Id=\"P1\"", "<cc:Profile"), lmx::ELMX_REQUIRED_ATTRIBUTES_MISSING);
    // Any attribute outside the model is refused; here it is X.
    EXPECT_EQ(
        numberOf("<cc:ColorSpecification Id=\"CS-none\">", "<cc:ColorSpecification Id=\"CS-none\" X=\"1\">"),
        lmx::ELMX_UNEXPECTED_ATTRIBUTE);
}

// FileInformation with every optional child, and an Object with Comment, two TagCollections,
// PhysicalAttributes and ColorDifferenceValues, checked after a round trip. Then single edits each
// break one rule.
TEST(CxFSchema, FileInformationAndObjectPartsWithEveryOptionalElement)
{
    const std::string information =
        "<cc:FileInformation><cc:Creator>lab "
        "A</cc:Creator><cc:CreationDate>2024-03-01T10:00:00.5Z</cc:CreationDate>"
        "<cc:Description>d &amp; e</cc:Description><cc:Comment>  spaced  </cc:Comment>"
        "<cc:Tag Name=\"Process\" Value=\"Offset\"/><cc:Tag Name=\"Paper\" "
        "Value=\"PT1\"/></cc:FileInformation>";
    // before adds a Comment after CreationDate. after adds two TagCollections, one of them empty,
    // and PhysicalAttributes.
    const std::string object = objectWith(
        "<cc:ColorCIELab "
        "ColorSpecification=\"CS\"><cc:L>1</cc:L><cc:A>2</cc:A><cc:B>3</cc:B></cc:ColorCIELab>",
        "", "<cc:Comment>object note</cc:Comment>",
        "<cc:TagCollection Name=\"t\"><cc:Tag Name=\"a\" Value=\"1\"/></cc:TagCollection><cc:TagCollection/>"
        "<cc:PhysicalAttributes><cc:Substrate Name=\"paper\"><cc:Weight>120</cc:Weight></cc:Substrate>"
        "</cc:PhysicalAttributes>");
    // ColorDifferenceValues goes straight after ColorValues.
    const std::string withDifferences = replaced(
        object, "</cc:ColorValues>",
        "</cc:ColorValues><cc:ColorDifferenceValues><cc:DeltaE2000 Reference=\"o2\">0.8</cc:DeltaE2000>"
        "</cc:ColorDifferenceValues>");
    const Loaded loaded = roundTrip(documentWith(withDifferences, information));
    const cc::Object o = loaded.first->get_ObjectByID(L"o1");
    EXPECT_EQ(o.comment->text, "object note");
    // The empty TagCollection counts as well.
    EXPECT_EQ(o.tagCollections.size(), 2u);
    EXPECT_EQ(o.colorDifferenceValues->children.at(0).text, "0.8");
    EXPECT_EQ(o.physicalAttributes->children.at(0).children.at(0).text, "120");
    // Comment text is written back with its spaces, not collapsed.
    EXPECT_NE(loaded.written.find("<cc:Comment>  spaced  </cc:Comment>"), std::string::npos);

    // "March" is no dateTime, and a Tag without Value lacks a required attribute. An element
    // inside Creator is not simple text. An unknown Author and a swap of Creator and CreationDate
    // both end FileInformation early, since order is checked. Label is not an attribute of
    // TagCollection.
    const std::vector<std::pair<std::pair<std::string, std::string>, int>> broken = {
        {{"<cc:CreationDate>2024-03-01T10:00:00.5Z<", "<cc:CreationDate>March<"}, lmx::ELMX_VALUE_BAD_FORMAT},
        {{" Value=\"Offset\"", ""}, lmx::ELMX_REQUIRED_ATTRIBUTES_MISSING},
        {{"<cc:Creator>lab A</cc:Creator>", "<cc:Creator>lab <cc:b/>A</cc:Creator>"},
         lmx::ELMX_UNABLE_TO_READ_ELEMENT_VALUE},
        {{"<cc:Description>", "<cc:Author>x</cc:Author><cc:Description>"}, lmx::ELMX_BAD_END_OF_ELEMENT},
        {{"<cc:Creator>lab A</cc:Creator><cc:CreationDate>2024-03-01T10:00:00.5Z</cc:CreationDate>",
          "<cc:CreationDate>2024-03-01T10:00:00.5Z</cc:CreationDate><cc:Creator>lab A</cc:Creator>"},
         lmx::ELMX_BAD_END_OF_ELEMENT},
        {{"<cc:TagCollection Name=\"t\">", "<cc:TagCollection Label=\"t\">"}, lmx::ELMX_UNEXPECTED_ATTRIBUTE},
    };
    for (const auto& c : broken) {
        lmx::elmx_error error = lmx::ELMX_OK;
        // Each case starts again from the same valid document, so the edits never add up.
        cc::CxF document(replaced(documentWith(withDifferences, information), c.first.first, c.first.second),
                         &error);
        EXPECT_EQ(error, c.second) << c.first.second;
    }
}

// Content in other namespaces, both in CustomResources and inside values that allow it, keeps its
// prefixes, attributes, text, comments and order through a round trip. Each such element is
// written with the declarations it inherits.
TEST(CxFSchema, ForeignContentKeepsItsNamespacesPrefixesAttributesTextAndOrder)
{
    // Two foreign namespaces: one declared on the root, one on CustomResources; a default namespace inside.
    const std::string text =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<cc:CxF xmlns:cc=\"" +
        kCore +
        "\" xmlns:a=\"urn:alpha\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
        " xsi:schemaLocation=\"" +
        kCore +
        " CxF3_Core.xsd\">"
        "<cc:Resources><cc:ObjectCollection>" +
        objectWith(
            "<cc:PrivateColorValues KeyID=\"k\" a:origin=\"scan\">head <a:part n=\"1\">x</a:part> tail"
            "</cc:PrivateColorValues>"
            "<cc:CustomColorSpace Name=\"g\" ColorSpecification=\"CS\" a:unit=\"GU\"><cc:Value Label=\"v\">1"
            "</cc:Value><a:note>extra</a:note></cc:CustomColorSpace>") +
        "</cc:ObjectCollection></cc:Resources>"
        "<cc:CustomResources xmlns:b=\"urn:beta\" b:version=\"2\">"
        "<a:Settings a:mode=\"fast\" plain=\"p\"><a:Item>one <b:em>two</b:em> three<!-- kept --></a:Item>"
        "<b:Inner><Default xmlns=\"urn:gamma\"><Leaf/></Default></b:Inner></a:Settings>"
        "<b:List><b:Entry b:id=\"1\"/><b:Entry b:id=\"2\">&lt;escaped&gt; &amp; \xC3\xA4</b:Entry></b:List>"
        "</cc:CustomResources></cc:CxF>";
    const Loaded loaded = roundTrip(text);
    const cc::CxF& doc = *loaded.first;
    // The two top-level foreign elements are a:Settings and b:List; b:version is an attribute of
    // CustomResources, not an entry.
    ASSERT_EQ(doc.customResources().size(), 2u);
    EXPECT_EQ(doc.customResources()[0].ns, "urn:alpha");
    EXPECT_EQ(doc.customResources()[1].localName, "List");
    // What the fandeck import reads stays the element's own text, without its ancestors' declarations.
    EXPECT_EQ(doc.customResources()[1].get_any().rfind("<b:List><b:Entry", 0), 0u);
    // The checks below match exact substrings, so attribute order and quoting are part of what is
    // tested.
    const std::string& w = loaded.written;
    // Declarations the element relies on from its ancestors go on its start tag, in the order first used.
    EXPECT_NE(w.find("<a:Settings xmlns:a=\"urn:alpha\" xmlns:b=\"urn:beta\" a:mode=\"fast\" plain=\"p\">"
                     "<a:Item>one <b:em>two</b:em> three<!-- kept --></a:Item>"),
              std::string::npos)
        << w;
    // urn:gamma is declared on Default itself, so nothing is added for it.
    EXPECT_NE(w.find("<Default xmlns=\"urn:gamma\"><Leaf/></Default>"), std::string::npos) << w;
    // Attributes on CustomResources itself are kept.
    EXPECT_NE(w.find("b:version=\"2\""), std::string::npos) << w;
    // The root's foreign attribute survives too.
    EXPECT_NE(w.find("xsi:schemaLocation="), std::string::npos) << w;
    // a:part sits inside a core element, yet still gains xmlns:a, because prefix a is declared
    // only on the root.
    EXPECT_NE(w.find(">head <a:part xmlns:a=\"urn:alpha\" n=\"1\">x</a:part> tail</cc:PrivateColorValues>"),
              std::string::npos)
        << w;
    // Foreign content inside CustomColorSpace is written the same way.
    EXPECT_NE(w.find("<a:note xmlns:a=\"urn:alpha\">extra</a:note>"), std::string::npos) << w;
    // Value index 1 is the CustomColorSpace, which gives no numbers even with foreign children.
    EXPECT_EQ(doc.colorValuesToVector(0, 1), std::vector<double>{});

    // Foreign elements stay out of the parts that take none.
    lmx::elmx_error error = lmx::ELMX_OK;
    // ObjectCollection takes only core Objects, so a foreign element ends it early.
    cc::CxF refused(replaced(text, "</cc:ObjectCollection>", "<a:x/></cc:ObjectCollection>"), &error);
    EXPECT_EQ(error, lmx::ELMX_BAD_END_OF_ELEMENT);
    // PrivateColorValues takes foreign elements but not core ones.
    cc::CxF coreInPrivate(replaced(text, "<a:part n=\"1\">x</a:part>", "<cc:L>1</cc:L>"), &error);
    EXPECT_EQ(error, lmx::ELMX_BAD_END_OF_ELEMENT);
    // Object allows no foreign attribute, unlike PrivateColorValues and CustomColorSpace, which
    // accept a:origin and a:unit above.
    cc::CxF foreignOnObject(replaced(text, "GUID=\"g-1\"", "GUID=\"g-1\" a:flag=\"1\""), &error);
    EXPECT_EQ(error, lmx::ELMX_UNEXPECTED_ATTRIBUTE);
}

// Core-namespace elements outside the binding's model are kept as written, mixed content included,
// and the text around them follows fixed rules.
TEST(CxFSchema, ElementsTheBindingDoesNotModelAreKeptAsTheyStand)
{
    // A later revision's element after a ColorSpecification element's modelled content, and a private
    // one in the core namespace inside colour differences.
    const std::string specifications =
        "<cc:ColorSpecificationCollection><cc:ColorSpecification Id=\"CS\"><cc:MeasurementSpec>"
        "<cc:MeasurementType>Spectrum_Reflectance</cc:MeasurementType></cc:MeasurementSpec>"
        "<cc:Uncertainty Level=\"2\"><cc:Sigma>0.1</cc:Sigma>mixed <cc:Note/> text</cc:Uncertainty>"
        "</cc:ColorSpecification></cc:ColorSpecificationCollection>";
    const std::string object = replaced(
        objectWith("<cc:ColorCIELab ColorSpecification=\"CS\"><cc:L>1</cc:L><cc:A>2</cc:A><cc:B>3</cc:B>"
                   "</cc:ColorCIELab>"),
        "</cc:ColorValues>",
        "</cc:ColorValues><cc:ColorDifferenceValues><cc:PrivateDelta Method=\"house\" xmlns:h=\"urn:house\" "
        "h:v=\"1\"><h:detail>z</h:detail></cc:PrivateDelta></cc:ColorDifferenceValues>");
    const Loaded loaded = roundTrip(documentWith(object, "", specifications));
    // Child 0 is the MeasurementSpec; the unmodelled Uncertainty follows as child 1.
    const cc::Node unmodelled = loaded.first->get_ColorSpecificationByID(L"CS").children.at(1);
    EXPECT_EQ(unmodelled.name, "Uncertainty");
    ASSERT_EQ(unmodelled.children.size(), 4u); // Sigma, "mixed ", Note, " text"
    EXPECT_EQ(unmodelled.children[1].text, "mixed ");
    // Written back exactly as given, including the self-closing Note.
    EXPECT_NE(loaded.written.find("<cc:Uncertainty Level=\"2\"><cc:Sigma>0.1</cc:Sigma>mixed <cc:Note/> text"
                                  "</cc:Uncertainty>"),
              std::string::npos)
        << loaded.written;
    // h is declared on PrivateDelta, outside detail, so the declaration is added to detail when it
    // is written.
    EXPECT_NE(loaded.written.find("<h:detail xmlns:h=\"urn:house\">z</h:detail>"), std::string::npos)
        << loaded.written;

    // Text between the modelled content and what follows it is kept with what follows.
    const Loaded mixed = roundTrip(documentWith(
        object, "", replaced(specifications, "<cc:Uncertainty", "\n  stray \"text\">\n  <cc:Uncertainty")));
    // The stray text, with its quotes and >, becomes a child of its own between the two elements.
    const cc::Node& colourElement = mixed.first->get_ColorSpecificationByID(L"CS");
    ASSERT_EQ(colourElement.children.size(), 3u); // MeasurementSpec, the text, Uncertainty
    EXPECT_EQ(colourElement.children[1].text, "\n  stray \"text\">\n  ");
    // Text among the modelled elements is not kept, and does not make what follows them mixed content.
    const Loaded stray =
        roundTrip(documentWith(object, "",
                               replaced(replaced(specifications, "<cc:Uncertainty", "\n  <cc:Uncertainty"),
                                        "<cc:MeasurementSpec>", "0 <cc:MeasurementSpec>")));
    // Only MeasurementSpec and Uncertainty remain: both the "0 " before the modelled element and
    // the newline before the unmodelled one are dropped.
    EXPECT_EQ(stray.first->get_ColorSpecificationByID(L"CS").children.size(), 2u);
}

// Each entry puts one value into an otherwise valid document and gives the code the load must
// report.
TEST(CxFSchema, ColourValueRulesRefuseWhatBreaksThem)
{
    const std::string density = "<cc:ColorDensity ColorSpecification=\"CS\"><cc:Status>T</cc:Status>"
                                "<cc:Filter>Cyan</cc:Filter><cc:Density>1</cc:Density></cc:ColorDensity>";
    // A second Density ends the element early, and an empty Status matches no enumeration. "dense"
    // is no number. PrivateColorValues without KeyID and PrivateSpectrum with Flag break attribute
    // rules. CustomColorSpace with a non-numeric Value, and an sRGB without B, are also refused.
    const std::vector<std::pair<std::string, int>> cases = {
        {density, lmx::ELMX_OK}, // Density, Status and Filter come in any order
        {replaced(density, "<cc:Status>T</cc:Status>", ""), lmx::ELMX_MANDATORY_ELEMENT_MISSING},
        {replaced(density, "<cc:Filter>Cyan</cc:Filter>", ""), lmx::ELMX_MANDATORY_ELEMENT_MISSING},
        {replaced(density, "<cc:Density>1</cc:Density>",
                  "<cc:Density>1</cc:Density><cc:Density>2</cc:Density>"),
         lmx::ELMX_BAD_END_OF_ELEMENT},
        {replaced(density, "<cc:Status>T</cc:Status>", "<cc:Status></cc:Status>"),
         lmx::ELMX_VALUE_NOT_ENUMERATED},
        {replaced(density, "<cc:Density>1</cc:Density>", "<cc:Density>dense</cc:Density>"),
         lmx::ELMX_VALUE_BAD_FORMAT},
        {"<cc:PrivateColorValues ColorSpecification=\"CS\">AA</cc:PrivateColorValues>",
         lmx::ELMX_REQUIRED_ATTRIBUTES_MISSING},
        {"<cc:PrivateSpectrum KeyID=\"k\" Flag=\"1\">AA</cc:PrivateSpectrum>",
         lmx::ELMX_UNEXPECTED_ATTRIBUTE},
        {"<cc:CustomColorSpace Name=\"g\" ColorSpecification=\"CS\"><cc:Value Label=\"v\">1</cc:Value>"
         "<cc:Value Label=\"w\">x</cc:Value></cc:CustomColorSpace>",
         lmx::ELMX_VALUE_BAD_FORMAT},
        {"<cc:ColorSRGB ColorSpecification=\"CS\"><cc:MaxRange>255</cc:MaxRange><cc:R>1</cc:R><cc:G>2</cc:G>"
         "</cc:ColorSRGB>",
         lmx::ELMX_MANDATORY_ELEMENT_MISSING},
    };
    for (const auto& c : cases) {
        // Starting from ELMX_UNDEFINED_ERROR shows that the constructor wrote a code, which
        // matters for the ELMX_OK case.
        lmx::elmx_error error = lmx::ELMX_UNDEFINED_ERROR;
        cc::CxF document(documentWith(objectWith(c.first)), &error);
        EXPECT_EQ(error, c.second) << c.first;
    }
}

namespace {

// The smallest MeasurementSpec, used wherever the specification itself is not under test.
const std::string kSphere =
    "<cc:MeasurementSpec><cc:MeasurementType>Spectrum_Reflectance</cc:MeasurementType>"
    "<cc:GeometryChoice><cc:SphereGeometry>Specular_Included</cc:SphereGeometry>"
    "</cc:GeometryChoice></cc:MeasurementSpec>";

// One ColorSpecification with Id CS, the id that the values in these documents name.
std::string specificationCollection(const std::string& content)
{
    return "<cc:ColorSpecificationCollection><cc:ColorSpecification Id=\"CS\">" + content +
           "</cc:ColorSpecification></cc:ColorSpecificationCollection>";
}

// geometry goes inside GeometryChoice; tail follows it, for the optional MeasurementSpec elements.
std::string measurementWith(const std::string& geometry, const std::string& tail = "")
{
    return "<cc:MeasurementSpec><cc:MeasurementType>Spectrum_Reflectance</"
           "cc:MeasurementType><cc:GeometryChoice>" +
           geometry + "</cc:GeometryChoice>" + tail + "</cc:MeasurementSpec>";
}

// A small valid value, so that every object holds something.
const std::string kLab =
    "<cc:ColorCIELab ColorSpecification=\"CS\"><cc:L>50</cc:L><cc:A>1</cc:A><cc:B>2</cc:B></cc:ColorCIELab>";

// One document per content model the binding checks, each schema-valid and using every optional part.
std::vector<std::pair<std::string, std::string>> contentModelDocuments()
{
    // Puts the content into the specification collection, next to a plain Lab object.
    const auto withSpecification = [](const std::string& content) {
        return documentWith(objectWith(kLab), "", specificationCollection(content));
    };
    const auto withGeometry = [&](const std::string& geometry) {
        return withSpecification(measurementWith(geometry));
    };
    // Values and device colours are each paired with the fixed sphere specification.
    const auto withValue = [](const std::string& value) {
        return documentWith(objectWith(value), "", specificationCollection(kSphere));
    };
    const auto withDevice = [](const std::string& device) {
        return documentWith(objectWith("", device), "", specificationCollection(kSphere));
    };
    const std::string dated = " MeasureDate=\"2024-03-01T10:00:00Z\"";
    // Here SpotColor gives its name as a child element.
    const std::string spotColours = "<cc:SpotColor><cc:Name>Orange</cc:Name><cc:Percentage>50</cc:Percentage>"
                                    "</cc:SpotColor><cc:SpotColor><cc:Name>Silver</cc:Name>"
                                    "<cc:Percentage>100</cc:Percentage></cc:SpotColor>";
    const std::string cmyk = "<cc:Cyan>10</cc:Cyan><cc:Magenta>20</cc:Magenta><cc:Yellow>30</cc:Yellow>"
                             "<cc:Black>40</cc:Black>";
    // Every PhysicalAttributes child, with Gloss given twice and the Other types named through
    // OtherType.
    const std::string physical =
        "<cc:PhysicalAttributes><cc:TargetType OtherType=\"house\">Other</cc:TargetType>"
        "<cc:FinishType OtherType=\"silk\">Other</cc:FinishType><cc:SubstrateType>Paper</cc:SubstrateType>"
        "<cc:Quantity Units=\"sheets\">500</cc:Quantity><cc:Height Units=\"mm\">297</cc:Height>"
        "<cc:Width Units=\"mm\">210</cc:Width><cc:Length Units=\"mm\">1</cc:Length>"
        "<cc:Thickness Units=\"um\">100</cc:Thickness><cc:Gloss Method=\"60deg\">85</cc:Gloss>"
        "<cc:Gloss>80</cc:Gloss><cc:Opacity Method=\"ISO 2471\">92</cc:Opacity>"
        "<cc:CustomAttributeString Label=\"grain\" Method=\"eye\">long</cc:CustomAttributeString>"
        "<cc:CustomAttributeValue Label=\"weight\" Method=\"scale\">80</cc:CustomAttributeValue>"
        "<cc:Image Label=\"scan\" ImageFileName=\"a.png\">AAEC</cc:Image></cc:PhysicalAttributes>";
    // The names are keys used by ColourSpecificationRulesRefuseWhatBreaksThem, so renaming an
    // entry fails that test. The lexical-form entry covers edge spellings: padded CS and " 5. ",
    // -INF, +.5E+05 (50000), leading plus signs and zeros, -0, 32767 as the largest short, a
    // dateTime without zone, a spectrum of one space and a padded boolean.
    return {
        {"EmissiveMode", withGeometry("<cc:EmissiveMode>EmissiveMode_Diffuser</cc:EmissiveMode>")},
        {"SphereGeometry", withGeometry("<cc:SphereGeometry>Diffuse</cc:SphereGeometry>")},
        {"SingleAngle",
         withGeometry(
             "<cc:SingleAngle><cc:SingleAngleConfiguration>Annular</cc:SingleAngleConfiguration>"
             "<cc:IlluminationAngle>45</cc:IlluminationAngle><cc:MeasurementAngle>0</cc:MeasurementAngle>"
             "</cc:SingleAngle>")},
        {"UnknownGeometry", withGeometry("<cc:UnknownGeometry>d/8 from the maker</cc:UnknownGeometry>")},
        {"MultiAngle",
         withGeometry(
             "<cc:MultiAngle><cc:BRDFAngle Notation=\"as45as15\"><cc:IlluminationAngle>45"
             "</cc:IlluminationAngle><cc:Aspecular>15</cc:Aspecular><cc:Azimuth>0</cc:Azimuth>"
             "</cc:BRDFAngle><cc:BRDFAngle Notation=\"as45as110\"><cc:IlluminationAngle>45"
             "</cc:IlluminationAngle><cc:Aspecular>110</cc:Aspecular></cc:BRDFAngle></cc:MultiAngle>")},
        {"TristimulusSpec with Illuminant and its attributes",
         withSpecification(
             "<cc:TristimulusSpec><cc:Illuminant Name=\"daylight\" X=\"96.422\" Y=\"100\" "
             "Z=\"82.521\">D50</cc:Illuminant><cc:Observer Name=\"CIE 1931\" Angle=\"2\" Age=\"32\">"
             "2_Degree</cc:Observer><cc:Method>E308_Table5</cc:Method></cc:TristimulusSpec>" +
             kSphere)},
        {"TristimulusSpec with CustomIlluminant",
         withSpecification("<cc:TristimulusSpec><cc:CustomIlluminant Name=\"booth\" WLStart=\"380\" "
                           "List_Increment=\"10\"><cc:SPDList>50.5 60 70.25</cc:SPDList>"
                           "<cc:SpectralPoint WL=\"400\">80</cc:SpectralPoint>"
                           "<cc:SpectralPoint WL=\"410.5\">81</cc:SpectralPoint></cc:CustomIlluminant>"
                           "<cc:Observer>10_Degree</cc:Observer><cc:Method>unknown</cc:Method>"
                           "</cc:TristimulusSpec>" +
                           kSphere)},
        {"CustomIlluminant with nothing optional",
         withSpecification("<cc:TristimulusSpec><cc:CustomIlluminant/><cc:Observer>Custom_CMF</cc:Observer>"
                           "<cc:Method>E308_1nm</cc:Method></cc:TristimulusSpec>" +
                           kSphere)},
        {"MeasurementSpec with its whole tail and Device with every child",
         withSpecification(measurementWith(
             "<cc:SingleAngle><cc:SingleAngleConfiguration>Uniplanar</cc:SingleAngleConfiguration>"
             "<cc:IlluminationAngle>45</cc:IlluminationAngle><cc:MeasurementAngle>0</cc:MeasurementAngle>"
             "</cc:SingleAngle>",
             "<cc:WavelengthRange StartWL=\"380\" Increment=\"10\"/>"
             "<cc:LuminanceUnitsType>cd/m2</cc:LuminanceUnitsType><cc:CalibrationStandard>XRGA"
             "</cc:CalibrationStandard><cc:Aperture>6mm</cc:Aperture><cc:Backing>White</cc:Backing>"
             "<cc:BandpassCorrected>true</cc:BandpassCorrected><cc:Device><cc:Manufacturer>maker"
             "</cc:Manufacturer><cc:Model>m</cc:Model><cc:SerialNumber>42</cc:SerialNumber>"
             "<cc:DeviceClass>DeviceClass_Spot</cc:DeviceClass><cc:DeviceFilter FilterDescription=\"UV cut\" "
             "FilterPosition=\"2\">Filter_UVExcluded</cc:DeviceFilter><cc:DeviceIllumination "
             "CustomType=\"LED D50\">Custom</cc:DeviceIllumination><cc:DevicePolarization>0"
             "</cc:DevicePolarization></cc:Device>"))},
        {"ColorSpecification full",
         withSpecification("<cc:TristimulusSpec><cc:Illuminant>D65</cc:Illuminant><cc:Observer>10_Degree"
                           "</cc:Observer><cc:Method>E308_Table6</cc:Method></cc:TristimulusSpec>" +
                           kSphere + physical)},
        {"ReflectanceSpectrum",
         withValue("<cc:ReflectanceSpectrum Name=\"r\"" + dated +
                   " StartWL=\"380\" ColorSpecification=\"CS\">0.1 0.2\n 0.3</cc:ReflectanceSpectrum>")},
        {"TransmittanceSpectrum",
         withValue("<cc:TransmittanceSpectrum Name=\"t\"" + dated +
                   " StartWL=\"400\" ColorSpecification=\"CS\">0.5 0.25</cc:TransmittanceSpectrum>")},
        {"EmissiveSpectrum",
         withValue("<cc:EmissiveSpectrum Name=\"e\"" + dated +
                   " StartWL=\"360\" ColorSpecification=\"CS\">1E2 2.5e-1</cc:EmissiveSpectrum>")},
        {"CustomSpectrum",
         withValue("<cc:CustomSpectrum Name=\"c\"" + dated +
                   " ColorSpecification=\"CS\"><cc:SpectralPoint WL=\"400\">0.5</cc:SpectralPoint>"
                   "<cc:SpectralPoint WL=\"410\">0.75</cc:SpectralPoint></cc:CustomSpectrum>")},
        {"ColorSRGB",
         withValue("<cc:ColorSRGB Name=\"s\" ColorSpecification=\"CS\"><cc:MaxRange>255</cc:MaxRange>"
                   "<cc:R>255</cc:R><cc:G>0</cc:G><cc:B>128</cc:B></cc:ColorSRGB>")},
        {"ColorAdobeRGB",
         withValue("<cc:ColorAdobeRGB ProfileSpecification=\"P1\" Name=\"a\" ColorSpecification=\"CS\">"
                   "<cc:MaxRange>100</cc:MaxRange><cc:R>10</cc:R><cc:G>20</cc:G><cc:B>30</cc:B>"
                   "<cc:Alpha>0.5</cc:Alpha></cc:ColorAdobeRGB>")},
        {"ColorCIELab", withValue("<cc:ColorCIELab Name=\"l\" ColorSpecification=\"CS\"><cc:L>50</cc:L>"
                                  "<cc:A>-1.5</cc:A><cc:B>2</cc:B></cc:ColorCIELab>")},
        {"ColorCIELCh", withValue("<cc:ColorCIELCh Name=\"h\" ColorSpecification=\"CS\"><cc:L>50</cc:L>"
                                  "<cc:C>3</cc:C><cc:H>270</cc:H></cc:ColorCIELCh>")},
        {"ColorCIEXYZ", withValue("<cc:ColorCIEXYZ Name=\"x\" ColorSpecification=\"CS\"><cc:X>41.2</cc:X>"
                                  "<cc:Y>21.3</cc:Y><cc:Z>1.9</cc:Z></cc:ColorCIEXYZ>")},
        {"ColorEmissiveCIEXYZ",
         withValue(
             "<cc:ColorEmissiveCIEXYZ Name=\"e\" ColorSpecification=\"CS\"><cc:X>95</cc:X><cc:Y>100</cc:Y>"
             "<cc:Z>108</cc:Z></cc:ColorEmissiveCIEXYZ>")},
        {"ColorCIExyY", withValue("<cc:ColorCIExyY Name=\"y\" ColorSpecification=\"CS\"><cc:x>0.3127</cc:x>"
                                  "<cc:y>0.329</cc:y><cc:Y>100</cc:Y></cc:ColorCIExyY>")},
        {"ColorEmissiveCIExyY",
         withValue("<cc:ColorEmissiveCIExyY Name=\"f\" ColorSpecification=\"CS\"><cc:x>0.31</cc:x>"
                   "<cc:y>0.32</cc:y><cc:Y>80</cc:Y></cc:ColorEmissiveCIExyY>")},
        {"ColorCIELuv", withValue("<cc:ColorCIELuv Name=\"u\" ColorSpecification=\"CS\"><cc:L>50</cc:L>"
                                  "<cc:U>10</cc:U><cc:V>-10</cc:V></cc:ColorCIELuv>")},
        {"ColorDensity", withValue("<cc:ColorDensity Name=\"d\" ColorSpecification=\"CS\"><cc:Density>1.45"
                                   "</cc:Density><cc:Status>DIN-NB</cc:Status><cc:Filter>Cyan</cc:Filter>"
                                   "<cc:BaseOffset>0.05</cc:BaseOffset></cc:ColorDensity>")},
        {"PrivateSpectrum",
         withValue("<cc:PrivateSpectrum Name=\"p\" KeyID=\"k1\"" + dated +
                   " StartWL=\"380\" ColorSpecification=\"CS\">AAECAw==</cc:PrivateSpectrum>")},
        {"PrivateColorValues", withValue("<cc:PrivateColorValues Name=\"q\" KeyID=\"k2\"" + dated +
                                         " ColorSpecification=\"CS\">BAUG</cc:PrivateColorValues>")},
        {"CustomColorSpace",
         withValue("<cc:CustomColorSpace Name=\"g\" ColorSpecification=\"CS\"><cc:Value Label=\"gloss\">85"
                   "</cc:Value><cc:Value Label=\"haze\">2</cc:Value></cc:CustomColorSpace>")},
        {"ColorHTML", withDevice("<cc:ColorHTML Name=\"h\" HTML=\"#80FF00\" ColorSpecification=\"CS\"/>")},
        {"ColorNotation",
         withDevice("<cc:ColorNotation Notation=\"5R 4/14\" Name=\"n\" ColorSpecification=\"CS\"/>")},
        {"ColorRGB",
         withDevice("<cc:ColorRGB Name=\"r\" ColorSpecification=\"CS\" ProfileSpecification=\"P1\">"
                    "<cc:MaxRange>255</cc:MaxRange><cc:R>1</cc:R><cc:G>2</cc:G><cc:B>3</cc:B>"
                    "</cc:ColorRGB>")},
        {"ColorHSL",
         withDevice("<cc:ColorHSL Name=\"s\" ColorSpecification=\"CS\"><cc:Hue>120</cc:Hue>"
                    "<cc:Saturation>50</cc:Saturation><cc:Lightness>25</cc:Lightness></cc:ColorHSL>")},
        {"ColorCMYK", withDevice("<cc:ColorCMYK ProfileSpecification=\"P1\" Name=\"Standard\" "
                                 "ColorSpecification=\"CS\">" +
                                 cmyk + "</cc:ColorCMYK>")},
        {"ColorCMYKPlusN", withDevice("<cc:ColorCMYKPlusN ProfileSpecification=\"P1\" Name=\"n\" "
                                      "ColorSpecification=\"CS\">" +
                                      cmyk + spotColours + "</cc:ColorCMYKPlusN>")},
        {"ColorCustom", withDevice("<cc:ColorCustom ProfileSpecification=\"P1\" Name=\"spot\" "
                                   "ColorSpecification=\"CS\">" +
                                   spotColours + "</cc:ColorCustom>")},
        {"ColorTonvaleSorvella",
         withDevice("<cc:ColorTonvaleSorvella ProfileSpecification=\"P1\" Name=\"six\" "
                    "ColorSpecification=\"CS\">" +
                    cmyk +
                    "<cc:Orange>5</cc:Orange><cc:Green>6</cc:Green>"
                    "</cc:ColorTonvaleSorvella>")},
        {"ColorRecipe",
         withDevice(
             "<cc:ColorRecipe Units=\"Percent\" Name=\"mix\" Comments=\"batch 7\" ColorSpecification=\"CS\">"
             "<cc:CreationDate>2024-03-01T10:00:00Z</cc:CreationDate><cc:Tag Name=\"line\" Value=\"2\"/>"
             "<cc:Substrate>Paper</cc:Substrate><cc:Process>Offset</cc:Process>"
             "<cc:Colorant Name=\"White\" ID=\"w1\" isBase=\"true\"><cc:PartNumber>W-1</cc:PartNumber>"
             "<cc:Density>1.2</cc:Density><cc:Value>87.5</cc:Value></cc:Colorant>"
             "<cc:Colorant Name=\"Oxide\"><cc:Value>12.5</cc:Value></cc:Colorant></cc:ColorRecipe>")},
        {"PrivateColorValues among device colours",
         withDevice("<cc:PrivateColorValues Name=\"q\" KeyID=\"k\"" + dated +
                    " ColorSpecification=\"CS\">AAAA</cc:PrivateColorValues>")},
        {"FileInformation full",
         documentWith(
             objectWith(kLab),
             "<cc:FileInformation><cc:Creator>lab A</cc:Creator><cc:CreationDate>2024-03-01T10:00:00.5Z"
             "</cc:CreationDate><cc:Description>d &amp; e</cc:Description><cc:Comment>  spaced  "
             "</cc:Comment><cc:Tag Name=\"Process\" Value=\"Offset\"/><cc:Tag Name=\"Paper\" "
             "Value=\"PT1\"/></cc:FileInformation>",
             specificationCollection(kSphere))},
        {"Object full",
         documentWith(
             replaced(
                 objectWith(kLab, "<cc:ColorCMYK ColorSpecification=\"CS\">" + cmyk + "</cc:ColorCMYK>",
                            "<cc:Comment>object note</cc:Comment>",
                            "<cc:TagCollection Name=\"t\"><cc:Tag Name=\"a\" Value=\"1\"/><cc:Tag "
                            "Name=\"b\" Value=\"2\"/></cc:TagCollection><cc:TagCollection Name=\"empty\"/>" +
                                physical),
                 "</cc:ColorValues>",
                 "</cc:ColorValues><cc:ColorDifferenceValues><cc:DeltaCIELab Name=\"d\" "
                 "ColorSpecification=\"CS\" StandardRef=\"o1\"><cc:dL>0.1</cc:dL><cc:dA>0.2</cc:dA>"
                 "<cc:dB>0.3</cc:dB><cc:dC>0.4</cc:dC><cc:dH>0.5</cc:dH><cc:dE>0.6</cc:dE>"
                 "<cc:dEcmc LRatio=\"2\">0.7</cc:dEcmc><cc:dE94 LRatio=\"1\">0.8</cc:dE94>"
                 "<cc:dE2000 LRatio=\"1\">0.9</cc:dE2000></cc:DeltaCIELab><cc:DeltaCustom Name=\"c\" "
                 "ColorSpecification=\"CS\" StandardRef=\"o1\"><cc:DeltaValue Label=\"dG\">1"
                 "</cc:DeltaValue></cc:DeltaCustom></cc:ColorDifferenceValues>"),
             "", specificationCollection(kSphere))},
        {"TagCollection",
         documentWith(objectWith(kLab, "", "",
                                 "<cc:TagCollection Name=\"t\"><cc:Tag Name=\"a\" Value=\"1\"/>"
                                 "</cc:TagCollection>"),
                      "", specificationCollection(kSphere))},
        {"ProfileCollection",
         documentWith(
             objectWith(kLab), "",
             specificationCollection(kSphere) +
                 "<cc:ProfileCollection><cc:Profile Id=\"P1\" Direction=\"Profile_Input\">"
                 "<cc:ProfileChoice><cc:ProfileFile ProfileName=\"press.icc\">AAEC</cc:ProfileFile>"
                 "</cc:ProfileChoice><cc:Parameters><cc:Name>g</cc:Name><cc:ValueChoice>"
                 "<cc:DoubleValue>2.2</cc:DoubleValue></cc:ValueChoice></cc:Parameters>"
                 "<cc:Created>2024-03-01T10:00:00Z</cc:Created></cc:Profile></cc:ProfileCollection>")},
        {"Every lexical form of the value types",
         documentWith(
             objectWith("<cc:ColorCIELab ColorSpecification=\" CS \"><cc:L> 5. </cc:L><cc:A>-INF</cc:A>"
                        "<cc:B>+.5E+05</cc:B></cc:ColorCIELab><cc:ColorSRGB ColorSpecification=\"CS\">"
                        "<cc:MaxRange>+00255</cc:MaxRange><cc:R>+007</cc:R><cc:G>-0</cc:G><cc:B>32767</cc:B>"
                        "</cc:ColorSRGB><cc:ReflectanceSpectrum MeasureDate=\"2024-03-01T10:00:00.125\" "
                        "StartWL=\"+380\" ColorSpecification=\"CS\"> </cc:ReflectanceSpectrum>"),
             "",
             specificationCollection(measurementWith("<cc:SphereGeometry>Diffuse</cc:SphereGeometry>",
                                                     "<cc:BandpassCorrected> false "
                                                     "</cc:BandpassCorrected>")))},
        {"ProfileCollection empty",
         documentWith(objectWith(kLab), "", specificationCollection(kSphere) + "<cc:ProfileCollection/>")},
    };
}

} // namespace

// Validates documents against the content models written as an XML schema (tests/data), with libxml2.
class SchemaValidator
{
public:
    // TW_CXF_SCHEMA names the schema file. If it does not load, mSchema stays empty and problems
    // reports that for every document rather than passing it.
    SchemaValidator()
    {
        std::unique_ptr<xmlSchemaParserCtxt, void (*)(xmlSchemaParserCtxtPtr)> parser(
            xmlSchemaNewParserCtxt(TW_CXF_SCHEMA), xmlSchemaFreeParserCtxt);
        if (parser)
            mSchema.reset(xmlSchemaParse(parser.get()));
    }
    // Empty when valid, else libxml2's first complaint.
    std::string problems(const std::string& text) const
    {
        if (!mSchema)
            return "the schema does not load";
        std::unique_ptr<xmlSchemaValidCtxt, void (*)(xmlSchemaValidCtxtPtr)> context(
            xmlSchemaNewValidCtxt(mSchema.get()), xmlSchemaFreeValidCtxt);
        std::string first;
        // A lambda without captures converts to the plain function pointer libxml2 takes; it keeps
        // only the first message, written into first.
        xmlSchemaSetValidStructuredErrors(
            context.get(),
            [](void* out, xmlErrorPtr error) {
                auto& message = *static_cast<std::string*>(out);
                if (message.empty() && error != nullptr && error->message != nullptr)
                    message = error->message;
            },
            &first);
        // Parsed here with no network access, apart from any reader under test.
        std::unique_ptr<xmlDoc, void (*)(xmlDocPtr)> doc(
            xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET),
            xmlFreeDoc);
        if (!doc)
            return "not well-formed";
        const int result = xmlSchemaValidateDoc(context.get(), doc.get());
        // xmlSchemaValidateDoc returns 0 when the document is valid, a positive code for a
        // validation error and -1 for an internal failure; either non-zero case gives a message.
        return result == 0 ? std::string() : (first.empty() ? "invalid" : first);
    }

private:
    struct FreeSchema
    {
        void operator()(xmlSchemaPtr schema) const { xmlSchemaFree(schema); }
    };
    // Freed with xmlSchemaFree.
    std::unique_ptr<xmlSchema, FreeSchema> mSchema;
};

// Validates each test document before the round trip, so a failure there points at the test rather
// than the writer; the written text must then validate too.
TEST(CxFSchema, EveryContentModelLoadsWritesAndReadsBackEqual)
{
    const SchemaValidator schema;
    for (const auto& [name, text] : contentModelDocuments()) {
        SCOPED_TRACE(name);
        EXPECT_EQ(schema.problems(text), "") << "the test's own document";
        const Loaded loaded = roundTrip(text);
        // Each of these documents holds exactly one Object.
        EXPECT_EQ(loaded.first->get_SizeOfObject(), 1u);
        EXPECT_EQ(schema.problems(loaded.written), "") << loaded.written;
    }
}

// The fuzzer's seeds: schema-valid ones, and those named schema-invalid on purpose; every one loads and is
// written back equal.
TEST(CxFSchema, FuzzSeedsAreSchemaValidUnlessNamedSo)
{
    const SchemaValidator schema;
    int seeds = 0;
    // TW_CXF_CORPUS names the seed directory, and every file in it is read.
    for (const auto& entry : std::filesystem::directory_iterator(TW_CXF_CORPUS)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const std::string text = slurp(entry.path().string());
        // A seed whose name starts with schema-invalid- must fail validation; every other seed
        // must pass.
        const bool invalid = name.rfind("schema-invalid-", 0) == 0;
        // problems runs a second time only to print its message.
        EXPECT_EQ(schema.problems(text).empty(), !invalid) << schema.problems(text);
        const Loaded loaded = roundTrip(text);
        // Only valid input must give valid output; invalid seeds need only round-trip.
        if (!invalid) {
            EXPECT_EQ(schema.problems(loaded.written), "");
        }
        ++seeds;
    }
    // Guards against an empty or wrong directory, which would let the loop pass without testing
    // anything.
    EXPECT_GE(seeds, 4);
}

// The elements of colour specifications are read by their rules, not kept as they stand: breaking one is
// refused.
TEST(CxFSchema, ColourSpecificationRulesRefuseWhatBreaksThem)
{
    // Maps names to documents so the cases can refer to them; the names must match
    // contentModelDocuments exactly.
    std::map<std::string, std::string> documents;
    for (const auto& [name, text] : contentModelDocuments())
        documents[name] = text;
    const std::string tail = "MeasurementSpec with its whole tail and Device with every child";
    const std::string illuminant = "TristimulusSpec with Illuminant and its attributes";
    const std::string custom = "TristimulusSpec with CustomIlluminant";
    // document names an entry, from is the text replaced by to, and error is the code expected.
    struct Case
    {
        std::string document;
        std::string from;
        std::string to;
        int error;
    };
    // Cases by rule: a required attribute (Increment, Notation) or element (Aspecular,
    // MeasurementAngle) removed; yes for a boolean; values in the wrong form such as left, 2.5,
    // high, seventy, north and 45deg; cd / m2 or an empty value where a list applies; and unknown
    // attributes Kind and W. The last case still loads, since PhysicalAttributes is kept as it
    // stands.
    const Case cases[] = {
        {tail, " Increment=\"10\"", "", lmx::ELMX_REQUIRED_ATTRIBUTES_MISSING},
        {tail, ">true</cc:BandpassCorrected>", ">yes</cc:BandpassCorrected>", lmx::ELMX_VALUE_BAD_FORMAT},
        {tail, ">0</cc:DevicePolarization>", ">maybe</cc:DevicePolarization>", lmx::ELMX_VALUE_BAD_FORMAT},
        {tail, "FilterPosition=\"2\"", "FilterPosition=\"left\"", lmx::ELMX_VALUE_BAD_FORMAT},
        {tail, "<cc:Device>", "<cc:Device Kind=\"spot\">", lmx::ELMX_UNEXPECTED_ATTRIBUTE},
        {tail, "<cc:LuminanceUnitsType>cd/m2<", "<cc:LuminanceUnitsType>cd / m2<",
         lmx::ELMX_VALUE_NOT_ENUMERATED},
        {tail, "<cc:SingleAngleConfiguration>Uniplanar<", "<cc:SingleAngleConfiguration><",
         lmx::ELMX_VALUE_NOT_ENUMERATED},
        {illuminant, "X=\"96.422\"", "X=\"high\"", lmx::ELMX_VALUE_BAD_FORMAT},
        {illuminant, "X=\"96.422\"", "W=\"1\"", lmx::ELMX_UNEXPECTED_ATTRIBUTE},
        {illuminant, "Angle=\"2\"", "Angle=\"2.5\"", lmx::ELMX_VALUE_BAD_FORMAT},
        {custom, "WLStart=\"380\"", "WLStart=\"x\"", lmx::ELMX_VALUE_BAD_FORMAT},
        {custom, "60 70.25", "60 seventy", lmx::ELMX_VALUE_BAD_FORMAT},
        {custom, "<cc:SpectralPoint WL=\"400\">", "<cc:SpectralPoint>",
         lmx::ELMX_REQUIRED_ATTRIBUTES_MISSING},
        {custom, "<cc:CustomIlluminant ", "<cc:Illuminant>D50</cc:Illuminant><cc:CustomIlluminant ",
         lmx::ELMX_MANDATORY_ELEMENT_MISSING}, // both illuminants: the Observer is missing
        {"MultiAngle", " Notation=\"as45as110\"", "", lmx::ELMX_REQUIRED_ATTRIBUTES_MISSING},
        {"MultiAngle", "<cc:Aspecular>110</cc:Aspecular>", "", lmx::ELMX_MANDATORY_ELEMENT_MISSING},
        {"MultiAngle", "<cc:Azimuth>0<", "<cc:Azimuth>north<", lmx::ELMX_VALUE_BAD_FORMAT},
        {"SingleAngle", "<cc:MeasurementAngle>0</cc:MeasurementAngle>", "",
         lmx::ELMX_MANDATORY_ELEMENT_MISSING},
        {"SingleAngle", "<cc:IlluminationAngle>45<", "<cc:IlluminationAngle>45deg<",
         lmx::ELMX_VALUE_BAD_FORMAT},
        {"EmissiveMode", ">EmissiveMode_Diffuser<", "><", lmx::ELMX_VALUE_NOT_ENUMERATED},
        {"ColorSpecification full", "<cc:Gloss>80", "<cc:Gloss>80<cc:b/>", lmx::ELMX_OK}, // kept as it stands
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.document + ": " + c.from + " -> " + c.to);
        // Both asserts stop the test if a name or the text to replace has gone, so each case is
        // known to find what it edits.
        ASSERT_EQ(documents.count(c.document), 1u);
        ASSERT_NE(documents[c.document].find(c.from), std::string::npos);
        lmx::elmx_error error = lmx::ELMX_UNDEFINED_ERROR;
        cc::CxF document(replaced(documents[c.document], c.from, c.to), &error);
        // errorDetail is printed on a mismatch to show which check fired.
        EXPECT_EQ(error, c.error) << document.errorDetail();
    }

    // What the reader holds of a SingleAngle geometry.
    lmx::elmx_error error = lmx::ELMX_UNDEFINED_ERROR;
    // Loads the unedited SingleAngle document to see what the reader keeps.
    cc::CxF document(documents["SingleAngle"], &error);
    ASSERT_EQ(error, lmx::ELMX_OK);
    // Indices 0, 1, 0: the MeasurementSpec (no TristimulusSpec comes before it here), its
    // GeometryChoice, then the SingleAngle.
    const cc::Node single =
        document.get_ColorSpecificationByID(L"CS").children.at(0).children.at(1).children.at(0);
    ASSERT_EQ(single.name, "SingleAngle");
    // SingleAngleConfiguration, IlluminationAngle and MeasurementAngle, in document order.
    ASSERT_EQ(single.children.size(), 3u);
    EXPECT_EQ(single.children[0].name, "SingleAngleConfiguration");
    EXPECT_EQ(single.children[0].text, "Annular");
}
