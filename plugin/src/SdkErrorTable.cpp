#include "QuenraDevice/SdkErrorTable.h"

namespace QuenraDevice {

SdkErrorTable::SdkErrorTable(std::initializer_list<Entry> entries, Error unlisted) : mUnlisted(unlisted)
{
    // The first row for a code wins, as a reader of the table would take it.
    for (const Entry& entry : entries)
        mEntries.emplace(entry.sdkCode, entry.error);
}

Error SdkErrorTable::lookup(int sdkCode) const
{
    const auto found = mEntries.find(sdkCode);
    return found == mEntries.end() ? mUnlisted : found->second;
}

} // namespace QuenraDevice
