#pragma once

// What the updater's tests share: keys and certificates made at test time with the
// openssl program, Ed25519 signing, and a framework bundle with a given information.

#include "ProgramRun.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace QuenraUpdateTest {

inline bool RunOpenssl(const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{"/usr/bin/openssl"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return QuenraAppsTest::RunProgram(argv, {"PATH=/usr/bin:/bin"}).exitCode == 0;
}

inline void WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// An Ed25519 key pair: `base`.key (private) and `base`.pub (public), both PEM.
inline bool MakeSigningKey(const std::string& base)
{
    return RunOpenssl({"genpkey", "-algorithm", "ed25519", "-out", base + ".key"}) &&
           RunOpenssl({"pkey", "-in", base + ".key", "-pubout", "-out", base + ".pub"});
}

// A certificate authority (ca.pem) and a certificate for 127.0.0.1 that it signed
// (server.pem, server.key), in `folder`.
inline bool MakeServerCertificate(const std::string& folder)
{
    const std::string ca = folder + "/ca";
    const std::string server = folder + "/server";
    WriteFile(folder + "/server.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                      "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
    return RunOpenssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", ca + ".key", "-out", ca + ".pem", "-subj", "/CN=QND Test CA", "-days",
                       "2"}) &&
           RunOpenssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", server + ".key", "-out", server + ".csr", "-subj", "/CN=127.0.0.1"}) &&
           RunOpenssl({"x509", "-req", "-in", server + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                       "-CAcreateserial", "-out", server + ".pem", "-days", "2", "-extfile",
                       server + ".ext"});
}

// The base64 Ed25519 signature of `bytes` with the private key in `keyFile`.
inline std::string SignBase64(const std::string& bytes, const std::string& keyFile)
{
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(keyFile.c_str(), "r"), std::fclose);
    if (!file)
        return std::string();
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
        PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    size_t length = sizeof signature;
    if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature, &length,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1)
        return std::string();
    unsigned char text[128] = {};
    const int written = EVP_EncodeBlock(text, signature, static_cast<int>(length));
    return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(written));
}

// A framework bundle folder `path` whose Contents/Info.plist holds `entries` (the
// property list's <dict> body).
inline void MakeFrameworkBundle(const std::string& path, const std::string& entries)
{
    std::vector<std::string> folders{path, path + "/Contents", path + "/Contents/Resources"};
    for (const std::string& folder : folders)
        mkdir(folder.c_str(), 0755);
    WriteFile(path + "/Contents/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n"
              "<dict>\n" +
                  entries + "</dict>\n</plist>\n");
}

} // namespace QuenraUpdateTest
