/*
 * Copies the distributed center's device records into plain structs, in the array's order. Each
 * record keeps its path, and keeps its name only when the record has one.
 */
#include "CenterRecords.h"

#include "QuenraDevice/Held.h"
#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDevice.h"
#include "QuenraDevice/QNDeviceCenter.h"
#include "QuenraDevice/QNString.h"

namespace qndd {

std::vector<CenterRecord> CenterRecords()
{
    std::vector<CenterRecord> found;
    // Held owns the copied array; a null copy gives a count of 0 and an empty result.
    QuenraDevice::Held<QNArrayRef> records(QNDeviceCenterCopyDevices(QNDeviceCenterGetDistributedCenter()));
    const long count = records ? QNArrayGetCount(records.get()) : 0;
    for (long i = 0; i < count; ++i) {
        auto record = static_cast<QNDeviceRef>(QNArrayGetValueAtIndex(records.get(), i));
        CenterRecord entry{QuenraDevice::StringText(QNDeviceGetPath(record)), std::nullopt};
        // A null name leaves the entry's name unset rather than empty.
        if (QNDeviceGetName(record) != nullptr)
            entry.name = QuenraDevice::StringText(QNDeviceGetName(record));
        found.push_back(std::move(entry));
    }
    return found;
}

} // namespace qndd
