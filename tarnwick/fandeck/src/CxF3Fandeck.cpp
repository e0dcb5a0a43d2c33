// Reading of the fandeck extension. Every element runs the same procedure, and the first error ends the whole
// reading, so the order of the checks decides which number a broken text gets:
//   1. attributes in document order (undeclared: 39; a bad boolean: 35), then required attributes (25);
//   2. content by its kind (all group: 32/2/30/21; sequence and repeated choice take what fits; text:
//   29/35/38);
//   3. anything left over before the end tag: 10.
// Character data between the child elements of element-only content is ignored.
#include <cstring>

#include "tarnwick/fandeck/CxF3Fandeck.h"

using lmx::elmx_error;

// Shared state of one reading: each unmarshal method gets the same reader and returns the first
// non-OK code at once, so the detail kept here describes the error that ended the reading. On
// success nothing calls fail(), so the detail stays empty.
class FandeckReader
{
public:
    // One declared attribute of an element: its name, whether it must be in the xml namespace
    // (`lang`) or carry no namespace at all, whether it must appear, and the FandeckText that
    // receives its value and presence.
    struct Slot
    {
        const char* name; // unqualified attribute name, or "lang" for xml:lang
        bool lang;
        bool required;
        FandeckText* text;
    };

    // Formats the detail as "<code> <code text>: <element name>" and returns `error` unchanged, so
    // callers can write `return fail(...)`. A null item leaves the name part empty, as for a
    // document with no root.
    elmx_error fail(elmx_error error, const xmlNode* item)
    {
        mDetail = std::to_string(static_cast<int>(error)) + " " + lmx::elmx_error_text(error) + ": " +
                  (item != nullptr ? reinterpret_cast<const char*>(item->name) : "");
        return error;
    }

    const std::string& detail() const { return mDetail; }

    // Null-safe, so loops can test whatever follows the last child. The element must be in
    // kFandeckNamespace; the same local name in another namespace does not match.
    static bool is(const xmlNode* node, const char* localName)
    {
        return node != nullptr && lmx::hasName(node, kFandeckNamespace, localName);
    }

    // Attributes; `primary` receives a boolean attribute named Primary (Harmony only).
    elmx_error attributes(const xmlNode* node, std::initializer_list<Slot> slots, bool* primary = nullptr,
                          bool* primaryPresent = nullptr)
    {
        // Attributes are checked in document order, and the first one that matches nothing fails
        // at once. An undeclared attribute is therefore reported even when a required one is also
        // missing.
        for (const xmlAttr* a = node->properties; a != nullptr; a = a->next) {
            const char* uri = a->ns != nullptr ? reinterpret_cast<const char*>(a->ns->href) : nullptr;
            const char* name = reinterpret_cast<const char*>(a->name);
            // Attributes in the xsi namespace are skipped for every element and never count as
            // undeclared.
            if (uri != nullptr && std::strcmp(uri, lmx::kXsiNamespace) == 0)
                continue;
            const bool xmlNs = uri != nullptr && std::strcmp(uri, lmx::kXmlNamespace) == 0;
            const Slot* slot = nullptr;
            // A slot with `lang` matches only the xml-namespaced attribute; any other slot matches
            // only an unqualified one. For example, a namespaced `Id` on Method is undeclared.
            for (const Slot& s : slots)
                if (std::strcmp(s.name, name) == 0 && (s.lang ? xmlNs : uri == nullptr))
                    slot = &s;
            if (slot != nullptr) {
                // `present` is set even for an empty value. The required check below reads only
                // this flag, never the value.
                slot->text->value = lmx::attributeValue(a);
                slot->text->present = true;
                continue;
            }
            // Primary is recognised only when the caller passes `primary`. `primaryPresent` is
            // then dereferenced without a check, so such callers must pass both pointers.
            if (primary != nullptr && uri == nullptr && std::strcmp(name, "Primary") == 0) {
                if (!lmx::parseBoolean(lmx::attributeValue(a), *primary))
                    return fail(lmx::ELMX_VALUE_BAD_FORMAT, node);
                *primaryPresent = true;
                continue;
            }
            // Anything not matched above fails. This includes an unqualified Primary on every
            // element except Harmony.
            return fail(lmx::ELMX_UNEXPECTED_ATTRIBUTE, node);
        }
        // The required check runs only after every attribute has been accepted.
        for (const Slot& s : slots)
            if (s.required && !s.text->present)
                return fail(lmx::ELMX_REQUIRED_ATTRIBUTES_MISSING, node);
        return lmx::ELMX_OK;
    }

    // Reads the element's text content into `value`; a failure is reported against this element.
    elmx_error text(const xmlNode* node, std::string& value)
    {
        if (!lmx::elementText(node, value))
            return fail(lmx::ELMX_UNABLE_TO_READ_ELEMENT_VALUE, node);
        return lmx::ELMX_OK;
    }

    // A string element without attributes of its own (Identification's members, FandeckName, ...).
    elmx_error plainText(const xmlNode* node, std::string& value)
    {
        // The empty slot list means any attribute except xsi ones fails before the text is read.
        if (elmx_error e = attributes(node, {}))
            return e;
        return text(node, value);
    }

    // `leftover` is the first child element that no content reader consumed, for example one out
    // of sequence or one with an unknown name. Any such element fails the parent.
    elmx_error endOf(const xmlNode* node, const xmlNode* leftover)
    {
        return leftover == nullptr ? lmx::ELMX_OK : fail(lmx::ELMX_BAD_END_OF_ELEMENT, node);
    }

    // An all group: members in any order, each at most once; `read` reads member `index` from `child`.
    template <std::size_t N, typename Read>
    elmx_error allGroup(const xmlNode* node, const char* const (&members)[N], std::size_t requiredCount,
                        bool emptyRefused, FandeckOrder& order, Read read)
    {
        // All-group elements take no attributes of their own.
        if (elmx_error e = attributes(node, {}))
            return e;
        const xmlNode* child = lmx::firstChildElement(node);
        // An element with no children is refused only when `emptyRefused` is set. Otherwise it
        // passes only if `requiredCount` is 0, as for Relations, SpecialColors and Supplements.
        if (child == nullptr && emptyRefused)
            return fail(lmx::ELMX_UNEXPECTED_EMPTY_ELEMENT, node);
        for (; child != nullptr; child = lmx::nextElement(child)) {
            // Member names in each list are distinct, so at most one index matches.
            int index = -1;
            for (std::size_t m = 0; m < N; ++m)
                if (is(child, members[m]))
                    index = static_cast<int>(m);
            if (index < 0)
                return fail(lmx::ELMX_UNKNOWN_XS_ALL_ELEMENT, child);
            // `order` is the caller's member record in document order. A second copy of a member
            // fails before it is read. The record is not cleared here; Fandeck::unmarshal resets
            // the whole tree before each reading.
            for (int seen : order)
                if (seen == index)
                    return fail(lmx::ELMX_ALL_CARDINALITY, child);
            // The index is recorded before reading, so it is in `order` even when reading that
            // member fails.
            order.push_back(index);
            // A member's own error ends the group at once, before the required members are
            // checked.
            if (elmx_error e = read(index, child))
                return e;
        }
        // The required members are the first `requiredCount` of the list.
        for (std::size_t m = 0; m < requiredCount; ++m) {
            bool found = false;
            for (int seen : order)
                found = found || seen == static_cast<int>(m);
            if (!found)
                return fail(lmx::ELMX_MANDATORY_ELEMENT_MISSING, node);
        }
        return lmx::ELMX_OK;
    }

    // A run of child elements named `name`, each read into a new entry of `list`; returns the first other.
    template <typename T> elmx_error run(const xmlNode*& child, const char* name, std::vector<T>& list)
    {
        // Stops at the first child with another name, or at null. `child` is left on it for the
        // next run or for endOf(). An empty run is accepted.
        for (; is(child, name); child = lmx::nextElement(child)) {
            // The entry is appended before it is read. On failure a half-read entry stays in
            // `list`, but the reading ends with the error anyway.
            list.emplace_back();
            if (elmx_error e = list.back().unmarshal(*this, child))
                return e;
        }
        return lmx::ELMX_OK;
    }

private:
    std::string mDetail;
};

// ---- text elements with one attribute ----

#define TW_FANDECK_TEXT_READ(Class, Attr, XmlName, Lang, Required, Text)                                     \
    elmx_error Class::unmarshal(FandeckReader& reader, const xmlNode* node)                                  \
    {                                                                                                        \
        if (elmx_error e = reader.attributes(node, {{XmlName, Lang, Required, &m##Attr}}))                   \
            return e;                                                                                        \
        if (elmx_error e = reader.text(node, m##Text.value))                                                 \
            return e;                                                                                        \
        m##Text.present = true;                                                                              \
        return lmx::ELMX_OK;                                                                                 \
    }

// Each expansion reads one declared attribute, then the element text. The text's `present` flag is
// set only after both succeed.
TW_FANDECK_TEXT_READ(Colors_Color, Id, "Id", false, true, Color)
TW_FANDECK_TEXT_READ(Method, Id, "Id", false, true, Method)
TW_FANDECK_TEXT_READ(Ingredient, Id, "Id", false, true, Ingredient)
TW_FANDECK_TEXT_READ(inner_ShortNames_Color, ColorId, "ColorId", false, false, Color)
TW_FANDECK_TEXT_READ(inner_ShortNames_Ingredient, IngredientId, "IngredientId", false, false, Ingredient)
TW_FANDECK_TEXT_READ(inner_ShortNames_HarmonyMethod, MethodId, "MethodId", false, false, HarmonyMethod)
TW_FANDECK_TEXT_READ(inner_Names_Color, ColorId, "ColorId", false, true, Color)
TW_FANDECK_TEXT_READ(inner_Names_Ingredient, IngredientId, "IngredientId", false, true, Ingredient)
TW_FANDECK_TEXT_READ(HarmonyMethod, MethodId, "MethodId", false, true, HarmonyMethod)
TW_FANDECK_TEXT_READ(Name, lang, "lang", true, true, Name)
TW_FANDECK_TEXT_READ(ExcludeFromMatching, Device, "Device", false, true, ExcludeFromMatching)
TW_FANDECK_TEXT_READ(Field, Name, "Name", false, true, Field)
TW_FANDECK_TEXT_READ(Note, Kind, "Kind", false, true, Note)

#undef TW_FANDECK_TEXT_READ

// ---- identification, colours, pages ----

elmx_error Identification::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    // `targets` follows the order of `members`, so the group's index picks the string to fill.
    // Only Name is required, and an empty Identification is refused.
    static const char* const members[] = {"Name", "Edition", "Supplier", "GUID", "Version"};
    std::string* const targets[] = {&mName, &mEdition, &mSupplier, &mGUID, &mVersion};
    // Each member is a plain text element, so an attribute on, say, GUID fails.
    return reader.allGroup(node, members, 1, true, mOrder, [&](int index, const xmlNode* child) {
        return reader.plainText(child, *targets[index]);
    });
}

// A plain sequence of Color elements. An empty Colors element is accepted, and any non-Color child
// is left over and fails.
elmx_error Colors::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(node, {}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    if (elmx_error e = reader.run(child, "Color", mColor))
        return e;
    return reader.endOf(node, child);
}

// All three orders are optional, and an empty Relations element is accepted.
elmx_error Relations::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    static const char* const members[] = {"PageOrder", "RowOrder", "ColumnOrder"};
    std::string* const targets[] = {&mPageOrder, &mRowOrder, &mColumnOrder};
    return reader.allGroup(node, members, 0, false, mOrder, [&](int index, const xmlNode* child) {
        std::string& value = *targets[index];
        // The text is read first, so an unreadable value fails with the read error before the
        // enumeration check runs.
        if (elmx_error e = reader.plainText(child, value))
            return e;
        // Compared as written: no whitespace is trimmed from an enumeration value.
        if (value != "ElementOrder" && value != "Alphabetic" && value != "Numeric")
            return reader.fail(lmx::ELMX_VALUE_NOT_ENUMERATED, child);
        return lmx::ELMX_OK;
    });
}

// Only ColorId is required. Sample must have no child elements at all.
elmx_error Sample::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(node, {{"ColorId", false, true, &mColorId},
                                                {"Column", false, false, &mColumn},
                                                {"ObjectId", false, false, &mObjectId},
                                                {"Row", false, false, &mRow}}))
        return e;
    return reader.endOf(node, lmx::firstChildElement(node));
}

// The page name is optional. Samples keep their document order in `mSample`.
elmx_error Page::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(node, {{"Name", false, false, &mName}}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    if (elmx_error e = reader.run(child, "Sample", mSample))
        return e;
    return reader.endOf(node, child);
}

elmx_error Pages::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(node, {}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    // Relations is accepted only as the first child. A Relations after a Page is left over and
    // fails the Pages element.
    if (FandeckReader::is(child, "Relations")) {
        mRelationsPresent = true;
        if (elmx_error e = mRelations.unmarshal(reader, child))
            return e;
        child = lmx::nextElement(child);
    }
    if (elmx_error e = reader.run(child, "Page", mPage))
        return e;
    return reader.endOf(node, child);
}

// ---- harmonies and formulas ----

elmx_error Methods::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    // Same shape as Colors: attributes, a run of Method, then nothing else.
    if (elmx_error e = reader.attributes(node, {}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    if (elmx_error e = reader.run(child, "Method", mMethod))
        return e;
    return reader.endOf(node, child);
}

// Primary is optional and must parse as a boolean, while ColorId and MethodId are required. Both
// pointers are passed, as attributes() needs.
elmx_error Harmony::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(
            node, {{"ColorId", false, true, &mColorId}, {"MethodId", false, true, &mMethodId}}, &mPrimary,
            &mPrimaryPresent))
        return e;
    return reader.endOf(node, lmx::firstChildElement(node));
}

// Each Harmony child becomes its own inner entry. Its kind is set before harmony() is used to read
// it.
elmx_error Color::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(node, {{"ColorId", false, true, &mColorId}}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    for (; FandeckReader::is(child, "Harmony"); child = lmx::nextElement(child)) {
        mInner.emplace_back();
        mInner.back().kind = inner_Color::EHarmony;
        if (elmx_error e = mInner.back().harmony().unmarshal(reader, child))
            return e;
    }
    return reader.endOf(node, child);
}

// An optional leading Methods element, then Color entries. A Methods after a Color fails as
// leftover.
elmx_error ColorHarmonies::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(node, {}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    if (FandeckReader::is(child, "Methods")) {
        mMethodsPresent = true;
        if (elmx_error e = mMethods.unmarshal(reader, child))
            return e;
        child = lmx::nextElement(child);
    }
    if (elmx_error e = reader.run(child, "Color", mColor))
        return e;
    return reader.endOf(node, child);
}

// Same sequence shape as Colors, with Ingredient entries.
elmx_error Ingredients::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(node, {}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    if (elmx_error e = reader.run(child, "Ingredient", mIngredient))
        return e;
    return reader.endOf(node, child);
}

// IngredientId is required, and the element text must parse as a decimal.
elmx_error Amount::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(node, {{"IngredientId", false, true, &mIngredientId}}))
        return e;
    std::string text;
    if (elmx_error e = reader.text(node, text))
        return e;
    // Only the stored copy is whitespace-collapsed; the number is parsed from the text as read.
    mAmountText = lmx::collapseWhitespace(text);
    if (!lmx::parseDecimal(text, mAmount))
        return reader.fail(lmx::ELMX_VALUE_BAD_FORMAT, node);
    // Marked present only after parsing succeeds.
    mAmountPresent = true;
    return lmx::ELMX_OK;
}

// A formula is a ColorId and a run of Amount children; a Formula without Amounts is accepted.
elmx_error Formula::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(node, {{"ColorId", false, true, &mColorId}}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    if (elmx_error e = reader.run(child, "Amount", mAmount))
        return e;
    return reader.endOf(node, child);
}

// Ingredients is optional and must come first, before any Formula.
elmx_error ColorFormulas::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(node, {}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    if (FandeckReader::is(child, "Ingredients")) {
        mIngredientsPresent = true;
        if (elmx_error e = mIngredients.unmarshal(reader, child))
            return e;
        child = lmx::nextElement(child);
    }
    if (elmx_error e = reader.run(child, "Formula", mFormula))
        return e;
    return reader.endOf(node, child);
}

// ---- supplements ----

const std::string& inner_ShortNames::empty()
{
    // A function-local static, so the reference returned stays valid for the program's lifetime.
    static const std::string none;
    return none;
}

namespace {

// One entry of ShortNames or Names; the two differ only in the classes of their attributed alternatives.
template <typename Entry>
elmx_error readNameEntry(FandeckReader& reader, const xmlNode* child, Entry& entry, std::string& text)
{
    // Handles only the two plain-text alternatives. For Color, Ingredient and HarmonyMethod it
    // returns OK without touching `kind`, and the caller reads them itself.
    if (FandeckReader::is(child, "FandeckName")) {
        entry.kind = Entry::EFandeckName;
        return reader.plainText(child, text);
    }
    if (FandeckReader::is(child, "FandeckEdition")) {
        entry.kind = Entry::EFandeckEdition;
        return reader.plainText(child, text);
    }
    return lmx::ELMX_OK;
}

bool isNameEntry(const xmlNode* child)
{
    // The child elements allowed in a ShortNames or Names list. The loops continue while the child
    // is any of these, so the alternatives may repeat in any order.
    static const char* const names[] = {"FandeckName", "FandeckEdition", "Color", "Ingredient",
                                        "HarmonyMethod"};
    for (const char* name : names)
        if (FandeckReader::is(child, name))
            return true;
    return false;
}

} // namespace

elmx_error ShortNames::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(node, {}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    // The reading ends at the first element outside the five alternatives; endOf() then fails if
    // one is there.
    for (; isNameEntry(child); child = lmx::nextElement(child)) {
        mInner.emplace_back();
        inner_ShortNames& entry = mInner.back();
        // The plain-text alternatives fill `mText`. The attributed branches below replace `e` only
        // for their own element names, so exactly one reading happens per entry.
        elmx_error e = readNameEntry(reader, child, entry, entry.mText);
        if (FandeckReader::is(child, "Color")) {
            entry.kind = inner_ShortNames::EColor;
            e = entry.mColor.unmarshal(reader, child);
        } else if (FandeckReader::is(child, "Ingredient")) {
            entry.kind = inner_ShortNames::EIngredient;
            e = entry.mIngredient.unmarshal(reader, child);
        } else if (FandeckReader::is(child, "HarmonyMethod")) {
            entry.kind = inner_ShortNames::EHarmonyMethod;
            e = entry.mHarmonyMethod.unmarshal(reader, child);
        }
        if (e != lmx::ELMX_OK)
            return e;
    }
    return reader.endOf(node, child);
}

elmx_error Names::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    // A Names element must carry xml:lang. Its entries read the same alternatives as ShortNames,
    // but their Color and Ingredient classes require the id attribute.
    if (elmx_error e = reader.attributes(node, {{"lang", true, true, &mLang}}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    for (; isNameEntry(child); child = lmx::nextElement(child)) {
        mInner.emplace_back();
        inner_Names& entry = mInner.back();
        elmx_error e = readNameEntry(reader, child, entry, entry.mText);
        if (FandeckReader::is(child, "Color")) {
            entry.kind = inner_Names::EColor;
            e = entry.mColor.unmarshal(reader, child);
        } else if (FandeckReader::is(child, "Ingredient")) {
            entry.kind = inner_Names::EIngredient;
            e = entry.mIngredient.unmarshal(reader, child);
        } else if (FandeckReader::is(child, "HarmonyMethod")) {
            entry.kind = inner_Names::EHarmonyMethod;
            e = entry.mHarmonyMethod.unmarshal(reader, child);
        }
        if (e != lmx::ELMX_OK)
            return e;
    }
    return reader.endOf(node, child);
}

elmx_error LocalizedNames::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(node, {}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    // An empty LocalizedNames is accepted.
    if (elmx_error e = reader.run(child, "Names", mNames))
        return e;
    return reader.endOf(node, child);
}

elmx_error Region::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    // Company is required. Each Name child needs its own xml:lang, as read by its expansion above.
    if (elmx_error e = reader.attributes(node, {{"Company", false, true, &mCompany}}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    if (elmx_error e = reader.run(child, "Name", mName))
        return e;
    return reader.endOf(node, child);
}

elmx_error SalesRegions::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(node, {}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    // A run of Region entries and nothing else.
    if (elmx_error e = reader.run(child, "Region", mRegion))
        return e;
    return reader.endOf(node, child);
}

elmx_error SpecialColors::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    static const char* const members[] = {"ExcludeFromMatching"};
    // A one-member all group: ExcludeFromMatching may appear at most once, and SpecialColors may
    // be empty.
    return reader.allGroup(node, members, 0, false, mOrder, [&](int, const xmlNode* child) {
        return mExcludeFromMatching.unmarshal(reader, child);
    });
}

elmx_error Layout::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    // Device is required; the Field run may be empty.
    if (elmx_error e = reader.attributes(node, {{"Device", false, true, &mDevice}}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    if (elmx_error e = reader.run(child, "Field", mField))
        return e;
    return reader.endOf(node, child);
}

elmx_error Notes_Color::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(node, {{"ColorId", false, true, &mColorId}}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    // One entry takes the whole run of consecutive Note elements.
    while (FandeckReader::is(child, "Note")) {
        mInner.emplace_back();
        mInner.back().kind = Notes_Color_inner_Color::ENote;
        if (elmx_error e = reader.run(child, "Note", mInner.back().notes()))
            return e;
    }
    return reader.endOf(node, child);
}

elmx_error Notes::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    // Notes requires xml:lang, like Names.
    if (elmx_error e = reader.attributes(node, {{"lang", true, true, &mLang}}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    if (elmx_error e = reader.run(child, "Color", mColor))
        return e;
    return reader.endOf(node, child);
}

elmx_error CustomColorNotes::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    if (elmx_error e = reader.attributes(node, {}))
        return e;
    const xmlNode* child = lmx::firstChildElement(node);
    // Every Layout must come before every Notes element. A Layout after a Notes is left over and
    // fails.
    if (elmx_error e = reader.run(child, "Layout", mLayout))
        return e;
    if (elmx_error e = reader.run(child, "Notes", mNotes))
        return e;
    return reader.endOf(node, child);
}

elmx_error Supplements::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    static const char* const members[] = {"ShortNames", "LocalizedNames", "SalesRegions", "SpecialColors",
                                          "CustomColorNotes"};
    // The switch cases follow the order of `members`; the default case is index 4,
    // CustomColorNotes.
    return reader.allGroup(node, members, 0, false, mOrder, [&](int index, const xmlNode* child) {
        switch (index) {
        case 0:
            return mShortNames.unmarshal(reader, child);
        case 1:
            return mLocalizedNames.unmarshal(reader, child);
        case 2:
            return mSalesRegions.unmarshal(reader, child);
        case 3:
            return mSpecialColors.unmarshal(reader, child);
        default:
            return mCustomColorNotes.unmarshal(reader, child);
        }
    });
}

// ---- the root ----

elmx_error Fandeck::unmarshal(FandeckReader& reader, const xmlNode* node)
{
    static const char* const members[] = {"Identification", "Colors",        "Pages",
                                          "ColorHarmonies", "ColorFormulas", "Supplements"};
    // The first three members are required, and an empty root is refused.
    return reader.allGroup(node, members, 3, true, mOrder, [&](int index, const xmlNode* child) {
        switch (index) {
        case 0:
            return mIdentification.unmarshal(reader, child);
        case 1:
            return mColors.unmarshal(reader, child);
        case 2:
            return mPages.unmarshal(reader, child);
        case 3:
            return mColorHarmonies.unmarshal(reader, child);
        case 4:
            return mColorFormulas.unmarshal(reader, child);
        default:
            return mSupplements.unmarshal(reader, child);
        }
    });
}

elmx_error Fandeck::unmarshal(const char* data, std::size_t size)
{
    // A second reading replaces the first, never merges into it.
    *this = Fandeck();
    lmx::XmlDocument xml;
    elmx_error error = xml.parse(data, size);
    // A parse failure is detailed with the parser's own message rather than an element name.
    if (error != lmx::ELMX_OK) {
        mErrorDetail = std::to_string(static_cast<int>(error)) + " " + lmx::elmx_error_text(error) + ": " +
                       xml.message();
        return error;
    }
    FandeckReader reader;
    // The root may be null; is() and fail() both accept that.
    const xmlNode* root = xml.root();
    // The extension text is read on its own: the namespace must be declared inside it.
    if (!FandeckReader::is(root, "Fandeck"))
        error = reader.fail(lmx::ELMX_ELEMENT_NOT_FOUND, root);
    else
        error = unmarshal(reader, root);
    // The reader's detail is copied even on success, which clears any detail left from an earlier
    // reading.
    mErrorDetail = reader.detail();
    return error;
}

Fandeck::Fandeck(const std::string& text, lmx::elmx_error* error)
{
    // Preset, so if reading throws, `*error` still holds the undefined-error code rather than a
    // stale value.
    if (error != nullptr)
        *error = lmx::ELMX_UNDEFINED_ERROR;
    // The text is read in place by size, not up to a terminator, so embedded zero bytes reach the
    // parser.
    const elmx_error result = unmarshal(text.data(), text.size());
    if (error != nullptr)
        *error = result;
}
