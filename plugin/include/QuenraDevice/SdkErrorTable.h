#pragma once

#include "QuenraDevice/QNError.h"

#include <initializer_list>
#include <map>

namespace QuenraDevice {

// How an instrument SDK's results become response codes: `{sdk code, error}` pairs and
// the code for every result the table does not list. The table is data, written once
// beside the device class; the base class's sdkError2Error consults the one a device
// class hands it (setErrorTable). Success is a row like any other: list 0 when the
// SDK's success is 0.
class SdkErrorTable
{
public:
    struct Entry
    {
        int sdkCode;
        Error error;
    };

    SdkErrorTable(std::initializer_list<Entry> entries, Error unlisted = kQNErrorDevice);

    Error lookup(int sdkCode) const;
    bool lists(int sdkCode) const { return mEntries.count(sdkCode) != 0; }
    Error unlisted() const { return mUnlisted; }

private:
    std::map<int, Error> mEntries;
    Error mUnlisted;
};

} // namespace QuenraDevice
