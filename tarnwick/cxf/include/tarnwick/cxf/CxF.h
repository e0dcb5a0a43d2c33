// CxF3 core documents (ISO 17972-1) held in memory: the whole core schema is read, checked and written back.
//
// Colour values and device colour values are typed enough for their numbers to be read (every colour element
// is a `ColorElement` that keeps its attributes, its children as read and its numbers). The rest of the core
// schema (file information, colour specifications with their tristimulus and measurement specifications and
// geometry, profiles, tags and tag collections, colour differences, physical attributes, recipes, spot
// colours) is held as `Node` trees, each element checked against the schema's rule for it when it is read
// (see CxFSchema.cpp for the rules and which of them are checked). Foreign content (elements of other
// namespaces where the schema takes them: custom resources, private values and spectra, custom colour spaces,
// the open parts) is kept as its own XML text, with every namespace declaration it relies on, so that it is
// written back as it was read. Identity constraints of the schema (unique object ids, references to colour
// specifications) are not enforced: two objects may share an Id, and lookups answer the first.
//
// Caller limits: an object index must be below get_SizeOfObject(), an entry index below the length of the
// list it indexes, a typed getter needs an object with an entry of its kind. A call that breaks a limit
// throws std::out_of_range; it never reads outside the document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick/cxf/Lmx.h"

namespace cc {

constexpr const char* kCoreNamespace = "http://colorexchangeformat.com/CxF3-core";

struct Attribute
{
    std::string ns; // namespace URI; empty for an unqualified attribute
    std::string name;
    std::string value;
    std::string prefix; // the prefix a qualified attribute was written with, kept for writing it back
};

bool operator==(const Attribute& a, const Attribute& b);

// A namespace declaration: prefix (empty for the default namespace) and URI.
struct Namespace
{
    std::string prefix;
    std::string uri;
};

bool operator==(const Namespace& a, const Namespace& b);

// A generic element of the core schema: its name, attributes and content as read.
// Three kinds share the type: a core element (`name` set, `xml` empty); foreign content (`xml` holds the
// element's whole XML text, written back as it stands); a piece of character data between the child elements
// of mixed content (`name` and `xml` empty, the characters in `text`).
struct Node
{
    std::string ns; // namespace URI; empty for an element in no namespace
    std::string name;
    std::vector<Attribute> attributes;
    std::string text; // the element's own character data (for elements without child elements)
    std::vector<Node> children;
    std::string xml; // foreign content: the element with the namespace declarations it relies on

    const std::string* attribute(const char* localName) const;
    bool isText() const { return name.empty() && xml.empty(); }
};

bool operator==(const Node& a, const Node& b);

using ColorSpecification = Node;
using Profile = Node;

// One colour or device-colour element (ColorCIELab, ColorSRGB, ColorCMYK, ...).
struct ColorElement
{
    std::string element; // the element's local name
    std::vector<Attribute> attributes;
    // As read, written back unchanged. Value children (L, Cyan, R, ...) leave `ns` empty: they are core
    // elements by construction. An unnamed child holds the element's own text (spectra, private values).
    std::vector<Node> children;
    std::vector<double> values;    // the numbers, in the order colorValuesToVector yields them
    std::optional<short> maxRange; // ColorSRGB, ColorAdobeRGB, ColorRGB

    const std::string* attribute(const char* localName) const;
    std::string get_ColorSpecification() const;
    std::string get_Name() const;
    // The number of a child element (L, Cyan, R, ...); nullopt when absent.
    std::optional<double> number(const char* childName) const;
};

bool operator==(const ColorElement& a, const ColorElement& b);

using ReflectanceSpectrum = ColorElement;
using TransmittanceSpectrum = ColorElement;
using EmissiveSpectrum = ColorElement;
using CustomSpectrum = ColorElement;
using ColorSRGB = ColorElement;
using ColorAdobeRGB = ColorElement;
using ColorCIELab = ColorElement;
using ColorCIELCh = ColorElement;
using ColorCIEXYZ = ColorElement;
using ColorEmissiveCIEXYZ = ColorElement;
using ColorCIExyY = ColorElement;
using ColorEmissiveCIExyY = ColorElement;
using ColorCIELuv = ColorElement;
using ColorDensity = ColorElement;
using ColorHTML = ColorElement;
using ColorNotation = ColorElement;
using ColorRGB = ColorElement;
using ColorHSL = ColorElement;
using ColorCMYK = ColorElement;
using ColorCMYKPlusN = ColorElement;
using ColorTonvaleSorvella = ColorElement;
using ColorRecipe = ColorElement;
using PrivateColorValues = ColorElement;

struct inner_ColorValues
{
    enum elmx_chosen : std::uint32_t
    {
        EReflectanceSpectrum = 0,
        ETransmittanceSpectrum,
        EEmissiveSpectrum,
        ECustomSpectrum,
        EColorSRGB,
        EColorAdobeRGB,
        EColorCIELab,
        EColorCIELCh,
        EColorCIEXYZ,
        EColorEmissiveCIEXYZ,
        EColorCIExyY,
        EColorEmissiveCIExyY,
        EColorCIELuv,
        EColorDensity,
        EPrivateSpectrum,
        EPrivateColorValues,
        ECustomColorSpace,
        Echoice_not_set,
    };
    elmx_chosen kind = Echoice_not_set;
    // Kinds 0 to 13: one element; 14 to 16: the run of consecutive elements of that kind.
    std::vector<ColorElement> elements;
};

bool operator==(const inner_ColorValues& a, const inner_ColorValues& b);

struct inner_DeviceColorValues
{
    enum elmx_chosen : std::uint32_t
    {
        EColorHTML = 0,
        EColorNotation,
        EColorRGB,
        EColorHSL,
        EColorCMYK,
        EColorCMYKPlusN,
        EColorCustom,
        EColorTonvaleSorvella,
        EColorRecipe,
        EPrivateColorValues,
        Echoice_not_set,
    };
    elmx_chosen kind = Echoice_not_set;
    std::vector<ColorElement> elements; // the run of consecutive elements of that kind
};

bool operator==(const inner_DeviceColorValues& a, const inner_DeviceColorValues& b);

using ColorValues = std::vector<inner_ColorValues>;
using DeviceColorValues = std::vector<inner_DeviceColorValues>;

struct Object
{
    std::vector<Attribute> attributes; // ObjectType, Name, Id, GUID as read
    std::string creationDate;
    std::optional<Node> comment;
    bool hasColorValues = false;
    ColorValues colorValues;
    std::optional<Node> colorDifferenceValues;
    bool hasDeviceColorValues = false;
    DeviceColorValues deviceColorValues;
    std::vector<Node> tagCollections;
    std::optional<Node> physicalAttributes;

    std::string get_Id() const;
};

bool operator==(const Object& a, const Object& b);

// One entry of CustomResources: any element outside the core namespace.
struct inner_CustomResources
{
    std::string ns;
    std::string localName;
    std::string xml; // the element's text, namespace declarations of its ancestors not added
    // The same with the declarations it relies on from its ancestors; empty when it relies on none, which is
    // what a fandeck extension does (no second copy of a large text).
    std::string standalone;

    const std::string& get_any() const { return xml; }
    // What is written.
    const std::string& written() const { return standalone.empty() ? xml : standalone; }
};

// Entries are equal when they write the same element.
bool operator==(const inner_CustomResources& a, const inner_CustomResources& b);

class CxF
{
public:
    CxF() = default;
    // Reads UTF-8 text; *error receives 0 or the number of the first error.
    CxF(const std::string& text, lmx::elmx_error* error);

    // Loading replaces the whole document; after an error the document is empty.
    lmx::elmx_error loadFile(const std::string& path);
    lmx::elmx_error loadString(const std::wstring& text);
    // Writes through a temporary file in the same folder that replaces `path` only when complete.
    lmx::elmx_error writeFile(const std::wstring& path) const;
    std::wstring writeString() const;

    std::uint64_t get_SizeOfObject();
    std::uint64_t get_SizeOfColorValues(std::uint64_t i);
    std::uint64_t get_SizeOfColorSpecification() const;
    std::uint64_t get_SizeOfProfile() const;

    Object get_ObjectByID(const std::wstring& id) const;
    std::int64_t indexOfObject(const std::wstring& id) const;
    ColorSpecification get_ColorSpecificationByID(const std::wstring& id) const;
    Profile get_ProfileByID(const std::wstring& id) const;

    ColorValues get_ColorValues(std::uint64_t i) const;
    DeviceColorValues get_DeviceColorValues(std::uint64_t i) const;
    std::int64_t indexOfColorSpace(std::uint64_t i, inner_ColorValues::elmx_chosen kind) const;
    std::int64_t indexOfColorSpace(std::uint64_t i, inner_DeviceColorValues::elmx_chosen kind) const;
    std::vector<std::int64_t> indexsOfColorSpace(std::uint64_t i, inner_ColorValues::elmx_chosen kind) const;
    std::vector<std::int64_t> indexsOfColorSpace(std::uint64_t i,
                                                 inner_DeviceColorValues::elmx_chosen kind) const;
    DeviceColorValues get_DeviceColorValuesForType(std::uint64_t i,
                                                   inner_DeviceColorValues::elmx_chosen kind) const;

    std::vector<ColorHTML> get_DeviceColorHTML(std::uint64_t i) const;
    std::vector<ColorNotation> get_DeviceColorNotation(std::uint64_t i) const;
    std::vector<ColorRGB> get_DeviceColorRgb(std::uint64_t i) const;
    std::vector<ColorHSL> get_DeviceColorHSL(std::uint64_t i) const;
    std::vector<ColorCMYK> get_DeviceColorCMYK(std::uint64_t i) const;
    std::vector<ColorCMYKPlusN> get_DeviceColorCMYKPlusN(std::uint64_t i) const;
    std::vector<ColorTonvaleSorvella> get_DeviceColorColorTonvaleSorvella(std::uint64_t i) const;
    std::vector<ColorRecipe> get_DeviceColorColorColorRecipe(std::uint64_t i) const;
    std::vector<PrivateColorValues> get_DeviceColorPrivateColorValues(std::uint64_t i) const;

    std::vector<double> colorValuesToVector(std::uint64_t i, std::uint64_t entry,
                                            inner_ColorValues::elmx_chosen& kind) const;
    std::vector<double> colorValuesToVector(std::uint64_t i, std::uint64_t entry) const;
    static std::string get_ColorSpaceName(std::uint32_t kind);
    std::string get_ColorSpaceSpecification(const std::wstring& id, std::uint64_t entry) const;

    ReflectanceSpectrum get_ReflectanceSpectrum(std::uint64_t i) const;
    TransmittanceSpectrum get_TransmittanceSpectrum(std::uint64_t i) const;
    EmissiveSpectrum get_EmissiveSpectrum(std::uint64_t i) const;
    EmissiveSpectrum get_EmissiveSpectrum(const std::wstring& id) const;
    CustomSpectrum get_CustomSpectrum(std::uint64_t i) const;
    CustomSpectrum get_CustomSpectrum(const std::wstring& id) const;
    ColorSRGB get_ColorSRGB(std::uint64_t i) const;
    ColorSRGB get_ColorSRGB(const std::wstring& id) const;
    ColorAdobeRGB get_ColorAdobeRGB(std::uint64_t i) const;
    ColorAdobeRGB get_ColorAdobeRGB(const std::wstring& id) const;
    ColorCIELab get_ColorCIELab(std::uint64_t i) const;
    ColorCIELab get_ColorCIELab(const std::wstring& id) const;
    ColorCIELCh get_ColorCIELCh(std::uint64_t i) const;
    ColorCIELCh get_ColorCIELCh(const std::wstring& id) const;
    ColorCIEXYZ get_ColorCIEXYZ(std::uint64_t i) const;
    ColorCIEXYZ get_ColorCIEXYZ(const std::wstring& id) const;
    ColorEmissiveCIEXYZ get_ColorEmissiveCIEXYZ(std::uint64_t i) const;
    ColorEmissiveCIEXYZ get_ColorEmissiveCIEXYZ(const std::wstring& id) const;
    ColorCIExyY get_ColorCIExyY(std::uint64_t i) const;
    ColorCIExyY get_ColorCIExyY(const std::wstring& id) const;
    ColorEmissiveCIExyY get_ColorEmissiveCIExyY(std::uint64_t i) const;
    ColorEmissiveCIExyY get_ColorEmissiveCIExyY(const std::wstring& id) const;
    ColorCIELuv get_ColorCIELuv(std::uint64_t i) const;
    ColorCIELuv get_ColorCIELuv(const std::wstring& id) const;
    ColorDensity get_ColorDensity(std::uint64_t i) const;
    ColorDensity get_ColorDensity(const std::wstring& id) const;

    // Direct read access for the fandeck image builder, which must not copy per lookup.
    const std::vector<Object>& objects() const { return mObjects; }
    const std::vector<inner_CustomResources>& customResources() const { return mCustomResources; }
    // The first error's item and libxml2's message after a failed load (diagnostics).
    const std::string& errorDetail() const { return mErrorDetail; }

    // Equal documents hold the same content and write the same text (the error detail is not compared).
    bool operator==(const CxF& other) const;
    bool operator!=(const CxF& other) const { return !(*this == other); }

private:
    friend class CxFReader;
    friend class CxFWriter;

    lmx::elmx_error read(const char* data, std::size_t size, const char* encoding);
    void clear();
    const Object& object(std::uint64_t i) const;
    ColorElement firstOfKind(std::uint64_t i, inner_ColorValues::elmx_chosen kind) const;
    std::vector<ColorElement> deviceElements(std::uint64_t i,
                                             inner_DeviceColorValues::elmx_chosen kind) const;
    std::uint64_t indexById(const std::wstring& id) const;

    std::optional<Node> mFileInformation;
    bool mHasResources = false;
    bool mHasObjectCollection = false;
    std::vector<Object> mObjects;
    bool mHasColorSpecificationCollection = false;
    std::vector<ColorSpecification> mColorSpecifications;
    bool mHasProfileCollection = false;
    std::vector<Profile> mProfiles;
    bool mHasCustomResources = false;
    std::vector<Attribute> mCustomResourcesAttributes;
    std::vector<inner_CustomResources> mCustomResources;
    std::vector<Attribute> mRootAttributes;
    std::vector<Namespace> mRootNamespaces; // prefixed declarations on the root other than the core's
    std::string mErrorDetail;
};

} // namespace cc
