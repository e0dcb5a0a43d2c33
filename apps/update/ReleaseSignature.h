#pragma once

// Every release is signed with the project's Ed25519 key over the whole package. The
// public key is a PEM file named by a setting; none is built in.

#include <cstdint>
#include <string>

namespace QuenraUpdate {

class ReleaseSignature
{
public:
    // True when the file at `path` is a regular file of exactly `length` bytes and
    // `signatureBase64` is a valid signature of its bytes under the public key in
    // `publicKeyFile`; else false with `problem` set.
    static bool Verify(const std::string& path, uint64_t length, const std::string& signatureBase64,
                       const std::string& publicKeyFile, std::string& problem);
};

} // namespace QuenraUpdate
