// Frames from the simulation bus server as the socket back end reads them.
#include "qnd/usb/SimProtocol.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace qnd::usb;
    const std::vector<std::uint8_t> body(data, data + size);
    simproto::Reader reader(body);
    if (reader.type() == simproto::Type::Reply) {
        simproto::Reply reply;
        simproto::ReadReply(reader, reply);
    } else if (reader.type() == simproto::Type::Event) {
        std::uint8_t arrived = 0;
        DeviceInfo device;
        if (reader.u8(arrived) && reader.device(device))
            (void)reader.finished();
    }
    return 0;
}
