/*
 * Drives the client side of a file transfer through the TW_File calls on device handle 1. Upload
 * fills the sFileObject record, and OpenFile opens a name in a mode and reports the chunk size the
 * call returns. WriteAll and ReadAll then move data in pieces of that size. UploadFile chains
 * open, write and close, closing even after a failure.
 */
#pragma once

// A client's side of a transfer through the TW_File functions, for tests:
// the upload's record, the open, whole files written and read in chunks.

#include "PayloadBuilders.h"

#include "tarnwick/sdk/Tarnwick.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace tarnwick_test {

inline sFileObject Upload(const char* fileID = "FID-1", const char* sku = "SKU-1",
                          const char* description = "Desc", const char* version = "3.1")
{
    // Zero-initialised, so every record field not copied below is an empty string.
    sFileObject object{};
    std::strcpy(object.record.FileID, fileID);
    std::strcpy(object.record.SKU, sku);
    std::strcpy(object.record.Description, description);
    std::strcpy(object.record.VersionString, version);
    return object;
}

inline TW_ResultType OpenFile(const std::string& name, TW_FileMode mode, sFileObject& object,
                              unsigned* chunk = nullptr)
{
    unsigned size = 0;
    // TW_FileOpen takes a non-const unsigned char pointer, so the name is passed as a writable
    // copy.
    std::string copy = name;
    const TW_ResultType result =
        TW_FileOpen(1, reinterpret_cast<unsigned char*>(copy.data()), mode, &size, &object);
    // The size is reported even when the open fails.
    if (chunk != nullptr)
        *chunk = size;
    return result;
}

template <typename Text> TW_ResultType WriteAll(sFileObject& object, const Text& bytes, unsigned chunk)
{
    for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
        // The last piece holds the remainder: 10 bytes in chunks of 4 go as 4, 4 and 2.
        unsigned n = static_cast<unsigned>(std::min<std::size_t>(chunk, bytes.size() - offset));
        Bytes piece(bytes.begin() + offset, bytes.begin() + offset + n);
        const TW_ResultType result = TW_FileWrite(&object, piece.data(), &n);
        // Stops at the first failing write and returns its result.
        if (result != 0)
            return result;
    }
    return 0;
}

inline Bytes ReadAll(sFileObject& object, unsigned chunk)
{
    Bytes all;
    Bytes buffer(chunk);
    for (;;) {
        unsigned n = chunk;
        EXPECT_EQ(TW_FileRead(&object, buffer.data(), &n), 0);
        // A zero count ends the file; a failed read is only flagged by the expectation.
        if (n == 0)
            break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + n);
    }
    return all;
}

// Open, write, close: the first failing step's result.
template <typename Text>
TW_ResultType UploadFile(const std::string& name, const Text& bytes, sFileObject object = Upload())
{
    unsigned chunk = 0;
    TW_ResultType result = OpenFile(name, eFileModeWrite, object, &chunk);
    if (result == 0)
        result = WriteAll(object, bytes, chunk);
    // Close runs even when the open or a write failed, and an earlier failure wins over its
    // result.
    const TW_ResultType closed = TW_FileClose(&object);
    return result != 0 ? result : closed;
}

} // namespace tarnwick_test
