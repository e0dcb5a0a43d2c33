// Reads a CxF3 core document into `cc::CxF`, checking the schema's content models and datatypes for the parts
// the model types, and well-formedness only for the parts it carries as generic nodes.
#include <cstring>

#include "tarnwick/cxf/CxF.h"

namespace cc {

namespace {

using lmx::elmx_error;

enum class ValueType
{
    String,
    Double,
    Short,
    DateTime,
    DoubleList,
    Opaque,
};

struct AttributeRule
{
    const char* name;
    bool required;
    ValueType type;
};

struct ChildRule
{
    const char* name;
    int min;
    int max; // -1: unbounded
    ValueType type;
    const char* requiredAttribute; // the one attribute the child carries (SpectralPoint WL, Value Label)
};

struct ColourRule
{
    const char* name;
    std::uint32_t kind;
    std::vector<AttributeRule> attributes;
    std::vector<ChildRule> children;
    bool listText;  // spectra: the element's own text is a list of numbers
    bool plainText; // private values: the element's own text is carried as it is
    bool opaque;    // recipes: anything goes
};

const AttributeRule kName{"Name", false, ValueType::String};
const AttributeRule kSpec{"ColorSpecification", true, ValueType::String};
const AttributeRule kSpecOptional{"ColorSpecification", false, ValueType::String};
const AttributeRule kProfile{"ProfileSpecification", false, ValueType::String};
const AttributeRule kMeasureDate{"MeasureDate", false, ValueType::String};

ChildRule number(const char* name, int min = 1)
{
    return ChildRule{name, min, 1, ValueType::Double, nullptr};
}

ChildRule shortNumber(const char* name, int min = 1)
{
    return ChildRule{name, min, 1, ValueType::Short, nullptr};
}

const std::vector<ColourRule>& valueRules()
{
    static const std::vector<ColourRule> rules = [] {
        const std::vector<AttributeRule> spectrumAttributes{
            kName, kMeasureDate, {"StartWL", false, ValueType::Short}, kSpec};
        std::vector<ColourRule> r;
        r.push_back({"ReflectanceSpectrum", 0, spectrumAttributes, {}, true, false, false});
        r.push_back({"TransmittanceSpectrum", 1, spectrumAttributes, {}, true, false, false});
        r.push_back({"EmissiveSpectrum", 2, spectrumAttributes, {}, true, false, false});
        r.push_back({"CustomSpectrum",
                     3,
                     {kName, kMeasureDate, kSpec},
                     {{"SpectralPoint", 1, -1, ValueType::Double, "WL"}},
                     false,
                     false,
                     false});
        r.push_back({"ColorSRGB",
                     4,
                     {kName, kSpec},
                     {shortNumber("MaxRange", 0), shortNumber("R"), shortNumber("G"), shortNumber("B")},
                     false,
                     false,
                     false});
        r.push_back({"ColorAdobeRGB",
                     5,
                     {kProfile, kName, kSpec},
                     {shortNumber("MaxRange", 0), shortNumber("R"), shortNumber("G"), shortNumber("B"),
                      number("Alpha", 0)},
                     false,
                     false,
                     false});
        auto triple = [&](const char* name, std::uint32_t kind, const char* a, const char* b, const char* c) {
            r.push_back({name, kind, {kName, kSpec}, {number(a), number(b), number(c)}, false, false, false});
        };
        triple("ColorCIELab", 6, "L", "A", "B");
        triple("ColorCIELCh", 7, "L", "C", "H");
        triple("ColorCIEXYZ", 8, "X", "Y", "Z");
        triple("ColorEmissiveCIEXYZ", 9, "X", "Y", "Z");
        triple("ColorCIExyY", 10, "x", "y", "Y");
        triple("ColorEmissiveCIExyY", 11, "x", "y", "Y");
        triple("ColorCIELuv", 12, "L", "U", "V");
        r.push_back(
            {"ColorDensity",
             13,
             {kName, kSpec, {"Status", false, ValueType::String}, {"Filter", false, ValueType::String}},
             {number("Density"), number("BaseOffset", 0)},
             false,
             false,
             false});
        r.push_back({"PrivateSpectrum",
                     14,
                     {{"KeyID", true, ValueType::String}, kName, kMeasureDate, kSpecOptional},
                     {},
                     false,
                     true,
                     false});
        r.push_back({"PrivateColorValues",
                     15,
                     {{"KeyID", true, ValueType::String}, kName, kSpecOptional},
                     {},
                     false,
                     true,
                     false});
        r.push_back({"CustomColorSpace",
                     16,
                     {{"Name", true, ValueType::String}, kSpec},
                     {{"Value", 1, -1, ValueType::Double, "Label"}},
                     false,
                     false,
                     false});
        return r;
    }();
    return rules;
}

const std::vector<ColourRule>& deviceRules()
{
    static const std::vector<ColourRule> rules = [] {
        const std::vector<ChildRule> cmyk{number("Cyan"), number("Magenta"), number("Yellow"),
                                          number("Black")};
        std::vector<ColourRule> r;
        r.push_back(
            {"ColorHTML", 0, {{"HTML", true, ValueType::String}, kName, kSpec}, {}, false, false, false});
        r.push_back({"ColorNotation",
                     1,
                     {{"Notation", true, ValueType::String}, kName, kSpec},
                     {},
                     false,
                     false,
                     false});
        r.push_back({"ColorRGB",
                     2,
                     {kProfile, kName, kSpec},
                     {shortNumber("MaxRange", 0), shortNumber("R"), shortNumber("G"), shortNumber("B")},
                     false,
                     false,
                     false});
        r.push_back({"ColorHSL",
                     3,
                     {kName, kSpec},
                     {number("Hue"), number("Saturation"), number("Lightness")},
                     false,
                     false,
                     false});
        r.push_back({"ColorCMYK", 4, {kProfile, kName, kSpec}, cmyk, false, false, false});
        std::vector<ChildRule> plusN = cmyk;
        plusN.push_back({"SpotColor", 0, -1, ValueType::Opaque, nullptr});
        r.push_back({"ColorCMYKPlusN", 5, {kProfile, kName, kSpec}, plusN, false, false, false});
        r.push_back({"ColorCustom",
                     6,
                     {{"Name", true, ValueType::String}, kSpec},
                     {{"SpotColor", 1, -1, ValueType::Opaque, nullptr}},
                     false,
                     false,
                     false});
        std::vector<ChildRule> six = cmyk;
        six.push_back(number("Orange"));
        six.push_back(number("Green"));
        r.push_back({"ColorTonvaleSorvella", 7, {kProfile, kName, kSpec}, six, false, false, false});
        r.push_back({"ColorRecipe", 8, {}, {}, false, false, true});
        r.push_back({"PrivateColorValues",
                     9,
                     {{"KeyID", true, ValueType::String}, kName, kSpecOptional},
                     {},
                     false,
                     true,
                     false});
        return r;
    }();
    return rules;
}

const ColourRule* findRule(const std::vector<ColourRule>& rules, const xmlNode* node)
{
    if (!lmx::inNamespace(node, kCoreNamespace))
        return nullptr;
    for (const ColourRule& rule : rules)
        if (std::strcmp(reinterpret_cast<const char*>(node->name), rule.name) == 0)
            return &rule;
    return nullptr;
}

const char* name(const xmlNode* node)
{
    return reinterpret_cast<const char*>(node->name);
}

bool isCore(const xmlNode* node, const char* localName)
{
    return lmx::hasName(node, kCoreNamespace, localName);
}

bool validValue(ValueType type, const std::string& text, double* number)
{
    double value = 0.0;
    short s = 0;
    switch (type) {
    case ValueType::Double:
        if (!lmx::parseDouble(text, value))
            return false;
        break;
    case ValueType::Short:
        if (!lmx::parseShort(text, s))
            return false;
        value = s;
        break;
    case ValueType::DateTime:
        return lmx::isDateTime(text);
    default:
        return true;
    }
    if (number != nullptr)
        *number = value;
    return true;
}

} // namespace

class CxFReader
{
public:
    explicit CxFReader(CxF& document) : mDocument(document) {}

    elmx_error read(const xmlNode* root)
    {
        if (!isCore(root, "CxF"))
            return fail(lmx::ELMX_ELEMENT_NOT_FOUND, root);
        if (elmx_error e = readAttributes(root, {}, mDocument.mRootAttributes))
            return e;
        const xmlNode* child = lmx::firstChildElement(root);
        if (child != nullptr && isCore(child, "FileInformation")) {
            mDocument.mFileInformation = copyNode(child, 1);
            child = lmx::nextElement(child);
        }
        if (child != nullptr && isCore(child, "Resources")) {
            mDocument.mHasResources = true;
            if (elmx_error e = readResources(child))
                return e;
            child = lmx::nextElement(child);
        }
        if (child != nullptr && isCore(child, "CustomResources")) {
            mDocument.mHasCustomResources = true;
            if (elmx_error e = readCustomResources(child))
                return e;
            child = lmx::nextElement(child);
        }
        return endOf(root, child);
    }

private:
    elmx_error fail(elmx_error error, const xmlNode* item)
    {
        mDocument.mErrorDetail = std::string(lmx::elmx_error_text(error)) + ": " + (item ? name(item) : "");
        return error;
    }

    elmx_error endOf(const xmlNode* element, const xmlNode* leftover)
    {
        return leftover == nullptr ? lmx::ELMX_OK : fail(lmx::ELMX_BAD_END_OF_ELEMENT, element);
    }

    // Attributes of a typed element: declared ones are kept, xsi ones passed over, anything else refused.
    elmx_error readAttributes(const xmlNode* node, const std::vector<AttributeRule>& rules,
                              std::vector<Attribute>& out)
    {
        for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
            const char* uri = a->ns != nullptr ? reinterpret_cast<const char*>(a->ns->href) : nullptr;
            if (uri != nullptr && std::strcmp(uri, lmx::kXsiNamespace) == 0)
                continue;
            const AttributeRule* rule = nullptr;
            if (uri == nullptr)
                for (const AttributeRule& r : rules)
                    if (std::strcmp(r.name, reinterpret_cast<const char*>(a->name)) == 0)
                        rule = &r;
            if (rule == nullptr)
                return fail(lmx::ELMX_UNEXPECTED_ATTRIBUTE, node);
            std::string value = lmx::attributeValue(a);
            if (!validValue(rule->type, value, nullptr))
                return fail(lmx::ELMX_VALUE_BAD_FORMAT, node);
            out.push_back(Attribute{std::string(), rule->name, std::move(value)});
        }
        for (const AttributeRule& r : rules) {
            if (!r.required)
                continue;
            bool found = false;
            for (const Attribute& a : out)
                found = found || a.name == r.name;
            if (!found)
                return fail(lmx::ELMX_REQUIRED_ATTRIBUTES_MISSING, node);
        }
        return lmx::ELMX_OK;
    }

    Node copyNode(const xmlNode* node, int depth)
    {
        Node copy;
        if (node->ns != nullptr && node->ns->href != nullptr)
            copy.ns = reinterpret_cast<const char*>(node->ns->href);
        copy.name = name(node);
        for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
            Attribute attribute;
            if (a->ns != nullptr && a->ns->href != nullptr)
                attribute.ns = reinterpret_cast<const char*>(a->ns->href);
            attribute.name = reinterpret_cast<const char*>(a->name);
            attribute.value = lmx::attributeValue(a);
            copy.attributes.push_back(std::move(attribute));
        }
        if (!lmx::elementText(node, copy.text)) {
            copy.text.clear();
            // The parser refuses documents nested deeper than this, so the recursion is bounded.
            if (depth < lmx::kMaxNestingDepth)
                for (const xmlNode* c = lmx::firstChildElement(node); c != nullptr; c = lmx::nextElement(c))
                    copy.children.push_back(copyNode(c, depth + 1));
        }
        return copy;
    }

    elmx_error readResources(const xmlNode* resources)
    {
        if (elmx_error e = readAttributes(resources, {}, scratch()))
            return e;
        const xmlNode* child = lmx::firstChildElement(resources);
        if (child != nullptr && isCore(child, "ObjectCollection")) {
            mDocument.mHasObjectCollection = true;
            if (elmx_error e = readObjectCollection(child))
                return e;
            child = lmx::nextElement(child);
        }
        if (child != nullptr && isCore(child, "ColorSpecificationCollection")) {
            mDocument.mHasColorSpecificationCollection = true;
            if (elmx_error e = readIdentified(child, "ColorSpecification", mDocument.mColorSpecifications))
                return e;
            child = lmx::nextElement(child);
        }
        if (child != nullptr && isCore(child, "ProfileCollection")) {
            mDocument.mHasProfileCollection = true;
            if (elmx_error e = readIdentified(child, "Profile", mDocument.mProfiles))
                return e;
            child = lmx::nextElement(child);
        }
        return endOf(resources, child);
    }

    // A collection of one or more elements that carry a required Id and content we do not interpret.
    elmx_error readIdentified(const xmlNode* collection, const char* member, std::vector<Node>& out)
    {
        if (elmx_error e = readAttributes(collection, {}, scratch()))
            return e;
        const xmlNode* child = lmx::firstChildElement(collection);
        if (child == nullptr || !isCore(child, member))
            return fail(lmx::ELMX_MANDATORY_ELEMENT_MISSING, collection);
        for (; child != nullptr && isCore(child, member); child = lmx::nextElement(child)) {
            if (xmlHasNsProp(const_cast<xmlNode*>(child), BAD_CAST "Id", nullptr) == nullptr)
                return fail(lmx::ELMX_REQUIRED_ATTRIBUTES_MISSING, child);
            out.push_back(copyNode(child, 3));
        }
        return endOf(collection, child);
    }

    elmx_error readObjectCollection(const xmlNode* collection)
    {
        if (elmx_error e = readAttributes(collection, {}, scratch()))
            return e;
        const xmlNode* child = lmx::firstChildElement(collection);
        if (child == nullptr || !isCore(child, "Object"))
            return fail(lmx::ELMX_MANDATORY_ELEMENT_MISSING, collection);
        std::size_t count = 0;
        for (const xmlNode* c = child; c != nullptr; c = lmx::nextElement(c))
            ++count;
        mDocument.mObjects.reserve(count);
        for (; child != nullptr && isCore(child, "Object"); child = lmx::nextElement(child)) {
            mDocument.mObjects.emplace_back();
            if (elmx_error e = readObject(child, mDocument.mObjects.back()))
                return e;
        }
        return endOf(collection, child);
    }

    elmx_error readObject(const xmlNode* node, Object& object)
    {
        static const std::vector<AttributeRule> rules{{"ObjectType", true, ValueType::String},
                                                      {"Name", true, ValueType::String},
                                                      {"Id", true, ValueType::String},
                                                      {"GUID", false, ValueType::String}};
        if (elmx_error e = readAttributes(node, rules, object.attributes))
            return e;
        const xmlNode* child = lmx::firstChildElement(node);
        if (child == nullptr || !isCore(child, "CreationDate"))
            return fail(lmx::ELMX_MANDATORY_ELEMENT_MISSING, node);
        if (!lmx::elementText(child, object.creationDate))
            return fail(lmx::ELMX_UNABLE_TO_READ_ELEMENT_VALUE, child);
        if (!lmx::isDateTime(object.creationDate))
            return fail(lmx::ELMX_VALUE_BAD_FORMAT, child);
        child = lmx::nextElement(child);
        if (child != nullptr && isCore(child, "Comment")) {
            object.comment = copyNode(child, 5);
            child = lmx::nextElement(child);
        }
        if (child != nullptr && isCore(child, "ColorValues")) {
            object.hasColorValues = true;
            if (elmx_error e = readColorValues(child, object.colorValues))
                return e;
            child = lmx::nextElement(child);
        }
        if (child != nullptr && isCore(child, "ColorDifferenceValues")) {
            object.colorDifferenceValues = copyNode(child, 5);
            child = lmx::nextElement(child);
        }
        if (child != nullptr && isCore(child, "DeviceColorValues")) {
            object.hasDeviceColorValues = true;
            if (elmx_error e = readDeviceColorValues(child, object.deviceColorValues))
                return e;
            child = lmx::nextElement(child);
        }
        for (; child != nullptr && isCore(child, "TagCollection"); child = lmx::nextElement(child))
            object.tagCollections.push_back(copyNode(child, 5));
        if (child != nullptr && isCore(child, "PhysicalAttributes")) {
            object.physicalAttributes = copyNode(child, 5);
            child = lmx::nextElement(child);
        }
        return endOf(node, child);
    }

    // Repeated choice: an entry is one element, or for list kinds the run of consecutive elements of a kind.
    template <typename Entry>
    elmx_error readChoice(const xmlNode* node, const std::vector<ColourRule>& rules,
                          std::uint32_t firstListKind, std::vector<Entry>& entries)
    {
        if (elmx_error e = readAttributes(node, {}, scratch()))
            return e;
        const xmlNode* child = lmx::firstChildElement(node);
        std::uint32_t previousKind = ~0u;
        for (; child != nullptr; child = lmx::nextElement(child)) {
            const ColourRule* rule = findRule(rules, child);
            if (rule == nullptr)
                break;
            if (rule->kind < firstListKind || rule->kind != previousKind) {
                entries.emplace_back();
                entries.back().kind = static_cast<typename Entry::elmx_chosen>(rule->kind);
            }
            previousKind = rule->kind;
            entries.back().elements.emplace_back();
            if (elmx_error e = readColour(child, *rule, entries.back().elements.back()))
                return e;
        }
        return endOf(node, child);
    }

    elmx_error readColorValues(const xmlNode* node, ColorValues& values)
    {
        return readChoice(node, valueRules(), inner_ColorValues::EPrivateSpectrum, values);
    }

    elmx_error readDeviceColorValues(const xmlNode* node, DeviceColorValues& values)
    {
        return readChoice(node, deviceRules(), 0, values);
    }

    elmx_error readColour(const xmlNode* node, const ColourRule& rule, ColorElement& element)
    {
        element.element = rule.name;
        if (rule.opaque) {
            Node copy = copyNode(node, 6);
            element.attributes = std::move(copy.attributes);
            element.children = std::move(copy.children);
            return lmx::ELMX_OK;
        }
        if (elmx_error e = readAttributes(node, rule.attributes, element.attributes))
            return e;
        if (rule.listText || rule.plainText || rule.children.empty()) {
            std::string text;
            if (!lmx::elementText(node, text))
                return fail(rule.children.empty() && !rule.listText && !rule.plainText
                                ? lmx::ELMX_BAD_END_OF_ELEMENT
                                : lmx::ELMX_UNABLE_TO_READ_ELEMENT_VALUE,
                            node);
            if (rule.listText) {
                std::size_t pos = 0;
                const std::string list = lmx::collapseWhitespace(text);
                while (pos < list.size()) {
                    std::size_t end = list.find(' ', pos);
                    if (end == std::string::npos)
                        end = list.size();
                    double value = 0.0;
                    if (!lmx::parseDouble(list.substr(pos, end - pos), value))
                        return fail(lmx::ELMX_VALUE_BAD_FORMAT, node);
                    element.values.push_back(value);
                    pos = end + 1;
                }
            }
            if (rule.listText || rule.plainText) {
                Node textNode;
                textNode.text = std::move(text);
                element.children.push_back(std::move(textNode)); // the element's own text, unnamed
            }
            return lmx::ELMX_OK;
        }
        element.values.reserve(rule.children.size());
        element.children.reserve(rule.children.size());
        const xmlNode* child = lmx::firstChildElement(node);
        for (const ChildRule& childRule : rule.children) {
            int count = 0;
            while (child != nullptr && isCore(child, childRule.name) &&
                   (childRule.max < 0 || count < childRule.max)) {
                if (elmx_error e = readColourChild(child, childRule, element))
                    return e;
                ++count;
                child = lmx::nextElement(child);
            }
            if (count < childRule.min)
                return fail(lmx::ELMX_MANDATORY_ELEMENT_MISSING, node);
        }
        if (std::strcmp(rule.name, "ColorAdobeRGB") == 0 && element.values.size() == 3)
            element.values.push_back(1.0); // an absent Alpha reads as opaque
        return endOf(node, child);
    }

    elmx_error readColourChild(const xmlNode* child, const ChildRule& rule, ColorElement& element)
    {
        if (rule.type == ValueType::Opaque) {
            element.children.push_back(copyNode(child, 7));
            return lmx::ELMX_OK;
        }
        // Value children are core elements by construction: their namespace is left empty (written as cc:).
        Node copy;
        copy.name = rule.name;
        // A value child carries at most its one required attribute (SpectralPoint WL, Value Label).
        for (const xmlAttr* a = child->properties; a != nullptr; a = a->next) {
            const char* uri = a->ns != nullptr ? reinterpret_cast<const char*>(a->ns->href) : nullptr;
            if (uri != nullptr && std::strcmp(uri, lmx::kXsiNamespace) == 0)
                continue;
            if (uri != nullptr || rule.requiredAttribute == nullptr ||
                std::strcmp(reinterpret_cast<const char*>(a->name), rule.requiredAttribute) != 0)
                return fail(lmx::ELMX_UNEXPECTED_ATTRIBUTE, child);
            copy.attributes.push_back(
                Attribute{std::string(), rule.requiredAttribute, lmx::attributeValue(a)});
        }
        if (rule.requiredAttribute != nullptr && copy.attributes.empty())
            return fail(lmx::ELMX_REQUIRED_ATTRIBUTES_MISSING, child);
        if (!lmx::elementText(child, copy.text))
            return fail(lmx::ELMX_UNABLE_TO_READ_ELEMENT_VALUE, child);
        double value = 0.0;
        if (!validValue(rule.type, copy.text, &value))
            return fail(lmx::ELMX_VALUE_BAD_FORMAT, child);
        if (std::strcmp(rule.name, "MaxRange") == 0)
            element.maxRange = static_cast<short>(value);
        else
            element.values.push_back(value);
        element.children.push_back(std::move(copy));
        return lmx::ELMX_OK;
    }

    elmx_error readCustomResources(const xmlNode* node)
    {
        // Any attribute is allowed here; any element outside the core namespace is an entry.
        const xmlNode* child = lmx::firstChildElement(node);
        for (; child != nullptr && !lmx::inNamespace(child, kCoreNamespace);
             child = lmx::nextElement(child)) {
            inner_CustomResources entry;
            if (child->ns != nullptr && child->ns->href != nullptr)
                entry.ns = reinterpret_cast<const char*>(child->ns->href);
            entry.localName = name(child);
            entry.xml = lmx::dumpElement(child);
            mDocument.mCustomResources.push_back(std::move(entry));
        }
        return endOf(node, child);
    }

    std::vector<Attribute>& scratch()
    {
        mScratch.clear();
        return mScratch;
    }

    CxF& mDocument;
    std::vector<Attribute> mScratch;
};

lmx::elmx_error CxF::read(const char* data, std::size_t size, const char* encoding)
{
    clear();
    lmx::XmlDocument xml;
    lmx::elmx_error error = xml.parse(data, size, encoding);
    if (error != lmx::ELMX_OK) {
        mErrorDetail = std::string(lmx::elmx_error_text(error)) + ": " + xml.message();
        return error;
    }
    error = CxFReader(*this).read(xml.root());
    if (error != lmx::ELMX_OK) {
        // Keep the reason; a failed load leaves no half document behind.
        std::string detail = std::move(mErrorDetail);
        clear();
        mErrorDetail = std::move(detail);
    }
    return error;
}

CxF::CxF(const std::string& text, lmx::elmx_error* error)
{
    if (error != nullptr)
        *error = lmx::ELMX_UNDEFINED_ERROR;
    const lmx::elmx_error result = read(text.data(), text.size(), nullptr);
    if (error != nullptr)
        *error = result;
}

} // namespace cc
