/*
 * Checks a downloaded package against an Ed25519 signature with OpenSSL. Verify decodes the base64
 * signature and requires exactly 64 bytes, then loads the PEM public key and requires it to be
 * Ed25519. It reads the whole file after confirming it is a regular file of the expected length,
 * then runs a one-shot EVP_DigestVerify over all of its bytes. The small deleters and the
 * Descriptor guard free each OpenSSL object and descriptor on every early return.
 */
#include "ReleaseSignature.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace QuenraUpdate {

namespace {

constexpr size_t kEd25519SignatureBytes = 64;

struct FileClose
{
    void operator()(FILE* file) const { std::fclose(file); }
};
struct KeyFree
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestFree
{
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct EncodeFree
{
    void operator()(EVP_ENCODE_CTX* context) const { EVP_ENCODE_CTX_free(context); }
};
// Closes the descriptor when it goes out of scope and cannot be copied, so the descriptor is
// closed once; a negative fd from a failed open is left alone.
struct Descriptor
{
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int fd;
};

bool decodeBase64(const std::string& text, std::vector<unsigned char>& bytes)
{
    std::unique_ptr<EVP_ENCODE_CTX, EncodeFree> context(EVP_ENCODE_CTX_new());
    // The 4096-character cap bounds the allocation. Decoded output is never longer than its input,
    // so text.size() bytes is always enough.
    if (!context || text.size() > 4096)
        return false;
    bytes.assign(text.size(), 0);
    int written = 0;
    int last = 0;
    EVP_DecodeInit(context.get());
    if (EVP_DecodeUpdate(context.get(), bytes.data(), &written,
                         reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) < 0 ||
        EVP_DecodeFinal(context.get(), bytes.data() + written, &last) != 1)
        return false;
    // written plus last is the decoded size. For example, 88 characters ending in two '=' give 64
    // bytes.
    bytes.resize(static_cast<size_t>(written + last));
    return true;
}

std::unique_ptr<EVP_PKEY, KeyFree> readPublicKey(const std::string& publicKeyFile, std::string& problem)
{
    // The "e" flag opens the file with close-on-exec, so its descriptor is not inherited by a
    // program started while it is open.
    std::unique_ptr<FILE, FileClose> file(std::fopen(publicKeyFile.c_str(), "re"));
    if (!file) {
        problem = "cannot read the public key " + publicKeyFile + ": " + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_PUBKEY(file.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) {
        problem = "the public key " + publicKeyFile + " is no Ed25519 public key";
        return nullptr;
    }
    return key;
}

bool readExactly(const std::string& path, uint64_t length, std::vector<unsigned char>& bytes,
                 std::string& problem)
{
    // O_NOFOLLOW refuses a symbolic link at the final name, and fstat on the same descriptor
    // checks the very file that is then read.
    Descriptor file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info
    {
    };
    if (file.fd < 0 || fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        problem = "cannot read the download " + path;
        return false;
    }
    // Comparing sizes first rejects a file of the wrong length before any memory is allocated for
    // it.
    if (static_cast<uint64_t>(info.st_size) != length) {
        problem = "the download has " + std::to_string(info.st_size) + " bytes, the feed says " +
                  std::to_string(length);
        return false;
    }
    bytes.resize(static_cast<size_t>(length));
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = read(file.fd, bytes.data() + done, bytes.size() - done);
        // read may return fewer bytes than asked; a zero return before length bytes have arrived
        // fails the check.
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            problem = "cannot read the download " + path;
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

} // namespace

bool ReleaseSignature::Verify(const std::string& path, uint64_t length, const std::string& signatureBase64,
                              const std::string& publicKeyFile, std::string& problem)
{
    if (publicKeyFile.empty()) {
        problem = "no public key is configured (QND_UPDATE_PUBLIC_KEY_FILE)";
        return false;
    }
    if (signatureBase64.empty()) {
        problem = "the release has no signature";
        return false;
    }
    std::vector<unsigned char> signature;
    if (!decodeBase64(signatureBase64, signature) || signature.size() != kEd25519SignatureBytes) {
        problem = "the release's signature is no Ed25519 signature in base64";
        return false;
    }
    // The key is read only after the signature decodes, so a malformed signature is reported
    // without opening the key file.
    const auto key = readPublicKey(publicKeyFile, problem);
    if (!key)
        return false;
    std::vector<unsigned char> bytes;
    if (!readExactly(path, length, bytes, problem))
        return false;
    std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
    // Ed25519 takes a null digest and the one-shot EVP_DigestVerify call; it cannot be fed in
    // pieces.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        problem = "cannot start the signature check";
        return false;
    }
    if (EVP_DigestVerify(context.get(), signature.data(), signature.size(), bytes.data(), bytes.size()) !=
        1) {
        problem = "the release's signature does not match the package and the public key";
        return false;
    }
    return true;
}

} // namespace QuenraUpdate
