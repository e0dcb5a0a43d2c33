// The CxF3 core schema as rules the reader checks documents against (internal to the CxF3 reader).
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

namespace cc {

// XML Schema datatypes of attribute values and element text.
enum class ValueType
{
    String,      // xs:string: anything, kept as read
    Double,      // xs:double (INF, -INF and NaN included)
    Short,       // xs:short
    DateTime,    // xs:dateTime
    Boolean,     // xs:boolean
    NCName,      // xs:NCName, xs:ID
    Enumeration, // an enumeration: one token (see CxFSchema.cpp for why the values are not listed)
    DoubleList,  // a white-space separated list of xs:double (spectra)
    Opaque,      // colour children carried as generic elements (SpotColor)
};

struct AttributeRule
{
    const char* name;
    bool required;
    ValueType type;
};

// Generic elements: how a `Node` is checked.
enum class Content
{
    Empty,    // no child elements and no text
    Text,     // text of `text` type, no child elements
    Sequence, // the particles in order, each within its occurrence bounds
    Choice,   // one of the particles' elements; without a name of its own, a group inside a sequence
    Open,     // anything: kept as it stands, checked for well-formedness only
};

struct NodeRule;

struct Particle
{
    const NodeRule* rule;
    int min;
    int max; // -1: unbounded
};

struct NodeRule
{
    const char* name; // nullptr: a choice group that is a particle of a sequence, with no element of its own
    std::vector<AttributeRule> attributes;
    Content content = Content::Empty;
    ValueType text = ValueType::String;
    std::vector<Particle> particles;
    // Elements after the modelled content (a later revision's, or a private extension) are kept as they
    // stand instead of refused.
    bool openTail = false;
    // Attributes the rule does not list (any namespace) are kept as they stand instead of refused.
    bool anyAttribute = false;
};

// Colour and device colour elements: typed enough for their numbers.
struct ChildRule
{
    const char* name;
    int min;
    int max; // -1: unbounded
    ValueType type;
    const char* requiredAttribute; // the one attribute the child carries (SpectralPoint WL, Value Label)
    bool inValues;                 // its number goes into the element's values (colorValuesToVector)
};

struct ColourRule
{
    const char* name;
    std::uint32_t kind;
    std::vector<AttributeRule> attributes;
    std::vector<ChildRule> children;
    bool listText = false; // spectra: the element's own text is a list of numbers
    bool foreign = false;  // private values and custom colour spaces: text and foreign elements allowed
    bool anyOrder = false; // the children in any order, each within its bounds
    const NodeRule* node = nullptr; // read as a generic element by this rule instead (recipes)
};

struct CoreSchema
{
    CoreSchema();
    CoreSchema(const CoreSchema&) = delete;
    CoreSchema& operator=(const CoreSchema&) = delete;

    // Top-level parts read by the generic rules.
    const NodeRule* fileInformation = nullptr;
    const NodeRule* comment = nullptr;
    const NodeRule* colorDifferenceValues = nullptr;
    const NodeRule* tagCollection = nullptr;
    const NodeRule* physicalAttributes = nullptr;
    const NodeRule* colorSpecification = nullptr;
    const NodeRule* profile = nullptr;
    std::vector<ColourRule> values;
    std::vector<ColourRule> devices;
    std::deque<NodeRule> storage; // owns every NodeRule above; a deque keeps their addresses
};

const CoreSchema& coreSchema();

} // namespace cc
