/*
 * Tests the fandeck builder end to end. CxF documents are read from data files or assembled with
 * the fdktest helpers, then passed through FandeckBuilder. The returned bytes are either compared
 * with a golden file, checked as raw hex, or decoded into an Image whose descriptors and
 * per-record fields are asserted. Refusals use the same path and must yield an empty image plus a
 * non-empty reason. A few tests call the builder's helpers directly: parse, toExclude,
 * getViewingId, getLangId and Patch ordering. The tests share only const data, so none depends on
 * another having run.
 */
#include <gtest/gtest.h>
#include <utf8.h>

#include "FandeckImageDecoder.h"
#include "FandeckTestDocuments.h"
#include "tarnwick/fandeck/FandeckBuilder.h"
#include "tarnwick/fandeck/FandeckColourTable.h"

using namespace fdktest;

namespace {

using Descriptor = std::pair<std::uint16_t, std::uint16_t>;

// Thin wrapper over FandeckBuilder so most tests pass only the document text. The SKU defaults to
// the sample's, and a null reason means the caller ignores why a build was refused. Across these
// tests a refused build shows as an empty vector, with the reason written when a pointer is given.
std::vector<unsigned char> build(const std::string& text, const char* sku = "GT-2024",
                                 std::string* reason = nullptr)
{
    return FandeckBuilder(text, sku, reason);
}

// Builds, decodes and checks the invariants every image must keep.
Image buildAndDecode(const std::string& text)
{
    std::string reason;
    // An empty image is turned into an exception carrying the builder's reason. A test then fails
    // at the build with its cause, rather than later on a field lookup.
    const std::vector<unsigned char> bytes = build(text, "SKU", &reason);
    if (bytes.empty())
        throw std::runtime_error("no image: " + reason);
    Image image = decodeImage(bytes);
    // checkInvariants returns a description of the first broken rule, or the empty string when all
    // hold. A non-empty result aborts the test the same way.
    const std::string broken = checkInvariants(image);
    if (!broken.empty())
        throw std::runtime_error(broken);
    return image;
}

// Renders bytes from, from + count as lowercase hex, two digits per byte, high nibble first; for
// example, a byte of 172 gives "ac". A range running past the end is cut at bytes.size(), so the
// string comes out shorter than 2 * count.
std::string hex(const std::vector<unsigned char>& bytes, std::size_t from, std::size_t count)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Packs three values into the vector form that Field::floats is compared against, so a Lab triple
// needs only one EXPECT_EQ.
std::vector<float> floats(float a, float b, float c)
{
    return {a, b, c};
}

// Two device Lab values under conditions that getViewingId maps to 8 and 9; most tests give every
// sample these. The exclusion test shows the D65-10 value 51, 3, 4 ending up in descriptor (1, 2).
const std::string kDeviceLabs = lab("CS-TW.A-10", 50, 1, 2) + lab("CS-TW.D65-10", 51, 3, 4);

} // namespace

// The golden image of the sample fandeck: four colours on three pages (numeric page order with a tie), an
// excluded colour, formulas with an unknown ingredient, a harmony, notes in German and English (one with a
// character above U+FFFF), a non-ASCII name, a short colour name, XYZ and sRGB on a 0 to 100 scale.
TEST(FandeckBuilder, SampleMatchesGoldenImageFieldByField)
{
    // The default SKU "GT-2024" is used here, and it reappears as identification entry 5 below.
    const std::vector<unsigned char> bytes = build(readFile(dataPath("sample.cxf")));
    const std::string golden = readFile(dataPath("sample.fdk"));
    // Byte equality is asserted first. The field checks below only run on an identical image, and
    // they spell out which values the golden file carries.
    ASSERT_EQ(std::string(bytes.begin(), bytes.end()), golden);

    const Image image = decodeImage(bytes);
    EXPECT_EQ(checkInvariants(image), "");
    EXPECT_EQ(image.identification,
              (std::vector<std::string>{"Garden Tones", "2024", "Test Paints",
                                        "6f1c2d3e-0000-4000-8000-000000000001", "1.0", "GT-2024", "GT"}));
    EXPECT_EQ(image.identificationZero, 0);
    EXPECT_EQ(image.regionNames,
              (std::vector<std::pair<std::uint16_t, std::string>>{{1, "Europe"}, {2, "Europa"}}));
    EXPECT_EQ(image.methods, std::vector<std::string>{"Complementary"});

    // Three included plus one excluded colour give the four colour records. The two ingredients
    // follow as records 4 and 5, hence six records in all.
    EXPECT_EQ(image.included, 3u);
    EXPECT_EQ(image.excluded, 1u);
    EXPECT_EQ(image.ingredients, 2u);
    EXPECT_EQ(image.colourRecords, 4u);
    EXPECT_EQ(image.distinctNames, 4u);
    EXPECT_EQ(image.descriptors, (std::vector<Descriptor>{{1, 1},
                                                          {1, 2},
                                                          {0, 0},
                                                          {100, 0},
                                                          {101, 0},
                                                          {103, 0},
                                                          {2, 4},
                                                          {5, 5},
                                                          {3, 1},
                                                          {7, 0},
                                                          {200, 1},
                                                          {302, 2},
                                                          {304, 2},
                                                          {302, 1},
                                                          {9, 5},
                                                          {10, 5}}));
    ASSERT_EQ(image.records.size(), 6u);

    // Page 9 (Moss, Grün), page 9a (numerically 9, after 9 in document order), page 10 (Slate).
    const Record& moss = image.records[0];
    EXPECT_EQ(moss.name(), "Moss");
    // Moss is kind 0. Slate, which is excluded from matching, is kind 1, and ingredient records
    // such as Oxide Yellow are kind 2.
    EXPECT_EQ(moss.kind(), 0);
    EXPECT_EQ(moss.field(1, 1).floats, floats(52.5f, -20.25f, 30.0f));
    EXPECT_EQ(moss.field(1, 2).floats, floats(51.0f, -25.5f, 28.75f));
    EXPECT_EQ(moss.field(101, 0).text, "9");
    EXPECT_EQ(moss.field(103, 0).text, "1");
    EXPECT_EQ(moss.field(2, 4).floats, floats(51.5f, -24.0f, 29.0f));
    EXPECT_EQ(moss.field(5, 5).bytes, (std::vector<std::uint8_t>{96, 128, 64}));
    EXPECT_EQ(moss.field(3, 1).bytes, (std::vector<std::uint8_t>{55, 20, 80, 10}));
    // Each formula entry pairs a record index with an amount. Here 4 and 5 are the ingredient
    // records placed after the four colours.
    EXPECT_EQ(moss.field(7, 0).formula,
              (std::vector<std::pair<std::uint32_t, float>>{{4, 12.5f}, {5, 0.75f}}));
    ASSERT_EQ(moss.field(200, 1).harmonies.size(), 1u);
    EXPECT_EQ(moss.field(200, 1).harmonies[0].partner, 3u); // Slate sorts last
    EXPECT_EQ(moss.field(200, 1).harmonies[0].method, 0u);
    EXPECT_EQ(moss.field(200, 1).harmonies[0].primary, 1u);
    EXPECT_EQ(moss.field(302, 2).text, "Innen");
    EXPECT_EQ(moss.field(304, 2).text, "Basis A");
    EXPECT_EQ(moss.field(302, 1).text, "Indoor");
    // Moss has no values of its own for (9, 5) and (10, 5), so they are zero-filled. Sky has them,
    // and every record carries a field for each descriptor in the image.
    EXPECT_EQ(moss.field(9, 5).floats, floats(0, 0, 0));
    EXPECT_EQ(moss.field(10, 5).bytes, (std::vector<std::uint8_t>{0, 0, 0}));

    const Record& gruen = image.records[1];
    EXPECT_EQ(gruen.name(), "Gr\xC3\xBCn");
    EXPECT_EQ(gruen.field(1, 1).floats, floats(61.0f, 10.5f, -4.0f));
    // Grün has no (5, 5) value, no formula, no harmony and no German note, so each of these fields
    // is zero or empty rather than absent.
    EXPECT_EQ(gruen.field(5, 5).bytes, (std::vector<std::uint8_t>{0, 0, 0}));
    EXPECT_TRUE(gruen.field(7, 0).formula.empty());
    EXPECT_TRUE(gruen.field(200, 1).harmonies.empty());
    EXPECT_EQ(gruen.field(302, 2).text, "");

    const Record& sky = image.records[2];
    EXPECT_EQ(sky.name(), "Sky"); // the short colour name replaces "Sky Blue"
    EXPECT_EQ(sky.field(101, 0).text, "9a");
    EXPECT_EQ(sky.field(9, 5).floats, floats(38.5f, 41.25f, 60.0f));
    EXPECT_EQ(sky.field(10, 5).bytes, (std::vector<std::uint8_t>{55, 70, 90}));
    // The amount of the unknown ingredient i9 is left out.
    EXPECT_EQ(sky.field(7, 0).formula, (std::vector<std::pair<std::uint32_t, float>>{{5, -0.5f}}));
    EXPECT_EQ(sky.field(302, 1).text, "Ceilings \xF0\x9F\x8E\xA8");

    const Record& slate = image.records[3];
    EXPECT_EQ(slate.name(), "Slate");
    EXPECT_EQ(slate.kind(), 1);
    // Slate's exclusion shows as -10000 in all three components of (1, 1), while its (1, 2) value
    // stays as given.
    EXPECT_EQ(slate.field(1, 1).floats, floats(-10000.0f, -10000.0f, -10000.0f));
    EXPECT_EQ(slate.field(1, 2).floats, floats(40.0f, -2.0f, -12.0f));
    EXPECT_EQ(slate.field(101, 0).text, "10");

    const Record& oxide = image.records[4];
    EXPECT_EQ(oxide.kind(), 2);
    EXPECT_EQ(oxide.name(), "Oxide Yellow");
    // Ingredient records carry -10000 in both device Lab fields and an empty page text, since they
    // sit on no page.
    EXPECT_EQ(oxide.field(1, 1).floats, floats(-10000.0f, -10000.0f, -10000.0f));
    EXPECT_EQ(oxide.field(1, 2).floats, floats(-10000.0f, -10000.0f, -10000.0f));
    EXPECT_EQ(oxide.field(101, 0).text, "");
    EXPECT_TRUE(oxide.field(7, 0).formula.empty());
    EXPECT_EQ(image.records[5].name(), "LB"); // short ingredient name of i2
}

// A three-colour fandeck whose image was worked out independently of this code, by hand and with a separate
// script (780 bytes, SHA-256 ad1edf34...): its first colour record and its last ingredient record, in hex.
// The usual export of a 45/0 spectrophotometer: colour specifications with a SingleAngle geometry, custom and
// attributed illuminants and the whole measurement tail. They take no part in the image, which stays the
// sample's.
TEST(FandeckBuilder, SingleAngleColourSpecificationsGiveTheSampleImage)
{
    std::string reason;
    const std::vector<unsigned char> bytes = build(readFile(dataPath("single-angle.cxf")), "GT-2024", &reason);
    // An empty reason rules out a refusal whose empty image would only fail the next check.
    EXPECT_EQ(reason, "");
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), readFile(dataPath("sample.fdk")));
}

TEST(FandeckBuilder, GardenTonesRecordsMatchIndependentComputation)
{
    const std::vector<unsigned char> bytes = build(readFile(dataPath("garden-tones.cxf")));
    // The size is asserted first so the fixed offsets computed below fall inside this particular
    // image.
    ASSERT_EQ(bytes.size(), 780u);
    EXPECT_EQ(hex(bytes, 0, 12), "666e646b00000200c8000000");
    const Image image = decodeImage(bytes);
    ASSERT_EQ(image.records.size(), 5u);
    // Record 0 starts after the 24-byte table header, 13 descriptors and its own u32 length.
    const std::size_t tableStart = 8 + 4 + 200 + 4 + 38 + 4;
    const std::size_t record0 = tableStart + 24 + 13 * 4;
    // Length prefixes are little-endian u32 values that count only the record bytes after them, so
    // the record content starts at record0 + 4.
    EXPECT_EQ(hex(bytes, record0, 4), "7a000000"); // 122 bytes
    EXPECT_EQ(hex(bytes, record0 + 4, 122),
              "000052420000a2c10000f04100004c420000ccc10000e64100"
              "08004d006f0073007300020039000200310000004e420000c0c10000e841608040371450"
              "0a100000000300000000004841040000000000403f080000000200000000000100"
              "0a0049006e006e0065006e000e004200610073006900730020004100");
    // The last record is 66 bytes long. It therefore starts 66 bytes before the end, and its
    // length prefix fills the 4 bytes just before that.
    const std::size_t record4 = bytes.size() - 66;
    EXPECT_EQ(hex(bytes, record4 - 4, 4), "42000000");
    EXPECT_EQ(hex(bytes, record4, 35),
              "00401cc600401cc600401cc600401cc600401cc600401cc60204004c00420000000000");
    // The record's remaining 31 bytes are all zero, compared as 62 hex zeros.
    EXPECT_EQ(hex(bytes, record4 + 35, 31), std::string(62, '0'));
}

TEST(FandeckBuilder, MinimalFandeckHasFourDescriptorsAndNoMethods)
{
    const Image image = buildAndDecode(document(
        object("o1", kDeviceLabs),
        fandeck(fandeckContent({{"c1", "Gr\xC3\xBCn"}}, "<Page>" + sample("c1", "o1") + "</Page>"))));
    // With one unnamed page and only the device Labs, the list keeps just the four entries that
    // every image in these tests starts with.
    EXPECT_EQ(image.descriptors, (std::vector<Descriptor>{{1, 1}, {1, 2}, {0, 0}, {100, 0}}));
    EXPECT_TRUE(image.methods.empty());
    // Built a second time because the decoded Image does not expose raw offsets, and the section
    // check below needs them.
    const std::vector<unsigned char> bytes = build(document(
        object("o1", kDeviceLabs),
        fandeck(fandeckContent({{"c1", "Gr\xC3\xBCn"}}, "<Page>" + sample("c1", "o1") + "</Page>"))));
    // Harmony-method section: a u32 0 and nothing else, right after the identification section.
    const std::uint32_t idLength = bytes[8] | (bytes[9] << 8);
    EXPECT_EQ(hex(bytes, 12 + idLength, 4), "00000000");
    // The record: 12 + 12 + 1 + the line 08 00 47 00 72 00 FC 00 6E 00.
    EXPECT_EQ(hex(bytes, bytes.size() - 10, 10), "08004700720"
                                                 "0fc006e00");
    // The record is 12 + 12 + 1 + 10 = 35 bytes, so its u32 length prefix starts 35 + 4 = 39 bytes
    // before the end.
    EXPECT_EQ(hex(bytes, bytes.size() - 39, 4), "23000000");
}

TEST(FandeckBuilder, PageRowAndColumnOrders)
{
    const auto objects = object("o1", kDeviceLabs);
    // Builds pages named 9, 10 and 9a holding A, B and C in that document order, with the given
    // Relations in front. It returns the colour names concatenated in record order.
    auto orderOf = [&](const std::string& relations) {
        const Image image = buildAndDecode(document(
            objects,
            fandeck(fandeckContent({{"a", "A"}, {"b", "B"}, {"c", "C"}},
                                   relations + "<Page Name=\"9\">" + sample("a", "o1") +
                                       "</Page><Page Name=\"10\">" + sample("b", "o1") +
                                       "</Page><Page Name=\"9a\">" + sample("c", "o1") + "</Page>"))));
        std::string names;
        for (std::uint32_t r = 0; r < image.colourRecords; ++r)
            names += image.records[r].name();
        return names;
    };
    // Numeric order reads both 9 and 9a as 9 and keeps their document order for the tie; 10 comes
    // after, giving A, C, B.
    EXPECT_EQ(orderOf("<Relations><PageOrder>Numeric</PageOrder></Relations>"), "ACB");
    // Alphabetic order compares names bytewise, so "10" < "9" < "9a", giving B, A, C.
    EXPECT_EQ(orderOf("<Relations><PageOrder>Alphabetic</PageOrder></Relations>"), "BAC");
    EXPECT_EQ(orderOf("<Relations><PageOrder>ElementOrder</PageOrder></Relations>"), "ABC");
    // Without a PageOrder relation, pages keep element order, the same as ElementOrder.
    EXPECT_EQ(orderOf(""), "ABC");

    // Rows sort within a page; a numeric key is read as C reads a number, never by the host's locale.
    const Image rows = buildAndDecode(document(
        objects, fandeck(fandeckContent(
                     {{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}},
                     "<Relations><RowOrder>Numeric</RowOrder></Relations><Page>" +
                         sample("a", "o1", "Row=\"2.5\"") + sample("b", "o1", "Row=\" 2.25x\"") +
                         sample("c", "o1", "Row=\"nan\"") + sample("d", "o1", "Row=\"-1e1\"") + "</Page>"))));
    std::string names;
    for (std::uint32_t r = 0; r < rows.colourRecords; ++r)
        names += rows.records[r].name();
    EXPECT_EQ(names, "DCBA"); // -10, 0 (no number), 2.25, 2.5
}

TEST(FandeckBuilder, NamesShortNamesAndRegions)
{
    // Bee is listed under the first FandeckName and Nameless under the second, yet both apply, so
    // short names are not tied to their group. Region X has names tagged fr-CA and EN; region Y
    // has one German name.
    const std::string extra =
        "<Supplements><ShortNames><FandeckName>First</FandeckName><Color ColorId=\"b\">Bee</Color>"
        "<FandeckName>Second</FandeckName><Color>Nameless</Color></ShortNames>"
        "<SalesRegions><Region Company=\"X\"><Name xml:lang=\"fr-CA\">Qu\xC3\xA9"
        "bec</Name><Name xml:lang=\"EN\">Other</Name></Region>"
        "<Region Company=\"Y\"><Name xml:lang=\"de\">Nie</Name></Region></SalesRegions></Supplements>";
    const Image image = buildAndDecode(
        document(object("o1", kDeviceLabs),
                 fandeck(fandeckContent({{"a", "First A"}, {"a", "Second A"}, {"b", "B"}, {"", "Empty"}},
                                        "<Page>" + sample("a", "o1") + sample("b", "o1") + sample("", "o1") +
                                            sample("zz", "o1") + "</Page>",
                                        extra))));
    EXPECT_EQ(image.records[0].name(), "First A");  // the first Colors entry of an Id wins
    EXPECT_EQ(image.records[1].name(), "Bee");      // a short name replaces the Colors text
    EXPECT_EQ(image.records[2].name(), "Nameless"); // a short name without ColorId stands for the empty Id
    EXPECT_EQ(image.records[3].name(), "");         // an Id without Colors entry has the empty name
    // The empty name of zz counts as one of the four distinct names.
    EXPECT_EQ(image.distinctNames, 4u);
    EXPECT_EQ(image.identification[6], "Second"); // the last FandeckName
    // fr-CA maps to language 16 and upper-case EN to 0, matching the getLangId checks below.
    // Region Y's German name is not in the expected list.
    EXPECT_EQ(image.regionNames, (std::vector<std::pair<std::uint16_t, std::string>>{{16, "Qu\xC3\xA9"
                                                                                          "bec"},
                                                                                     {0, "Other"}}));
}

TEST(FandeckBuilder, ColourValuesByViewingCondition)
{
    // o1 carries sRGB under D50-2 twice, with last arguments 100 and 50. D65-2 also appears twice,
    // and a custom Gloss space holds two values.
    const std::string values = lab("CS-TW.A-10", 50, 1, 2) + srgb("CS-TW.D65-10", 1, 2, 3) +
                               srgb("CS-REF.D50-2", 9, 9, 9, "100") + srgb("CS-REF.D50-2", 7, 7, 7, "50") +
                               srgb("CS-REF.D65-2", 10, 20, 30) + srgb("CS-REF.D65-2", 11, 21, 31) +
                               "<cc:CustomColorSpace Name=\"Gloss\" ColorSpecification=\"CS-X.A-2\">"
                               "<cc:Value Label=\"g\">42.9</cc:Value><cc:Value Label=\"h\">3</cc:Value>"
                               "</cc:CustomColorSpace>" +
                               lab("CS-TW.D65-10", 51, 3, 4);
    // Three CMYK entries named Standard, Euro and Other, plus a six-channel element whose last
    // value is 6.5.
    const std::string device =
        cmyk("CS-REF.D50-2", "Standard", "10", "20", "30", "40") +
        cmyk("CS-REF.D65-2", "Euro", "1.9", "2", "3", "99.99") +
        cmyk("CS-REF.D65-2", "Other", "1", "1", "1", "1") +
        "<cc:ColorTonvaleSorvella ColorSpecification=\"CS-REF.D65-2\"><cc:Cyan>1</cc:Cyan>"
        "<cc:Magenta>2</cc:Magenta><cc:Yellow>3</cc:Yellow><cc:Black>4</cc:Black>"
        "<cc:Orange>5</cc:Orange><cc:Green>6.5</cc:Green></cc:ColorTonvaleSorvella>";
    // Colour a uses o1 with all the values, and colour b uses o2 with only the device Labs. Every
    // field added for a is therefore zero-filled for b.
    const Image image = buildAndDecode(
        document(object("o1", values, device) + object("o2", kDeviceLabs),
                 fandeck(fandeckContent({{"a", "A"}, {"b", "B"}}, "<Page Name=\"P\">" + sample("a", "o1") +
                                                                      sample("b", "o2") + "</Page>"))));
    // (5,9) is described as (5,2); MaxRange 50 gives nothing; "Other" CMYK gives nothing.
    EXPECT_EQ(image.descriptors, (std::vector<Descriptor>{{1, 1},
                                                          {1, 2},
                                                          {0, 0},
                                                          {100, 0},
                                                          {101, 0},
                                                          {5, 2},
                                                          {10, 4},
                                                          {5, 5},
                                                          {8, 3},
                                                          {3, 1},
                                                          {3, 2},
                                                          {4, 0}}));
    const Record& a = image.records[0];
    // The D65-10 sRGB of 1, 2, 3 lands at (5, 2).
    EXPECT_EQ(a.field(5, 2).bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_EQ(a.field(10, 4).bytes, (std::vector<std::uint8_t>{9, 9, 9}));
    EXPECT_EQ(a.field(5, 5).bytes, (std::vector<std::uint8_t>{11, 21, 31})); // the later entry wins
    // The Gloss space keeps a single byte, 42 from 42.9. The fraction is dropped, and the second
    // value h adds no byte.
    EXPECT_EQ(a.field(8, 3).bytes, std::vector<std::uint8_t>{42});
    EXPECT_EQ(a.field(3, 1).bytes,
              (std::vector<std::uint8_t>{0, 0, 0, 0})); // Standard given under D50-2 only
    // Fractions are dropped here too: 1.9 becomes 1 and 99.99 becomes 99.
    EXPECT_EQ(a.field(3, 2).bytes, (std::vector<std::uint8_t>{1, 2, 3, 99}));
    // The six channels come out in element order, with 6.5 becoming 6.
    EXPECT_EQ(a.field(4, 0).bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    const Record& b = image.records[1];
    EXPECT_EQ(b.field(5, 5).bytes, (std::vector<std::uint8_t>{0, 0, 0}));
    EXPECT_EQ(b.field(4, 0).bytes, (std::vector<std::uint8_t>(6, 0)));
}

TEST(FandeckBuilder, KeysOfOneColourInFirstMetOrder)
{
    const Image image = buildAndDecode(
        document(object("o1", kDeviceLabs + srgb("CS-REF.D50-2", 1, 2, 3)),
                 fandeck(fandeckContent({{"a", "A"}}, "<Page Name=\"P\">" + sample("a", "o1") + "</Page>"))));
    // The named page adds (101, 0), which the unnamed pages of the minimal test lack. The D50-2
    // sRGB then follows as (5, 4).
    EXPECT_EQ(image.descriptors,
              (std::vector<Descriptor>{{1, 1}, {1, 2}, {0, 0}, {100, 0}, {101, 0}, {5, 4}}));
}

// Without names or device Lab values the header still counts exactly the descriptors it lists, and every
// record holds a field for each of them.
TEST(FandeckBuilder, DescriptorCountMatchesWithoutNamesOrDeviceLab)
{
    const Image image = buildAndDecode(
        document(object("o1", lab("CS-REF.D50-2", 40, 1, 1)),
                 fandeck(fandeckContent({}, "<Page>" + sample("a", "o1") + sample("b", "") + "</Page>",
                                        "<ColorFormulas><Ingredients><Ingredient Id=\"i\">W</Ingredient>"
                                        "</Ingredients></ColorFormulas>"))));
    // The header lists (2, 4) for the D50-2 Lab and nothing for names. It still keeps (1, 1) and
    // (1, 2) even though no device Lab is given.
    EXPECT_EQ(image.descriptors, (std::vector<Descriptor>{{1, 1}, {1, 2}, {0, 0}, {100, 0}, {2, 4}}));
    // A missing device Lab reads as zeros, not as the -10000 that marks excluded colours.
    EXPECT_EQ(image.records[0].field(1, 1).floats, floats(0, 0, 0));
    EXPECT_EQ(image.records[0].field(2, 4).floats, floats(40, 1, 1));
    // Sample b names an empty object, so its Lab field stays zero.
    EXPECT_EQ(image.records[1].field(2, 4).floats, floats(0, 0, 0));
    // The ingredient record follows the two colour records, at index 2. As in the sample, its name
    // does not count towards distinctNames.
    EXPECT_EQ(image.records[2].name(), "W");
    EXPECT_EQ(image.distinctNames, 1u); // the empty name
}

TEST(FandeckBuilder, ExclusionListSeparatedByAnyWhiteSpace)
{
    // parse splits on spaces, tabs, newlines and CR LF alike, and yields no empty tokens for
    // leading, trailing or repeated blanks.
    EXPECT_EQ(parse("C1 C2\tC3 C4\nC5\r\n  C6 "),
              (std::vector<std::string>{"C1", "C2", "C3", "C4", "C5", "C6"}));
    EXPECT_TRUE(parse(" \n\t").empty());
    // toExclude matches whole tokens exactly: case matters, and a prefix of C1 does not count.
    EXPECT_TRUE(toExclude("C3", parse("C1 C2\tC3")));
    EXPECT_FALSE(toExclude("c3", parse("C1 C2\tC3")));
    EXPECT_FALSE(toExclude("C", parse("C1")));

    // The ExcludeFromMatching text lists C1 and C3 separated by a newline and a tab, so the first
    // and third records become kind 1.
    const Image image = buildAndDecode(
        document(object("o1", kDeviceLabs),
                 fandeck(fandeckContent(
                     {{"C1", "One"}, {"C2", "Two"}, {"C3", "Three"}},
                     "<Page>" + sample("C1", "o1") + sample("C2", "o1") + sample("C3", "o1") + "</Page>",
                     "<Supplements><SpecialColors><ExcludeFromMatching Device=\"KL450\">C1\n\tC3\n"
                     "</ExcludeFromMatching></SpecialColors></Supplements>"))));
    EXPECT_EQ(image.records[0].kind(), 1);
    EXPECT_EQ(image.records[1].kind(), 0);
    EXPECT_EQ(image.records[2].kind(), 1);
    // C3 is excluded, so (1, 1) holds -10000 in each component while (1, 2) keeps the D65-10
    // value.
    EXPECT_EQ(image.records[2].field(1, 1).floats, floats(-10000, -10000, -10000));
    EXPECT_EQ(image.records[2].field(1, 2).floats, floats(51, 3, 4));
    // Excluded colours still get records and names: two are excluded, and there are three distinct
    // names.
    EXPECT_EQ(image.excluded, 2u);
    EXPECT_EQ(image.distinctNames, 3u);
}

TEST(FandeckBuilder, NotesTakeTheColoursOwnEntryInTheLastElementOfALanguage)
{
    // Colour a has three German notes, the second empty, and English notes in two Notes elements.
    // The later English element also holds b and gives a five notes.
    const std::string notes =
        "<Supplements><CustomColorNotes>"
        "<Notes xml:lang=\"de\"><Color ColorId=\"a\"><Note Kind=\"k\">a-de-1</Note><Note Kind=\"k\"/>"
        "<Note Kind=\"k\">a-de-3</Note></Color></Notes>"
        "<Notes xml:lang=\"en\"><Color ColorId=\"a\"><Note Kind=\"k\">a-en-old</Note></Color></Notes>"
        "<Notes xml:lang=\"en\"><Color ColorId=\"b\"><Note Kind=\"k\">b-en</Note></Color>"
        "<Color ColorId=\"a\"><Note Kind=\"k\">a-en</Note><Note Kind=\"k\">2</Note><Note Kind=\"k\">3</Note>"
        "<Note Kind=\"k\">4</Note><Note Kind=\"k\">5</Note></Color></Notes>"
        "</CustomColorNotes></Supplements>";
    const Image image = buildAndDecode(document(
        object("o1", kDeviceLabs),
        fandeck(fandeckContent({{"a", "A"}, {"b", "B"}},
                               "<Page>" + sample("a", "o1") + sample("b", "o1") + "</Page>", notes))));
    // Note positions 1 to 4 map to 302, 303, 304 and 401. The empty German second note adds no
    // (303, 2), and the fifth English note gets no descriptor.
    EXPECT_EQ(
        image.descriptors,
        (std::vector<Descriptor>{
            {1, 1}, {1, 2}, {0, 0}, {100, 0}, {302, 2}, {304, 2}, {302, 1}, {303, 1}, {304, 1}, {401, 1}}));
    const Record& a = image.records[0];
    EXPECT_EQ(a.field(302, 2).text, "a-de-1");
    EXPECT_EQ(a.field(304, 2).text, "a-de-3");
    // a-en comes from the last English Notes element, so a-en-old from the earlier one is not
    // used.
    EXPECT_EQ(a.field(302, 1).text, "a-en");
    EXPECT_EQ(a.field(401, 1).text, "4");
    const Record& b = image.records[1];
    // b has no German notes, and its single English note leaves (303, 1) empty.
    EXPECT_EQ(b.field(302, 2).text, "");
    EXPECT_EQ(b.field(302, 1).text, "b-en");
    EXPECT_EQ(b.field(303, 1).text, "");
}

TEST(FandeckBuilder, HarmoniesAndFormulasLeaveOutWhatTheyCannotResolve)
{
    // Methods m1 and m2 get indices 0 and 1. Colour a lists harmonies to b via m2, to the unknown
    // zz, to b via the unknown mx, and to itself with Primary 0. b's formula has no amounts; a's
    // has amounts for i2 and the unknown i3.
    const std::string extra =
        "<ColorHarmonies><Methods><Method Id=\"m1\">One</Method><Method Id=\"m2\">Two</Method></Methods>"
        "<Color ColorId=\"a\"><Harmony ColorId=\"b\" MethodId=\"m2\"/><Harmony ColorId=\"zz\" "
        "MethodId=\"m1\"/>"
        "<Harmony ColorId=\"b\" MethodId=\"mx\"/><Harmony ColorId=\"a\" MethodId=\"m1\" "
        "Primary=\"0\"/></Color>"
        "</ColorHarmonies><ColorFormulas><Ingredients><Ingredient Id=\"i1\">W</Ingredient>"
        "<Ingredient Id=\"i2\">K</Ingredient></Ingredients><Formula ColorId=\"b\"/>"
        "<Formula ColorId=\"a\"><Amount IngredientId=\"i2\">1</Amount><Amount IngredientId=\"i3\">2</Amount>"
        "</Formula></ColorFormulas>";
    // Sample b comes first, so b is record 0 and a is record 1. The ingredients W and K follow as
    // records 2 and 3.
    const Image image = buildAndDecode(document(
        object("o1", kDeviceLabs),
        fandeck(fandeckContent({{"a", "A"}, {"b", "B"}},
                               "<Page>" + sample("b", "o1") + sample("a", "o1") + "</Page>", extra))));
    const Field& harmonies = image.records[1].field(200, 1);
    ASSERT_EQ(harmonies.harmonies.size(), 2u);
    // Partner and method are indices: b is record 0 and m2 is method 1. The zz and mx harmonies
    // are left out, leaving two.
    EXPECT_EQ(harmonies.harmonies[0].partner, 0u);
    EXPECT_EQ(harmonies.harmonies[0].method, 1u);
    EXPECT_EQ(harmonies.harmonies[1].partner, 1u);
    EXPECT_EQ(harmonies.harmonies[1].primary, 0u);
    // i2 resolves to K at record 3, and the amount for the unknown i3 is left out.
    EXPECT_EQ(image.records[1].field(7, 0).formula,
              (std::vector<std::pair<std::uint32_t, float>>{{3, 1.0f}}));
    EXPECT_TRUE(image.records[0].field(7, 0).formula.empty()); // a formula without amounts
    EXPECT_TRUE(image.records[0].field(200, 1).harmonies.empty());
}

TEST(FandeckBuilder, DocumentsWithoutAReadableExtensionGiveNoImage)
{
    const std::string objects = object("o1", kDeviceLabs);
    const std::string good = fandeck(fandeckContent({{"a", "A"}}, "<Page>" + sample("a", "o1") + "</Page>"));
    // Each case breaks one thing: another element before the fandeck, no CustomResources element,
    // a fandeck without Identification, an object stripped of its Id, the fandeck namespace
    // declared only on the root, or empty text.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"another element first", document(objects, good, "<x:Other xmlns:x=\"urn:x\"/>")},
        {"no custom resources",
         replaced(document(objects, ""), "<cc:CustomResources></cc:CustomResources>", "")},
        {"extension error", document(objects, fandeck("<Colors/><Pages/>"))},
        {"core error", replaced(document(objects, good), "Id=\"o1\"", "")},
        {"namespace declared on the root only",
         "<cc:CxF xmlns:cc=\"http://colorexchangeformat.com/CxF3-core\" "
         "xmlns=\"http://colorexchangeformat.com/CxF-Fandeck-1.0\"><cc:CustomResources><Fandeck>"
         "<Identification><Name>T</Name></Identification><Colors/><Pages/></Fandeck></cc:CustomResources></"
         "cc:CxF>"},
        {"empty text", ""},
    };
    for (const auto& c : cases) {
        std::string reason;
        // Every case must give an empty image and a reason; the label identifies which case
        // failed.
        EXPECT_TRUE(build(c.second, "SKU", &reason).empty()) << c.first;
        EXPECT_FALSE(reason.empty()) << c.first;
    }
    // The same objects with a complete fandeck do build, so each failure above comes from its own
    // change.
    EXPECT_FALSE(build(document(objects, good)).empty());
}

TEST(FandeckBuilder, SkuIsBoundedAndMustBeUtf8)
{
    const std::string doc =
        document(object("o1", kDeviceLabs),
                 fandeck(fandeckContent({{"a", "A"}}, "<Page>" + sample("a", "o1") + "</Page>")));
    // The array contains a zero byte; passed as a C string, the SKU ends there, giving "AB".
    const char withZero[] = "AB\0CD";
    EXPECT_EQ(decodeImage(build(doc, withZero)).identification[5], "AB");
    const std::string unterminated(300, 'S'); // no zero within the 260-byte field
    // A 300-byte SKU with no zero among its first 260 bytes is cut to exactly 260 bytes.
    EXPECT_EQ(decodeImage(build(doc, unterminated.c_str())).identification[5], std::string(260, 'S'));
    // Invalid UTF-8 in the SKU is not a refusal with a reason; it surfaces as an exception from
    // the utf8 library.
    EXPECT_THROW(build(doc, "A\xC3\x28"), utf8::exception);
    // A null SKU gives an empty identification entry.
    EXPECT_EQ(decodeImage(build(doc, nullptr)).identification[5], "");
}

// Values that do not fit their fields refuse the build: nothing is wrapped or truncated into a wrong image.
TEST(FandeckBuilder, ValuesThatDoNotFitTheirFieldsGiveNoImage)
{
    const std::string longText(32768, 'x');
    // Adds extra values to o1 beyond the device Labs, device values, fandeck extras and the colour
    // name. Each parameter has a default, so a case changes just one input.
    auto docWith = [&](const std::string& values, const std::string& device, const std::string& extra = "",
                       const std::string& name = "A") {
        return document(
            object("o1", kDeviceLabs + values, device),
            fandeck(fandeckContent({{"a", name}}, "<Page>" + sample("a", "o1") + "</Page>", extra)));
    };
    // Non-finite Lab, Lab beyond float range, RGB outside 0 to 255, out-of-range or NaN CMYK, a
    // custom value of 1e10, an amount of 1e40 and a 32,768-unit name must each refuse. A
    // 32,767-unit name still builds.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"NaN Lab", docWith("<cc:ColorCIELab ColorSpecification=\"CS-X.D50-2\"><cc:L>1</cc:L><cc:A>NaN</cc:A>"
                            "<cc:B>0</cc:B></cc:ColorCIELab>",
                            "")},
        {"infinite Lab",
         docWith("<cc:ColorCIELab ColorSpecification=\"CS-X.D50-2\"><cc:L>INF</cc:L><cc:A>0</cc:A>"
                 "<cc:B>0</cc:B></cc:ColorCIELab>",
                 "")},
        {"Lab beyond float", docWith(lab("CS-REF.D50-2", 1e300, 0, 0), "")},
        {"RGB 256", docWith(srgb("CS-REF.D50-2", 256, 0, 0), "")},
        {"RGB -1", docWith(srgb("CS-REF.D50-2", -1, 0, 0), "")},
        {"CMYK 300", docWith("", cmyk("CS-REF.D65-2", "Standard", "300", "0", "0", "0"))},
        {"CMYK -1", docWith("", cmyk("CS-REF.D65-2", "Euro", "-1", "0", "0", "0"))},
        {"CMYK NaN", docWith("", cmyk("CS-REF.D65-2", "Euro", "NaN", "0", "0", "0"))},
        {"custom value 1e10",
         docWith(
             "<cc:CustomColorSpace Name=\"G\" ColorSpecification=\"S\"><cc:Value Label=\"g\">1e10</cc:Value>"
             "</cc:CustomColorSpace>",
             "")},
        {"amount beyond float",
         docWith("", "",
                 "<ColorFormulas><Ingredients><Ingredient Id=\"i\">W</Ingredient></Ingredients>"
                 "<Formula ColorId=\"a\"><Amount IngredientId=\"i\">1" +
                     std::string(40, '0') + "</Amount></Formula></ColorFormulas>")},
        {"name longer than a line", docWith("", "", "", longText)},
    };
    for (const auto& c : cases) {
        std::string reason;
        EXPECT_TRUE(build(c.second, "SKU", &reason).empty()) << c.first;
        EXPECT_FALSE(reason.empty()) << c.first;
    }
    // The longest text a line holds still builds: 32,767 code units.
    EXPECT_FALSE(build(docWith("", "", "", std::string(32767, 'x'))).empty());
}

TEST(FandeckBuilder, CountsBeyondSixteenBitsGiveNoImage)
{
    std::string names;
    // 65,536 region names is one more than a u16 count can hold.
    for (int i = 0; i < 65536; ++i)
        names += "<Name xml:lang=\"en\">r</Name>";
    const std::string doc =
        document(object("o1", kDeviceLabs),
                 fandeck(fandeckContent({{"a", "A"}}, "<Page>" + sample("a", "o1") + "</Page>",
                                        "<Supplements><SalesRegions><Region Company=\"C\">" + names +
                                            "</Region></SalesRegions></Supplements>")));
    std::string reason;
    EXPECT_TRUE(build(doc, "SKU", &reason).empty());
    // The reason must mention u16, which shows that the count limit, and not some other check,
    // refused the build.
    EXPECT_NE(reason.find("u16"), std::string::npos) << reason;
    // One name fewer fits.
    EXPECT_FALSE(build(replaced(doc, "<Name xml:lang=\"en\">r</Name>", "")).empty());
}

// One colour with long notes listed by many samples cannot make the builder allocate without bound.
TEST(FandeckBuilder, ImageSizeIsBounded)
{
    // Two 30,000-character notes on a colour listed by 600 samples would repeat at least 36
    // million characters across the records. The build must refuse with a reason naming the size
    // limit.
    const std::string note(30000, 'n');
    std::string samples;
    for (int i = 0; i < 600; ++i)
        samples += sample("a", "o1");
    const std::string doc = document(
        object("o1", kDeviceLabs),
        fandeck(fandeckContent({{"a", "A"}}, "<Page>" + samples + "</Page>",
                               "<Supplements><CustomColorNotes><Notes xml:lang=\"en\"><Color ColorId=\"a\">"
                               "<Note Kind=\"k\">" +
                                   note + "</Note><Note Kind=\"k\">" + note +
                                   "</Note></Color></Notes>"
                                   "</CustomColorNotes></Supplements>")));
    std::string reason;
    EXPECT_TRUE(build(doc, "SKU", &reason).empty());
    EXPECT_NE(reason.find("larger than"), std::string::npos) << reason;
}

TEST(FandeckBuilder, ViewingAndLanguageIds)
{
    // The REF and TW conditions map to 1 to 9, and KL450 shares 8 and 9 with TW. Unknown, empty
    // and lower-case names give 7, while "CS-TW.A-10x" gives 1 and "CS-REF.A-20" gives 3.
    const std::vector<std::pair<std::string, unsigned>> viewing = {
        {"CS-TW.A-10", 8},      {"CS-TW.D65-10", 9},  {"CS-KL450.A-10", 8},
        {"CS-KL450.D65-10", 9}, {"CS-REF.A-10", 1},   {"CS-REF.D65-10", 2},
        {"CS-REF.A-2", 3},      {"CS-REF.D50-2", 4},  {"CS-REF.D65-2", 5},
        {"CS-REF.F2-2", 6},     {"CS-REF.TL84-2", 7}, {"whatever", 7},
        {"CS-TW.A-10x", 1},     {"CS-REF.A-20", 3},   {"", 7},
        {"cs-tw.a-10", 7}};
    for (const auto& v : viewing)
        EXPECT_EQ(getViewingId(v.first), v.second) << v.first;
    // The 22 tags map to 1 through 22 in table order.
    const char* const tags[] = {"en", "de", "fr",          "it", "es", "ar", "sv", "zh-Hans",
                                "ja", "ko", "zh-cmn-Hans", "tr", "da", "no", "nl", "fr-CA",
                                "el", "pt", "ru",          "th", "hi", "pa"};
    for (std::uint16_t i = 0; i < 22; ++i)
        EXPECT_EQ(getLangId(tags[i]), i + 1) << tags[i];
    // Matching is exact: an upper-case tag, a region subtag or an empty tag gives 0.
    EXPECT_EQ(getLangId("EN"), 0);
    EXPECT_EQ(getLangId("en-US"), 0);
    EXPECT_EQ(getLangId(""), 0);
}

TEST(FandeckBuilder, PatchOrdering)
{
    // The steps below change one key at a time after making the earlier keys equal: page name,
    // page number, row name, then column number.
    Patch a, b;
    a.pageName = "10";
    b.pageName = "9";
    // "10" sorts before "9" because names compare byte by byte, not as numbers.
    EXPECT_TRUE(a < b); // byte-wise
    a.pageName = b.pageName = "";
    a.pageNumber = 2;
    b.pageNumber = 10;
    EXPECT_TRUE(a < b);
    b.pageNumber = 2;
    a.rowName = "\xC3\xA4";
    b.rowName = "z";
    // The first byte of ä is 195, above 'z' at 122, so with unsigned comparison ä sorts after z.
    EXPECT_TRUE(b < a); // bytes compare unsigned
    a.rowName = b.rowName;
    a.columnNumber = 1;
    EXPECT_TRUE(b < a);
    // The ordering is strict: a Patch is not less than itself.
    EXPECT_FALSE(a < a);
    // clear resets the page index and the column number to zero.
    a.clear();
    EXPECT_EQ(a.pageIndex, 0);
    EXPECT_EQ(a.columnNumber, 0.0f);
}
