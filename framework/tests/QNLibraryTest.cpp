/*
 * Tests the bundle loader: creating a library from a bundle folder reads its Contents/Info.plist,
 * hands out copies of its properties, and looks up functions in the bundle's code. Each test works
 * on copies of the bundle the build made (QND_TEST_BUNDLE_DIR) inside a TempFolder, so a copy can
 * be broken or changed without touching the built one. Every Create or Copy result is held in an
 * Owned, which releases it through QNRelease at scope end. The cases cover reading properties,
 * refusing malformed information, scanning a folder by extension in name order, and not loading
 * code that is open to writing, lies outside the bundle or is absent.
 */
#include "QuenraDevice/QNLibrary.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"
#include "ServicesTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using QuenraDeviceTest::TempFolder;
namespace fs = std::filesystem;

namespace {

// Deleter for unique_ptr that hands the object back through QNRelease, balancing each Create or
// Copy call of the API.
struct Releaser
{
    void operator()(void* object) const { QNRelease(object); }
};
// Ref types are pointers, so the pointee type is stripped out for unique_ptr; a null Ref gives an
// empty Owned, which the tests check as a bool.
template <typename Ref> using Owned = std::unique_ptr<std::remove_pointer_t<Ref>, Releaser>;

// Used as text(...).get() inside a call, the temporary lives until the end of that full
// expression, so the string outlives the call it is passed to.
Owned<QNStringRef> text(const std::string& value)
{
    return Owned<QNStringRef>(QNStringCreateWithCString(value.c_str()));
}

std::string stringValue(QNTypeRef value)
{
    // The checked cast gives null for a value that is not a string, and the marker text then makes
    // a comparison fail with a readable value instead of reading a wrong type.
    auto* string = static_cast<QNStringRef>(__QNDynamicCastHelper(value, "QNStringRef"));
    return string ? QNStringGetCString(string) : std::string("<not a string>");
}

// A copy of the bundle the build made, to change at will.
std::string copyBuiltBundle(const TempFolder& folder, const std::string& name)
{
    const std::string target = folder.path() + "/" + name;
    // The recursive copy brings Contents and the built code along, so both the information and the
    // function lookups work from the copy.
    fs::copy(QND_TEST_BUNDLE_DIR, target, fs::copy_options::recursive);
    return target;
}

void writeInfo(const std::string& bundle, const std::string& content)
{
    // Contents is made for bundles written from nothing; trunc replaces any Info.plist that came
    // with a copied bundle.
    fs::create_directories(bundle + "/Contents");
    std::ofstream(bundle + "/Contents/Info.plist", std::ios::trunc) << content;
}

Owned<QNLibraryRef> create(const std::string& path)
{
    // A refused bundle gives a null reference, so the Owned converts to false.
    return Owned<QNLibraryRef>(QNLibraryCreate(text(path).get()));
}

} // namespace

TEST(QNLibrary, ReadsTheInformationAndLoadsTheCodeOnlyWhenAskedFor)
{
    TempFolder folder;
    const std::string path = copyBuiltBundle(folder, "Test.qndevice");
    const Owned<QNLibraryRef> library = create(path);
    ASSERT_TRUE(library);
    EXPECT_NE(__QNDynamicCastHelper(library.get(), "QNLibraryRef"), nullptr);

    // Copy functions return new references for the caller to release, hence Owned.
    const Owned<QNStringRef> fileName(QNLibraryCopyFileName(library.get()));
    EXPECT_EQ(stringValue(fileName.get()), "Test.qndevice");
    const Owned<QNStringRef> bundlePath(QNLibraryCopyPath(library.get()));
    EXPECT_EQ(stringValue(bundlePath.get()), path);

    const Owned<QNTypeRef> version(QNLibraryCopyPropertyForKey(library.get(), text("CFBundleVersion").get()));
    EXPECT_FALSE(stringValue(version.get()).empty());
    // An unknown key gives null; nothing is returned, so there is nothing to release.
    EXPECT_EQ(QNLibraryCopyPropertyForKey(library.get(), text("NoSuchKey").get()), nullptr);

    // The plug-in information is an array of dictionaries; this bundle has exactly one entry,
    // whose vendor number, disconnection flag and device name are checked.
    const Owned<QNTypeRef> info(QNLibraryCopyPropertyForKey(library.get(), text("QNDevicePluginInfo").get()));
    auto* entries = static_cast<QNArrayRef>(__QNDynamicCastHelper(info.get(), "QNArrayRef"));
    ASSERT_NE(entries, nullptr);
    ASSERT_EQ(QNArrayGetCount(entries), 1);
    auto* entry = static_cast<QNDictionaryRef>(QNArrayGetValueAtIndex(entries, 0));
    auto* vendor = static_cast<QNNumberRef>(__QNDynamicCastHelper(
        QNDictionaryGetObjectForKey(entry, text("QNDevicePluginVendorID").get()), "QNNumberRef"));
    ASSERT_NE(vendor, nullptr);
    EXPECT_EQ(QNNumberGetInteger(vendor), 4660);
    EXPECT_TRUE(QNNumberGetBool(
        QNDictionaryGetObjectForKey(entry, text("QNDevicePluginHandlesDisconnection").get())));
    EXPECT_EQ(stringValue(QNDictionaryGetObjectForKey(entry, text("QNPluginDeviceName").get())),
              "TestDevice");

    // The answer is a copy: changing it leaves the bundle's information as it was.
    QNDictionarySetObjectForKey(entry, text("Changed").get(), text("QNPluginDeviceName").get());
    // Reading the key again after changing the first answer shows that each call returns a fresh
    // copy, not the bundle's own storage.
    const Owned<QNTypeRef> again(
        QNLibraryCopyPropertyForKey(library.get(), text("QNDevicePluginInfo").get()));
    EXPECT_EQ(stringValue(QNDictionaryGetObjectForKey(static_cast<QNDictionaryRef>(QNArrayGetValueAtIndex(
                                                          static_cast<QNArrayRef>(again.get()), 0)),
                                                      text("QNPluginDeviceName").get())),
              "TestDevice");

    using Answer = int (*)();
    // The lookup returns an untyped pointer, so it is cast to the exported function's signature
    // before the call.
    auto answer =
        reinterpret_cast<Answer>(QNLibraryGetFunctionPtr(library.get(), text("QNTestBundleAnswer").get()));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // An unknown symbol gives null without making the library unusable for other lookups.
    EXPECT_EQ(QNLibraryGetFunctionPtr(library.get(), text("NoSuchFunction").get()), nullptr);
}

TEST(QNLibrary, MissingOrMalformedInformationIsRefused)
{
    TempFolder folder;
    // The smallest information that is accepted: a dictionary holding only CFBundleExecutable.
    const std::string good = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                             "<key>CFBundleExecutable</key><string>x</string></dict></plist>";
    // Forty nested arrays, built at run time because the text is too long for a literal; its cases
    // entry therefore has null info and is written separately at 184.
    std::string deep;
    for (int i = 0; i < 40; ++i)
        deep += "<array>";
    for (int i = 0; i < 40; ++i)
        deep += "</array>";
    const struct
    {
        const char* name;
        const char* info; // null: no Info.plist at all
        bool accepted;
    } cases[] = {
        {"Good", good.c_str(), true},
        {"NoInfo", nullptr, false},
        {"Empty", "", false},
        {"NotXml", "this is not a property list", false},
        {"Truncated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>", false},
        {"TopIsArray", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>", false},
        {"TooDeep", nullptr, false},
    };
    // Each case gets its own bundle folder named after it, so one refused bundle cannot affect the
    // next.
    for (const auto& c : cases) {
        const std::string bundle = folder.path() + "/" + c.name + ".qndevice";
        // Contents is made even for NoInfo, so that case tests a missing file rather than a
        // missing folder.
        fs::create_directories(bundle + "/Contents");
        if (std::string(c.name) == "TooDeep")
            writeInfo(bundle, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>" + deep +
                                  "</dict></plist>");
        else if (c.info)
            writeInfo(bundle, c.info);
        // The Owned is true only when QNLibraryCreate returned a library.
        EXPECT_EQ(static_cast<bool>(create(bundle)), c.accepted) << c.name;
    }
    // A NUL inside text: the property list library would abort on it.
    const std::string withNul = folder.path() + "/WithNul.qndevice";
    // The explicit length keeps the NUL byte inside the std::string; without it the constructor
    // would stop at the NUL and the file would be cut short.
    writeInfo(withNul, std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key>"
                                   "<string>x\0y</string></dict></plist>",
                                   95));
    EXPECT_FALSE(create(withNul));
    // A bundle folder that does not exist is refused as well.
    EXPECT_FALSE(create(folder.path() + "/Missing.qndevice"));
    // A null path gives null.
    EXPECT_EQ(QNLibraryCreate(nullptr), nullptr);
}

TEST(QNLibrary, DirectoryScanTakesReadableBundlesInNameOrder)
{
    TempFolder folder;
    // B is copied before A, so an A, B result comes from sorting by name, not from creation order.
    copyBuiltBundle(folder, "B.qndevice");
    copyBuiltBundle(folder, "A.qndevice");
    // Valid information but the wrong extension, so the filter leaves it out.
    copyBuiltBundle(folder, "Other.bundle");
    // Matches the extension but its information cannot be read, so the scan skips it instead of
    // failing; this leaves 2 libraries.
    writeInfo(folder.path() + "/C.qndevice", "not a property list");

    const Owned<QNArrayRef> libraries(
        QNLibraryCreateLibrariesFromDirectory(text(folder.path()).get(), text("qndevice").get()));
    ASSERT_EQ(QNArrayGetCount(libraries.get()), 2);
    const char* expected[] = {"A.qndevice", "B.qndevice"};
    for (long index = 0; index < 2; ++index) {
        const Owned<QNStringRef> name(
            QNLibraryCopyFileName(static_cast<QNLibraryRef>(QNArrayGetValueAtIndex(libraries.get(), index))));
        EXPECT_EQ(stringValue(name.get()), expected[index]);
    }

    // A folder that does not exist gives an empty array, not null.
    const Owned<QNArrayRef> none(QNLibraryCreateLibrariesFromDirectory(text(folder.path() + "/missing").get(),
                                                                       text("qndevice").get()));
    ASSERT_TRUE(none);
    EXPECT_EQ(QNArrayGetCount(none.get()), 0);
}

TEST(QNLibrary, CodeThatOthersCouldChangeOrThatLiesOutsideTheBundleIsNotLoaded)
{
    TempFolder folder;
    const Owned<QNStringRef> function = text("QNTestBundleAnswer");

    const std::string writable = copyBuiltBundle(folder, "Writable.qndevice");
    // Gives others write permission on every file in the built code folder; the bundle still
    // opens, but no function is looked up.
    for (const auto& entry : fs::directory_iterator(writable + "/Contents/Linux"))
        fs::permissions(entry.path(), fs::perms::others_write, fs::perm_options::add);
    // The library is reassigned below, which releases the previous one first.
    Owned<QNLibraryRef> library = create(writable);
    ASSERT_TRUE(library);
    EXPECT_EQ(QNLibraryGetFunctionPtr(library.get(), function.get()), nullptr);

    const std::string escaping = copyBuiltBundle(folder, "Escaping.qndevice");
    // The executable path climbs out of the bundle with .. into another bundle, so nothing is
    // loaded from it.
    writeInfo(escaping, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
                        "<string>../../Writable.qndevice/Contents/Linux/x</string></dict></plist>");
    library = create(escaping);
    ASSERT_TRUE(library);
    EXPECT_EQ(QNLibraryGetFunctionPtr(library.get(), function.get()), nullptr);

    // Information without code: readable, nothing to load.
    const std::string infoOnly = folder.path() + "/InfoOnly.qndevice";
    // Information naming code that does not exist: the library is created and lookups give null.
    writeInfo(infoOnly, "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
                        "<string>Missing</string></dict></plist>");
    library = create(infoOnly);
    ASSERT_TRUE(library);
    EXPECT_EQ(QNLibraryGetFunctionPtr(library.get(), function.get()), nullptr);
}
