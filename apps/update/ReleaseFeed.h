#pragma once

// The release feed: an XML document that lists the releases of the service.
//
//     <releases>
//       <release>
//         <version>0.2</version>              dotted version, compared with the installed one
//         <shortVersion>0.2</shortVersion>    version shown to people (optional)
//         <url>https://...</url>              where the package is
//         <length>123456</length>             its size in bytes
//         <signature>base64</signature>       Ed25519 signature over the whole package
//         <notes>text</notes>                 release notes (optional)
//       </release>
//     </releases>
//
// The feed comes from the network: it is size-capped and read without a DTD, entities
// or network access. Unknown elements are ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace QuenraUpdate {

struct Release
{
    std::string version;
    std::string shortVersion;
    std::string url;
    std::optional<uint64_t> length;
    std::string signature;
    std::string notes;

    // The version to show: the short version, else the version.
    const std::string& displayVersion() const { return shortVersion.empty() ? version : shortVersion; }
};

class ReleaseFeed
{
public:
    static constexpr size_t kMaxFeedBytes = 1024 * 1024;

    // Reads a feed; false with `problem` set when it is too large, not well-formed,
    // has a document type declaration or is not a <releases> document. Releases
    // without a dotted version or without a URL are left out.
    static bool Parse(const std::string& xml, std::vector<Release>& releases, std::string& problem);

    // The newest release above `installedVersion` (an empty installed version takes
    // any), or none.
    static std::optional<Release> Newest(const std::vector<Release>& releases,
                                         const std::string& installedVersion);
};

} // namespace QuenraUpdate
