// Reads the uploaded CxF3 document and its fandeck extension, orders the samples by page, row and column and
// writes the image: magic, version, then the identification, harmony-method and colour-table sections.
// Every table is a hash table keyed by views into the documents, so the work grows linearly with the colours.
#include <algorithm>
#include <cfloat>
#include <cstring>

#include "FandeckTables.h"
#include "tarnwick/fandeck/FandeckBuilder.h"

// Maps a language tag to its 1-based position in the table, so "fr" gives 3 and "zh-Hans" gives 8.
// The match is exact and case-sensitive, and any other tag, the empty one included, gives 0, so
// ids run from 0 to 22.
std::uint16_t getLangId(const std::string& tag)
{
    static const char* const tags[] = {"en", "de", "fr",          "it", "es", "ar", "sv", "zh-Hans",
                                       "ja", "ko", "zh-cmn-Hans", "tr", "da", "no", "nl", "fr-CA",
                                       "el", "pt", "ru",          "th", "hi", "pa"};
    for (std::size_t i = 0; i < sizeof(tags) / sizeof(tags[0]); ++i)
        if (tag == tags[i])
            return static_cast<std::uint16_t>(i + 1);
    return 0;
}

// Orders patches by page, then row, then column, comparing the name before the number at each
// level. setKey fills only one of the two per level, so the other keeps the same value in every
// patch, ties, and leaves the decision to the next level.
bool Patch::operator<(const Patch& other) const
{
    if (int c = pageName.compare(other.pageName))
        return c < 0;
    if (pageNumber != other.pageNumber)
        return pageNumber < other.pageNumber;
    if (int c = rowName.compare(other.rowName))
        return c < 0;
    if (rowNumber != other.rowNumber)
        return rowNumber < other.rowNumber;
    if (int c = columnName.compare(other.columnName))
        return c < 0;
    return columnNumber < other.columnNumber;
}

namespace fandeck {

namespace {

// A "Numeric" sort key: the leading number of the text, never NaN (which would break the sort's ordering).
float numericKey(const std::string& text)
{
    // Clamping to the float range before the cast keeps the conversion defined: a leading number
    // of 1e300 becomes FLT_MAX rather than an out-of-range float.
    const double value = lmx::leadingNumber(text);
    return static_cast<float>(std::clamp(value, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX)));
}

// Fills the name for "Alphabetic" and the number for "Numeric". Any other order leaves both as
// they are, so every patch ties at that level and stable_sort keeps document order there.
void setKey(const std::string& order, const std::string& text, std::string& name, float& number)
{
    if (order == "Alphabetic")
        name = text;
    else if (order == "Numeric")
        number = numericKey(text);
}

// Builds the lookup tables the colour-table writer reads. The steps depend on their order: short
// colour names must be entered before colour names, and the sort must run before colour positions
// are taken.
void buildTables(FandeckTables& t)
{
    const Fandeck& ext = *t.extension;
    const Supplements& supplements = ext.get_Supplements();

    // Only objects with an Id attribute in no namespace enter the table; if an object has several,
    // the last one found is used.
    for (const cc::Object& object : t.core->objects()) {
        const std::string* id = nullptr;
        for (const cc::Attribute& a : object.attributes)
            if (a.ns.empty() && a.name == "Id")
                id = &a.value;
        if (id != nullptr)
            FandeckTables::enter(t.objects, std::string_view(*id), &object);
    }

    // Notes: each element's own colour positions; the last element of a language supplies the texts.
    t.lastNotesOfLanguage.fill(-1);
    const CustomColorNotes& notes = supplements.get_CustomColorNotes();
    for (std::size_t n = 0; n < notes.size_Notes(); ++n) {
        const Notes& element = notes.get_Notes(n);
        // Unknown language tags give 0, so all such Notes elements share one slot in
        // lastNotesOfLanguage.
        const std::uint16_t language = getLangId(element.get_lang());
        t.notesLanguage.push_back(language);
        t.notesColours.emplace_back();
        for (std::size_t c = 0; c < element.size_Color(); ++c) {
            const std::string_view colorId(element.get_Color(c).get_ColorId());
            // emplace keeps the first position of a colour id that repeats inside one element, so
            // the element is listed in notesOfColour only once for that colour.
            if (t.notesColours.back().emplace(colorId, c).second)
                t.notesOfColour[colorId].push_back(n);
        }
        // A later element of the same language overwrites the earlier one, so the slot ends up
        // holding the last.
        t.lastNotesOfLanguage[language] = static_cast<int>(n);
    }

    const ShortNames& shortNames = supplements.get_ShortNames();
    for (std::size_t i = 0; i < shortNames.size_inner_ShortNames(); ++i) {
        const inner_ShortNames& entry = shortNames.get_inner_ShortNames(i);
        if (entry.kind == inner_ShortNames::EColor)
            FandeckTables::enter(t.shortColourNames, std::string_view(entry.get_Color().get_ColorId()),
                                 std::string_view(entry.get_Color().get_Color()));
        else if (entry.kind == inner_ShortNames::EIngredient)
            FandeckTables::enter(t.shortIngredientNames,
                                 std::string_view(entry.get_Ingredient().get_IngredientId()),
                                 std::string_view(entry.get_Ingredient().get_Ingredient()));
    }
    const Colors& colours = ext.get_Colors();
    for (std::size_t i = 0; i < colours.size_Color(); ++i) {
        const Colors_Color& colour = colours.get_Color(i);
        // The short name, when one exists, takes precedence over the colour's full name; this
        // lookup is why short names must be entered first.
        const auto shortName = t.shortColourNames.find(colour.get_Id());
        FandeckTables::enter(t.colourNames, std::string_view(colour.get_Id()),
                             shortName != t.shortColourNames.end() ? shortName->second
                                                                   : std::string_view(colour.get_Color()));
    }

    // Samples in page order; equal keys keep document order.
    const Pages& pages = ext.get_Pages();
    const Relations& relations = pages.get_Relations();
    for (std::size_t p = 0; p < pages.size_Page(); ++p) {
        const Page& page = pages.get_Page(p);
        for (std::size_t s = 0; s < page.size_Sample(); ++s) {
            const Sample& sample = page.get_Sample(s);
            Patch patch;
            patch.pageIndex = static_cast<std::int32_t>(p);
            patch.sampleIndex = static_cast<std::int32_t>(s);
            setKey(relations.get_PageOrder(), page.get_Name(), patch.pageName, patch.pageNumber);
            setKey(relations.get_RowOrder(), sample.get_Row(), patch.rowName, patch.rowNumber);
            setKey(relations.get_ColumnOrder(), sample.get_Column(), patch.columnName, patch.columnNumber);
            t.patches.push_back(std::move(patch));
        }
    }
    // stable_sort rather than sort, so samples with equal keys keep their page and sample order
    // from the document.
    std::stable_sort(t.patches.begin(), t.patches.end());

    // Positions are ranks in the sorted order, which is also the record order, so a harmony
    // partner's position is its record number.
    for (std::size_t i = 0; i < t.patches.size(); ++i) {
        const Patch& patch = t.patches[i];
        const Sample& sample = pages.get_Page(static_cast<std::size_t>(patch.pageIndex))
                                   .get_Sample(static_cast<std::size_t>(patch.sampleIndex));
        FandeckTables::enter(t.colourPositions, std::string_view(sample.get_ColorId()),
                             static_cast<std::uint32_t>(i));
    }
    const ColorFormulas& formulas = ext.get_ColorFormulas();
    const Ingredients& ingredients = formulas.get_Ingredients();
    for (std::size_t i = 0; i < ingredients.size_Ingredient(); ++i) {
        const Ingredient& ingredient = ingredients.get_Ingredient(i);
        FandeckTables::enter(t.ingredientNames, std::string_view(ingredient.get_Id()),
                             std::string_view(ingredient.get_Ingredient()));
        // Positions are keyed by the ingredient text, not its id: formulaEntries goes from id to
        // this text through ingredientNames, then to the position. The fourth ingredient, for
        // example, gets position 3.
        FandeckTables::enter(t.ingredientPositions, std::string_view(ingredient.get_Ingredient()), i);
    }
    for (std::size_t i = 0; i < formulas.size_Formula(); ++i)
        FandeckTables::enter(t.formulas, std::string_view(formulas.get_Formula(i).get_ColorId()), i);
    const ColorHarmonies& harmonies = ext.get_ColorHarmonies();
    for (std::size_t i = 0; i < harmonies.get_Methods().size_Method(); ++i)
        FandeckTables::enter(t.methods, std::string_view(harmonies.get_Methods().get_Method(i).get_Id()), i);
    for (std::size_t i = 0; i < harmonies.size_Color(); ++i)
        FandeckTables::enter(t.harmonyColours, std::string_view(harmonies.get_Color(i).get_ColorId()), i);
}

// Writes the six identification lines, then the short name and a zero u16. Next come the names of
// the first sales region only, each as a language id and a line; with no region, the name count is
// simply 0.
void writeIdentification(const Fandeck& ext, const std::string& sku, sectionHelper& out)
{
    const Identification& id = ext.get_Identification();
    out.addUtf16LineP(id.get_Name());
    out.addUtf16LineP(id.get_Edition());
    out.addUtf16LineP(id.get_Supplier());
    out.addUtf16LineP(id.get_GUID());
    out.addUtf16LineP(id.get_Version());
    out.addUtf16LineP(sku);
    // The short fandeck name is the last FandeckName entry.
    std::string shortName;
    const ShortNames& shortNames = ext.get_Supplements().get_ShortNames();
    for (std::size_t i = 0; i < shortNames.size_inner_ShortNames(); ++i)
        if (shortNames.get_inner_ShortNames(i).kind == inner_ShortNames::EFandeckName)
            shortName = shortNames.get_inner_ShortNames(i).get_FandeckName();
    out.addUtf16LineP(shortName);
    out.addU16(0);
    const SalesRegions& regions = ext.get_Supplements().get_SalesRegions();
    if (regions.size_Region() == 0) {
        out.addU16(0);
        return;
    }
    const Region& region = regions.get_Region(0);
    // The name count is written as a u16, so more than 65535 names throw instead of wrapping.
    if (region.size_Name() > 0xFFFF)
        throw FandeckBuildError("more sales-region names than a u16 counts");
    out.addU16(static_cast<std::uint16_t>(region.size_Name()));
    for (std::size_t i = 0; i < region.size_Name(); ++i) {
        out.addU16(getLangId(region.get_Name(i).get_lang()));
        out.addUtf16LineP(region.get_Name(i).get_Name());
    }
}

void writeMethods(const Fandeck& ext, sectionHelper& out)
{
    const Methods& methods = ext.get_ColorHarmonies().get_Methods();
    // With no methods the section stays empty. Otherwise it holds the constant 1, the method
    // count, a zero u16 and one line per method in document order, so a method's index in the
    // methods table matches its line.
    if (methods.size_Method() == 0)
        return;
    if (methods.size_Method() > 0xFFFFFFFFu)
        throw FandeckBuildError("more harmony methods than a u32 counts");
    out.addU32(1);
    out.addU32(static_cast<std::uint32_t>(methods.size_Method()));
    out.addU16(0);
    for (std::size_t i = 0; i < methods.size_Method(); ++i)
        out.addUtf16LineP(methods.get_Method(i).get_Method());
}

} // namespace

} // namespace fandeck

// Returns the image bytes. On failure it returns an empty vector and stores the reason when reason
// is not null; on success reason is cleared.
std::vector<unsigned char> FandeckBuilder(const std::string& cxfData, const char* sku, std::string* reason)
{
    using namespace fandeck;
    // Every failure path returns through here, so the caller always gets an empty vector together
    // with the message.
    auto fail = [&](const std::string& why) {
        if (reason != nullptr)
            *reason = why;
        return std::vector<unsigned char>();
    };
    // strnlen bounds the read to kFandeckSkuFieldBytes, so a SKU buffer of that size need not be
    // terminated. A longer text is cut at that length, and a null SKU gives an empty line.
    const std::string skuText =
        sku != nullptr ? std::string(sku, strnlen(sku, kFandeckSkuFieldBytes)) : std::string();

    lmx::elmx_error error = lmx::ELMX_UNDEFINED_ERROR;
    const cc::CxF core(cxfData, &error);
    if (error != lmx::ELMX_OK)
        return fail("CxF3 document does not read: " + core.errorDetail());
    // Without a CustomResources entry there is nowhere to read the extension from.
    if (core.customResources().empty())
        return fail("CxF3 document has no CustomResources entry");
    // Only the first entry is read: documents carry the fandeck extension there.
    const Fandeck extension(core.customResources().front().get_any(), &error);
    if (error != lmx::ELMX_OK)
        return fail("fandeck extension does not read: " + extension.errorDetail());

    try {
        // tables holds only pointers to core and extension, which stay alive until this function
        // returns.
        FandeckTables tables;
        tables.core = &core;
        tables.extension = &extension;
        buildTables(tables);

        // Each section is built in its own buffer first, so that addSizedSection can write it
        // together with its size.
        sectionHelper identification;
        writeIdentification(extension, skuText, identification);
        sectionHelper methods;
        writeMethods(extension, methods);
        sectionHelper colourTable;
        writeColourTable(tables, colourTable);

        sectionHelper image;
        image.addBytes(kImageMagic, 4);
        image.addBytes(kImageVersion, 4);
        image.addSizedSection(identification);
        image.addSizedSection(methods);
        image.addSizedSection(colourTable);
        if (reason != nullptr)
            reason->clear();
        return image.release();
    } catch (const FandeckBuildError& e) {
        return fail(e.what());
    }
}
