/*
 * Checks LibraryLoader through the symbols it resolves and the messages it throws. Fixture
 * libraries sit beside the test program. MessageOf turns an expected exception into its text, so
 * one EXPECT_EQ compares messages. Folder gives the directory that expected paths are built from.
 */
#include "tarnwick/utilities/LibraryLoader.h"

#include <gtest/gtest.h>

using namespace Orvesta::Utilities::Exceptions;
using Orvesta::Utilities::Tools::LibraryLoader;
using Orvesta::Utilities::Tools::SmartPointer;

namespace {

// Cuts the executable path at its last slash, so "/a/b/test" gives "/a/b".
std::string Folder()
{
    const std::string program = LibraryLoader::GetExecutablePath();
    return program.substr(0, program.rfind('/'));
}

template <class E> std::string MessageOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const E& e) {
        return e.what();
    }
    return "<none>";
}

} // namespace

TEST(LibraryLoader, RefusesEmptyNamesAndUnknownLocations)
{
    // Every location from 0 to 4 gives the same empty-name message. Location 7, with a real name,
    // gives the unknown-location message instead.
    for (int location = 0; location <= 4; ++location)
        EXPECT_EQ(MessageOf<InvalidArgumentException>([&] { LibraryLoader("", location); }),
                  "empty library name!");
    EXPECT_EQ(MessageOf<ResourceNotAvailableException>([] { LibraryLoader("fixture.so", 7); }),
              "Unknown location specified.");
}

TEST(LibraryLoader, FindsLibrariesBesideTheProgramNotInTheCurrentDirectory)
{
    // Both kinds of location find the fixture beside the program. A symbol it does not export
    // resolves to nullptr rather than throwing.
    for (int location : {LibraryLoader::ExecutableFolder, LibraryLoader::RelativePath}) {
        LibraryLoader file("fixture.so", location);
        auto answer = file.resolveFunction<int (*)()>("TarnwickFixtureAnswer");
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), 42);
        EXPECT_EQ(file.resolveFunction<int (*)()>("NoSuchFunction"), nullptr);
    }
    LibraryLoader bundle("Fixture.framework", LibraryLoader::ExecutableFolder);
    EXPECT_EQ(bundle.GetLibraryPath(), Folder() + "/Fixture.framework");
    EXPECT_EQ(bundle.resolveFunction<int (*)()>("TarnwickFixtureAnswer")(), 42);
    LibraryLoader absolute(Folder() + "/fixture.so", LibraryLoader::AbsolutePath);
    EXPECT_NE(absolute.resolveFunction<int (*)()>("TarnwickFixtureAnswer"), nullptr);

    // A relative name is never looked for in the current directory.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // From "/" the relative name "bin" would match a directory there, so the error shows the
    // lookup does not use the current directory. The original directory is restored afterwards.
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(
        MessageOf<ResourceNotAvailableException>([] { LibraryLoader("bin", LibraryLoader::RelativePath); }),
        "Relative path doesn't exist.");
    ASSERT_EQ(chdir(cwd), 0);
}

TEST(LibraryLoader, UnloadableCodeFailsOnFirstResolveThenHasNoBundle)
{
    // The first resolve tries to load and fails. The second finds no bundle left, so the load is
    // not retried.
    LibraryLoader broken("Broken.framework", LibraryLoader::ExecutableFolder);
    EXPECT_EQ(MessageOf<ResourceNotAvailableException>([&] { broken.resolveFunction<void (*)()>("x"); }),
              "Can't make bundle executable.");
    EXPECT_EQ(MessageOf<ResourceNotAvailableException>([&] { broken.resolveFunction<void (*)()>("x"); }),
              "No bundle available.");
}

TEST(LibraryLoader, MissingPlacesAndIdentifiers)
{
    EXPECT_EQ(MessageOf<ResourceNotAvailableException>(
                  [] { LibraryLoader("/nonexistent/x.so", LibraryLoader::AbsolutePath); }),
              "Absolute path doesn't exist: /nonexistent/x.so.");
    EXPECT_EQ(MessageOf<ResourceNotAvailableException>(
                  [] { LibraryLoader("no.such.identifier", LibraryLoader::BundleIdentifier); }),
              "No bundle with this identifier exist's: 'no.such.identifier'.");
}

TEST(LibraryLoader, NullSmartPointerRaisesWithTwoEntries)
{
    // Dereferencing an empty SmartPointer throws NullPointerException. Its message names the
    // pointee type through typeid, and its stack trace holds two entries.
    SmartPointer<LibraryLoader::Impl> empty;
    try {
        empty->GetLibraryPath();
        FAIL();
    } catch (const NullPointerException& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("accessed null pointer (") + typeid(LibraryLoader::Impl).name() + ")");
        EXPECT_EQ(e.GetStackTrace().size(), 2u);
    }
}
