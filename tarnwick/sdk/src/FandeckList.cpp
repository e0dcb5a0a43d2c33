/*
 * Walks the fandeck list payload with a PayloadReader that is strict per entry, passing each
 * decoded entry and its raw state byte to the caller's visit function.
 */
#include "FandeckList.h"

#include "PayloadReader.h"

#include <string>
#include <vector>

namespace Orvesta::DeviceDriver::Tarnwick::SDK {

unsigned WalkFandeckList(const std::uint8_t* data, std::size_t size, unsigned limit,
                         const std::function<void(unsigned, const sFandeckVersion&, std::uint8_t)>& visit)
{
    PayloadReader reader(data, size);
    reader.skip(2);
    const unsigned count = reader.u16();
    std::vector<std::uint16_t> units;
    // One struct is reused for every entry, and visit gets a reference to it, so visit must copy
    // whatever it keeps.
    sFandeckVersion entry{};
    auto text = [&](char(&field)[TW_TextFieldSize]) {
        reader.getUtf16Line(units);
        CopyTextField(Utf16ToUtf8(units), field);
    };
    for (unsigned i = 0; i < count && i < limit; ++i) {
        reader.SetStrict("Fandeck entry " + std::to_string(i));
        text(entry.deviceFileName);
        const std::uint8_t state = reader.u8();
        // State 2 also becomes 1 here; visit gets the raw byte to tell the two apart.
        entry.enabled = state != 0 ? 1 : 0;
        text(entry.version);
        text(entry.text3);
        text(entry.text4);
        text(entry.text5);
        text(entry.FileID);
        text(entry.SKU);
        text(entry.fileName);
        entry.byteLength = reader.u32();
        visit(i, entry, state);
    }
    return count;
}

} // namespace Orvesta::DeviceDriver::Tarnwick::SDK
