// Hostile documents: each is refused by the core reader, the extension reader and the builder alike, in
// bounded time and memory, without reading any file or touching the network.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <utf8.h>

#include "FandeckTestDocuments.h"
#include "tarnwick/cxf/CxF.h"
#include "tarnwick/fandeck/CxF3Fandeck.h"
#include "tarnwick/fandeck/FandeckBuilder.h"

using namespace fdktest;

namespace {

// The namespaces make a document look like a genuine core or fandeck document, so a refusal cannot
// come from an unknown root.
const std::string kCoreNs = "http://colorexchangeformat.com/CxF3-core";
const std::string kFandeckNs = "http://colorexchangeformat.com/CxF-Fandeck-1.0";

// Creates a unique directory under TMPDIR, or /tmp when that is unset. The destructor removes only
// the files made through write and then the directory itself.
class PrivateFolder
{
public:
    PrivateFolder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/fandeck-attack-XXXXXX";
        // mkdtemp replaces the XXXXXX in the buffer in place, so mPath then holds the real
        // directory name.
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        mPath = pattern;
    }
    ~PrivateFolder()
    {
        for (const std::string& file : mFiles)
            ::unlink(file.c_str());
        ::rmdir(mPath.c_str());
    }
    std::string write(const std::string& name, const std::string& content)
    {
        const std::string file = mPath + "/" + name;
        FILE* f = std::fopen(file.c_str(), "wb");
        if (f == nullptr)
            throw std::runtime_error("cannot write " + file);
        std::fwrite(content.data(), 1, content.size(), f);
        std::fclose(f);
        mFiles.push_back(file);
        return file;
    }

private:
    std::string mPath;
    std::vector<std::string> mFiles;
};

// core and extension hold the readers' lmx error codes, image is true when the builder returned
// bytes, and reason holds the builder's message.
struct Outcome
{
    int core;
    int extension;
    bool image;
    std::string reason;
};

// The text read as a core document, as a fandeck extension, and through the builder.
Outcome readEverywhere(const std::string& text)
{
    Outcome out{};
    lmx::elmx_error error = lmx::ELMX_OK;
    cc::CxF core(text, &error);
    out.core = error;
    Fandeck extension(text, &error);
    out.extension = error;
    // The builder reports failure with an empty result and writes its explanation to reason.
    out.image = !FandeckBuilder(text, "SKU", &out.reason).empty();
    return out;
}

std::string entityDocument(const std::string& declarations, const std::string& root, const std::string& body)
{
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE " + root + " [" + declarations + "]>\n" + body;
}

} // namespace

TEST(XmlAttacks, DoctypeIsRefusedBeforeAnythingInItIsRead)
{
    PrivateFolder folder;
    // The marker is the text that must never reach any reader output.
    const std::string secret = folder.write("secret.txt", "MARKER-7f3a9c");
    const std::string dtd =
        folder.write("evil.dtd", "<!ENTITY % x SYSTEM \"file://" + secret + "\"><!ENTITY leak \"%x;\">");
    // l0 is "lol" and each of the next eleven levels holds ten references to the level before, so
    // l11 would expand to 10^11 copies of "lol".
    std::string laughs = "<!ENTITY l0 \"lol\">";
    for (int i = 1; i < 12; ++i)
        laughs += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            std::string refs;
            for (int k = 0; k < 10; ++k)
                refs += "&l" + std::to_string(i - 1) + ";";
            return refs;
        }() + "\">";
    std::string manyRefs;
    // 100000 references to an entity of 100000 characters would expand to 10^10 characters.
    for (int i = 0; i < 100000; ++i)
        manyRefs += "&big;";

    const std::string coreBody = "<cc:CxF xmlns:cc=\"" + kCoreNs + "\"><cc:CustomResources>";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"billion laughs",
         entityDocument(laughs, "cc:CxF", coreBody + "&l11;</cc:CustomResources></cc:CxF>")},
        {"quadratic blowup", entityDocument("<!ENTITY big \"" + std::string(100000, 'x') + "\">", "cc:CxF",
                                            coreBody + manyRefs + "</cc:CustomResources></cc:CxF>")},
        {"external general entity",
         entityDocument("<!ENTITY xxe SYSTEM \"file://" + secret + "\">", "Fandeck",
                        "<Fandeck xmlns=\"" + kFandeckNs +
                            "\"><Identification><Name>&xxe;</Name>"
                            "</Identification><Colors/><Pages/></Fandeck>")},
        {"external parameter entity",
         entityDocument("<!ENTITY % dtd SYSTEM \"file://" + dtd + "\"> %dtd;", "cc:CxF",
                        coreBody + "&leak;</cc:CustomResources></cc:CxF>")},
        {"external DTD", "<?xml version=\"1.0\"?><!DOCTYPE cc:CxF SYSTEM \"file://" + dtd + "\">" + coreBody +
                             "</cc:CustomResources></cc:CxF>"},
        {"network DTD", "<!DOCTYPE Fandeck PUBLIC \"-//x//y\" \"http://127.0.0.1:9/x.dtd\"><Fandeck/>"},
        {"empty internal subset", "<!DOCTYPE Fandeck []><Fandeck xmlns=\"" + kFandeckNs + "\"/>"},
    };
    // Every case carries a DOCTYPE, even the empty internal subset, so all of them expect the same
    // refusal code no matter what the DOCTYPE holds.
    for (const auto& c : cases) {
        const Outcome o = readEverywhere(c.second);
        EXPECT_EQ(o.core, lmx::ELMX_DOCTYPE_REFUSED) << c.first;
        EXPECT_EQ(o.extension, lmx::ELMX_DOCTYPE_REFUSED) << c.first;
        EXPECT_FALSE(o.image) << c.first;
        // The reason must not contain the marker, which shows the local file never made its way
        // into an error message.
        EXPECT_EQ(o.reason.find("MARKER"), std::string::npos) << c.first;
    }
}

TEST(XmlAttacks, MalformedInputIsAReaderError)
{
    const std::string fandeckText =
        "<Fandeck xmlns=\"" + kFandeckNs +
        "\"><Identification><Name>N</Name></Identification><Colors/><Pages/></Fandeck>";
    std::string deep;
    // The x prefix is declared on the outer element, so the nesting depth is the only thing wrong
    // with this case.
    for (int i = 0; i < 300; ++i)
        deep += "<x:d>";
    for (int i = 0; i < 300; ++i)
        deep += "</x:d>";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"invalid UTF-8", replaced(fandeckText, "<Name>N", "<Name>\xC3\x28")},
        {"overlong UTF-8", replaced(fandeckText, "<Name>N", "<Name>\xC0\xAF")},
        {"NUL byte", replaced(fandeckText, "<Name>N", std::string("<Name>\0", 7))},
        {"lone surrogate reference", replaced(fandeckText, "<Name>N", "<Name>&#xD800;")},
        {"undefined entity", replaced(fandeckText, "<Name>N", "<Name>&secret;")},
        {"undeclared prefix", "<fd:Fandeck/>"},
        {"content after the root", fandeckText + "<Fandeck/>"},
        {"unknown encoding", "<?xml version=\"1.0\" encoding=\"X-NONE\"?>" + fandeckText},
        {"deep nesting", "<cc:CxF xmlns:cc=\"" + kCoreNs + "\"><cc:CustomResources>" + fandeckText +
                             "<x:d xmlns:x=\"urn:x\">" + deep + "</x:d></cc:CustomResources></cc:CxF>"},
        {"truncated", fandeckText.substr(0, 40)},
    };
    for (const auto& c : cases) {
        const Outcome o = readEverywhere(c.second);
        EXPECT_EQ(o.core, lmx::ELMX_XML_MALFORMED) << c.first;
        EXPECT_EQ(o.extension, lmx::ELMX_XML_MALFORMED) << c.first;
        EXPECT_FALSE(o.image) << c.first;
    }
}

TEST(XmlAttacks, InputOverTheCapIsRefusedBeforeParsing)
{
    const std::string fandeckText = "<Fandeck xmlns=\"" + kFandeckNs + "\">";
    // The padding alone is already kMaxDocumentBytes long, so the whole text is over the cap.
    std::string huge = fandeckText + std::string(lmx::kMaxDocumentBytes, ' ') + "</Fandeck>";
    const Outcome o = readEverywhere(huge);
    EXPECT_EQ(o.core, lmx::ELMX_INPUT_TOO_LARGE);
    EXPECT_EQ(o.extension, lmx::ELMX_INPUT_TOO_LARGE);
    EXPECT_FALSE(o.image);
}

// Documents in other encodings read as their UTF-8 form.
TEST(XmlAttacks, DeclaredEncodingsAreHonoured)
{
    const std::string utf8Text = readFile(dataPath("garden-tones.cxf"));
    // The builder's output for the UTF-8 file is the reference that each re-encoding must
    // reproduce byte for byte.
    const std::vector<unsigned char> expected = FandeckBuilder(utf8Text, "GT-2024");
    ASSERT_FALSE(expected.empty());

    std::u16string units;
    utf8::utf8to16(utf8Text.begin(), utf8Text.end(), std::back_inserter(units));
    // This is a little-endian byte order mark, followed by each UTF-16 unit written low byte
    // first.
    std::string utf16 = "\xFF\xFE";
    for (char16_t u : units) {
        utf16 += static_cast<char>(u & 0xFF);
        utf16 += static_cast<char>(u >> 8);
    }
    // The declaration is rewritten in its UTF-16LE form, with explicit lengths because of the
    // NULs. The literals are split so that a \0 followed by a digit such as 1 or 6 is not read as
    // a single octal escape.
    const std::string utf16Text = replaced(utf16,
                                           std::string("U\0T\0F\0-\0"
                                                       "8\0",
                                                       10),
                                           std::string("U\0T\0F\0-\0"
                                                       "1\0"
                                                       "6\0",
                                                       12));
    EXPECT_EQ(FandeckBuilder(utf16Text, "GT-2024"), expected);

    std::string latin1;
    // Each code point is narrowed to its low byte, which equals its ISO-8859-1 byte for code
    // points below 256.
    for (char32_t cp : [&] {
             std::u32string points;
             utf8::utf8to32(utf8Text.begin(), utf8Text.end(), std::back_inserter(points));
             return points;
         }())
        latin1 += static_cast<char>(cp);
    // The declaration is changed so that the reader decodes the bytes as ISO-8859-1 and not as
    // UTF-8.
    latin1 = replaced(latin1, "encoding=\"UTF-8\"", "encoding=\"ISO-8859-1\"");
    EXPECT_EQ(FandeckBuilder(latin1, "GT-2024"), expected);
}
