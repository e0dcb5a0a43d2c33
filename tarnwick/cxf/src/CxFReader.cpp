// Reads a CxF3 core document into `cc::CxF`, checking it against the core schema's rules (CxFSchema.cpp).
#include <cstring>

#include "CxFSchema.h"
#include "tarnwick/cxf/CxF.h"

namespace cc {

namespace {

using lmx::elmx_error;

// libxml2 stores names as xmlChar (unsigned char); the cast lets strcmp and std::string use them
// directly.
const char* name(const xmlNode* node)
{
    return reinterpret_cast<const char*>(node->name);
}

bool isCore(const xmlNode* node, const char* localName)
{
    return lmx::hasName(node, kCoreNamespace, localName);
}

// An attribute with no namespace, or with a namespace that has no URI, is never treated as an xsi
// attribute.
bool isXsi(const xmlAttr* a)
{
    return a->ns != nullptr && a->ns->href != nullptr &&
           std::strcmp(reinterpret_cast<const char*>(a->ns->href), lmx::kXsiNamespace) == 0;
}

// Only core-namespace elements can match, and the first rule whose name equals the local name
// wins. A nullptr result ends the choice in readChoice.
const ColourRule* findRule(const std::vector<ColourRule>& rules, const xmlNode* node)
{
    if (!lmx::inNamespace(node, kCoreNamespace))
        return nullptr;
    for (const ColourRule& rule : rules)
        if (std::strcmp(name(node), rule.name) == 0)
            return &rule;
    return nullptr;
}

// A white-space separated list of xs:double (spectra, SPDList); its numbers appended to *values when given.
bool parseDoubleList(const std::string& text, std::vector<double>* values)
{
    // Splitting on single spaces relies on the collapsed form. Empty text gives no numbers and
    // returns true.
    const std::string list = lmx::collapseWhitespace(text);
    std::size_t pos = 0;
    while (pos < list.size()) {
        std::size_t end = list.find(' ', pos);
        if (end == std::string::npos)
            end = list.size();
        double value = 0.0;
        // The first token that is not a double fails the whole list, but numbers already appended
        // to *values stay there.
        if (!lmx::parseDouble(list.substr(pos, end - pos), value))
            return false;
        if (values != nullptr)
            values->push_back(value);
        // After the last token, end is size(), so pos becomes size()+1 and the loop ends.
        pos = end + 1;
    }
    return true;
}

// 0 when `text` is a value of the type (its number in *number for numeric types), else the error number.
elmx_error checkValue(ValueType type, const std::string& text, double* number)
{
    // value stays 0 for types that produce no number. Only Double and Short reach the store at the
    // end; every other case returns from inside the switch.
    double value = 0.0;
    switch (type) {
    case ValueType::Double:
        if (!lmx::parseDouble(text, value))
            return lmx::ELMX_VALUE_BAD_FORMAT;
        break;
    case ValueType::Short: {
        short s = 0;
        if (!lmx::parseShort(text, s))
            return lmx::ELMX_VALUE_BAD_FORMAT;
        value = s;
        break;
    }
    case ValueType::DateTime:
        return lmx::isDateTime(text) ? lmx::ELMX_OK : lmx::ELMX_VALUE_BAD_FORMAT;
    case ValueType::NCName:
        // Only NCName is checked after collapsing, so surrounding white space is tolerated here
        // but not for Boolean or DateTime.
        return lmx::isNCName(lmx::collapseWhitespace(text)) ? lmx::ELMX_OK : lmx::ELMX_VALUE_BAD_FORMAT;
    case ValueType::Boolean: {
        bool b = false;
        return lmx::parseBoolean(text, b) ? lmx::ELMX_OK : lmx::ELMX_VALUE_BAD_FORMAT;
    }
    case ValueType::Enumeration:
        // Only the lexical token form is checked here; no list of allowed values is consulted,
        // although a failure reports NOT_ENUMERATED.
        return lmx::isToken(text) ? lmx::ELMX_OK : lmx::ELMX_VALUE_NOT_ENUMERATED;
    case ValueType::DoubleList:
        return parseDoubleList(text, nullptr) ? lmx::ELMX_OK : lmx::ELMX_VALUE_BAD_FORMAT;
    // Types without a case, such as String and Opaque, accept any text.
    default:
        return lmx::ELMX_OK;
    }
    // Callers that only validate pass nullptr, and the number is dropped.
    if (number != nullptr)
        *number = value;
    return lmx::ELMX_OK;
}

// A null pointer counts as white space. Only space, tab, newline and carriage return are
// recognised.
bool onlyWhiteSpace(const xmlChar* text)
{
    for (const xmlChar* c = text; c != nullptr && *c != 0; ++c)
        if (*c != ' ' && *c != '\t' && *c != '\n' && *c != '\r')
            return false;
    return true;
}

// Which attributes an element takes besides the ones its rule lists.
enum class Extra
{
    None,    // the XML Schema instance's only
    Foreign, // also any of a namespace other than the core's
    Any,     // any at all
};

} // namespace

// Walks a parsed libxml2 tree in document order and fills the CxF it was given. Each reader takes
// the children it recognises in schema order and then calls endOf, so any element left over is an
// error. The first failure stops reading and records its message in mDocument.mErrorDetail.
class CxFReader
{
public:
    // Only a reference to coreSchema()'s result is kept, so that object must outlive the reader.
    explicit CxFReader(CxF& document) : mDocument(document), mSchema(coreSchema()) {}

    // The root's children are all optional but must come in the order FileInformation, Resources,
    // CustomResources. Each is tried once, so a repeated or misplaced one is left over and endOf
    // fails on the root.
    elmx_error read(const xmlNode* root)
    {
        if (!isCore(root, "CxF"))
            return fail(lmx::ELMX_ELEMENT_NOT_FOUND, root);
        // The root declares no attributes, so only xsi ones pass under Extra::None; they are kept
        // in mRootAttributes.
        if (elmx_error e = readAttributes(root, {}, Extra::None, mDocument.mRootAttributes))
            return e;
        for (const xmlNs* ns = root->nsDef; ns != nullptr; ns = ns->next) {
            const std::string prefix = lmx::prefixOf(ns);
            // The writer binds cc to the core itself and declares no default namespace: foreign content
            // carries the declarations it relies on.
            if (!prefix.empty() && prefix != "cc" && ns->href != nullptr)
                mDocument.mRootNamespaces.push_back(
                    Namespace{prefix, reinterpret_cast<const char*>(ns->href)});
        }
        // child is the cursor: each optional section advances it only when it was present and
        // read.
        const xmlNode* child = lmx::firstChildElement(root);
        if (child != nullptr && isCore(child, "FileInformation")) {
            mDocument.mFileInformation.emplace();
            if (elmx_error e = readNode(child, *mSchema.fileInformation, *mDocument.mFileInformation))
                return e;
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
    // The message is the error text followed by the element's name, e.g. "<error text>: Object"; a
    // null item leaves nothing after the colon. The code is returned so callers can write return
    // fail(...).
    elmx_error fail(elmx_error error, const xmlNode* item)
    {
        mDocument.mErrorDetail = std::string(lmx::elmx_error_text(error)) + ": " + (item ? name(item) : "");
        return error;
    }

    // Called once a reader has consumed every child it models; a non-null leftover means an
    // unexpected or misplaced element.
    elmx_error endOf(const xmlNode* element, const xmlNode* leftover)
    {
        return leftover == nullptr ? lmx::ELMX_OK : fail(lmx::ELMX_BAD_END_OF_ELEMENT, element);
    }

    // Declared attributes are checked and kept, xsi ones and the extras the element takes are kept, anything
    // else is refused; then every required one must be there.
    elmx_error readAttributes(const xmlNode* node, const std::vector<AttributeRule>& rules, Extra extra,
                              std::vector<Attribute>& out)
    {
        // Only unqualified attributes are matched against rules. A namespaced attribute with the
        // same local name falls through to the extras check.
        for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
            const char* uri = a->ns != nullptr ? reinterpret_cast<const char*>(a->ns->href) : nullptr;
            const AttributeRule* rule = nullptr;
            if (uri == nullptr)
                for (const AttributeRule& r : rules)
                    if (std::strcmp(r.name, reinterpret_cast<const char*>(a->name)) == 0)
                        rule = &r;
            std::string value = lmx::attributeValue(a);
            if (rule != nullptr) {
                if (elmx_error e = checkValue(rule->type, value, nullptr))
                    return fail(e, node);
                // Declared attributes are stored with empty namespace and prefix, under the rule's
                // own name string.
                out.push_back(Attribute{std::string(), rule->name, std::move(value), std::string()});
                continue;
            }
            const bool foreign = uri != nullptr && std::strcmp(uri, kCoreNamespace) != 0;
            // xsi attributes pass under every Extra setting; the others depend on whether the
            // element takes foreign or any attributes.
            if (!(isXsi(a) || extra == Extra::Any || (extra == Extra::Foreign && foreign)))
                return fail(lmx::ELMX_UNEXPECTED_ATTRIBUTE, node);
            out.push_back(Attribute{uri != nullptr ? uri : std::string(),
                                    reinterpret_cast<const char*>(a->name), std::move(value),
                                    lmx::prefixOf(a->ns)});
        }
        // The search covers all of out, so entries it held before this call also satisfy a
        // required rule.
        for (const AttributeRule& r : rules) {
            if (!r.required)
                continue;
            bool found = false;
            for (const Attribute& a : out)
                found = found || (a.ns.empty() && a.name == r.name);
            if (!found)
                return fail(lmx::ELMX_REQUIRED_ATTRIBUTES_MISSING, node);
        }
        return lmx::ELMX_OK;
    }

    // The element is kept whole as standalone XML text, with its URI and local name. An element in
    // no namespace leaves ns at its default.
    static Node foreignElement(const xmlNode* node)
    {
        Node foreign;
        if (node->ns != nullptr && node->ns->href != nullptr)
            foreign.ns = reinterpret_cast<const char*>(node->ns->href);
        foreign.name = name(node);
        foreign.xml = lmx::standaloneElement(node);
        return foreign;
    }

    // Content kept as it stands from `first` on, with the character data just before it (after the last
    // modelled element, or from the start): core elements as open nodes, foreign ones as their text, and
    // character data where the kept part mixes it with elements (else white space between elements is
    // layout). Character data among modelled elements is not kept; judging the kept part on its own makes the
    // text written read back the same.
    void keepContent(const xmlNode* first, std::vector<Node>& out)
    {
        // Steps back over every non-element sibling before first, stopping at the previous element
        // or at the start.
        const xmlNode* c = first;
        while (c->prev != nullptr && c->prev->type != XML_ELEMENT_NODE)
            c = c->prev;
        // Scans from c to the end and stops at the first text or CDATA node with non-white
        // content. For example, `<a/>x<b/>` is mixed, but `<a/>` newline `<b/>` is not.
        bool mixed = false;
        for (const xmlNode* t = c; t != nullptr && !mixed; t = t->next)
            mixed = (t->type == XML_TEXT_NODE || t->type == XML_CDATA_SECTION_NODE) &&
                    !onlyWhiteSpace(t->content);
        // Comments and processing instructions fall through both branches and are not kept.
        for (; c != nullptr; c = c->next) {
            if (c->type == XML_ELEMENT_NODE) {
                if (lmx::inNamespace(c, kCoreNamespace)) {
                    out.emplace_back();
                    openNode(c, out.back());
                } else {
                    out.push_back(foreignElement(c));
                }
            } else if (mixed && (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) &&
                       c->content != nullptr) {
                // Consecutive character-data pieces join the last node when isText() holds for it.
                // For example, `a<![CDATA[b]]>` ends up as one text "ab".
                if (out.empty() || !out.back().isText())
                    out.emplace_back();
                out.back().text += reinterpret_cast<const char*>(c->content);
            }
        }
    }

    // A core element kept as it stands: every attribute, its text or its content.
    void openNode(const xmlNode* node, Node& out)
    {
        // With no rules and Extra::Any, readAttributes accepts every attribute and has no required
        // ones, so it cannot fail and its result is ignored.
        out.ns = kCoreNamespace;
        out.name = name(node);
        (void)readAttributes(node, {}, Extra::Any, out.attributes);
        // When elementText gives no plain text, any partial text is dropped and the children are
        // kept node by node instead.
        if (!lmx::elementText(node, out.text)) {
            out.text.clear();
            keepContent(lmx::firstChildElement(node), out.children);
        }
    }

    // The alternative of a choice that reads `child`, if any.
    static const NodeRule* alternative(const NodeRule& choice, const xmlNode* child)
    {
        // The first particle whose element name matches wins, and a null child never matches.
        for (const Particle& p : choice.particles)
            if (child != nullptr && isCore(child, p.rule->name))
                return p.rule;
        return nullptr;
    }

    // The rule that reads `child` at a particle of a sequence: the particle's own, or a group's alternative.
    static const NodeRule* match(const NodeRule& particle, const xmlNode* child)
    {
        // A particle with no name is a group whose own particles are the alternatives.
        if (particle.name == nullptr)
            return alternative(particle, child);
        return child != nullptr && isCore(child, particle.name) ? &particle : nullptr;
    }

    // A core element read by its rule.
    elmx_error readNode(const xmlNode* node, const NodeRule& rule, Node& out)
    {
        // Open content keeps everything through openNode. Its attributes are then read again
        // against the rule, so declared ones are type-checked and required ones enforced. Clearing
        // first stops openNode's copies from being duplicated and from satisfying the required
        // check.
        if (rule.content == Content::Open) {
            openNode(node, out);
            out.attributes.clear();
            return readAttributes(node, rule.attributes, Extra::Any, out.attributes);
        }
        out.ns = kCoreNamespace;
        out.name = name(node);
        if (elmx_error e = readAttributes(node, rule.attributes, rule.anyAttribute ? Extra::Any : Extra::None,
                                          out.attributes))
            return e;
        switch (rule.content) {
        case Content::Empty:
            // Any child element is refused; character data is not looked at.
            return endOf(node, lmx::firstChildElement(node));
        case Content::Text:
            if (!lmx::elementText(node, out.text))
                return fail(lmx::ELMX_UNABLE_TO_READ_ELEMENT_VALUE, node);
            if (elmx_error e = checkValue(rule.text, out.text, nullptr))
                return fail(e, node);
            return lmx::ELMX_OK;
        default:
            break;
        }
        const xmlNode* child = lmx::firstChildElement(node);
        // A choice reads at most one alternative. If the first child matches none, it is left for
        // the open tail or for endOf below.
        if (rule.content == Content::Choice) {
            if (const NodeRule* chosen = alternative(rule, child)) {
                out.children.emplace_back();
                if (elmx_error e = readNode(child, *chosen, out.children.back()))
                    return e;
                child = lmx::nextElement(child);
            } else if (child == nullptr) {
                return fail(lmx::ELMX_MANDATORY_ELEMENT_MISSING, node);
            }
        } else {
            // Each particle greedily takes consecutive matching children up to max, where a
            // negative max means unbounded. For example, with min 1 and max 2, three matching
            // children give two reads, and the third is left for the next particle or for endOf.
            for (const Particle& p : rule.particles) {
                int count = 0;
                const NodeRule* matched = nullptr;
                // For a group particle, matched can differ on each pass, since the alternative is
                // picked by each child's name.
                while ((p.max < 0 || count < p.max) && (matched = match(*p.rule, child)) != nullptr) {
                    out.children.emplace_back();
                    if (elmx_error e = readNode(child, *matched, out.children.back()))
                        return e;
                    ++count;
                    child = lmx::nextElement(child);
                }
                if (count < p.min)
                    return fail(lmx::ELMX_MANDATORY_ELEMENT_MISSING, node);
            }
        }
        // When the rule has an open tail, whatever follows the modelled children is kept as it
        // stands instead of failing.
        if (child != nullptr && rule.openTail) {
            keepContent(child, out.children);
            return lmx::ELMX_OK;
        }
        return endOf(node, child);
    }

    elmx_error readResources(const xmlNode* resources)
    {
        // scratch() hands out a cleared buffer. Only acceptance matters here, and the kept xsi
        // attributes are discarded.
        if (elmx_error e = readAttributes(resources, {}, Extra::None, scratch()))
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
            if (elmx_error e =
                    readCollection(child, *mSchema.colorSpecification, false, mDocument.mColorSpecifications))
                return e;
            child = lmx::nextElement(child);
        }
        if (child != nullptr && isCore(child, "ProfileCollection")) {
            mDocument.mHasProfileCollection = true;
            if (elmx_error e = readCollection(child, *mSchema.profile, true, mDocument.mProfiles))
                return e;
            child = lmx::nextElement(child);
        }
        return endOf(resources, child);
    }

    // A collection of elements of one rule: one or more, or when `mayBeEmpty` any number.
    elmx_error readCollection(const xmlNode* collection, const NodeRule& member, bool mayBeEmpty,
                              std::vector<Node>& out)
    {
        if (elmx_error e = readAttributes(collection, {}, Extra::None, scratch()))
            return e;
        const xmlNode* child = lmx::firstChildElement(collection);
        // For a required collection, the first child must already be a member; otherwise even an
        // empty collection fails.
        if (!mayBeEmpty && (child == nullptr || !isCore(child, member.name)))
            return fail(lmx::ELMX_MANDATORY_ELEMENT_MISSING, collection);
        // Members stop at the first child with another name, and endOf then rejects that child.
        for (; child != nullptr && isCore(child, member.name); child = lmx::nextElement(child)) {
            out.emplace_back();
            if (elmx_error e = readNode(child, member, out.back()))
                return e;
        }
        return endOf(collection, child);
    }

    elmx_error readObjectCollection(const xmlNode* collection)
    {
        if (elmx_error e = readAttributes(collection, {}, Extra::None, scratch()))
            return e;
        const xmlNode* child = lmx::firstChildElement(collection);
        if (child == nullptr || !isCore(child, "Object"))
            return fail(lmx::ELMX_MANDATORY_ELEMENT_MISSING, collection);
        // Every following element is counted, whatever its name, so the count is an upper bound
        // used only to reserve.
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

    // An optional member of a sequence read by its rule.
    elmx_error optionalNode(const xmlNode*& child, const NodeRule& rule, std::optional<Node>& out)
    {
        if (child == nullptr || !isCore(child, rule.name))
            return lmx::ELMX_OK;
        out.emplace();
        if (elmx_error e = readNode(child, rule, *out))
            return e;
        child = lmx::nextElement(child);
        return lmx::ELMX_OK;
    }

    elmx_error readObject(const xmlNode* node, Object& object)
    {
        // ObjectType, Name and Id are required and GUID is optional; all of them accept any
        // string.
        static const std::vector<AttributeRule> rules{{"ObjectType", true, ValueType::String},
                                                      {"Name", true, ValueType::String},
                                                      {"Id", true, ValueType::String},
                                                      {"GUID", false, ValueType::String}};
        if (elmx_error e = readAttributes(node, rules, Extra::None, object.attributes))
            return e;
        const xmlNode* child = lmx::firstChildElement(node);
        // CreationDate must be the first child, and its text must be a dateTime.
        if (child == nullptr || !isCore(child, "CreationDate"))
            return fail(lmx::ELMX_MANDATORY_ELEMENT_MISSING, node);
        if (!lmx::elementText(child, object.creationDate))
            return fail(lmx::ELMX_UNABLE_TO_READ_ELEMENT_VALUE, child);
        if (!lmx::isDateTime(object.creationDate))
            return fail(lmx::ELMX_VALUE_BAD_FORMAT, child);
        child = lmx::nextElement(child);
        if (elmx_error e = optionalNode(child, *mSchema.comment, object.comment))
            return e;
        if (child != nullptr && isCore(child, "ColorValues")) {
            object.hasColorValues = true;
            // ColorValues kinds from EPrivateSpectrum on are list kinds, whose consecutive runs
            // share an entry. Each element of a lower kind gets an entry of its own.
            if (elmx_error e = readChoice(child, mSchema.values, inner_ColorValues::EPrivateSpectrum,
                                          object.colorValues))
                return e;
            child = lmx::nextElement(child);
        }
        if (elmx_error e = optionalNode(child, *mSchema.colorDifferenceValues, object.colorDifferenceValues))
            return e;
        if (child != nullptr && isCore(child, "DeviceColorValues")) {
            object.hasDeviceColorValues = true;
            // With 0 as the first list kind, every device kind groups consecutive elements of the
            // same kind.
            if (elmx_error e = readChoice(child, mSchema.devices, 0, object.deviceColorValues))
                return e;
            child = lmx::nextElement(child);
        }
        // Zero or more TagCollection elements, each read by the same rule.
        for (; child != nullptr && isCore(child, "TagCollection"); child = lmx::nextElement(child)) {
            object.tagCollections.emplace_back();
            if (elmx_error e = readNode(child, *mSchema.tagCollection, object.tagCollections.back()))
                return e;
        }
        if (elmx_error e = optionalNode(child, *mSchema.physicalAttributes, object.physicalAttributes))
            return e;
        return endOf(node, child);
    }

    // Repeated choice: an entry is one element, or for list kinds the run of consecutive elements of a kind.
    template <typename Entry>
    elmx_error readChoice(const xmlNode* node, const std::vector<ColourRule>& rules,
                          std::uint32_t firstListKind, std::vector<Entry>& entries)
    {
        if (elmx_error e = readAttributes(node, {}, Extra::None, scratch()))
            return e;
        const xmlNode* child = lmx::firstChildElement(node);
        // ~0u marks "no previous element", so the first element opens an entry unless a rule's
        // kind is ~0u.
        std::uint32_t previousKind = ~0u;
        for (; child != nullptr; child = lmx::nextElement(child)) {
            const ColourRule* rule = findRule(rules, child);
            // The first child that no rule matches ends the loop, and endOf then reports it.
            if (rule == nullptr)
                break;
            // For example, with firstListKind 5 and kinds 2, 2, 7, 7, 8, the entries are [2], [2],
            // [7, 7] and [8].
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

    elmx_error readColour(const xmlNode* node, const ColourRule& rule, ColorElement& element)
    {
        element.element = rule.name;
        // Rules backed by a general NodeRule are read with readNode and flattened into the
        // ColorElement. Attributes and children are moved over, and any text is appended as an
        // unnamed text node.
        if (rule.node != nullptr) {
            Node copy;
            if (elmx_error e = readNode(node, *rule.node, copy))
                return e;
            element.attributes = std::move(copy.attributes);
            element.children = std::move(copy.children);
            if (!copy.text.empty()) {
                Node text;
                text.text = std::move(copy.text);
                element.children.push_back(std::move(text));
            }
            return lmx::ELMX_OK;
        }
        // Foreign rules also take attributes outside the core namespace; the others take xsi ones
        // only.
        if (elmx_error e = readAttributes(node, rule.attributes, rule.foreign ? Extra::Foreign : Extra::None,
                                          element.attributes))
            return e;
        if (rule.listText)
            return readSpectrum(node, element);
        if (rule.children.empty()) {
            // A non-foreign rule without children describes an empty element, so any child element
            // fails.
            if (!rule.foreign)
                return endOf(node, lmx::firstChildElement(node));
            // Private values: their own text, or foreign elements mixed with text.
            const xmlNode* first = lmx::firstChildElement(node);
            if (first == nullptr) {
                Node text;
                lmx::elementText(node, text.text);
                element.children.push_back(std::move(text)); // the element's own text, unnamed
                return lmx::ELMX_OK;
            }
            // Only foreign elements may appear here; a core one anywhere among them fails.
            for (const xmlNode* c = first; c != nullptr; c = lmx::nextElement(c))
                if (lmx::inNamespace(c, kCoreNamespace))
                    return fail(lmx::ELMX_BAD_END_OF_ELEMENT, node);
            keepContent(first, element.children);
            return lmx::ELMX_OK;
        }
        element.values.reserve(rule.children.size());
        element.children.reserve(rule.children.size());
        const xmlNode* child = lmx::firstChildElement(node);
        // Children may come in any order. Each is matched to the first rule of its name and
        // counted, with max enforced as it goes and min checked afterwards. For example, with max
        // 1, a second child of the same name fails.
        if (rule.anyOrder) {
            std::vector<int> counts(rule.children.size(), 0);
            for (; child != nullptr; child = lmx::nextElement(child)) {
                std::size_t r = 0;
                while (r < rule.children.size() && !isCore(child, rule.children[r].name))
                    ++r;
                // An unknown name ends the loop and leaves child for the foreign tail or for
                // endOf.
                if (r == rule.children.size())
                    break;
                if (rule.children[r].max >= 0 && counts[r] >= rule.children[r].max)
                    return fail(lmx::ELMX_BAD_END_OF_ELEMENT, node);
                ++counts[r];
                if (elmx_error e = readColourChild(child, rule.children[r], element))
                    return e;
            }
            for (std::size_t r = 0; r < rule.children.size(); ++r)
                if (counts[r] < rule.children[r].min)
                    return fail(lmx::ELMX_MANDATORY_ELEMENT_MISSING, node);
        } else {
            // Ordered children are read like a sequence in readNode: each rule greedily takes
            // consecutive children of its name up to max.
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
        }
        // Only children with inValues add to values, and MaxRange goes to maxRange instead, so
        // three means exactly three value children were read.
        if (std::strcmp(rule.name, "ColorAdobeRGB") == 0 && element.values.size() == 3)
            element.values.push_back(1.0); // an absent Alpha reads as opaque
        // For foreign rules, the trailing elements are kept whole. The first pass rejects any core
        // element before anything is appended, so a failure leaves children as they were.
        if (child != nullptr && rule.foreign) {
            for (const xmlNode* c = child; c != nullptr; c = lmx::nextElement(c))
                if (lmx::inNamespace(c, kCoreNamespace))
                    return fail(lmx::ELMX_BAD_END_OF_ELEMENT, node);
            for (const xmlNode* c = child; c != nullptr; c = lmx::nextElement(c))
                element.children.push_back(foreignElement(c));
            return lmx::ELMX_OK;
        }
        return endOf(node, child);
    }

    // The parsed numbers go to values, and the raw text is kept as well. On a bad format, numbers
    // parsed before the bad token stay in values.
    elmx_error readSpectrum(const xmlNode* node, ColorElement& element)
    {
        std::string text;
        if (!lmx::elementText(node, text))
            return fail(lmx::ELMX_UNABLE_TO_READ_ELEMENT_VALUE, node);
        if (!parseDoubleList(text, &element.values))
            return fail(lmx::ELMX_VALUE_BAD_FORMAT, node);
        Node textNode;
        textNode.text = std::move(text);
        element.children.push_back(std::move(textNode)); // the element's own text, unnamed
        return lmx::ELMX_OK;
    }

    elmx_error readColourChild(const xmlNode* child, const ChildRule& rule, ColorElement& element)
    {
        // Opaque children are kept through openNode, with no value check, and add nothing to
        // values.
        if (rule.type == ValueType::Opaque) {
            element.children.emplace_back();
            openNode(child, element.children.back());
            return lmx::ELMX_OK;
        }
        // Value children are core elements by construction: their namespace is left empty (written as cc:).
        Node copy;
        copy.name = rule.name;
        // A value child carries at most its one required attribute (SpectralPoint WL, Value Label).
        for (const xmlAttr* a = child->properties; a != nullptr; a = a->next) {
            if (isXsi(a)) {
                copy.attributes.push_back(Attribute{lmx::kXsiNamespace,
                                                    reinterpret_cast<const char*>(a->name),
                                                    lmx::attributeValue(a), lmx::prefixOf(a->ns)});
                continue;
            }
            // Any other attribute is rejected: a namespaced non-xsi one, one not named
            // requiredAttribute, or any attribute at all when the rule has none.
            if (a->ns != nullptr || rule.requiredAttribute == nullptr ||
                std::strcmp(reinterpret_cast<const char*>(a->name), rule.requiredAttribute) != 0)
                return fail(lmx::ELMX_UNEXPECTED_ATTRIBUTE, child);
            copy.attributes.push_back(
                Attribute{std::string(), rule.requiredAttribute, lmx::attributeValue(a), std::string()});
        }
        // The attribute may appear at most once in the loop's sense only by name; here it must be
        // present.
        if (rule.requiredAttribute != nullptr && copy.attribute(rule.requiredAttribute) == nullptr)
            return fail(lmx::ELMX_REQUIRED_ATTRIBUTES_MISSING, child);
        if (!lmx::elementText(child, copy.text))
            return fail(lmx::ELMX_UNABLE_TO_READ_ELEMENT_VALUE, child);
        double value = 0.0;
        if (elmx_error e = checkValue(rule.type, copy.text, &value))
            return fail(e, child);
        // MaxRange, parsed as a short by checkValue, is stored in maxRange and never in values.
        // Other children add their number only when inValues is set.
        if (std::strcmp(rule.name, "MaxRange") == 0)
            element.maxRange = static_cast<short>(value);
        else if (rule.inValues)
            element.values.push_back(value);
        // Each value child is also kept in children, together with its text and attributes.
        element.children.push_back(std::move(copy));
        return lmx::ELMX_OK;
    }

    elmx_error readCustomResources(const xmlNode* node)
    {
        // Any attribute is allowed here; any element outside the core namespace is an entry.
        (void)readAttributes(node, {}, Extra::Any, mDocument.mCustomResourcesAttributes);
        const xmlNode* child = lmx::firstChildElement(node);
        // Entries stop at the first core element, and endOf then rejects it.
        for (; child != nullptr && !lmx::inNamespace(child, kCoreNamespace);
             child = lmx::nextElement(child)) {
            inner_CustomResources entry;
            if (child->ns != nullptr && child->ns->href != nullptr)
                entry.ns = reinterpret_cast<const char*>(child->ns->href);
            entry.localName = name(child);
            // entry.xml holds the element's markup; standalone is filled only when
            // inheritedDeclarations returns something.
            entry.xml = lmx::dumpElement(child);
            const std::string declarations = lmx::inheritedDeclarations(child);
            if (!declarations.empty()) // else it declares what it uses itself, and is written as it stands
                entry.standalone = lmx::withDeclarations(entry.xml, child, declarations);
            mDocument.mCustomResources.push_back(std::move(entry));
        }
        return endOf(node, child);
    }

    // A shared buffer for attributes that are validated but not kept. Each call clears it, so a
    // returned reference is only valid until the next call.
    std::vector<Attribute>& scratch()
    {
        mScratch.clear();
        return mScratch;
    }

    // Filled directly as reading goes, so after a failure it holds a partial document until
    // CxF::read clears it.
    CxF& mDocument;
    const CoreSchema& mSchema;
    std::vector<Attribute> mScratch;
};

lmx::elmx_error CxF::read(const char* data, std::size_t size, const char* encoding)
{
    // Clearing first means a reused object never mixes old content with the new document.
    clear();
    lmx::XmlDocument xml;
    lmx::elmx_error error = xml.parse(data, size, encoding);
    if (error != lmx::ELMX_OK) {
        // A parse error records the parser's message instead of an element name, and reading stops
        // before the reader runs.
        mErrorDetail = std::string(lmx::elmx_error_text(error)) + ": " + xml.message();
        return error;
    }
    // The reader is a temporary that writes straight into *this.
    error = CxFReader(*this).read(xml.root());
    if (error != lmx::ELMX_OK) {
        // Keep the reason; a failed load leaves no half document behind.
        std::string detail = std::move(mErrorDetail);
        // The detail is saved around clear(), so the message survives whatever clear() resets.
        clear();
        mErrorDetail = std::move(detail);
    }
    return error;
}

// error, when given, is preset and then receives read's result. A null encoding is passed through
// to the parser, and on failure the object is left cleared apart from the error detail.
CxF::CxF(const std::string& text, lmx::elmx_error* error)
{
    if (error != nullptr)
        *error = lmx::ELMX_UNDEFINED_ERROR;
    const lmx::elmx_error result = read(text.data(), text.size(), nullptr);
    if (error != nullptr)
        *error = result;
}

} // namespace cc
