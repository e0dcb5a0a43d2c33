// Fuzzes the CxF3 core reader, the readers of its colour values and the writer: whatever the text, reading
// never crashes, and a document the reader accepts is written, read back equal, and written to the same text.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "tarnwick/cxf/CxF.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    lmx::elmx_error error = lmx::ELMX_OK;
    cc::CxF document(text, &error);
    if (error != lmx::ELMX_OK)
        return 0;
    for (std::uint64_t i = 0; i < document.get_SizeOfObject(); ++i) {
        for (std::uint64_t e = 0; e < document.get_SizeOfColorValues(i); ++e)
            (void)document.colorValuesToVector(i, e);
        (void)document.get_DeviceColorCMYK(i);
        (void)document.indexsOfColorSpace(i, cc::inner_ColorValues::EColorCIELab);
        const std::string id = document.objects()[i].get_Id();
        (void)document.get_ColorSpaceSpecification(lmx::utf8ToWide(id), 0);
    }
    const std::wstring written = document.writeString();
    cc::CxF again;
    if (again.loadString(written) != lmx::ELMX_OK)
        std::abort(); // the writer produced a document its own reader refuses (not well-formed, or invalid)
    if (!(again == document) || again.writeString() != written)
        std::abort(); // something read was lost or changed on the way out
    return 0;
}
