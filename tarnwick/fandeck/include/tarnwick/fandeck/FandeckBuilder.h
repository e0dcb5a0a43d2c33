// Turns an uploaded CxF3 fandeck document into the device fandeck image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The SKU comes from a fixed 260-byte field of the upload's file record; it is read up to its first zero
// byte and never beyond the field.
constexpr std::size_t kFandeckSkuFieldBytes = 260;

// Builds the image from the CxF3 text the interface collected for the upload (`cxfData`) and the SKU of its
// file record. Returns the image, or an empty vector when no image can be built: the core document or its
// fandeck extension does not read, or a value or text does not fit the image (then `reason`, when given,
// says why). An SKU that is not valid UTF-8 raises UTF8-CPP's exception, as any text the builder converts.
std::vector<unsigned char> FandeckBuilder(const std::string& cxfData, const char* sku,
                                          std::string* reason = nullptr);

// The image's language id of a language tag: exact, case-sensitive; 0 for any tag not in the table.
std::uint16_t getLangId(const std::string& tag);

// One sample of the fandeck, the unit that is sorted into the fandeck's page order.
class Patch
{
public:
    Patch() = default;
    void clear() { *this = Patch(); }
    // By page name, page number, row name, row number, column name, column number; texts byte-wise.
    bool operator<(const Patch& other) const;

    float pageNumber = 0.0f;
    float rowNumber = 0.0f;
    float columnNumber = 0.0f;
    std::string pageName;
    std::string rowName;
    std::string columnName;
    std::int32_t pageIndex = 0;
    std::int32_t sampleIndex = 0;
};
