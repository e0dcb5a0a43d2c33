/*
 * Google Test cases for cc::CxF, the CxF3 core document model. They cover the error number each
 * malformed or unusual document yields, object and colour-value lookups by index and by Id, the
 * readers that flatten a colour entry into numbers, round trips through writeString and writeFile,
 * and whether a new load replaces earlier contents. Small documents are assembled in place from
 * kHead, core() and the fdktest helpers, so most cases differ from a valid document by a single
 * edit. load() turns a read failure into an exception that carries errorDetail(), while
 * readNumber() returns the number for tests that expect failure. TempFolder gives the file tests a
 * private directory that its destructor deletes.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FandeckTestDocuments.h"
#include "tarnwick/cxf/CxF.h"
#include "tarnwick/fandeck/FandeckBuilder.h"

using namespace fdktest;

namespace {

// Opening tag of the root in the core namespace, left unclosed so each caller appends content and
// its own closing tag.
const std::string kHead = "<cc:CxF xmlns:cc=\"http://colorexchangeformat.com/CxF3-core\">";

// Nests the object markup in Resources and ObjectCollection and closes the root. tail is placed
// inside Resources, after the collection, which is where CountsAndLookups puts its
// ColorSpecificationCollection.
std::string core(const std::string& objects, const std::string& tail = "")
{
    return kHead + "<cc:Resources><cc:ObjectCollection>" + objects + "</cc:ObjectCollection>" + tail +
           "</cc:Resources></cc:CxF>";
}

// Uses the constructor that takes UTF-8 text and reports through a pointer, and returns the stored
// number as a plain int so the table can compare it; 0 means the document was accepted.
int readNumber(const std::string& text)
{
    lmx::elmx_error error = lmx::ELMX_OK;
    cc::CxF document(text, &error);
    return error;
}

cc::CxF load(const std::string& text)
{
    cc::CxF document;
    // load() goes through the other entry point, loadString on wide text, so both readers are
    // exercised; the UTF-8 is widened first.
    const lmx::elmx_error error = document.loadString(lmx::utf8ToWide(text));
    // Throwing with errorDetail() makes a broken fixture fail the test with its reason, rather
    // than letting it continue on an empty model.
    if (error != lmx::ELMX_OK)
        throw std::runtime_error("load failed: " + document.errorDetail());
    return document;
}

class TempFolder
{
public:
    TempFolder()
    {
        // TMPDIR is honoured when set, otherwise /tmp.
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/cxf-test-XXXXXX";
        // mkdtemp rewrites the trailing XXXXXX in place, hence the writable buffer from data(); on
        // success pattern holds the name of the created directory.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    // Removes the folder and everything written into it, including directories a test created,
    // such as "taken".
    ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
    // Names come back in whatever order readdir yields them, minus . and .., so callers comparing
    // more than one entry sort first.
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        DIR* dir = opendir(path.c_str());
        while (dirent* e = readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                names.push_back(e->d_name);
        closedir(dir);
        return names;
    }
    std::string path;
};

// Lab values under specification CS-A; the ErrorNumbers edits rewrite its <cc:L>50</cc:L> and
// <cc:B>2</cc:B> text, and ColourValueReaders reads its A back as 1.
const std::string kLab = lab("CS-A", 50, 1, 2);

} // namespace

TEST(CxF, ErrorNumbers)
{
    // Each pair is a document and the exact number expected from the constructor. Pinning the
    // number per fault shape means a change in which check fires first shows up here. For example,
    // a duplicated B and an unknown element both expect 10, a dropped B and an empty
    // ObjectCollection both expect 21, and the empty text expects 100. Missing Resources or an
    // empty Resources is accepted.
    const std::vector<std::pair<std::string, int>> cases = {
        {core(object("o1", kLab)), 0},
        {"<cc:CxF xmlns:cc=\"urn:other\"/>", 16},
        {"<CxF/>", 16},
        {kHead + "</cc:CxF>", 0},
        {kHead + "<cc:Resources/></cc:CxF>", 0},
        {core("<cc:Object ObjectType=\"S\" Name=\"n\" Id=\"o\"/>"), 21},
        {core(replaced(object("o1", kLab), "2024-03-01T10:00:00Z", "yesterday")), 35},
        {core(replaced(object("o1", kLab), "<cc:L>50</cc:L>", "<cc:L>abc</cc:L>")), 35},
        {core(object("o1", srgb("CS-A", 40000, 0, 0))), 35},
        {core(object("o1", srgb("CS-A", 1, 2, 3, "x"))), 35},
        {core(replaced(object("o1", kLab), "<cc:L>50</cc:L>", "<cc:L>5<cc:x/>0</cc:L>")), 29},
        {core(replaced(object("o1", kLab), "<cc:B>2</cc:B>", "")), 21},
        {core(replaced(object("o1", kLab), "<cc:B>2</cc:B>", "<cc:B>2</cc:B><cc:B>3</cc:B>")), 10},
        {core(replaced(object("o1", kLab), " ColorSpecification=\"CS-A\"", "")), 25},
        {core(replaced(object("o1", kLab), "Id=\"o1\"", "")), 25},
        {core(replaced(object("o1", kLab), "Id=\"o1\"", "Id=\"o1\" Colour=\"red\"")), 39},
        {core(replaced(object("o1", kLab), "Id=\"o1\"", "Id=\"o1\" Id=\"o2\"")), 3},
        {core(object("o1", kLab + "<cc:ColorPurple/>")), 10},
        {core(
             object("o1", "", "<cc:ColorHTML HTML=\"#fff\" ColorSpecification=\"S\"><cc:x/></cc:ColorHTML>")),
         10},
        {core(object("o1", "<cc:ReflectanceSpectrum ColorSpecification=\"S\" StartWL=\"four\">1 "
                           "2</cc:ReflectanceSpectrum>")),
         35},
        {core(object("o1", "<cc:ReflectanceSpectrum ColorSpecification=\"S\">1 x</cc:ReflectanceSpectrum>")),
         35},
        {core(object("o1", "<cc:CustomColorSpace Name=\"g\" ColorSpecification=\"S\"><cc:Value>1</cc:Value>"
                           "</cc:CustomColorSpace>")),
         25},
        {core(object("o1", "<cc:CustomColorSpace Name=\"g\" ColorSpecification=\"S\"><cc:Value Label=\"v\" "
                           "Unit=\"%\">1</cc:Value></cc:CustomColorSpace>")),
         39},
        {core(object("o1", "<cc:CustomSpectrum ColorSpecification=\"S\"><cc:SpectralPoint WL=\"400\">0.5"
                           "</cc:SpectralPoint></cc:CustomSpectrum>")),
         0},
        {kHead + "<cc:Resources><cc:ObjectCollection/></cc:Resources></cc:CxF>", 21},
        {kHead + "<cc:Resources><cc:Unknown/></cc:Resources></cc:CxF>", 10},
        {kHead + "<cc:Resources><cc:ColorSpecificationCollection><cc:ColorSpecification/>"
                 "</cc:ColorSpecificationCollection></cc:Resources></cc:CxF>",
         25},
        {kHead + "<cc:CustomResources><cc:Object/></cc:CustomResources></cc:CxF>", 10},
        {"<cc:CxF xmlns:cc=\"http://colorexchangeformat.com/CxF3-core\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:schemaLocation=\"a b\"/>",
         0},
        {"", 100},
    };
    // Streaming c.first prints the document whose number differed.
    for (const auto& c : cases)
        EXPECT_EQ(readNumber(c.first), c.second) << c.first;
}

// Two objects share the Id "A". Lookups by Id answer the first of them, while index-based
// accessors see all three objects.
TEST(CxF, CountsAndLookups)
{
    // The tail adds one ColorSpecification with Id S and no profiles, which gives the counts of 1
    // and 0 below.
    cc::CxF doc =
        load(core(object("A", kLab) + object("B", kLab + srgb("S", 255, 0, 128)) +
                      replaced(object("A", srgb("S", 1, 1, 1)), "Name=\"A\"", "Name=\"second\""),
                  "<cc:ColorSpecificationCollection><cc:ColorSpecification Id=\"S\"><cc:MeasurementSpec>"
                  "<cc:MeasurementType>Spectrum_Reflectance</cc:MeasurementType></cc:MeasurementSpec>"
                  "</cc:ColorSpecification></cc:ColorSpecificationCollection>"));
    EXPECT_EQ(doc.get_SizeOfObject(), 3u);
    // Object 1, whose Id is B, holds a Lab entry and an sRGB entry.
    EXPECT_EQ(doc.get_SizeOfColorValues(1), 2u);
    EXPECT_EQ(doc.get_SizeOfColorSpecification(), 1u);
    EXPECT_EQ(doc.get_SizeOfProfile(), 0u);
    // Id matching is exact: a different case or a trailing space misses and answers -1.
    EXPECT_EQ(doc.indexOfObject(L"A"), 0);
    EXPECT_EQ(doc.indexOfObject(L"a"), -1);
    EXPECT_EQ(doc.indexOfObject(L"A "), -1);
    EXPECT_EQ(*doc.get_ObjectByID(L"A").attributes[1].value.data(), 'A'); // the first of two
    // An unknown Id yields an empty object rather than throwing; get_ColorSRGB below throws
    // instead.
    EXPECT_EQ(doc.get_ObjectByID(L"zz").get_Id(), "");
    EXPECT_EQ(doc.get_ColorSpecificationByID(L"S").children.size(), 1u);
    // An unknown profile Id likewise answers an empty profile.
    EXPECT_TRUE(doc.get_ProfileByID(L"S").name.empty());
    // The index form and the Id form agree, and the values come back as doubles in R, G, B order.
    EXPECT_EQ(doc.get_ColorSRGB(1).values, (std::vector<double>{255.0, 0.0, 128.0}));
    EXPECT_EQ(doc.get_ColorSRGB(L"B").values, (std::vector<double>{255.0, 0.0, 128.0}));
    // Object 0 holds only Lab, so asking it for sRGB throws, just as an unknown Id does.
    EXPECT_THROW(doc.get_ColorSRGB(0), std::out_of_range);
    EXPECT_THROW(doc.get_ColorSRGB(L"nobody"), std::out_of_range);
    // There are three objects, so index 3 is one past the end.
    EXPECT_THROW(doc.get_SizeOfColorValues(3), std::out_of_range);
    // Object 0 has a single colour entry, so entry 1 is past its end.
    EXPECT_THROW(doc.colorValuesToVector(0, 1), std::out_of_range);

    // A root with no Resources loads and counts zero objects, not an error.
    cc::CxF empty = load(kHead + "</cc:CxF>");
    EXPECT_EQ(empty.get_SizeOfObject(), 0u);
}

TEST(CxF, ColourValueReaders)
{
    // The colour entries of object o, in order: 0 Lab, 1 XYZ, 2 and 3 AdobeRGB, 4 private
    // spectrum, 5 reflectance, 6 sRGB, 7 both custom colour spaces.
    const std::string values =
        kLab +
        "<cc:ColorCIEXYZ "
        "ColorSpecification=\"S\"><cc:X>1.5</cc:X><cc:Y>2</cc:Y><cc:Z>3</cc:Z></cc:ColorCIEXYZ>" +
        "<cc:ColorAdobeRGB "
        "ColorSpecification=\"S\"><cc:R>1</cc:R><cc:G>2</cc:G><cc:B>3</cc:B></cc:ColorAdobeRGB>" +
        "<cc:ColorAdobeRGB "
        "ColorSpecification=\"S\"><cc:R>1</cc:R><cc:G>2</cc:G><cc:B>3</cc:B><cc:Alpha>0.5</cc:Alpha>"
        "</cc:ColorAdobeRGB>" +
        "<cc:PrivateSpectrum KeyID=\"k\">AAAA</cc:PrivateSpectrum>" +
        "<cc:ReflectanceSpectrum ColorSpecification=\"R-Spec\" StartWL=\"380\">0.1 0.2\n "
        "0.3</cc:ReflectanceSpectrum>" +
        srgb("S-RGB", 1, 2, 3) +
        "<cc:CustomColorSpace Name=\"a\" ColorSpecification=\"S\"><cc:Value "
        "Label=\"v\">1</cc:Value></cc:CustomColorSpace>"
        "<cc:CustomColorSpace Name=\"b\" ColorSpecification=\"S\"><cc:Value "
        "Label=\"v\">2</cc:Value></cc:CustomColorSpace>";
    // The device entries: 0 holds the three consecutive CMYK elements, 1 is HTML, 2 holds the two
    // later CMYK elements, 3 is RGB.
    const std::string device =
        cmyk("S", "Standard", "1", "2", "3", "4") + cmyk("S", "Euro", "5", "6", "7", "8") +
        cmyk("S", "Other", "9", "9", "9", "9") + "<cc:ColorHTML HTML=\"#fff\" ColorSpecification=\"S\"/>" +
        cmyk("S", "Late", "1", "1", "1", "1") + cmyk("S", "Later", "2", "2", "2", "2") +
        "<cc:ColorRGB ColorSpecification=\"S\"><cc:R>1</cc:R><cc:G>2</cc:G><cc:B>3</cc:B></cc:ColorRGB>";
    cc::CxF doc = load(core(object("o", values, device)));

    using K = cc::inner_ColorValues;
    // indexOfColorSpace answers the first matching entry or -1; indexsOfColorSpace answers every
    // match.
    EXPECT_EQ(doc.indexOfColorSpace(0, K::EColorCIEXYZ), 1);
    EXPECT_EQ(doc.indexsOfColorSpace(0, K::EColorCIELab), std::vector<std::int64_t>{0});
    EXPECT_EQ(doc.indexsOfColorSpace(0, K::EColorAdobeRGB), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(doc.indexOfColorSpace(0, K::EColorCIELuv), -1);
    K::elmx_chosen kind = K::Echoice_not_set;
    // This overload also reports through kind which alternative the entry held.
    EXPECT_EQ(doc.colorValuesToVector(0, 1, kind), (std::vector<double>{1.5, 2, 3}));
    EXPECT_EQ(kind, K::EColorCIEXYZ);
    EXPECT_EQ(doc.colorValuesToVector(0, 2), (std::vector<double>{1, 2, 3, 1.0})); // absent Alpha reads as 1
    EXPECT_EQ(doc.colorValuesToVector(0, 3), (std::vector<double>{1, 2, 3, 0.5}));
    // A private spectrum yields no numbers, so only kind tells it apart from an empty result.
    EXPECT_TRUE(doc.colorValuesToVector(0, 4, kind).empty());
    EXPECT_EQ(kind, K::EPrivateSpectrum);
    // Any whitespace, including the newline, separates spectrum values, and StartWL is not part of
    // the vector.
    EXPECT_EQ(doc.colorValuesToVector(0, 5), (std::vector<double>{0.1, 0.2, 0.3}));
    // The sRGB entry yields three numbers, where AdobeRGB yields four.
    EXPECT_EQ(doc.colorValuesToVector(0, 6).size(), 3u);
    // Consecutive custom colour spaces are one entry.
    EXPECT_EQ(doc.get_SizeOfColorValues(0), 8u);
    // Index 7 is the merged custom entry, holding both CustomColorSpace elements.
    EXPECT_EQ(doc.get_ColorValues(0)[7].kind, K::ECustomColorSpace);
    EXPECT_EQ(doc.get_ColorValues(0)[7].elements.size(), 2u);

    // The specification name is read from the entry at that index, here the reflectance entry.
    EXPECT_EQ(doc.get_ColorSpaceSpecification(L"o", 5), "R-Spec");
    EXPECT_EQ(doc.get_ColorSpaceSpecification(L"o", 6),
              ""); // an sRGB entry, though it carries a ColorSpecification
    // An index past the end and an unknown object Id both answer "" rather than throwing.
    EXPECT_EQ(doc.get_ColorSpaceSpecification(L"o", 99), "");
    EXPECT_EQ(doc.get_ColorSpaceSpecification(L"x", 5), "");

    // A static mapping from a number to a name. The test pins 16, and anything past 17, to the
    // fallback "EIHaveNoIdea!!", while 17 has its own name.
    EXPECT_EQ(cc::CxF::get_ColorSpaceName(0), "ReflectanceSpectrum");
    EXPECT_EQ(cc::CxF::get_ColorSpaceName(4), "EColorSRGB");
    EXPECT_EQ(cc::CxF::get_ColorSpaceName(15), "EPrivateColorValues");
    EXPECT_EQ(cc::CxF::get_ColorSpaceName(16), "EIHaveNoIdea!!");
    EXPECT_EQ(cc::CxF::get_ColorSpaceName(17), "Echoice_not_set");
    EXPECT_EQ(cc::CxF::get_ColorSpaceName(18), "EIHaveNoIdea!!");

    using D = cc::inner_DeviceColorValues;
    // get_DeviceColorCMYK flattens every CMYK element of every CMYK entry, in document order.
    const auto cmyks = doc.get_DeviceColorCMYK(0);
    ASSERT_EQ(cmyks.size(), 5u); // three of the first entry, then two of the second
    EXPECT_EQ(cmyks[0].get_Name(), "Standard");
    EXPECT_EQ(cmyks[3].get_Name(), "Late");
    // Index 1 is the "Euro" element, whose Magenta is 6.
    EXPECT_EQ(cmyks[1].number("Magenta").value(), 6.0);
    // CMYK sits at device entries 0 and 2 because the HTML entry lies between them.
    EXPECT_EQ(doc.indexsOfColorSpace(0, D::EColorCMYK), (std::vector<std::int64_t>{0, 2}));
    // Grouped per entry there are 2 CMYK entries, against the 5 flattened elements above.
    EXPECT_EQ(doc.get_DeviceColorValuesForType(0, D::EColorCMYK).size(), 2u);
    EXPECT_EQ(doc.get_DeviceColorHTML(0).size(), 1u);
    EXPECT_EQ(doc.get_DeviceColorRgb(0).size(), 1u);
    EXPECT_TRUE(doc.get_DeviceColorHSL(0).empty());
    // The Id form reads kLab, whose A is 1.
    EXPECT_EQ(doc.get_ColorCIELab(L"o").number("A").value(), 1.0);
}

// Documents written by cc::CxF read back equal, and the fandeck built from them is the same image.
TEST(CxF, RoundTrip)
{
    // The raw UTF-8 is kept so the reference fandeck image can be built from the untouched file.
    const std::string original = readFile(dataPath("sample.cxf"));
    cc::CxF first;
    ASSERT_EQ(first.loadFile(dataPath("sample.cxf")), 0);
    const std::wstring written = first.writeString();
    ASSERT_FALSE(written.empty());
    cc::CxF second;
    ASSERT_EQ(second.loadString(written), 0) << second.errorDetail();
    // Writing the reloaded model reproduces the same text, so serialisation is a fixed point after
    // one pass.
    EXPECT_EQ(second.writeString(), written);
    ASSERT_EQ(second.get_SizeOfObject(), first.get_SizeOfObject());
    for (std::uint64_t i = 0; i < first.get_SizeOfObject(); ++i)
        for (std::uint64_t e = 0; e < first.get_SizeOfColorValues(i); ++e)
            EXPECT_EQ(second.colorValuesToVector(i, e), first.colorValuesToVector(i, e));
    // The sample file carries four colour specifications.
    EXPECT_EQ(second.get_SizeOfColorSpecification(), 4u);

    std::string rewritten;
    ASSERT_TRUE(lmx::wideToUtf8(written, rewritten));
    // The images built from the rewritten text and from the original must be equal, so a write
    // loses nothing the builder reads.
    EXPECT_EQ(FandeckBuilder(rewritten, "GT-2024"), FandeckBuilder(original, "GT-2024"));
    // The 38-character XML declaration plus its newline gives 39.
    EXPECT_EQ(rewritten.substr(0, 39), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
    // Output is tab-indented: ObjectCollection is two tabs deep and each Object three.
    EXPECT_NE(rewritten.find("\n\t\t<cc:ObjectCollection>\n\t\t\t<cc:Object "), std::string::npos);

    // Carried parts keep foreign namespaces, qualified attributes and characters that need escaping.
    const std::string tricky =
        kHead +
        "<cc:FileInformation><cc:Creator>A &amp; B &lt;x&gt;</cc:Creator>"
        "<cc:Tag Name=\"q&quot;&#9;\" Value=\"v\"/></cc:FileInformation>"
        "<cc:Resources><cc:ObjectCollection>" +
        object("o\xC3\xA4", kLab) +
        "</cc:ObjectCollection></cc:Resources>"
        "<cc:CustomResources xml:lang=\"de\" xmlns:p=\"urn:p&amp;q\" p:z=\"1\">"
        "<o:Extra xmlns:o=\"urn:o\"><o:In>\xF0\x9F\x8E\xA8</o:In></o:Extra></cc:CustomResources></cc:CxF>";
    cc::CxF a = load(tricky);
    cc::CxF b;
    ASSERT_EQ(b.loadString(a.writeString()), 0) << b.errorDetail();
    EXPECT_EQ(b.writeString(), a.writeString());
    EXPECT_EQ(b.indexOfObject(L"o\u00e4"), 0);
    std::string text;
    ASSERT_TRUE(lmx::wideToUtf8(b.writeString(), text));
    // Escaped text and attribute values are written back with the same escapes.
    EXPECT_NE(text.find("A &amp; B &lt;x&gt;"), std::string::npos) << text;
    EXPECT_NE(text.find("Name=\"q&quot;&#9;\" Value=\"v\""), std::string::npos) << text;
    // On output, namespace declarations come before the other attributes, and the ampersand inside
    // the namespace URI is written as &#38;.
    EXPECT_NE(text.find("<cc:CustomResources xmlns:p=\"urn:p&#38;q\" xml:lang=\"de\" p:z=\"1\">"),
              std::string::npos)
        << text;

    // An empty model writes only the declaration and a self-closed root.
    EXPECT_EQ(cc::CxF().writeString(), L"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                       L"<cc:CxF xmlns:cc=\"http://colorexchangeformat.com/CxF3-core\"/>\n");
}

TEST(CxF, LoadingReplacesAndFailuresLeaveNothingBehind)
{
    cc::CxF doc = load(core(object("a", kLab) + object("b", kLab)));
    // A second loadString replaces the first document's objects instead of adding to them.
    ASSERT_EQ(doc.loadString(lmx::utf8ToWide(core(object("c", kLab)))), 0);
    EXPECT_EQ(doc.get_SizeOfObject(), 1u);
    EXPECT_EQ(doc.indexOfObject(L"a"), -1);
    // A failed load also clears the model, leaving zero objects rather than the previous ones.
    EXPECT_NE(doc.loadString(L""), 0);
    EXPECT_EQ(doc.get_SizeOfObject(), 0u);
    // A lone high surrogate is not Unicode text and is rejected with ELMX_TEXT_NOT_UNICODE.
    EXPECT_EQ(doc.loadString(std::wstring(1, static_cast<wchar_t>(0xD800))), lmx::ELMX_TEXT_NOT_UNICODE);
    // A surrogate pair in wide text is one character.
    const std::wstring pair = lmx::utf8ToWide(core(object("x", kLab)));
    std::wstring withPair = pair;
    // 8 is the length of Name="x".
    withPair.replace(withPair.find(L"Name=\"x\""), 8, L"Name=\"\xD83C\xDFA8\"");
    EXPECT_EQ(doc.loadString(withPair), 0) << doc.errorDetail();
    // The text is already Unicode: a declared encoding does not reinterpret it.
    EXPECT_EQ(doc.loadString(L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + pair), 0) << doc.errorDetail();
    // A path that cannot be opened answers ELMX_NO_FILE.
    EXPECT_EQ(doc.loadFile("/nonexistent/file.cxf"), lmx::ELMX_NO_FILE);
}

TEST(CxF, WritingFiles)
{
    TempFolder folder;
    cc::CxF doc = load(core(object("a", kLab)));
    const std::string path = folder.path + "/out.cxf";
    // writeFile takes a wide path, so the UTF-8 path is widened first.
    ASSERT_EQ(doc.writeFile(lmx::utf8ToWide(path)), 0);
    cc::CxF back;
    ASSERT_EQ(back.loadFile(path), 0);
    EXPECT_EQ(back.writeString(), doc.writeString());
    // Only out.cxf exists afterwards, so a successful write leaves no temporary file beside it.
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"out.cxf"});

    // A missing parent directory answers ELMX_NO_FILE.
    EXPECT_EQ(doc.writeFile(lmx::utf8ToWide(folder.path + "/missing/out.cxf")), lmx::ELMX_NO_FILE);
    // A write that cannot complete leaves neither a partial file nor its temporary behind.
    ASSERT_EQ(::mkdir((folder.path + "/taken").c_str(), 0700), 0);
    // The target is an existing directory, so the file cannot take its place and the call answers
    // ELMX_WRITE_FAILED.
    EXPECT_EQ(doc.writeFile(lmx::utf8ToWide(folder.path + "/taken")), lmx::ELMX_WRITE_FAILED);
    auto entries = folder.entries();
    // Sorted because readdir order is not defined.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"out.cxf", "taken"}));
}
