// The colour-table section, in two passes over the sorted samples: the first collects which fields occur
// (keys, in the order they are first met), the second writes one record per sample with exactly those fields.
#include <cctype>
#include <cstring>
#include <unordered_set>

#include "FandeckTables.h"
#include "tarnwick/fandeck/FandeckColourTable.h"

// Maps a colour specification to a viewing id from 1 to 9. Two exact texts give 8 and 9. Otherwise
// the first contained suffix decides, from ".A-10" giving 1 up to ".TL84-2" giving 7, and a text
// with none of them, the empty text included, gives 7. For example, "CS-TW.D65-10" gives 9, while
// "XY.D65-10" gives 2.
unsigned getViewingId(const std::string& text)
{
    if (text == "CS-TW.A-10" || text == "CS-KL450.A-10")
        return 8;
    if (text == "CS-TW.D65-10" || text == "CS-KL450.D65-10")
        return 9;
    static const char* const contained[] = {".A-10",  ".D65-10", ".A-2",   ".D50-2",
                                            ".D65-2", ".F2-2",   ".TL84-2"};
    for (unsigned i = 0; i < 7; ++i)
        if (text.find(contained[i]) != std::string::npos)
            return i + 1;
    return 7;
}

// Splits on runs of white space and drops empty pieces: "A1\n  B2 " gives {"A1", "B2"}, and an
// empty or all-blank text gives no items.
std::vector<std::string> parse(const std::string& text)
{
    // An exclusion list is often written one id per line: every kind of white space separates ids.
    std::vector<std::string> items;
    std::size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos])))
            ++pos;
        std::size_t end = pos;
        while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])))
            ++end;
        if (end > pos)
            items.emplace_back(text, pos, end - pos);
        pos = end;
    }
    return items;
}

// Linear scan that compares the whole id with each item; an empty list excludes nothing.
bool toExclude(const std::string& colorId, const std::vector<std::string>& list)
{
    for (const std::string& item : list)
        if (item == colorId)
            return true;
    return false;
}

namespace fandeck {

namespace {

using Key = std::pair<std::uint16_t, std::uint16_t>;
constexpr std::size_t kQualifierSlots = 32; // viewing ids up to 9, language ids up to 22

// The note at position j in a Notes colour is described by kNoteCodes[j].
const std::uint16_t kNoteCodes[4] = {kNote1, kNote2, kNote3, kNote4};

// Values of the colour being written, by viewing id 1 to 9; all zero when a colour starts.
struct ColourValues
{
    // Rows are selected by viewing id 1 to 9, and row 0 is never written. In lab, rows 8 and 9
    // hold device Lab 1 and 2.
    float lab[10][3];
    float xyz[10][3];
    std::uint8_t srgb255[10][3];
    std::uint8_t srgb100[10][3];
    std::uint8_t adobe255[10][3];
    std::uint8_t adobe100[10][3];
    // One byte per viewing id: the first value of a custom colour-space element.
    std::uint8_t custom[10];
    std::uint8_t cmykStandard[10][4];
    std::uint8_t cmykEuro[10][4];
    std::uint8_t six[10][6];
};

// Used once per table. Pass one over all patches fixes mKeys, so pass two writes every record with
// the same fields in the same order. The ingredient records follow, and the header is written in
// front of all the records.
class ColourTableWriter
{
public:
    // mSeen is a flat bitmap indexed by code times kQualifierSlots plus qualifier, sized for codes
    // 0 to 401.
    ColourTableWriter(const FandeckTables& tables) : mT(tables), mSeen(kQualifierSlots * 402, false)
    {
        // The device Lab fields and the name are always written, so that the descriptor count in the header
        // matches the records even for a fandeck without names or device Lab values.
        addKey(kDeviceLab, 1);
        addKey(kDeviceLab, 2);
        addKey(kColourName, 0);
    }

    void write(sectionHelper& section)
    {
        // First pass: store is false, so only keys are collected. Afterwards mKeys is complete,
        // and the second pass, which sees the same patches and cached results, adds none.
        for (const Patch& patch : mT.patches)
            contribute(patch, false);
        const Supplements& supplements = mT.extension->get_Supplements();
        // mExcluded stores views into excludedList, so it is valid only while write runs; each
        // view is compared with a whole sample colour id.
        const std::vector<std::string> excludedList =
            parse(supplements.get_SpecialColors().get_ExcludeFromMatching().get_ExcludeFromMatching());
        for (const std::string& id : excludedList)
            mExcluded.insert(id);
        for (const Patch& patch : mT.patches)
            writeColour(patch);
        writeIngredients();
        // The header goes into section before the records because it needs the counts the record
        // pass has just produced.
        writeHeader(section);
        section.addSection(mRecords);
    }

private:
    // Requires code below 402 and qualifier below kQualifierSlots, or the index runs past mSeen.
    bool hasKey(std::uint16_t code, std::uint16_t qualifier) const
    {
        return mSeen[code * kQualifierSlots + qualifier];
    }

    // Keeps only the first meeting of a key, so mKeys lists keys in the order they were first met
    // across patches and objects.
    void addKey(std::uint16_t code, std::uint16_t qualifier)
    {
        const std::size_t slot = code * kQualifierSlots + qualifier;
        if (mSeen[slot])
            return;
        mSeen[slot] = true;
        mKeys.emplace_back(code, qualifier);
    }

    // Looks the sample up again through the Patch's page and sample indexes, and also reports the
    // page when asked.
    const Sample& sampleOf(const Patch& patch, const Page** page = nullptr) const
    {
        const Page& p = mT.extension->get_Pages().get_Page(static_cast<std::size_t>(patch.pageIndex));
        if (page != nullptr)
            *page = &p;
        return p.get_Sample(static_cast<std::size_t>(patch.sampleIndex));
    }

    // The up to four notes of a colour in one Notes element (empty texts where there is none).
    std::array<std::string_view, 4> notesIn(std::size_t notesElement, std::string_view colorId) const
    {
        // Uses the colour's first position in that element and only its first inner entry; notes
        // past the fourth are ignored.
        std::array<std::string_view, 4> texts{};
        const auto found = mT.notesColours[notesElement].find(colorId);
        if (found == mT.notesColours[notesElement].end())
            return texts;
        const Notes_Color& colour = mT.extension->get_Supplements()
                                        .get_CustomColorNotes()
                                        .get_Notes(notesElement)
                                        .get_Color(found->second);
        if (colour.size_inner_Color() == 0)
            return texts;
        const Notes_Color_inner_Color& entry = colour.get_inner_Color(0);
        for (std::size_t j = 0; j < 4 && j < entry.size_Note(); ++j)
            texts[j] = entry.get_Note(j).get_Note();
        return texts;
    }

    // Sets the current name, page, row and column views and adds the keys this patch needs. With
    // store true it also loads the colour's values and appends its formula and harmony entries, so
    // writeColour must clear those buffers first.
    void contribute(const Patch& patch, bool store)
    {
        const Page* page = nullptr;
        const Sample& sample = sampleOf(patch, &page);
        const std::string& colorId = sample.get_ColorId();
        mPage = page->get_Name();
        mRow = sample.get_Row();
        mColumn = sample.get_Column();
        // Empty texts add no key, so a fandeck whose samples all lack rows writes no row field at
        // all.
        if (!mPage.empty())
            addKey(kPageName, 0);
        if (!mRow.empty())
            addKey(kRow, 0);
        if (!mColumn.empty())
            addKey(kColumn, 0);

        const cc::Object* object = nullptr;
        // An ObjectId that names no known object leaves the colour without measured values, which
        // stay zero.
        if (sample.isset_ObjectId()) {
            const auto found = mT.objects.find(sample.get_ObjectId());
            if (found != mT.objects.end())
                object = found->second;
        }
        const auto formula = mT.formulas.find(colorId);
        const auto name = mT.colourNames.find(colorId);
        mName = name != mT.colourNames.end() ? name->second : std::string_view();
        if (!mName.empty())
            addKey(kColourName, 0);

        if (object != nullptr) {
            const ObjectContribution& contribution = objectContribution(object);
            for (const Key& key : contribution.keys)
                addKey(key.first, key.second);
            // The cached values replace mValues whole, so all measured values come from the
            // object.
            if (store)
                mValues = contribution.values;
        }

        if (formula != mT.formulas.end()) {
            const Formula& f = mT.extension->get_ColorFormulas().get_Formula(formula->second);
            // A formula with no amounts adds no key and writes nothing.
            if (f.size_Amount() > 0) {
                addKey(kFormula, 0);
                if (store)
                    formulaEntries(f);
            }
        }
        const auto harmony = mT.harmonyColours.find(colorId);
        if (harmony != mT.harmonyColours.end()) {
            // The key is added even when none of the colour's harmony entries ends up written.
            addKey(kHarmonies, 1);
            if (store)
                harmonyEntries(mT.extension->get_ColorHarmonies().get_Color(harmony->second));
        }
        for (const Key& key : noteKeys(colorId))
            addKey(key.first, key.second);
    }

    // The note keys of a colour, worked out once per colour: a colour listed by many samples and many Notes
    // elements would otherwise cost samples times elements.
    const std::vector<Key>& noteKeys(const std::string& colorId)
    {
        // Each non-empty note adds a key made of its note code and the element's language: two
        // notes in a Swedish element give (kNoteCodes[0], 7) and (kNoteCodes[1], 7). The cache key
        // is a view of the colour id in the document.
        const auto cached = mNoteKeys.find(colorId);
        if (cached != mNoteKeys.end())
            return cached->second;
        std::vector<Key>& keys = mNoteKeys[colorId];
        const auto elements = mT.notesOfColour.find(colorId);
        if (elements == mT.notesOfColour.end())
            return keys;
        for (std::size_t n : elements->second) {
            const auto texts = notesIn(n, colorId);
            for (std::size_t j = 0; j < 4; ++j)
                if (!texts[j].empty())
                    keys.emplace_back(kNoteCodes[j], mT.notesLanguage[n]);
        }
        return keys;
    }

    // What an object gives its colours: keys in the order met and values by viewing id. Worked out once per
    // object, since many samples may name the same object.
    struct ObjectContribution
    {
        std::vector<Key> keys;
        ColourValues values;
    };

    // Values are gathered in mValues, so the caller's mValues is saved, cleared and restored
    // around the work. mObjectKeys points at the local key list only while colourValue and
    // deviceValue run, which is why those two are called only from here. The returned reference
    // stays valid as the cache grows, because unordered_map does not move elements on rehash.
    const ObjectContribution& objectContribution(const cc::Object* object)
    {
        const auto cached = mObjectCache.find(object);
        if (cached != mObjectCache.end())
            return cached->second;
        const ColourValues colour = mValues;
        std::memset(&mValues, 0, sizeof mValues);
        std::vector<Key> keys;
        mObjectKeys = &keys;
        for (const cc::inner_ColorValues& entry : object->colorValues)
            colourValue(entry);
        for (const cc::inner_DeviceColorValues& entry : object->deviceColorValues)
            deviceValue(entry);
        mObjectKeys = nullptr;
        ObjectContribution& contribution = mObjectCache[object];
        contribution.keys = std::move(keys);
        contribution.values = mValues;
        mValues = colour;
        return contribution;
    }

    static void rgb(const cc::ColorElement& element, std::uint8_t (&out)[3])
    {
        for (std::size_t c = 0; c < 3; ++c)
            out[c] = rgbByte(element.values.at(c), "an RGB value");
    }

    static void floats(const cc::ColorElement& element, float (&out)[3], const char* what)
    {
        for (std::size_t c = 0; c < 3; ++c)
            out[c] = toF32(element.values.at(c), what);
    }

    // A missing ColorSpecification is treated as the empty text, which gives viewing id 7.
    static unsigned viewingId(const cc::ColorElement& element)
    {
        const std::string* colorSpecification = element.attribute("ColorSpecification");
        return colorSpecification != nullptr ? getViewingId(*colorSpecification) : getViewingId(std::string());
    }

    void colourValue(const cc::inner_ColorValues& entry)
    {
        // For RGB, Lab and XYZ only the first element is read; custom spaces read every element.
        if (entry.elements.empty())
            return;
        const cc::ColorElement& element = entry.elements.front();
        const unsigned v = viewingId(element);
        const auto q = static_cast<std::uint16_t>(v);
        switch (entry.kind) {
        case cc::inner_ColorValues::EColorSRGB:
        case cc::inner_ColorValues::EColorAdobeRGB: {
            const bool srgb = entry.kind == cc::inner_ColorValues::EColorSRGB;
            // Without a MaxRange the 255 scale is assumed. A MaxRange of 100 selects the 100
            // fields, and any other range adds no key and stores nothing.
            if (!element.maxRange || *element.maxRange == 255) {
                mObjectKeys->emplace_back(srgb ? kSrgb255 : kAdobeRgb255, q);
                rgb(element, srgb ? mValues.srgb255[v] : mValues.adobe255[v]);
            } else if (*element.maxRange == 100) {
                mObjectKeys->emplace_back(srgb ? kSrgb100 : kAdobeRgb100, q);
                rgb(element, srgb ? mValues.srgb100[v] : mValues.adobe100[v]);
            }
            break;
        }
        case cc::inner_ColorValues::EColorCIELab:
            // Viewing ids 8 and 9 become device Lab 1 and 2, stored in lab[8] and lab[9]. Ids 1 to
            // 7 give reference Lab with the id as qualifier.
            if (v >= 8)
                mObjectKeys->emplace_back(kDeviceLab, static_cast<std::uint16_t>(v - 7));
            else
                mObjectKeys->emplace_back(kReferenceLab, q);
            floats(element, mValues.lab[v], "a Lab value");
            break;
        case cc::inner_ColorValues::EColorCIEXYZ:
            mObjectKeys->emplace_back(kXyz, q);
            floats(element, mValues.xyz[v], "an XYZ value");
            break;
        case cc::inner_ColorValues::ECustomColorSpace:
            for (const cc::ColorElement& custom : entry.elements) {
                const unsigned cv = viewingId(custom);
                mObjectKeys->emplace_back(kCustomValue, static_cast<std::uint16_t>(cv));
                // Only the first value of each element is kept. A later element with the same
                // viewing id overwrites an earlier one.
                mValues.custom[cv] = truncatedByte(custom.values.at(0), "a custom colour-space value");
            }
            break;
        default:
            break;
        }
    }

    void deviceValue(const cc::inner_DeviceColorValues& entry)
    {
        if (entry.kind == cc::inner_DeviceColorValues::EColorCMYK) {
            for (const cc::ColorElement& element : entry.elements) {
                const std::string* name = element.attribute("Name");
                // Only elements named Standard or Euro count; Standard gets qualifier 1 and Euro
                // gets 2.
                if (name == nullptr || (*name != "Standard" && *name != "Euro"))
                    continue;
                const bool standard = *name == "Standard";
                mObjectKeys->emplace_back(kCmyk, standard ? 1 : 2);
                std::uint8_t* out = standard ? mValues.cmykStandard[viewingId(element)]
                                             : mValues.cmykEuro[viewingId(element)];
                for (std::size_t c = 0; c < 4; ++c)
                    out[c] = truncatedByte(element.values.at(c), "a CMYK value");
            }
        } else if (entry.kind == cc::inner_DeviceColorValues::EColorTonvaleSorvella) {
            for (const cc::ColorElement& element : entry.elements) {
                mObjectKeys->emplace_back(kSixColour, 0);
                std::uint8_t* out = mValues.six[viewingId(element)];
                for (std::size_t c = 0; c < 6; ++c)
                    out[c] = truncatedByte(element.values.at(c), "a six-colour value");
            }
        }
    }

    // Appends a u32 record number and the amount as a float for each amount. Ingredient records
    // follow all colour records, so with 120 patches an ingredient at position 3 is record 123.
    // Amounts with an unknown ingredient id or name are skipped.
    void formulaEntries(const Formula& formula)
    {
        const std::size_t colourRecords = mT.patches.size();
        for (std::size_t a = 0; a < formula.size_Amount(); ++a) {
            const Amount& amount = formula.get_Amount(a);
            const auto ingredient = mT.ingredientNames.find(amount.get_IngredientId());
            if (ingredient == mT.ingredientNames.end())
                continue;
            const auto position = mT.ingredientPositions.find(ingredient->second);
            if (position == mT.ingredientPositions.end())
                continue;
            const std::size_t record = colourRecords + position->second;
            if (record > 0xFFFFFFFFu)
                throw FandeckBuildError("ingredient record number does not fit a u32");
            mFormula.addU32(static_cast<std::uint32_t>(record));
            mFormula.addF32(toF32(amount.get_Amount(), "a formula amount"));
        }
    }

    // Each entry written is 8 bytes: the partner's record number, the method index and a primary
    // flag of 1 or 0. Entries naming an unknown method, or a colour with no sample, are skipped.
    void harmonyEntries(const Color& colour)
    {
        for (std::size_t h = 0; h < colour.size_inner_Color(); ++h) {
            const inner_Color& entry = colour.get_inner_Color(h);
            if (entry.kind != inner_Color::EHarmony)
                continue;
            const Harmony& harmony = entry.get_Harmony();
            const auto method = mT.methods.find(harmony.get_MethodId());
            const auto partner = mT.colourPositions.find(harmony.get_ColorId());
            if (method == mT.methods.end() || partner == mT.colourPositions.end())
                continue;
            if (method->second > 0xFFFF)
                throw FandeckBuildError("harmony method index does not fit a u16");
            mHarmony.addU32(partner->second);
            mHarmony.addU16(static_cast<std::uint16_t>(method->second));
            mHarmony.addU16(harmony.isset_Primary() && harmony.get_Primary() ? 1 : 0);
        }
    }

    // Writes one record: the two device Lab values, a kind byte and the name; then page, row and
    // column if any patch had them; then every other key in mKeys order, so all records share one
    // layout.
    void writeColour(const Patch& patch)
    {
        // The per-colour state is cleared because contribute only overwrites or appends.
        std::memset(&mValues, 0, sizeof mValues);
        mFormula.clear();
        mHarmony.clear();
        contribute(patch, true);
        const std::string& colorId = sampleOf(patch).get_ColorId();
        const bool excluded = mExcluded.count(colorId) != 0;

        const std::size_t mark = mRecords.beginSized();
        // An excluded colour gets the no-match value in place of device Lab 1 only; device Lab 2
        // and the other fields are written as usual.
        if (excluded) {
            const float noMatch[3] = {kNoMatchLab, kNoMatchLab, kNoMatchLab};
            mRecords.addLab(noMatch);
        } else {
            mRecords.addLab(mValues.lab[8]);
        }
        mRecords.addLab(mValues.lab[9]);
        mRecords.addU8(excluded ? kKindExcluded : kKindColour);
        ++(excluded ? mExcludedCount : mIncludedCount);
        mRecords.addLine(mName);
        if (hasKey(kPageName, 0))
            mRecords.addLine(mPage);
        if (hasKey(kRow, 0))
            mRecords.addLine(mRow);
        if (hasKey(kColumn, 0))
            mRecords.addLine(mColumn);
        for (const Key& key : mKeys) {
            const std::uint16_t q = key.second;
            switch (key.first) {
            case kReferenceLab:
                mRecords.addLab(mValues.lab[q]);
                break;
            case kCmyk:
                mRecords.addCMYK(q == 1 ? mValues.cmykStandard[5] : mValues.cmykEuro[5]);
                break;
            case kSixColour:
                mRecords.addHexa(mValues.six[5]);
                break;
            case kSrgb255:
                mRecords.addRGB(mValues.srgb255[q]);
                break;
            case kAdobeRgb255:
                mRecords.addRGB(mValues.adobe255[q]);
                break;
            case kFormula:
                // The size of the buffered entries is written before them, so each colour can
                // carry a different number of formula entries.
                mRecords.addU32(static_cast<std::uint32_t>(mFormula.size()));
                mRecords.addSection(mFormula);
                break;
            case kCustomValue:
                mRecords.addU8(mValues.custom[q]);
                break;
            case kXyz:
                mRecords.addXYZ(mValues.xyz[q]);
                break;
            case kSrgb100:
                mRecords.addRGB(mValues.srgb100[q]);
                break;
            case kAdobeRgb100:
                mRecords.addRGB(mValues.adobe100[q]);
                break;
            case kHarmonies:
                mRecords.addU32(static_cast<std::uint32_t>(mHarmony.size()));
                mRecords.addSection(mHarmony);
                break;
            case kNote1:
            case kNote2:
            case kNote3:
            case kNote4:
                // The note text comes from the last Notes element of the key's language, whichever
                // element first gave the key.
                mRecords.addLine(noteOf(colorId, key.first, q));
                break;
            default:
                break; // device Lab, name, page, row and column were written above
            }
        }
        // The empty name also counts as one distinct name.
        mDistinctNames.insert(mName);
        mRecords.endSized(mark);
    }

    std::string_view noteOf(std::string_view colorId, std::uint16_t code, std::uint16_t language) const
    {
        // Returns an empty view when no element has that language or the colour has no such note.
        const int notes = mT.lastNotesOfLanguage[language];
        if (notes < 0)
            return std::string_view();
        const auto texts = notesIn(static_cast<std::size_t>(notes), colorId);
        const std::size_t j = code == kNote1 ? 0 : code == kNote2 ? 1 : code == kNote3 ? 2 : 3;
        return texts[j];
    }

    // Appends one record per ingredient after the colour records, in writeColour's layout. Each
    // holds no-match for both device Lab values, the ingredient kind, the short or full name, and
    // a zero placeholder for every other key, so the header's descriptors fit these records too.
    void writeIngredients()
    {
        const Ingredients& ingredients = mT.extension->get_ColorFormulas().get_Ingredients();
        for (std::size_t i = 0; i < ingredients.size_Ingredient(); ++i) {
            const Ingredient& ingredient = ingredients.get_Ingredient(i);
            const std::size_t mark = mRecords.beginSized();
            const float noMatch[3] = {kNoMatchLab, kNoMatchLab, kNoMatchLab};
            mRecords.addLab(noMatch);
            mRecords.addLab(noMatch);
            mRecords.addU8(kKindIngredient);
            const auto shortName = mT.shortIngredientNames.find(ingredient.get_Id());
            mRecords.addLine(shortName != mT.shortIngredientNames.end()
                                 ? shortName->second
                                 : std::string_view(ingredient.get_Ingredient()));
            // Page, row and column are written as a zero u16 each, and only when the colour
            // records carry them.
            for (std::uint16_t code : {kPageName, kRow, kColumn})
                if (hasKey(code, 0))
                    mRecords.addU16(0);
            for (const Key& key : mKeys) {
                switch (key.first) {
                case kReferenceLab:
                case kXyz:
                    // Twelve zero bytes stand for three floats.
                    mRecords.addZeros(12);
                    break;
                case kCmyk:
                    mRecords.addZeros(4);
                    break;
                case kSixColour:
                    mRecords.addZeros(6);
                    break;
                case kSrgb255:
                case kAdobeRgb255:
                case kSrgb100:
                case kAdobeRgb100:
                    mRecords.addZeros(3);
                    break;
                case kFormula:
                case kHarmonies:
                    // A zero count with no entries after it.
                    mRecords.addU32(0);
                    break;
                case kCustomValue:
                    mRecords.addU8(0);
                    break;
                case kNote1:
                case kNote2:
                case kNote3:
                case kNote4:
                    mRecords.addU16(0);
                    break;
                default:
                    break;
                }
            }
            mRecords.endSized(mark);
        }
    }

    // Narrows a count to u32 and throws when it does not fit.
    static std::uint32_t count(std::size_t n, const char* what)
    {
        if (n > 0xFFFFFFFFu)
            throw FandeckBuildError(std::string(what) + " does not fit a u32");
        return static_cast<std::uint32_t>(n);
    }

    void writeHeader(sectionHelper& section)
    {
        // The header holds five counts and the descriptor count, then one code and qualifier pair
        // per field, in the order the records write their fields.
        section.addU32(mIncludedCount);
        section.addU32(mExcludedCount);
        section.addU32(
            count(mT.extension->get_ColorFormulas().get_Ingredients().size_Ingredient(), "ingredients"));
        section.addU32(count(mT.patches.size(), "colour records"));
        section.addU32(count(mDistinctNames.size(), "distinct names"));
        // mKeys already holds device Lab 1 and 2 and the name; the kind flag is the only fixed
        // descriptor missing from it, hence the extra 1. With page names and one reference Lab
        // key, for example, mKeys has 5 entries and the header lists 6 descriptors.
        section.addU32(count(mKeys.size() + 1, "descriptors"));
        const Key fixed[] = {{kDeviceLab, 1}, {kDeviceLab, 2}, {kKindFlag, 0}, {kColourName, 0}};
        for (const Key& key : fixed) {
            section.addU16(key.first);
            section.addU16(key.second);
        }
        // Page, row and column follow the fixed descriptors in this order because the records
        // write them in this order, not in first-met order.
        for (std::uint16_t code : {kPageName, kRow, kColumn}) {
            if (hasKey(code, 0)) {
                section.addU16(code);
                section.addU16(0);
            }
        }
        for (const Key& key : mKeys) {
            const std::uint16_t code = key.first;
            if (code == kDeviceLab || code == kColourName || code == kPageName || code == kRow ||
                code == kColumn)
                continue;
            // Values under the device's own conditions 8 and 9 are described as 1 and 2.
            const std::uint16_t q =
                code < 100 && key.second >= 8 ? static_cast<std::uint16_t>(key.second - 7) : key.second;
            section.addU16(code);
            section.addU16(q);
        }
    }

    const FandeckTables& mT;
    std::vector<bool> mSeen;
    std::vector<Key> mKeys;
    std::unordered_map<std::string_view, std::vector<Key>> mNoteKeys;
    std::unordered_map<const cc::Object*, ObjectContribution> mObjectCache;
    // Non-null only inside objectContribution.
    std::vector<Key>* mObjectKeys = nullptr;
    // Views into the exclusion list parsed in write.
    std::unordered_set<std::string_view> mExcluded;
    std::unordered_set<std::string_view> mDistinctNames;
    std::uint32_t mIncludedCount = 0;
    std::uint32_t mExcludedCount = 0;
    // The records are buffered here so the header, which needs their counts, can be written first.
    sectionHelper mRecords;
    // The colour being worked on.
    ColourValues mValues{};
    // Per-colour formula and harmony entries, cleared at the start of each writeColour.
    sectionHelper mFormula;
    sectionHelper mHarmony;
    // Views of the current patch's texts, set by contribute.
    std::string_view mName, mPage, mRow, mColumn;
};

} // namespace

void writeColourTable(const FandeckTables& tables, sectionHelper& section)
{
    // The writer holds per-table state, so each call makes a fresh one.
    ColourTableWriter(tables).write(section);
}

} // namespace fandeck
