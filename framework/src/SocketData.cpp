#include "QuenraDevice/Networking/SocketData.h"

#include <algorithm>
#include <cstring>

namespace Networking {

void SocketData::append(const void* bytes, std::size_t count)
{
    if (count == 0)
        return;
    // Reclaim the consumed front before growing, once it is at least half the storage.
    if (mStart > 0 && mStart >= mBytes.size() / 2) {
        mBytes.erase(mBytes.begin(), mBytes.begin() + static_cast<std::ptrdiff_t>(mStart));
        mStart = 0;
    }
    const auto* begin = static_cast<const std::uint8_t*>(bytes);
    mBytes.insert(mBytes.end(), begin, begin + count);
}

void SocketData::removeFirstBytes(std::size_t count)
{
    mStart += std::min(count, length());
    if (mStart == mBytes.size())
        clear();
}

void SocketData::clear()
{
    mBytes.clear();
    mStart = 0;
}

} // namespace Networking
