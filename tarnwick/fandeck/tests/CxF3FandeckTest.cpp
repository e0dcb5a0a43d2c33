/*
 * Checks the numeric lmx error codes that the Fandeck reader reports and what its model holds
 * after reading. ErrorNumbers feeds small documents, mostly built from kBase through fandeck(),
 * and compares each code; the other tests cover decimal and boolean parsing, the shape of the read
 * model, what is kept after an error, and a second unmarshal into the same object. A code of 0
 * means the document was read without error.
 */
#include <gtest/gtest.h>

#include "FandeckTestDocuments.h"
#include "tarnwick/fandeck/CxF3Fandeck.h"

using namespace fdktest;

namespace {

// Name is the least the reader accepts inside Identification; kBase adds the empty Colors and
// Pages, so fandeck(kBase) is the smallest document read with code 0.
const std::string kId = "<Identification><Name>N</Name></Identification>";
const std::string kBase = kId + "<Colors/><Pages/>";

// The constructor reports through its out-parameter; the model is thrown away and only the code is
// returned, as an int, to compare with plain literals.
int readNumber(const std::string& text)
{
    lmx::elmx_error error = lmx::ELMX_OK;
    Fandeck f(text, &error);
    return error;
}

struct Case
{
    // Printed when the case fails, to tell which document it was.
    const char* what;
    std::string text;
    int expected;
};

} // namespace

TEST(CxF3Fandeck, ErrorNumbers)
{
    // Roots carrying any other namespace, or none, are expected to give 16.
    const std::string ns = "http://colorexchangeformat.com/CxF-Fandeck-1.0";
    // Across these cases, a child given twice gives 2, a known child in the wrong place or an
    // extra child gives 10, an unknown child gives 30, a missing required attribute gives 25, a
    // foreign attribute gives 39, bad enumeration text gives 38, a bad value gives 35, an element
    // inside text gives 29, an empty Fandeck gives 32, a truncated or empty text gives 100;
    // xi:include is only an unknown child and is not followed.
    const std::vector<Case> cases = {
        {"complete", fandeck(kBase), 0},
        {"empty-element Fandeck", "<Fandeck xmlns=\"" + ns + "\"/>", 32},
        {"Fandeck with nothing inside", fandeck(""), 32},
        {"Fandeck with only text", fandeck("  text  "), 32},
        {"only Colors and Pages", fandeck("<Colors/><Pages/>"), 21},
        {"two Colors", fandeck(kBase + "<Colors/>"), 2},
        {"unknown child", fandeck(kBase + "<Palette/>"), 30},
        {"child in another namespace", fandeck(kBase + "<x:Colors xmlns:x=\"urn:x\"/>"), 30},
        {"xi:include is just a foreign element",
         fandeck(kBase + "<xi:include xmlns:xi=\"http://www.w3.org/2001/XInclude\" href=\"/etc/passwd\"/>"),
         30},
        {"root in another namespace", "<Fandeck xmlns=\"urn:other\">" + kBase + "</Fandeck>", 16},
        {"root without namespace", "<Fandeck>" + kBase + "</Fandeck>", 16},
        {"other root", "<Deck xmlns=\"" + ns + "\">" + kBase + "</Deck>", 16},
        {"prefixed",
         "<f:Fandeck xmlns:f=\"" + ns +
             "\"><f:Identification><f:Name>N</f:Name></f:Identification>"
             "<f:Colors/><f:Pages/></f:Fandeck>",
         0},
        {"schema location",
         "<Fandeck xmlns=\"" + ns +
             "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
             "xsi:schemaLocation=\"urn:a b.xsd\">" +
             kBase + "</Fandeck>",
         0},
        {"foreign attribute", "<Fandeck xmlns=\"" + ns + "\" version=\"1\">" + kBase + "</Fandeck>", 39},
        {"xml:lang where not declared", fandeck(kId + "<Colors xml:lang=\"en\"/><Pages/>"), 39},
        {"attribute on a string member",
         fandeck("<Identification><Name x=\"1\">N</Name></Identification>"
                 "<Colors/><Pages/>"),
         39},
        {"Id twice", fandeck(kId + "<Colors><Color Id=\"a\" Id=\"b\">x</Color></Colors><Pages/>"), 3},
        {"Color without Id", fandeck(kId + "<Colors><Color>x</Color></Colors><Pages/>"), 25},
        {"Color with empty text", fandeck(kId + "<Colors><Color Id=\"a\"/></Colors><Pages/>"), 0},
        {"foreign child in Colors", fandeck(kId + "<Colors><Colour Id=\"a\"/></Colors><Pages/>"), 10},
        {"Formula before Ingredients",
         fandeck(kBase + "<ColorFormulas><Formula ColorId=\"a\"/><Ingredients/></ColorFormulas>"), 10},
        {"Layout after Notes",
         fandeck(kBase + "<Supplements><CustomColorNotes><Notes xml:lang=\"de\"/><Layout Device=\"d\"/>"
                         "</CustomColorNotes></Supplements>"),
         10},
        {"two Relations", fandeck(kId + "<Colors/><Pages><Relations/><Relations/></Pages>"), 10},
        {"child in Sample",
         fandeck(kId + "<Colors/><Pages><Page><Sample ColorId=\"a\"><x/></Sample></Page></Pages>"), 10},
        {"child in Harmony",
         fandeck(kBase +
                 "<ColorHarmonies><Color ColorId=\"a\"><Harmony ColorId=\"b\" MethodId=\"m\"><Harmony/>"
                 "</Harmony></Color></ColorHarmonies>"),
         10},
        {"empty groups", fandeck(kBase + "<ColorHarmonies/><ColorFormulas/><Supplements/>"), 0},
        {"order values",
         fandeck(kId + "<Colors/><Pages><Relations><ColumnOrder>Alphabetic</ColumnOrder>"
                       "<PageOrder>Numeric</PageOrder><RowOrder>ElementOrder</RowOrder></Relations>"
                       "</Pages>"),
         0},
        {"order with a leading space",
         fandeck(kId + "<Colors/><Pages><Relations><PageOrder> Numeric</PageOrder>"
                       "</Relations></Pages>"),
         38},
        {"order in lower case",
         fandeck(kId + "<Colors/><Pages><Relations><RowOrder>numeric</RowOrder>"
                       "</Relations></Pages>"),
         38},
        {"empty order", fandeck(kId + "<Colors/><Pages><Relations><RowOrder/></Relations></Pages>"), 38},
        {"order given twice",
         fandeck(kId + "<Colors/><Pages><Relations><RowOrder>Numeric</RowOrder>"
                       "<RowOrder>Numeric</RowOrder></Relations></Pages>"),
         2},
        {"Primary yes",
         fandeck(
             kBase +
             "<ColorHarmonies><Color ColorId=\"a\"><Harmony ColorId=\"b\" MethodId=\"m\" Primary=\"yes\"/>"
             "</Color></ColorHarmonies>"),
         35},
        {"Harmony without MethodId",
         fandeck(kBase +
                 "<ColorHarmonies><Color ColorId=\"a\"><Harmony ColorId=\"b\"/></Color></ColorHarmonies>"),
         25},
        {"bad Primary wins over a missing MethodId",
         fandeck(kBase +
                 "<ColorHarmonies><Color ColorId=\"a\"><Harmony ColorId=\"b\" Primary=\"yes\"/></Color>"
                 "</ColorHarmonies>"),
         35},
        {"ShortNames Color without ColorId",
         fandeck(kBase +
                 "<Supplements><ShortNames><Color>x</Color><FandeckName>F</FandeckName><Color>y</Color>"
                 "</ShortNames></Supplements>"),
         0},
        {"Names Color without ColorId",
         fandeck(kBase + "<Supplements><LocalizedNames><Names xml:lang=\"de\"><Color>x</Color></Names>"
                         "</LocalizedNames></Supplements>"),
         25},
        {"Names without lang",
         fandeck(kBase + "<Supplements><LocalizedNames><Names/></LocalizedNames></Supplements>"), 25},
        {"Names with lang of no namespace",
         fandeck(kBase + "<Supplements><LocalizedNames><Names lang=\"de\"/></LocalizedNames></Supplements>"),
         39},
        {"Identification with only Edition",
         fandeck("<Identification><Edition>1</Edition></Identification><Colors/><Pages/>"), 21},
        {"empty Identification", fandeck("<Identification/><Colors/><Pages/>"), 32},
        {"two Name in Identification",
         fandeck("<Identification><Name>a</Name><Name>b</Name></Identification><Colors/><Pages/>"), 2},
        {"text element holding an element",
         fandeck("<Identification><Name><b/></Name></Identification>"
                 "<Colors/><Pages/>"),
         29},
        {"Note holding an element",
         fandeck(kBase + "<Supplements><CustomColorNotes><Notes xml:lang=\"de\"><Color ColorId=\"a\">"
                         "<Note Kind=\"k\">a<i/>b</Note></Color></Notes></CustomColorNotes></Supplements>"),
         29},
        {"Region without Company",
         fandeck(kBase + "<Supplements><SalesRegions><Region/></SalesRegions></Supplements>"), 25},
        {"ExcludeFromMatching twice",
         fandeck(kBase + "<Supplements><SpecialColors><ExcludeFromMatching Device=\"d\"/>"
                         "<ExcludeFromMatching Device=\"d\"/></SpecialColors></Supplements>"),
         2},
        {"unknown member of SpecialColors",
         fandeck(kBase + "<Supplements><SpecialColors><Exclude/></SpecialColors></Supplements>"), 30},
        {"Sample without ColorId", fandeck(kId + "<Colors/><Pages><Page><Sample Row=\"1\"/></Page></Pages>"),
         25},
        {"not well-formed", fandeck(kBase).substr(0, 60), 100},
        {"empty text", "", 100},
    };
    // EXPECT rather than ASSERT, so every case runs and each failure carries its label.
    for (const Case& c : cases)
        EXPECT_EQ(readNumber(c.text), c.expected) << c.what;
}

TEST(CxF3Fandeck, DecimalAmounts)
{
    // Wraps the text in a single Amount and reads the value back only on success, so value keeps
    // its starting number otherwise.
    auto amount = [](const std::string& text, double* value) {
        lmx::elmx_error error = lmx::ELMX_OK;
        Fandeck f(fandeck(kBase + "<ColorFormulas><Formula ColorId=\"a\"><Amount IngredientId=\"i\">" + text +
                          "</Amount></Formula></ColorFormulas>"),
                  &error);
        if (error == lmx::ELMX_OK)
            *value = f.get_ColorFormulas().get_Formula(0).get_Amount(0).get_Amount();
        return static_cast<int>(error);
    };
    const std::vector<std::pair<std::string, double>> good = {
        {" 12.50 ", 12.5}, {"-.5", -0.5}, {"5.", 5.0}, {"+3", 3.0}, {"\n0.75\t", 0.75}, {"007", 7.0}};
    for (const auto& g : good) {
        double value = -1;
        EXPECT_EQ(amount(g.first, &value), 0) << g.first;
        EXPECT_EQ(value, g.second) << g.first;
    }
    for (const char* bad :
         {"", " ", ".", "+", "1e3", "1,5", "1 2", "NaN", "INF", "0x10", "--1", "1.2.3", "\xD9\xA1"}) {
        double value = 0;
        EXPECT_EQ(amount(bad, &value), 35) << bad;
    }
}

TEST(CxF3Fandeck, BooleanPrimary)
{
    for (const auto& c : std::vector<std::pair<std::string, int>>{
             {" true ", 1}, {"1", 1}, {"0", 0}, {"false", 0}, {"\ttrue\n", 1}}) {
        lmx::elmx_error error = lmx::ELMX_OK;
        Fandeck f(fandeck(kBase +
                          "<ColorHarmonies><Color ColorId=\"a\"><Harmony ColorId=\"b\" MethodId=\"m\" "
                          "Primary=\"" +
                          c.first + "\"/></Color></ColorHarmonies>"),
                  &error);
        // ASSERT ends the test on a failed read, so the getters below run only on a model read
        // without error.
        ASSERT_EQ(error, 0) << c.first;
        // The first Color under ColorHarmonies, its first inner entry, then that entry's Harmony.
        const Harmony& h = f.get_ColorHarmonies().get_Color(0).get_inner_Color(0).get_Harmony();
        EXPECT_TRUE(h.isset_Primary());
        EXPECT_EQ(h.get_Primary(), c.second == 1) << c.first;
    }
}

TEST(CxF3Fandeck, ModelHoldsTheDocument)
{
    // Starting from an error value shows that the constructor writes 0 on success.
    lmx::elmx_error error = lmx::ELMX_UNDEFINED_ERROR;
    const Fandeck f(
        fandeck("<Colors><Color Id=\"c1\"> Moss </Color></Colors>" + kId +
                "<Pages><Page Name=\"1\"><Sample ColorId=\"c1\" Row=\"2\" Column=\"3\" "
                "ObjectId=\"o1\"/></Page></Pages>"
                "<ColorHarmonies><Color ColorId=\"c1\"><Harmony ColorId=\"a\" MethodId=\"m\"/>"
                "<Harmony ColorId=\"b\" MethodId=\"m\"/><Harmony ColorId=\"c\" MethodId=\"m\"/>"
                "</Color></ColorHarmonies><Supplements><CustomColorNotes><Notes xml:lang=\"fr-CA\">"
                "<Color ColorId=\"c1\"><Note Kind=\"a\">1</Note><Note Kind=\"b\">2</Note>"
                "<Note Kind=\"c\">3</Note></Color></Notes></CustomColorNotes></Supplements>"),
        &error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(f.order(), (FandeckOrder{1, 0, 2, 3, 5}));
    // Strings keep white space, unlike the trimmed decimals and booleans above.
    EXPECT_EQ(f.get_Colors().get_Color(0).get_Color(), " Moss "); // strings keep their white space
    const Sample& s = f.get_Pages().get_Page(0).get_Sample(0);
    // Row, Column and ObjectId are strings, joined here to check all three at once.
    EXPECT_EQ(s.get_Row() + s.get_Column() + s.get_ObjectId(), "23o1");
    // Each Harmony child gives its own inner entry: three here.
    EXPECT_EQ(f.get_ColorHarmonies().get_Color(0).size_inner_Color(), 3u);
    const Notes& notes = f.get_Supplements().get_CustomColorNotes().get_Notes(0);
    EXPECT_EQ(notes.get_lang(), "fr-CA");
    // The three consecutive Note elements share one inner entry, unlike the Harmony children
    // above.
    ASSERT_EQ(notes.get_Color(0).size_inner_Color(), 1u); // one entry holds the run of notes
    EXPECT_EQ(notes.get_Color(0).get_inner_Color(0).size_Note(), 3u);
    EXPECT_EQ(notes.get_Color(0).get_inner_Color(0).get_Note(2).get_Kind(), "c");
    EXPECT_THROW(f.get_Colors().get_Color(5), std::out_of_range); // reads never grow the model
    EXPECT_EQ(f.get_Colors().size_Color(), 1u);
}

TEST(CxF3Fandeck, KeepsWhatWasReadBeforeAnError)
{
    lmx::elmx_error error = lmx::ELMX_OK;
    // Page 3's second Sample lacks ColorId, the last thing in the document.
    const Fandeck f(fandeck(kId + "<Colors><Color Id=\"a\">A</Color></Colors><Pages><Page Name=\"1\"/>"
                                  "<Page Name=\"2\"/><Page Name=\"3\"><Sample ColorId=\"a\"/><Sample/></Page>"
                                  "</Pages>"),
                    &error);
    // Same code as "Sample without ColorId"; everything read before it, and the faulty Sample
    // itself, stays in the model.
    EXPECT_EQ(error, 25);
    EXPECT_EQ(f.get_Identification().get_Name(), "N");
    EXPECT_EQ(f.get_Colors().size_Color(), 1u);
    ASSERT_EQ(f.get_Pages().size_Page(), 3u);
    EXPECT_EQ(f.get_Pages().get_Page(2).get_Name(), "3");
    EXPECT_EQ(f.get_Pages().get_Page(2).size_Sample(), 2u);
    // The detail text names the element where reading failed.
    EXPECT_NE(f.errorDetail().find("Sample"), std::string::npos) << f.errorDetail();
}

TEST(CxF3Fandeck, ASecondReadingReplacesTheFirst)
{
    // Default-constructed, then filled twice by unmarshal into the same object.
    Fandeck f;
    const std::string first = fandeck(kId + "<Colors><Color Id=\"a\"/><Color Id=\"b\"/></Colors><Pages/>");
    const std::string second = fandeck(kId + "<Colors><Color Id=\"c\"/></Colors><Pages/>");
    ASSERT_EQ(lmx::unmarshal(&f, first.data(), first.size()), 0);
    ASSERT_EQ(lmx::unmarshal(&f, second.data(), second.size()), 0);
    // Only the second document's single Color remains, and order() is rebuilt rather than appended
    // to.
    ASSERT_EQ(f.get_Colors().size_Color(), 1u);
    EXPECT_EQ(f.get_Colors().get_Color(0).get_Id(), "c");
    EXPECT_EQ(f.order(), (FandeckOrder{0, 1, 2}));
}
