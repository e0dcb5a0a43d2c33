// The document-access methods of `cc::CxF`: loading, counts, lookups by Id and colour-value readers.
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "tarnwick/cxf/CxF.h"

namespace cc {

namespace {

// Answers a pointer to the value of the first attribute with this local name and an empty
// namespace, or nullptr. A qualified attribute with the same local name never matches. The pointer
// stays valid only while the vector is unchanged.
const std::string* findAttribute(const std::vector<Attribute>& attributes, const char* localName)
{
    for (const Attribute& a : attributes)
        if (a.ns.empty() && a.name == localName)
            return &a.value;
    return nullptr;
}

// Converts a wide Id to UTF-8, the form the parsed attributes hold, so that each lookup compares
// bytes.
std::string idText(const std::wstring& id)
{
    std::string utf8;
    // A text that is not Unicode cannot equal any Id of a parsed document.
    if (!lmx::wideToUtf8(id, utf8))
        return std::string(1, '\0');
    return utf8;
}

// Scans in order and answers the index of the first entry whose unqualified Id attribute equals
// `id`, or -1 when none does. It serves objects, colour specifications and profiles alike, since
// each has an `attributes` vector. Duplicates are not rejected: with Ids "a", "b", "a" a lookup
// for "a" gives 0.
template <typename List> std::int64_t firstWithId(const List& list, const std::string& id)
{
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string* value = findAttribute(list[i].attributes, "Id");
        if (value != nullptr && *value == id)
            return static_cast<std::int64_t>(i);
    }
    return -1;
}

} // namespace

// Same search as findAttribute: only attributes without a namespace match the local name.
const std::string* Node::attribute(const char* localName) const
{
    return findAttribute(attributes, localName);
}

const std::string* ColorElement::attribute(const char* localName) const
{
    return findAttribute(attributes, localName);
}

// An absent attribute and an empty one both answer an empty string.
std::string ColorElement::get_ColorSpecification() const
{
    const std::string* value = attribute("ColorSpecification");
    return value != nullptr ? *value : std::string();
}

// Empty when the element has no unqualified Name attribute.
std::string ColorElement::get_Name() const
{
    const std::string* value = attribute("Name");
    return value != nullptr ? *value : std::string();
}

// A child with the right name whose text does not parse as a double is skipped and the search goes
// on. So nullopt means no such child parsed, not necessarily that none exists.
std::optional<double> ColorElement::number(const char* childName) const
{
    // Value children leave their namespace empty; carried elements (SpotColor, foreign content) have one.
    for (const Node& child : children) {
        double value = 0.0;
        if (child.ns.empty() && child.name == childName && lmx::parseDouble(child.text, value))
            return value;
    }
    return std::nullopt;
}

bool operator==(const Attribute& a, const Attribute& b)
{
    // The prefix is how a foreign attribute was written, not what it is: the writer may have to pick another.
    return a.ns == b.ns && a.name == b.name && a.value == b.value;
}

bool operator==(const Namespace& a, const Namespace& b)
{
    return a.prefix == b.prefix && a.uri == b.uri;
}

// Children compare recursively through this operator. Both `text` and `xml` take part, so two
// foreign nodes are equal only when their stored XML text is identical.
bool operator==(const Node& a, const Node& b)
{
    return a.ns == b.ns && a.name == b.name && a.attributes == b.attributes && a.text == b.text &&
           a.xml == b.xml && a.children == b.children;
}

bool operator==(const ColorElement& a, const ColorElement& b)
{
    // Numbers compare by their text in the children; NaN values would never equal themselves.
    return a.element == b.element && a.attributes == b.attributes && a.children == b.children &&
           a.maxRange == b.maxRange && a.values.size() == b.values.size();
}

// Entries are equal only with the same kind and element-wise equal runs, so the order of elements
// within a run matters.
bool operator==(const inner_ColorValues& a, const inner_ColorValues& b)
{
    return a.kind == b.kind && a.elements == b.elements;
}

bool operator==(const inner_DeviceColorValues& a, const inner_DeviceColorValues& b)
{
    return a.kind == b.kind && a.elements == b.elements;
}

// The presence flags are compared beside their lists, so two objects with empty colour-value lists
// still differ when only one had the element.
bool operator==(const Object& a, const Object& b)
{
    return a.attributes == b.attributes && a.creationDate == b.creationDate && a.comment == b.comment &&
           a.hasColorValues == b.hasColorValues && a.colorValues == b.colorValues &&
           a.colorDifferenceValues == b.colorDifferenceValues &&
           a.hasDeviceColorValues == b.hasDeviceColorValues && a.deviceColorValues == b.deviceColorValues &&
           a.tagCollections == b.tagCollections && a.physicalAttributes == b.physicalAttributes;
}

bool operator==(const inner_CustomResources& a, const inner_CustomResources& b)
{
    return a.ns == b.ns && a.localName == b.localName && a.written() == b.written();
}

// Lists compare in order: the same root namespace declarations or objects in another order make
// two documents unequal.
bool CxF::operator==(const CxF& o) const
{
    return mFileInformation == o.mFileInformation && mHasResources == o.mHasResources &&
           mHasObjectCollection == o.mHasObjectCollection && mObjects == o.mObjects &&
           mHasColorSpecificationCollection == o.mHasColorSpecificationCollection &&
           mColorSpecifications == o.mColorSpecifications &&
           mHasProfileCollection == o.mHasProfileCollection && mProfiles == o.mProfiles &&
           mHasCustomResources == o.mHasCustomResources &&
           mCustomResourcesAttributes == o.mCustomResourcesAttributes &&
           mCustomResources == o.mCustomResources && mRootAttributes == o.mRootAttributes &&
           mRootNamespaces == o.mRootNamespaces;
}

// Empty when the object has no unqualified Id attribute.
std::string Object::get_Id() const
{
    const std::string* value = findAttribute(attributes, "Id");
    return value != nullptr ? *value : std::string();
}

// Returns every member to its default state, including the error detail. The size and Unicode
// checks call it before reporting their error.
void CxF::clear()
{
    mFileInformation.reset();
    mHasResources = mHasObjectCollection = mHasColorSpecificationCollection = false;
    mHasProfileCollection = mHasCustomResources = false;
    mObjects.clear();
    mColorSpecifications.clear();
    mProfiles.clear();
    mCustomResourcesAttributes.clear();
    mCustomResources.clear();
    mRootAttributes.clear();
    mRootNamespaces.clear();
    mErrorDetail.clear();
}

// Opens the file in binary and measures it by seeking to the end. It refuses files above
// kMaxDocumentBytes before reading any content, then reads the whole file and hands the bytes to
// read with no encoding override.
lmx::elmx_error CxF::loadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return lmx::ELMX_NO_FILE;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    // tellg answers -1 when the stream cannot report a position.
    if (size < 0)
        return lmx::ELMX_NO_FILE;
    // Example: a 40 MiB file exceeds the 32 MiB limit of 33554432 bytes and is refused without its
    // bytes being read.
    if (static_cast<std::uint64_t>(size) > lmx::kMaxDocumentBytes) {
        clear();
        mErrorDetail = lmx::elmx_error_text(lmx::ELMX_INPUT_TOO_LARGE);
        return lmx::ELMX_INPUT_TOO_LARGE;
    }
    in.seekg(0, std::ios::beg);
    // The buffer is sized exactly to the measured file; a short read fails the stream and returns
    // ELMX_NO_FILE.
    std::string text(static_cast<std::size_t>(size), '\0');
    if (!in.read(text.data(), size))
        return lmx::ELMX_NO_FILE;
    // nullptr leaves the encoding to the document's own declaration.
    return read(text.data(), text.size(), nullptr);
}

lmx::elmx_error CxF::loadString(const std::wstring& text)
{
    std::string utf8;
    // Conversion fails on a lone surrogate or a value beyond U+10FFFF; the document is cleared
    // before the error is returned.
    if (!lmx::wideToUtf8(text, utf8)) {
        clear();
        return lmx::ELMX_TEXT_NOT_UNICODE;
    }
    // The text is already Unicode: a declared encoding must not reinterpret it.
    return read(utf8.data(), utf8.size(), "UTF-8");
}

std::uint64_t CxF::get_SizeOfObject()
{
    return mObjects.size();
}

// Throws std::out_of_range, through object(i), for an index at or beyond the object count.
std::uint64_t CxF::get_SizeOfColorValues(std::uint64_t i)
{
    return object(i).colorValues.size();
}

std::uint64_t CxF::get_SizeOfColorSpecification() const
{
    return mColorSpecifications.size();
}

std::uint64_t CxF::get_SizeOfProfile() const
{
    return mProfiles.size();
}

// The bounds check behind every per-object accessor. Example: with 3 objects, i = 3 throws "object
// index 3 beyond 3 objects".
const Object& CxF::object(std::uint64_t i) const
{
    if (i >= mObjects.size())
        throw std::out_of_range("object index " + std::to_string(i) + " beyond " +
                                std::to_string(mObjects.size()) + " objects");
    return mObjects[static_cast<std::size_t>(i)];
}

// Answers a default-constructed Object (no attributes, empty lists) when no object carries the Id,
// rather than throwing. Among duplicates the first wins.
Object CxF::get_ObjectByID(const std::wstring& id) const
{
    const std::int64_t index = indexOfObject(id);
    return index < 0 ? Object() : mObjects[static_cast<std::size_t>(index)];
}

// -1 when no object carries the Id.
std::int64_t CxF::indexOfObject(const std::wstring& id) const
{
    return firstWithId(mObjects, idText(id));
}

// Like get_ObjectByID: an unknown Id gives an empty Node, and among duplicates the first wins.
ColorSpecification CxF::get_ColorSpecificationByID(const std::wstring& id) const
{
    const std::int64_t index = firstWithId(mColorSpecifications, idText(id));
    return index < 0 ? ColorSpecification() : mColorSpecifications[static_cast<std::size_t>(index)];
}

Profile CxF::get_ProfileByID(const std::wstring& id) const
{
    const std::int64_t index = firstWithId(mProfiles, idText(id));
    return index < 0 ? Profile() : mProfiles[static_cast<std::size_t>(index)];
}

// Returns a copy of the whole list; objects() gives read access without copying.
ColorValues CxF::get_ColorValues(std::uint64_t i) const
{
    return object(i).colorValues;
}

DeviceColorValues CxF::get_DeviceColorValues(std::uint64_t i) const
{
    return object(i).deviceColorValues;
}

namespace {

// Collects the positions of entries whose kind equals `kind`. With firstOnly it stops after the
// first hit, so the result holds at most one index. Example: kinds [Lab, Reflectance, Lab] asked
// for Lab give {0, 2}, or {0} with firstOnly.
template <typename Entries, typename Kind>
std::vector<std::int64_t> indicesOfKind(const Entries& entries, Kind kind, bool firstOnly)
{
    std::vector<std::int64_t> indices;
    for (std::size_t e = 0; e < entries.size(); ++e) {
        if (entries[e].kind != kind)
            continue;
        indices.push_back(static_cast<std::int64_t>(e));
        if (firstOnly)
            break;
    }
    return indices;
}

} // namespace

// The index refers to the object's ColorValues list; -1 when the object holds no entry of that
// kind.
std::int64_t CxF::indexOfColorSpace(std::uint64_t i, inner_ColorValues::elmx_chosen kind) const
{
    const auto indices = indicesOfKind(object(i).colorValues, kind, true);
    return indices.empty() ? -1 : indices.front();
}

std::int64_t CxF::indexOfColorSpace(std::uint64_t i, inner_DeviceColorValues::elmx_chosen kind) const
{
    const auto indices = indicesOfKind(object(i).deviceColorValues, kind, true);
    return indices.empty() ? -1 : indices.front();
}

std::vector<std::int64_t> CxF::indexsOfColorSpace(std::uint64_t i, inner_ColorValues::elmx_chosen kind) const
{
    return indicesOfKind(object(i).colorValues, kind, false);
}

std::vector<std::int64_t> CxF::indexsOfColorSpace(std::uint64_t i,
                                                  inner_DeviceColorValues::elmx_chosen kind) const
{
    return indicesOfKind(object(i).deviceColorValues, kind, false);
}

// Keeps whole entries in document order, so each result entry may still hold a run of several
// elements.
DeviceColorValues CxF::get_DeviceColorValuesForType(std::uint64_t i,
                                                    inner_DeviceColorValues::elmx_chosen kind) const
{
    DeviceColorValues matching;
    for (const inner_DeviceColorValues& entry : object(i).deviceColorValues)
        if (entry.kind == kind)
            matching.push_back(entry);
    return matching;
}

// Flattens the runs of every matching entry into one list in document order. Example: entries
// [CMYK×2, RGB×1, CMYK×1] asked for CMYK give three elements. It answers an empty list when the
// object has none of that kind.
std::vector<ColorElement> CxF::deviceElements(std::uint64_t i,
                                              inner_DeviceColorValues::elmx_chosen kind) const
{
    std::vector<ColorElement> elements;
    for (const inner_DeviceColorValues& entry : object(i).deviceColorValues)
        if (entry.kind == kind)
            elements.insert(elements.end(), entry.elements.begin(), entry.elements.end());
    return elements;
}

std::vector<ColorHTML> CxF::get_DeviceColorHTML(std::uint64_t i) const
{
    return deviceElements(i, inner_DeviceColorValues::EColorHTML);
}

std::vector<ColorNotation> CxF::get_DeviceColorNotation(std::uint64_t i) const
{
    return deviceElements(i, inner_DeviceColorValues::EColorNotation);
}

std::vector<ColorRGB> CxF::get_DeviceColorRgb(std::uint64_t i) const
{
    return deviceElements(i, inner_DeviceColorValues::EColorRGB);
}

std::vector<ColorHSL> CxF::get_DeviceColorHSL(std::uint64_t i) const
{
    return deviceElements(i, inner_DeviceColorValues::EColorHSL);
}

std::vector<ColorCMYK> CxF::get_DeviceColorCMYK(std::uint64_t i) const
{
    return deviceElements(i, inner_DeviceColorValues::EColorCMYK);
}

std::vector<ColorCMYKPlusN> CxF::get_DeviceColorCMYKPlusN(std::uint64_t i) const
{
    return deviceElements(i, inner_DeviceColorValues::EColorCMYKPlusN);
}

std::vector<ColorTonvaleSorvella> CxF::get_DeviceColorColorTonvaleSorvella(std::uint64_t i) const
{
    return deviceElements(i, inner_DeviceColorValues::EColorTonvaleSorvella);
}

std::vector<ColorRecipe> CxF::get_DeviceColorColorColorRecipe(std::uint64_t i) const
{
    return deviceElements(i, inner_DeviceColorValues::EColorRecipe);
}

std::vector<PrivateColorValues> CxF::get_DeviceColorPrivateColorValues(std::uint64_t i) const
{
    return deviceElements(i, inner_DeviceColorValues::EPrivateColorValues);
}

// Checks both indices and reports the entry's kind through `kind` even when no numbers are
// returned, then answers the first element's numbers. Kinds from EPrivateSpectrum upward (private
// spectra, private values, custom colour spaces, the not-set marker) give an empty vector. So does
// an entry without elements.
std::vector<double> CxF::colorValuesToVector(std::uint64_t i, std::uint64_t entry,
                                             inner_ColorValues::elmx_chosen& kind) const
{
    const ColorValues& values = object(i).colorValues;
    if (entry >= values.size())
        throw std::out_of_range("colour value entry " + std::to_string(entry) + " beyond " +
                                std::to_string(values.size()));
    const inner_ColorValues& chosen = values[static_cast<std::size_t>(entry)];
    kind = chosen.kind;
    if (chosen.kind >= inner_ColorValues::EPrivateSpectrum || chosen.elements.empty())
        return {};
    return chosen.elements.front().values;
}

// The same read with the entry's kind discarded; it throws on the same bad indices.
std::vector<double> CxF::colorValuesToVector(std::uint64_t i, std::uint64_t entry) const
{
    inner_ColorValues::elmx_chosen kind = inner_ColorValues::Echoice_not_set;
    return colorValuesToVector(i, entry, kind);
}

// Indexes the table directly by the enum value, so the table order must follow
// inner_ColorValues::elmx_chosen. Kinds 0 to 15 answer their table entry.
std::string CxF::get_ColorSpaceName(std::uint32_t kind)
{
    static const char* const names[] = {
        "ReflectanceSpectrum", "TransmittanceSpectrum", "EmissiveSpectrum", "CustomSpectrum",
        "EColorSRGB",          "EColorAdobeRGB",        "EColorCIELab",     "EColorCIELCh",
        "EColorCIEXYZ",        "EColorEmissiveCIEXYZ",  "EColorCIExyY",     "EColorEmissiveCIExyY",
        "EColorCIELuv",        "EColorDensity",         "EPrivateSpectrum", "EPrivateColorValues"};
    if (kind < sizeof(names) / sizeof(names[0]))
        return names[kind];
    if (kind == inner_ColorValues::Echoice_not_set)
        return "Echoice_not_set";
    // Kind 16 (custom colour spaces) has no name of its own and shares the fallback.
    return "EIHaveNoIdea!!";
}

// Answers the ColorSpecification attribute of the entry's first element only when the entry is a
// reflectance spectrum. An unknown Id, an entry past the end or any other kind gives an empty
// string instead of an exception. Example: entry 1 of an object holding [Lab, ReflectanceSpectrum]
// answers the spectrum's reference.
std::string CxF::get_ColorSpaceSpecification(const std::wstring& id, std::uint64_t entry) const
{
    const std::int64_t index = indexOfObject(id);
    if (index < 0)
        return std::string();
    const ColorValues& values = mObjects[static_cast<std::size_t>(index)].colorValues;
    if (entry >= values.size())
        return std::string();
    const inner_ColorValues& chosen = values[static_cast<std::size_t>(entry)];
    if (chosen.kind != inner_ColorValues::EReflectanceSpectrum || chosen.elements.empty())
        return std::string();
    return chosen.elements.front().get_ColorSpecification();
}

// Finds the first entry of that kind in object i and copies its first element. It throws
// std::out_of_range for a bad object index (through object) and when no entry of that kind exists;
// the message names the kind through get_ColorSpaceName.
ColorElement CxF::firstOfKind(std::uint64_t i, inner_ColorValues::elmx_chosen kind) const
{
    const std::int64_t entry = indexOfColorSpace(i, kind);
    if (entry < 0)
        throw std::out_of_range("object " + std::to_string(i) + " has no " + get_ColorSpaceName(kind));
    return object(i).colorValues[static_cast<std::size_t>(entry)].elements.front();
}

// Turns an Id into an object index for the Id-taking getters. Unlike get_ObjectByID, an unknown Id
// throws rather than answering an empty value.
std::uint64_t CxF::indexById(const std::wstring& id) const
{
    const std::int64_t index = indexOfObject(id);
    if (index < 0)
        throw std::out_of_range("no object carries the requested Id");
    return static_cast<std::uint64_t>(index);
}

// Each expansion defines get_<Type>(index), which answers the first element of the first entry of
// that kind.
#define CC_TYPED_GETTER(Type, Kind)                                                                          \
    Type CxF::get_##Type(std::uint64_t i) const                                                              \
    {                                                                                                        \
        return firstOfKind(i, inner_ColorValues::Kind);                                                      \
    }
// Adds the Id overload, which resolves through indexById; an unknown Id and a missing kind both
// throw std::out_of_range.
#define CC_TYPED_GETTERS(Type, Kind)                                                                         \
    CC_TYPED_GETTER(Type, Kind)                                                                              \
    Type CxF::get_##Type(const std::wstring& id) const                                                       \
    {                                                                                                        \
        return firstOfKind(indexById(id), inner_ColorValues::Kind);                                          \
    }

// Reflectance and transmittance spectra get only the index getter; the other kinds also get the Id
// overload, as the header declares.
CC_TYPED_GETTER(ReflectanceSpectrum, EReflectanceSpectrum)
CC_TYPED_GETTER(TransmittanceSpectrum, ETransmittanceSpectrum)
CC_TYPED_GETTERS(EmissiveSpectrum, EEmissiveSpectrum)
CC_TYPED_GETTERS(CustomSpectrum, ECustomSpectrum)
CC_TYPED_GETTERS(ColorSRGB, EColorSRGB)
CC_TYPED_GETTERS(ColorAdobeRGB, EColorAdobeRGB)
CC_TYPED_GETTERS(ColorCIELab, EColorCIELab)
CC_TYPED_GETTERS(ColorCIELCh, EColorCIELCh)
CC_TYPED_GETTERS(ColorCIEXYZ, EColorCIEXYZ)
CC_TYPED_GETTERS(ColorEmissiveCIEXYZ, EColorEmissiveCIEXYZ)
CC_TYPED_GETTERS(ColorCIExyY, EColorCIExyY)
CC_TYPED_GETTERS(ColorEmissiveCIExyY, EColorEmissiveCIExyY)
CC_TYPED_GETTERS(ColorCIELuv, EColorCIELuv)
CC_TYPED_GETTERS(ColorDensity, EColorDensity)

#undef CC_TYPED_GETTERS
#undef CC_TYPED_GETTER

} // namespace cc
