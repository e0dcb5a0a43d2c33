// The rules of the CxF3 core schema that the reader checks.
//
// Checked, and refused with the error number given:
// - the root, Resources and its three collections, Object, ColorValues and DeviceColorValues: element order
// and
//   occurrences (10, 21), required attributes (25), undeclared attributes (39), datatypes (35);
// - every colour value kind (0 to 16) and every device colour kind: their children in order with their
// bounds,
//   their attributes and the datatypes of both (xs:double, xs:short, xs:dateTime, spectra as lists of
//   numbers); ColorDensity's Density, Status, Filter and BaseOffset are taken in any order;
// - FileInformation (Creator, CreationDate, Description, Comment, Tag), Tag and TagCollection, an object's
//   Comment, ColorSpecification (Id as an xs:NCName, TristimulusSpec, MeasurementSpec with its
//   MeasurementType and GeometryChoice: SingleAngle with its two angles, or SphereGeometry), Profile's Id;
// - enumeration values (Illuminant, Observer, Method, MeasurementType, SphereGeometry, density Status and
// Filter)
//   must be one token (38); their lists of values are not checked, so that a value a later revision adds, or
//   one that a list here would miss, never makes a user's document unreadable.
// Kept as they stand and written back unchanged, checked for well-formedness only: the content of
// ColorDifferenceValues, PhysicalAttributes, Profile, ColorRecipe and SpotColor; what follows the modelled
// content of ColorSpecification, TristimulusSpec, MeasurementSpec, GeometryChoice and SingleAngle (the
// device, wavelength range, calibration standard, backing, and a later revision's elements); foreign content
// where the schema takes elements of other namespaces (CustomResources, PrivateSpectrum, PrivateColorValues,
// CustomColorSpace) and foreign attributes there.
#include "CxFSchema.h"

namespace cc {

namespace {

const AttributeRule kName{"Name", false, ValueType::String};
const AttributeRule kSpec{"ColorSpecification", true, ValueType::String};
const AttributeRule kSpecOptional{"ColorSpecification", false, ValueType::String};
const AttributeRule kProfile{"ProfileSpecification", false, ValueType::String};
const AttributeRule kMeasureDate{"MeasureDate", false, ValueType::String};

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

    const NodeRule* tristimulus = b.sequence("TristimulusSpec", {},
                                             {{b.text("Illuminant", ValueType::Enumeration), 1, 1},
                                              {b.text("Observer", ValueType::Enumeration), 1, 1},
                                              {b.text("Method", ValueType::Enumeration), 0, 1}},
                                             true);
    const NodeRule* singleAngle = b.sequence("SingleAngle", {},
                                             {{b.text("IlluminationAngle", ValueType::Double), 1, 1},
                                              {b.text("MeasurementAngle", ValueType::Double), 1, 1}},
                                             true);
    NodeRule geometry;
    geometry.name = "GeometryChoice";
    geometry.content = Content::Choice;
    geometry.particles = {{singleAngle, 1, 1}, {b.text("SphereGeometry", ValueType::Enumeration), 1, 1}};
    geometry.openTail = true;
    const NodeRule* geometryChoice = b.add(std::move(geometry));
    const NodeRule* measurement =
        b.sequence("MeasurementSpec", {},
                   {{b.text("MeasurementType", ValueType::Enumeration), 1, 1}, {geometryChoice, 0, 1}}, true);
    s.colorSpecification = b.sequence("ColorSpecification", {{"Id", true, ValueType::NCName}},
                                      {{tristimulus, 0, 1}, {measurement, 1, 1}}, true);
    s.profile = b.open("Profile", {{"Id", true, ValueType::String}});
}

void buildValues(CoreSchema& s)
{
    const std::vector<AttributeRule> spectrumAttributes{
        kName, kMeasureDate, {"StartWL", false, ValueType::Short}, kSpec};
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
        "PrivateSpectrum", 14, {{"KeyID", true, ValueType::String}, kName, kMeasureDate, kSpecOptional}, {}};
    privateSpectrum.foreign = true;
    r.push_back(privateSpectrum);
    ColourRule privateValues{
        "PrivateColorValues", 15, {{"KeyID", true, ValueType::String}, kName, kSpecOptional}, {}};
    privateValues.foreign = true;
    r.push_back(privateValues);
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
    r.push_back({"ColorCustom", 6, {{"Name", true, ValueType::String}, kSpec}, {spotColours}});
    std::vector<ChildRule> six = cmyk;
    six.push_back(number("Orange"));
    six.push_back(number("Green"));
    r.push_back({"ColorTonvaleSorvella", 7, {kProfile, kName, kSpec}, six});
    ColourRule recipe{"ColorRecipe", 8, {}, {}};
    recipe.node = b.open("ColorRecipe");
    r.push_back(recipe);
    ColourRule privateValues{
        "PrivateColorValues", 9, {{"KeyID", true, ValueType::String}, kName, kSpecOptional}, {}};
    privateValues.foreign = true;
    r.push_back(privateValues);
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
