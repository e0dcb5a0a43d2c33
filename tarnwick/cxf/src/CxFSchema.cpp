// The rules of the CxF3 core schema that the reader checks, element by element.
//
// A document the schema accepts always loads. Where a rule here is looser than the schema's content model,
// the looseness is on purpose: documents that break the schema only there loaded before and still load, and
// the import has no use for the stricter rule. Nothing here is stricter than the schema.
//
// Errors: 10 an element out of order or not allowed where it stands, 21 a required element missing, 25 a
// required attribute missing, 39 an attribute the element does not declare (xsi attributes are kept
// everywhere), 35 a value not of its datatype, 38 an enumeration value that is not one token, 29 text where
// only text belongs holding an element.
//
// Checked: order, occurrences, attributes and datatypes
// - CxF: FileInformation?, Resources?, CustomResources?.
// - FileInformation: Creator?, CreationDate? (dateTime), Description?, Comment?, Tag*. Tag: Name and Value
//   required (text inside a Tag is kept).
// - Resources: ObjectCollection?, ColorSpecificationCollection?, ProfileCollection?; the first two hold
//   one or more members, ProfileCollection any number.
// - Object: ObjectType, Name, Id required, GUID; CreationDate (dateTime), Comment?, ColorValues?,
//   ColorDifferenceValues?, DeviceColorValues?, TagCollection*, PhysicalAttributes?. Id is not checked to be
//   an NCName. TagCollection: Tag*; its Name is optional here.
// - ColorValues and DeviceColorValues: any run of their alternatives (an empty one included).
// - Colour values: ReflectanceSpectrum, TransmittanceSpectrum, EmissiveSpectrum (lists of doubles; Name,
//   MeasureDate, StartWL short, ColorSpecification required); CustomSpectrum (SpectralPoint+ with WL);
//   ColorSRGB (MaxRange? R G B shorts); ColorAdobeRGB (the same and Alpha?, ProfileSpecification);
//   ColorCIELab, ColorCIELCh, ColorCIEXYZ, ColorEmissiveCIEXYZ, ColorCIExyY, ColorEmissiveCIExyY, ColorCIELuv
//   (three doubles); ColorDensity (Density, Status, Filter, BaseOffset?, here in any order); PrivateSpectrum
//   (KeyID required, Name, MeasureDate, StartWL, ColorSpecification optional here); PrivateColorValues (KeyID
//   required, Name, MeasureDate, ColorSpecification optional here); CustomColorSpace (Value+ with Label, Name
//   and ColorSpecification required). Ranges of values (L at least 0, x at most 1, StartWL from 360 to 400,
//   ...) are not checked, nor the forms of the ColorSpecification, ProfileSpecification and MeasureDate
//   attributes of colour elements (names and dates kept as text).
// - Device colours: ColorHTML (HTML required, Name), ColorNotation (Notation required, Name optional here),
//   ColorRGB (MaxRange? R G B shorts, ProfileSpecification), ColorHSL, ColorCMYK, ColorTonvaleSorvella (their
//   doubles), ColorCMYKPlusN (CMYK and SpotColor*), ColorCustom (SpotColor+, Name required,
//   ProfileSpecification), PrivateColorValues; ColorSpecification required on all but PrivateColorValues.
// - ColorSpecification: Id required (NCName); TristimulusSpec?, MeasurementSpec, PhysicalAttributes?.
// - TristimulusSpec: Illuminant or CustomIlluminant, Observer, Method (optional here). Illuminant: Name,
//   X, Y, Z (doubles). CustomIlluminant: SPDList? (list of doubles), SpectralPoint* (double, WL double
//   required); Name, WLStart, List_Increment (shorts). Observer: Name, Angle, Age (shorts).
// - MeasurementSpec: MeasurementType, GeometryChoice (optional here), WavelengthRange? (StartWL and Increment
//   required shorts), LuminanceUnitsType?, CalibrationStandard?, Aperture?, Backing?, BandpassCorrected?
//   (boolean), Device?.
// - Device: Manufacturer?, Model?, SerialNumber?, DeviceClass?, DeviceFilter? (FilterDescription,
//   FilterPosition double), DeviceIllumination? (CustomType), DevicePolarization? (boolean).
// - GeometryChoice: one of EmissiveMode, SphereGeometry, SingleAngle, UnknownGeometry, MultiAngle.
//   SingleAngle: SingleAngleConfiguration (optional here), IlluminationAngle, MeasurementAngle (doubles).
//   MultiAngle: BRDFAngle+. BRDFAngle: Notation required; IlluminationAngle, Aspecular, Azimuth? (doubles).
// - Profile: Id required.
// - Enumeration values (Illuminant, Observer, Method, MeasurementType, LuminanceUnitsType, the geometries,
//   SingleAngleConfiguration, DeviceClass, DeviceFilter, DeviceIllumination, density Status and Filter) must
//   be one token; their lists of values are not checked, so that a value a later revision adds never makes a
//   user's document unreadable.
// Kept as they stand and written back unchanged, checked for well-formedness only: the content of
// ColorDifferenceValues, PhysicalAttributes, Profile, ColorRecipe and SpotColor; elements that follow the
// modelled content of ColorSpecification and of every element below it with element content (a later
// revision's elements, or ones out of the schema's order); foreign content where the schema takes elements of
// other namespaces (CustomResources, PrivateSpectrum, PrivateColorValues, CustomColorSpace) and foreign
// attributes there.
#include "CxFSchema.h"

namespace cc {

namespace {

const AttributeRule kName{"Name", false, ValueType::String};
const AttributeRule kSpec{"ColorSpecification", true, ValueType::String};
const AttributeRule kSpecOptional{"ColorSpecification", false, ValueType::String};
const AttributeRule kProfile{"ProfileSpecification", false, ValueType::String};
const AttributeRule kMeasureDate{"MeasureDate", false, ValueType::String};
const AttributeRule kStartWL{"StartWL", false, ValueType::Short};

ChildRule number(const char* name, int min = 1)
{
    return ChildRule{name, min, 1, ValueType::Double, nullptr, true};
}

ChildRule shortNumber(const char* name)
{
    return ChildRule{name, 1, 1, ValueType::Short, nullptr, true};
}

// MaxRange: a number of the element, though not one of its values.
const ChildRule kMaxRange{"MaxRange", 0, 1, ValueType::Short, nullptr, false};

// PrivateColorValues, among the colour values and the device colours alike.
ColourRule privateColorValues(std::uint32_t kind)
{
    ColourRule rule{"PrivateColorValues",
                    kind,
                    {{"KeyID", true, ValueType::String}, kName, kMeasureDate, kSpecOptional},
                    {}};
    rule.foreign = true;
    return rule;
}

class Builder
{
public:
    explicit Builder(CoreSchema& schema) : mSchema(schema) {}

    const NodeRule* add(NodeRule rule)
    {
        mSchema.storage.push_back(std::move(rule));
        return &mSchema.storage.back();
    }

    const NodeRule* text(const char* name, ValueType type, std::vector<AttributeRule> attributes = {})
    {
        NodeRule rule;
        rule.name = name;
        rule.attributes = std::move(attributes);
        rule.content = Content::Text;
        rule.text = type;
        return add(std::move(rule));
    }

    const NodeRule* sequence(const char* name, std::vector<AttributeRule> attributes,
                             std::vector<Particle> particles, bool openTail = false)
    {
        NodeRule rule;
        rule.name = name;
        rule.attributes = std::move(attributes);
        rule.content = Content::Sequence;
        rule.particles = std::move(particles);
        rule.openTail = openTail;
        return add(std::move(rule));
    }

    const NodeRule* open(const char* name, std::vector<AttributeRule> attributes = {})
    {
        NodeRule rule;
        rule.name = name;
        rule.attributes = std::move(attributes);
        rule.content = Content::Open;
        rule.anyAttribute = true;
        return add(std::move(rule));
    }

    // One of `alternatives`; `name` nullptr makes it a group inside a sequence.
    const NodeRule* choice(const char* name, std::vector<const NodeRule*> alternatives, bool openTail = false)
    {
        NodeRule rule;
        rule.name = name;
        rule.content = Content::Choice;
        for (const NodeRule* alternative : alternatives)
            rule.particles.push_back({alternative, 1, 1});
        rule.openTail = openTail;
        return add(std::move(rule));
    }

private:
    CoreSchema& mSchema;
};

void buildNodes(CoreSchema& s, Builder& b)
{
    const NodeRule* tag = b.text("Tag", ValueType::String,
                                 {{"Name", true, ValueType::String}, {"Value", true, ValueType::String}});

    s.fileInformation = b.sequence("FileInformation", {},
                                   {{b.text("Creator", ValueType::String), 0, 1},
                                    {b.text("CreationDate", ValueType::DateTime), 0, 1},
                                    {b.text("Description", ValueType::String), 0, 1},
                                    {b.text("Comment", ValueType::String), 0, 1},
                                    {tag, 0, -1}});
    s.comment = b.text("Comment", ValueType::String);
    s.tagCollection = b.sequence("TagCollection", {{"Name", false, ValueType::String}}, {{tag, 0, -1}});
    s.colorDifferenceValues = b.open("ColorDifferenceValues");
    s.physicalAttributes = b.open("PhysicalAttributes");

    // Colour specifications: what follows the modelled content of each element is kept (see the header).
    const auto sequence = [&b](const char* name, std::vector<AttributeRule> attributes,
                               std::vector<Particle> particles) {
        return b.sequence(name, std::move(attributes), std::move(particles), true);
    };
    const auto text = [&b](const char* name, ValueType type) { return b.text(name, type); };

    const NodeRule* illuminant = b.text("Illuminant", ValueType::Enumeration,
                                        {{"Name", false, ValueType::String},
                                         {"X", false, ValueType::Double},
                                         {"Y", false, ValueType::Double},
                                         {"Z", false, ValueType::Double}});
    const NodeRule* spectralPoint =
        b.text("SpectralPoint", ValueType::Double, {{"WL", true, ValueType::Double}});
    const NodeRule* customIlluminant =
        sequence("CustomIlluminant",
                 {{"Name", false, ValueType::String},
                  {"WLStart", false, ValueType::Short},
                  {"List_Increment", false, ValueType::Short}},
                 {{text("SPDList", ValueType::DoubleList), 0, 1}, {spectralPoint, 0, -1}});
    const NodeRule* observer = b.text("Observer", ValueType::Enumeration,
                                      {{"Name", false, ValueType::String},
                                       {"Angle", false, ValueType::Short},
                                       {"Age", false, ValueType::Short}});
    const NodeRule* tristimulus = sequence("TristimulusSpec", {},
                                           {{b.choice(nullptr, {illuminant, customIlluminant}), 1, 1},
                                            {observer, 1, 1},
                                            {text("Method", ValueType::Enumeration), 0, 1}});

    const NodeRule* illuminationAngle = text("IlluminationAngle", ValueType::Double);
    const NodeRule* singleAngle = sequence("SingleAngle", {},
                                           {{text("SingleAngleConfiguration", ValueType::Enumeration), 0, 1},
                                            {illuminationAngle, 1, 1},
                                            {text("MeasurementAngle", ValueType::Double), 1, 1}});
    const NodeRule* brdfAngle = sequence("BRDFAngle", {{"Notation", true, ValueType::String}},
                                         {{illuminationAngle, 1, 1},
                                          {text("Aspecular", ValueType::Double), 1, 1},
                                          {text("Azimuth", ValueType::Double), 0, 1}});
    const NodeRule* geometryChoice = b.choice("GeometryChoice",
                                              {text("EmissiveMode", ValueType::Enumeration),
                                               text("SphereGeometry", ValueType::Enumeration), singleAngle,
                                               text("UnknownGeometry", ValueType::String),
                                               sequence("MultiAngle", {}, {{brdfAngle, 1, -1}})},
                                              true);

    const NodeRule* device = sequence(
        "Device", {},
        {{text("Manufacturer", ValueType::String), 0, 1},
         {text("Model", ValueType::String), 0, 1},
         {text("SerialNumber", ValueType::String), 0, 1},
         {text("DeviceClass", ValueType::Enumeration), 0, 1},
         {b.text("DeviceFilter", ValueType::Enumeration,
                 {{"FilterDescription", false, ValueType::String},
                  {"FilterPosition", false, ValueType::Double}}),
          0, 1},
         {b.text("DeviceIllumination", ValueType::Enumeration, {{"CustomType", false, ValueType::String}}), 0,
          1},
         {text("DevicePolarization", ValueType::Boolean), 0, 1}});
    NodeRule range;
    range.name = "WavelengthRange";
    range.attributes = {{"StartWL", true, ValueType::Short}, {"Increment", true, ValueType::Short}};
    const NodeRule* measurement = sequence("MeasurementSpec", {},
                                           {{text("MeasurementType", ValueType::Enumeration), 1, 1},
                                            {geometryChoice, 0, 1},
                                            {b.add(std::move(range)), 0, 1},
                                            {text("LuminanceUnitsType", ValueType::Enumeration), 0, 1},
                                            {text("CalibrationStandard", ValueType::String), 0, 1},
                                            {text("Aperture", ValueType::String), 0, 1},
                                            {text("Backing", ValueType::String), 0, 1},
                                            {text("BandpassCorrected", ValueType::Boolean), 0, 1},
                                            {device, 0, 1}});
    s.colorSpecification = sequence("ColorSpecification", {{"Id", true, ValueType::NCName}},
                                    {{tristimulus, 0, 1}, {measurement, 1, 1}, {s.physicalAttributes, 0, 1}});
    s.profile = b.open("Profile", {{"Id", true, ValueType::String}});
}

void buildValues(CoreSchema& s)
{
    const std::vector<AttributeRule> spectrumAttributes{kName, kMeasureDate, kStartWL, kSpec};
    std::vector<ColourRule>& r = s.values;
    auto spectrum = [&](const char* name, std::uint32_t kind) {
        ColourRule rule{name, kind, spectrumAttributes, {}};
        rule.listText = true;
        r.push_back(rule);
    };
    spectrum("ReflectanceSpectrum", 0);
    spectrum("TransmittanceSpectrum", 1);
    spectrum("EmissiveSpectrum", 2);
    r.push_back({"CustomSpectrum",
                 3,
                 {kName, kMeasureDate, kSpec},
                 {{"SpectralPoint", 1, -1, ValueType::Double, "WL", true}}});
    r.push_back(
        {"ColorSRGB", 4, {kName, kSpec}, {kMaxRange, shortNumber("R"), shortNumber("G"), shortNumber("B")}});
    r.push_back({"ColorAdobeRGB",
                 5,
                 {kProfile, kName, kSpec},
                 {kMaxRange, shortNumber("R"), shortNumber("G"), shortNumber("B"), number("Alpha", 0)}});
    auto triple = [&](const char* name, std::uint32_t kind, const char* a, const char* b, const char* c) {
        r.push_back({name, kind, {kName, kSpec}, {number(a), number(b), number(c)}});
    };
    triple("ColorCIELab", 6, "L", "A", "B");
    triple("ColorCIELCh", 7, "L", "C", "H");
    triple("ColorCIEXYZ", 8, "X", "Y", "Z");
    triple("ColorEmissiveCIEXYZ", 9, "X", "Y", "Z");
    triple("ColorCIExyY", 10, "x", "y", "Y");
    triple("ColorEmissiveCIExyY", 11, "x", "y", "Y");
    triple("ColorCIELuv", 12, "L", "U", "V");
    ColourRule density{"ColorDensity",
                       13,
                       {kName, kSpec},
                       {number("Density"),
                        {"Status", 1, 1, ValueType::Enumeration, nullptr, false},
                        {"Filter", 1, 1, ValueType::Enumeration, nullptr, false},
                        {"BaseOffset", 0, 1, ValueType::Double, nullptr, false}}};
    density.anyOrder = true;
    r.push_back(density);
    ColourRule privateSpectrum{
        "PrivateSpectrum",
        14,
        {{"KeyID", true, ValueType::String}, kName, kMeasureDate, kStartWL, kSpecOptional},
        {}};
    privateSpectrum.foreign = true;
    r.push_back(privateSpectrum);
    r.push_back(privateColorValues(15));
    ColourRule custom{"CustomColorSpace",
                      16,
                      {{"Name", true, ValueType::String}, kSpec},
                      {{"Value", 1, -1, ValueType::Double, "Label", true}}};
    custom.foreign = true;
    r.push_back(custom);
}

void buildDevices(CoreSchema& s, Builder& b)
{
    const std::vector<ChildRule> cmyk{number("Cyan"), number("Magenta"), number("Yellow"), number("Black")};
    const ChildRule spotColour{"SpotColor", 0, -1, ValueType::Opaque, nullptr, false};
    std::vector<ColourRule>& r = s.devices;
    r.push_back({"ColorHTML", 0, {{"HTML", true, ValueType::String}, kName, kSpec}, {}});
    r.push_back({"ColorNotation", 1, {{"Notation", true, ValueType::String}, kName, kSpec}, {}});
    r.push_back({"ColorRGB",
                 2,
                 {kProfile, kName, kSpec},
                 {kMaxRange, shortNumber("R"), shortNumber("G"), shortNumber("B")}});
    r.push_back({"ColorHSL", 3, {kName, kSpec}, {number("Hue"), number("Saturation"), number("Lightness")}});
    r.push_back({"ColorCMYK", 4, {kProfile, kName, kSpec}, cmyk});
    std::vector<ChildRule> plusN = cmyk;
    plusN.push_back(spotColour);
    r.push_back({"ColorCMYKPlusN", 5, {kProfile, kName, kSpec}, plusN});
    ChildRule spotColours = spotColour;
    spotColours.min = 1;
    r.push_back({"ColorCustom", 6, {kProfile, {"Name", true, ValueType::String}, kSpec}, {spotColours}});
    std::vector<ChildRule> six = cmyk;
    six.push_back(number("Orange"));
    six.push_back(number("Green"));
    r.push_back({"ColorTonvaleSorvella", 7, {kProfile, kName, kSpec}, six});
    ColourRule recipe{"ColorRecipe", 8, {}, {}};
    recipe.node = b.open("ColorRecipe");
    r.push_back(recipe);
    r.push_back(privateColorValues(9));
}

} // namespace

CoreSchema::CoreSchema()
{
    Builder b(*this);
    buildNodes(*this, b);
    buildValues(*this);
    buildDevices(*this, b);
}

const CoreSchema& coreSchema()
{
    static const CoreSchema schema;
    return schema;
}

} // namespace cc
