/*
 * Tests the version rules and the feed reader. CompareVersions and IsDottedVersion are checked
 * against tables of pairs and strings. Parse and Newest are checked on a feed that mixes usable
 * and unusable releases. Parse's refusals are checked for feeds with a document type declaration,
 * over the size limit, malformed, or with another root element.
 */
#include "ReleaseFeed.h"
#include "ReleaseVersion.h"

#include <gtest/gtest.h>

using namespace QuenraUpdate;

TEST(ReleaseVersion, DottedVersionsCompareNumericallyPartByPart)
{
    struct Case
    {
        const char* a;
        const char* b;
        int order;
    };
    // "1.01" equals "1.1" because parts compare as numbers. The last two pairs use parts above
    // 18446744073709551615, the 64-bit maximum, so they pass only when digits of any length
    // compare exactly.
    const Case cases[] = {
        {"1.10", "1.9", 1},
        {"1.9", "1.10", -1},
        {"1.2", "1.2.0", 0},
        {"1.2.1", "1.2", 1},
        {"0.1", "0.2", -1},
        {"2", "10", -1},
        {"1.01", "1.1", 0},
        {"0.0", "0", 0},
        {"123456789012345678901234.1", "123456789012345678901234.0", 1},
        {"99999999999999999999", "100000000000000000000", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CompareVersions(c.a, c.b), c.order) << c.a << " vs " << c.b;

    for (const char* good : {"1", "0.1", "1.2.3", "10.0.0.7"})
        EXPECT_TRUE(IsDottedVersion(good)) << good;
    for (const char* bad : {"", ".1", "1.", "1..2", "1.a", " 1", "1.2-beta", "v1"})
        EXPECT_FALSE(IsDottedVersion(bad)) << bad;
}

TEST(ReleaseFeed, ReadsTheReleasesAndPicksTheNewestAboveTheInstalledVersion)
{
    // Of the six elements, only 0.9, 1.10 and 1.9 remain: 2.0 has no url, latest is not dotted,
    // and <other> is not a release. The unknown element is ignored and the blanks around 1.10 are
    // trimmed.
    const std::string feed = R"(<?xml version="1.0" encoding="UTF-8"?>
<releases>
  <release><version>0.9</version><url>https://example.test/0.9.deb</url></release>
  <release>
    <version> 1.10 </version>
    <shortVersion>1.10 "Autumn"</shortVersion>
    <url>https://example.test/1.10.deb</url>
    <length>4096</length>
    <signature>c2lnbmF0dXJl</signature>
    <notes>Fixes &amp; more.</notes>
    <unknown>ignored</unknown>
  </release>
  <release><version>1.9</version><url>https://example.test/1.9.deb</url><length>12x</length></release>
  <release><version>2.0</version></release>
  <release><version>latest</version><url>https://example.test/latest.deb</url></release>
  <other><version>9.9</version><url>https://example.test/9.9.deb</url></other>
</releases>)";
    std::vector<Release> releases;
    std::string problem;
    ASSERT_TRUE(ReleaseFeed::Parse(feed, releases, problem)) << problem;
    // Without a URL or a dotted version a release cannot be offered.
    ASSERT_EQ(releases.size(), 3u);
    EXPECT_FALSE(releases[2].length) << "a length that is no number is none";

    const auto newest = ReleaseFeed::Newest(releases, "1.2");
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->version, "1.10");
    EXPECT_EQ(newest->displayVersion(), "1.10 \"Autumn\"");
    EXPECT_EQ(newest->url, "https://example.test/1.10.deb");
    EXPECT_EQ(newest->length, 4096u);
    EXPECT_EQ(newest->signature, "c2lnbmF0dXJl");
    EXPECT_EQ(newest->notes, "Fixes & more.");
    EXPECT_EQ(ReleaseFeed::Newest(releases, "")->version, "1.10");
    EXPECT_FALSE(ReleaseFeed::Newest(releases, "1.10.0"));
    EXPECT_EQ(ReleaseFeed::Newest(releases, "0.9.0.1")->version, "1.10");
}

TEST(ReleaseFeed, RefusesFeedsItMustNotRead)
{
    struct Case
    {
        const char* what;
        std::string feed;
        const char* problem;
    };
    // Both entity cases are expected to fail on the document type declaration itself. The
    // too-large feed is kMaxFeedBytes blanks plus the tags, so it is just over the limit.
    const std::vector<Case> cases = {
        {"external entity",
         "<?xml version=\"1.0\"?><!DOCTYPE releases [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
         "<releases><release><version>1</version><url>&x;</url></release></releases>",
         "document type declaration"},
        {"entity expansion",
         "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
         "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><releases>&b;</releases>",
         "document type declaration"},
        {"too large", "<releases>" + std::string(ReleaseFeed::kMaxFeedBytes, ' ') + "</releases>",
         "larger than"},
        {"not well-formed", "<releases><release></releases>", "not well-formed"},
        {"empty", "", "not well-formed"},
        {"another document", "<rss><release><version>1</version></release></rss>",
         "not a <releases> document"},
    };
    for (const Case& c : cases) {
        std::vector<Release> releases;
        std::string problem;
        EXPECT_FALSE(ReleaseFeed::Parse(c.feed, releases, problem)) << c.what;
        EXPECT_NE(problem.find(c.problem), std::string::npos) << c.what << ": " << problem;
        // A refused feed must leave releases empty, so no partial list can reach Newest.
        EXPECT_TRUE(releases.empty()) << c.what;
    }
}
