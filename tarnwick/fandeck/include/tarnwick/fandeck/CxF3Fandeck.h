// The fandeck extension of CxF3 documents: the root element `Fandeck` and everything below it, read into one
// class per element type. The extension is only read, never written.
//
// Texts are held as UTF-8 (the parser delivers valid UTF-8 only). Accessors are const and never change the
// model: an index at or beyond the end of a list throws std::out_of_range, and asking a choice entry for an
// alternative it does not hold answers an empty one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick/cxf/Lmx.h"

// The namespace of every element of the extension: the authority of the CxF3 core namespace, then the path.
constexpr const char* kFandeckNamespace = "http://colorexchangeformat.com/CxF-Fandeck-1.0";

// Only declared here. Every unmarshal below takes this reader by reference together with the
// libxml2 node of its own element, so one reader is passed down the whole tree during a reading
// pass.
class FandeckReader;

// A value read from an attribute or a text element, with its present flag.
struct FandeckText
{
    // Empty both when the item was absent and when it was present with no content; only present
    // tells these two cases apart.
    std::string value;
    bool present = false;
};

// Every class is a value: copies are deep, and moves keep vectors of entries cheap to grow.
#define TW_FANDECK_VALUE(Class)                                                                              \
    Class() = default;                                                                                       \
    Class(const Class&) = default;                                                                           \
    Class(Class&&) noexcept = default;                                                                       \
    Class& operator=(const Class&) = default;                                                                \
    Class& operator=(Class&&) noexcept = default;

// Stamps out a class for an element with one attribute and a text value. get_Attr and isset_Attr
// expose the attribute, get_Text exposes the content, and unmarshal fills both from the node.
#define TW_FANDECK_TEXT_CLASS(Class, Attr, Text)                                                             \
    class Class                                                                                              \
    {                                                                                                        \
    public:                                                                                                  \
        virtual ~Class() = default;                                                                          \
        const std::string& get_##Attr() const { return m##Attr.value; }                                      \
        bool isset_##Attr() const { return m##Attr.present; }                                                \
        const std::string& get_##Text() const { return m##Text.value; }                                      \
        lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);                               \
                                                                                                             \
    private:                                                                                                 \
        FandeckText m##Attr;                                                                                 \
        FandeckText m##Text;                                                                                 \
    };

// Each line yields one class named by its first argument. For example, Colors_Color gets get_Id,
// isset_Id and get_Color, and Name gets get_lang, isset_lang and get_Name.
TW_FANDECK_TEXT_CLASS(Colors_Color, Id, Color)
TW_FANDECK_TEXT_CLASS(Method, Id, Method)
TW_FANDECK_TEXT_CLASS(Ingredient, Id, Ingredient)
TW_FANDECK_TEXT_CLASS(inner_ShortNames_Color, ColorId, Color)
TW_FANDECK_TEXT_CLASS(inner_ShortNames_Ingredient, IngredientId, Ingredient)
TW_FANDECK_TEXT_CLASS(inner_ShortNames_HarmonyMethod, MethodId, HarmonyMethod)
TW_FANDECK_TEXT_CLASS(inner_Names_Color, ColorId, Color)
TW_FANDECK_TEXT_CLASS(inner_Names_Ingredient, IngredientId, Ingredient)
TW_FANDECK_TEXT_CLASS(HarmonyMethod, MethodId, HarmonyMethod)
TW_FANDECK_TEXT_CLASS(Name, lang, Name)
TW_FANDECK_TEXT_CLASS(ExcludeFromMatching, Device, ExcludeFromMatching)
TW_FANDECK_TEXT_CLASS(Field, Name, Field)
TW_FANDECK_TEXT_CLASS(Note, Kind, Note)

#undef TW_FANDECK_TEXT_CLASS

// Members of an all group, in the order they were met (numbers are places in the group's list).
using FandeckOrder = std::vector<int>;

class Identification
{
public:
    // The copies and moves are defaulted explicitly because the user-declared virtual destructor
    // would otherwise suppress the implicit moves. Marking them noexcept lets std::vector move
    // entries instead of copying them when it reallocates.
    TW_FANDECK_VALUE(Identification)
    virtual ~Identification() = default;
    const std::string& get_Name() const { return mName; }
    const std::string& get_Edition() const { return mEdition; }
    const std::string& get_Supplier() const { return mSupplier; }
    const std::string& get_GUID() const { return mGUID; }
    const std::string& get_Version() const { return mVersion; }
    // The fields below are plain strings with no present flag, so an absent member reads as "" and
    // is told apart from an empty one only by its absence from order().
    const FandeckOrder& order() const { return mOrder; }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    FandeckOrder mOrder;
    std::string mName, mEdition, mSupplier, mGUID, mVersion;
};

class Colors
{
public:
    TW_FANDECK_VALUE(Colors)
    virtual ~Colors() = default;
    std::size_t size_Color() const { return mColor.size(); }
    const Colors_Color& get_Color(std::size_t i) const { return mColor.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    std::vector<Colors_Color> mColor;
};

class Relations
{
public:
    TW_FANDECK_VALUE(Relations)
    virtual ~Relations() = default;
    // Held as read, with no present flag; an absent order attribute answers "".
    const std::string& get_PageOrder() const { return mPageOrder; }
    const std::string& get_RowOrder() const { return mRowOrder; }
    const std::string& get_ColumnOrder() const { return mColumnOrder; }
    const FandeckOrder& order() const { return mOrder; }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    FandeckOrder mOrder;
    std::string mPageOrder, mRowOrder, mColumnOrder;
};

class Sample
{
public:
    TW_FANDECK_VALUE(Sample)
    virtual ~Sample() = default;
    const std::string& get_ColorId() const { return mColorId.value; }
    const std::string& get_Column() const { return mColumn.value; }
    const std::string& get_ObjectId() const { return mObjectId.value; }
    const std::string& get_Row() const { return mRow.value; }
    // Only ObjectId keeps a present flag; the other three answer "" when absent.
    bool isset_ObjectId() const { return mObjectId.present; }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    FandeckText mColorId, mColumn, mObjectId, mRow;
};

class Page
{
public:
    TW_FANDECK_VALUE(Page)
    virtual ~Page() = default;
    const std::string& get_Name() const { return mName.value; }
    std::size_t size_Sample() const { return mSample.size(); }
    const Sample& get_Sample(std::size_t i) const { return mSample.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    FandeckText mName;
    std::vector<Sample> mSample;
};

class Pages
{
public:
    TW_FANDECK_VALUE(Pages)
    virtual ~Pages() = default;
    // Relations is held by value, so when the element was absent get_Relations returns a default,
    // empty Relations; check isset_Relations first.
    bool isset_Relations() const { return mRelationsPresent; }
    const Relations& get_Relations() const { return mRelations; }
    std::size_t size_Page() const { return mPage.size(); }
    const Page& get_Page(std::size_t i) const { return mPage.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    bool mRelationsPresent = false;
    Relations mRelations;
    std::vector<Page> mPage;
};

class Methods
{
public:
    TW_FANDECK_VALUE(Methods)
    virtual ~Methods() = default;
    std::size_t size_Method() const { return mMethod.size(); }
    const Method& get_Method(std::size_t i) const { return mMethod.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    std::vector<Method> mMethod;
};

class Harmony
{
public:
    TW_FANDECK_VALUE(Harmony)
    virtual ~Harmony() = default;
    const std::string& get_ColorId() const { return mColorId.value; }
    const std::string& get_MethodId() const { return mMethodId.value; }
    // Two flags are needed because get_Primary answers false both for an explicit false and for an
    // absent attribute; isset_Primary separates them.
    bool isset_Primary() const { return mPrimaryPresent; }
    bool get_Primary() const { return mPrimary; }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    FandeckText mColorId, mMethodId;
    bool mPrimary = false;
    bool mPrimaryPresent = false;
};

// One entry of a harmony colour: kind 0 holds a Harmony, 1 nothing.
class inner_Color
{
public:
    enum elmx_chosen : std::uint32_t
    {
        EHarmony = 0,
        Echoice_not_set = 1
    };
    TW_FANDECK_VALUE(inner_Color)
    virtual ~inner_Color() = default;
    // Set by the reader. get_Harmony returns the stored Harmony whatever kind says, so for
    // Echoice_not_set it is a default one with empty Ids.
    elmx_chosen kind = Echoice_not_set;
    const Harmony& get_Harmony() const { return mHarmony; }
    // The non-const accessor through which the entry is filled while reading; callers of the model
    // use get_Harmony.
    Harmony& harmony() { return mHarmony; }

private:
    Harmony mHarmony;
};

class Color
{
public:
    TW_FANDECK_VALUE(Color)
    virtual ~Color() = default;
    const std::string& get_ColorId() const { return mColorId.value; }
    std::size_t size_inner_Color() const { return mInner.size(); }
    // Each entry is a choice, so test its kind before reading its harmony.
    const inner_Color& get_inner_Color(std::size_t i) const { return mInner.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    FandeckText mColorId;
    std::vector<inner_Color> mInner;
};

class ColorHarmonies
{
public:
    TW_FANDECK_VALUE(ColorHarmonies)
    virtual ~ColorHarmonies() = default;
    // Methods is held by value and is empty when absent; only isset_Methods shows whether the
    // element was there.
    bool isset_Methods() const { return mMethodsPresent; }
    const Methods& get_Methods() const { return mMethods; }
    std::size_t size_Color() const { return mColor.size(); }
    const Color& get_Color(std::size_t i) const { return mColor.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    bool mMethodsPresent = false;
    Methods mMethods;
    std::vector<Color> mColor;
};

class Ingredients
{
public:
    TW_FANDECK_VALUE(Ingredients)
    virtual ~Ingredients() = default;
    std::size_t size_Ingredient() const { return mIngredient.size(); }
    const Ingredient& get_Ingredient(std::size_t i) const { return mIngredient.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    std::vector<Ingredient> mIngredient;
};

class Amount
{
public:
    TW_FANDECK_VALUE(Amount)
    virtual ~Amount() = default;
    const std::string& get_IngredientId() const { return mIngredientId.value; }
    // The decimal, converted to floating point; the collapsed lexical form is kept as read.
    double get_Amount() const { return mAmount; }
    // The decimal's text after whitespace collapsing, with no reformatting, so " 1.50 " would give
    // "1.50" here while get_Amount gives 1.5.
    const std::string& amountText() const { return mAmountText; }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    FandeckText mIngredientId;
    // Stays 0.0 when no amount was read, which get_Amount cannot tell apart from a real zero.
    double mAmount = 0.0;
    std::string mAmountText;
    bool mAmountPresent = false;
};

class Formula
{
public:
    TW_FANDECK_VALUE(Formula)
    virtual ~Formula() = default;
    const std::string& get_ColorId() const { return mColorId.value; }
    std::size_t size_Amount() const { return mAmount.size(); }
    const Amount& get_Amount(std::size_t i) const { return mAmount.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    FandeckText mColorId;
    std::vector<Amount> mAmount;
};

class ColorFormulas
{
public:
    TW_FANDECK_VALUE(ColorFormulas)
    virtual ~ColorFormulas() = default;
    // Like Methods above, Ingredients is a default, empty value when absent.
    bool isset_Ingredients() const { return mIngredientsPresent; }
    const Ingredients& get_Ingredients() const { return mIngredients; }
    std::size_t size_Formula() const { return mFormula.size(); }
    const Formula& get_Formula(std::size_t i) const { return mFormula.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    bool mIngredientsPresent = false;
    Ingredients mIngredients;
    std::vector<Formula> mFormula;
};

class inner_ShortNames
{
public:
    enum elmx_chosen : std::uint32_t
    {
        EFandeckName = 0,
        EFandeckEdition = 1,
        EColor = 2,
        EIngredient = 3,
        EHarmonyMethod = 4,
        Echoice_not_set = 5
    };
    TW_FANDECK_VALUE(inner_ShortNames)
    virtual ~inner_ShortNames() = default;
    // Says which of the five alternatives this entry holds. The reader sets it through the
    // ShortNames friendship, and it stays Echoice_not_set for an entry that held none.
    elmx_chosen kind = Echoice_not_set;
    // The text of a FandeckName or FandeckEdition entry; empty for other kinds.
    const std::string& get_FandeckName() const { return kind == EFandeckName ? mText : empty(); }
    // FandeckName and FandeckEdition share mText, so the kind test keeps a name entry from
    // answering its name as the edition.
    const std::string& get_FandeckEdition() const { return kind == EFandeckEdition ? mText : empty(); }
    // These three are not guarded by kind; for another kind they return default members, whose
    // getters answer "".
    const inner_ShortNames_Color& get_Color() const { return mColor; }
    const inner_ShortNames_Ingredient& get_Ingredient() const { return mIngredient; }
    const inner_ShortNames_HarmonyMethod& get_HarmonyMethod() const { return mHarmonyMethod; }

    // A single static empty string, so the guarded getters can return a reference that outlives
    // the call instead of a temporary.
    static const std::string& empty();

private:
    // ShortNames fills the private text and members of each entry while it reads.
    friend class ShortNames;
    std::string mText;
    inner_ShortNames_Color mColor;
    inner_ShortNames_Ingredient mIngredient;
    inner_ShortNames_HarmonyMethod mHarmonyMethod;
};

class ShortNames
{
public:
    TW_FANDECK_VALUE(ShortNames)
    virtual ~ShortNames() = default;
    std::size_t size_inner_ShortNames() const { return mInner.size(); }
    const inner_ShortNames& get_inner_ShortNames(std::size_t i) const { return mInner.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    std::vector<inner_ShortNames> mInner;
};

class inner_Names
{
public:
    enum elmx_chosen : std::uint32_t
    {
        EFandeckName = 0,
        EFandeckEdition = 1,
        EColor = 2,
        EIngredient = 3,
        EHarmonyMethod = 4,
        Echoice_not_set = 5
    };
    TW_FANDECK_VALUE(inner_Names)
    virtual ~inner_Names() = default;
    elmx_chosen kind = Echoice_not_set;
    const std::string& get_FandeckName() const
    {
        // Reuses inner_ShortNames::empty(), so both choice classes share one empty string.
        return kind == EFandeckName ? mText : inner_ShortNames::empty();
    }
    const std::string& get_FandeckEdition() const
    {
        return kind == EFandeckEdition ? mText : inner_ShortNames::empty();
    }
    const inner_Names_Color& get_Color() const { return mColor; }
    const inner_Names_Ingredient& get_Ingredient() const { return mIngredient; }
    // The harmony method here is the HarmonyMethod class, not inner_ShortNames_HarmonyMethod,
    // though both carry a MethodId attribute and text.
    const HarmonyMethod& get_HarmonyMethod() const { return mHarmonyMethod; }

private:
    // Names fills the private text and members of each entry while it reads.
    friend class Names;
    std::string mText;
    inner_Names_Color mColor;
    inner_Names_Ingredient mIngredient;
    HarmonyMethod mHarmonyMethod;
};

class Names
{
public:
    TW_FANDECK_VALUE(Names)
    virtual ~Names() = default;
    // The lang attribute; several Names groups may each carry their own language.
    const std::string& get_lang() const { return mLang.value; }
    std::size_t size_inner_Names() const { return mInner.size(); }
    const inner_Names& get_inner_Names(std::size_t i) const { return mInner.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    FandeckText mLang;
    std::vector<inner_Names> mInner;
};

class LocalizedNames
{
public:
    TW_FANDECK_VALUE(LocalizedNames)
    virtual ~LocalizedNames() = default;
    // One Names group per element, each with its own language and its own list of choice entries.
    std::size_t size_Names() const { return mNames.size(); }
    const Names& get_Names(std::size_t i) const { return mNames.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    std::vector<Names> mNames;
};

class Region
{
public:
    TW_FANDECK_VALUE(Region)
    virtual ~Region() = default;
    // The Company attribute, "" when absent.
    const std::string& get_Company() const { return mCompany.value; }
    std::size_t size_Name() const { return mName.size(); }
    // A region can carry several Name elements, each with its own lang attribute.
    const Name& get_Name(std::size_t i) const { return mName.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    FandeckText mCompany;
    std::vector<Name> mName;
};

class SalesRegions
{
public:
    TW_FANDECK_VALUE(SalesRegions)
    virtual ~SalesRegions() = default;
    std::size_t size_Region() const { return mRegion.size(); }
    const Region& get_Region(std::size_t i) const { return mRegion.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    std::vector<Region> mRegion;
};

class SpecialColors
{
public:
    TW_FANDECK_VALUE(SpecialColors)
    virtual ~SpecialColors() = default;
    // Held by value, so it answers a default, empty element when absent; whether it was met shows
    // only in order().
    const ExcludeFromMatching& get_ExcludeFromMatching() const { return mExcludeFromMatching; }
    const FandeckOrder& order() const { return mOrder; }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    FandeckOrder mOrder;
    ExcludeFromMatching mExcludeFromMatching;
};

class Layout
{
public:
    TW_FANDECK_VALUE(Layout)
    virtual ~Layout() = default;
    // The Device attribute naming what this layout's fields are for, "" when absent.
    const std::string& get_Device() const { return mDevice.value; }
    std::size_t size_Field() const { return mField.size(); }
    // Fields are kept in a list, each with a Name attribute and a text value.
    const Field& get_Field(std::size_t i) const { return mField.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    FandeckText mDevice;
    std::vector<Field> mField;
};

// One entry of a notes colour: kind 0 holds the run of consecutive Note elements, 1 nothing.
class Notes_Color_inner_Color
{
public:
    enum elmx_chosen : std::uint32_t
    {
        ENote = 0,
        Echoice_not_set = 1
    };
    TW_FANDECK_VALUE(Notes_Color_inner_Color)
    virtual ~Notes_Color_inner_Color() = default;
    // ENote means the entry holds at least the run of Note elements it was built from;
    // Echoice_not_set holds none.
    elmx_chosen kind = Echoice_not_set;
    std::size_t size_Note() const { return mNote.size(); }
    const Note& get_Note(std::size_t i) const { return mNote.at(i); }
    // Mutable access so the reader can append each consecutive Note to the same entry.
    std::vector<Note>& notes() { return mNote; }

private:
    std::vector<Note> mNote;
};

class Notes_Color
{
public:
    TW_FANDECK_VALUE(Notes_Color)
    virtual ~Notes_Color() = default;
    const std::string& get_ColorId() const { return mColorId.value; }
    // Each choice entry is one run of Notes, so a colour whose notes were interrupted has several
    // entries.
    std::size_t size_inner_Color() const { return mInner.size(); }
    const Notes_Color_inner_Color& get_inner_Color(std::size_t i) const { return mInner.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    FandeckText mColorId;
    std::vector<Notes_Color_inner_Color> mInner;
};

class Notes
{
public:
    TW_FANDECK_VALUE(Notes)
    virtual ~Notes() = default;
    // The lang attribute of this notes group, "" when absent.
    const std::string& get_lang() const { return mLang.value; }
    std::size_t size_Color() const { return mColor.size(); }
    const Notes_Color& get_Color(std::size_t i) const { return mColor.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    FandeckText mLang;
    std::vector<Notes_Color> mColor;
};

class CustomColorNotes
{
public:
    TW_FANDECK_VALUE(CustomColorNotes)
    virtual ~CustomColorNotes() = default;
    // Layouts and notes are kept in two separate lists, so how they interleaved in the document is
    // not recorded.
    std::size_t size_Layout() const { return mLayout.size(); }
    const Layout& get_Layout(std::size_t i) const { return mLayout.at(i); }
    std::size_t size_Notes() const { return mNotes.size(); }
    const Notes& get_Notes(std::size_t i) const { return mNotes.at(i); }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    std::vector<Layout> mLayout;
    std::vector<Notes> mNotes;
};

class Supplements
{
public:
    TW_FANDECK_VALUE(Supplements)
    virtual ~Supplements() = default;
    // Each supplement is held by value and answers a default, empty one when absent; order() tells
    // which were actually met.
    const ShortNames& get_ShortNames() const { return mShortNames; }
    const LocalizedNames& get_LocalizedNames() const { return mLocalizedNames; }
    const SalesRegions& get_SalesRegions() const { return mSalesRegions; }
    const SpecialColors& get_SpecialColors() const { return mSpecialColors; }
    const CustomColorNotes& get_CustomColorNotes() const { return mCustomColorNotes; }
    const FandeckOrder& order() const { return mOrder; }
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    FandeckOrder mOrder;
    ShortNames mShortNames;
    LocalizedNames mLocalizedNames;
    SalesRegions mSalesRegions;
    SpecialColors mSpecialColors;
    CustomColorNotes mCustomColorNotes;
};

class Fandeck
{
public:
    // Gives a default-constructed, empty model next to the reading constructor, which is why
    // failed or unread models still have valid accessors.
    TW_FANDECK_VALUE(Fandeck)
    // Reads the UTF-8 text of one extension element; *error is 42 while reading, then 0 or the first error.
    Fandeck(const std::string& text, lmx::elmx_error* error);
    virtual ~Fandeck() = default;

    const Identification& get_Identification() const { return mIdentification; }
    const Colors& get_Colors() const { return mColors; }
    const Pages& get_Pages() const { return mPages; }
    const ColorHarmonies& get_ColorHarmonies() const { return mColorHarmonies; }
    const ColorFormulas& get_ColorFormulas() const { return mColorFormulas; }
    const Supplements& get_Supplements() const { return mSupplements; }
    const FandeckOrder& order() const { return mOrder; }
    // The first error's number, text and item after a failed reading (diagnostics).
    const std::string& errorDetail() const { return mErrorDetail; }

    // Reads a text whose root must be `Fandeck` in the extension namespace.
    lmx::elmx_error unmarshal(const char* data, std::size_t size);
    // Reads from a node already parsed by a shared reader; the overload above parses raw text
    // first and checks that the root is Fandeck.
    lmx::elmx_error unmarshal(FandeckReader& reader, const xmlNode* node);

private:
    // The root is itself an all group, so this records the order in which its six members
    // appeared.
    FandeckOrder mOrder;
    Identification mIdentification;
    Colors mColors;
    Pages mPages;
    ColorHarmonies mColorHarmonies;
    ColorFormulas mColorFormulas;
    Supplements mSupplements;
    // Filled only when a reading fails; otherwise it stays as it was.
    std::string mErrorDetail;
};

namespace lmx {
// The generic entry point is only declared, so lmx::unmarshal compiles for a type only where a
// specialisation such as the one below exists.
template <typename T> elmx_error unmarshal(T* object, const char* data, std::size_t size);

// Forwards to the member that reads a whole text, letting code written against lmx::unmarshal read
// a Fandeck the same way it reads other documents.
template <> inline elmx_error unmarshal<Fandeck>(Fandeck* object, const char* data, std::size_t size)
{
    return object->unmarshal(data, size);
}
} // namespace lmx
