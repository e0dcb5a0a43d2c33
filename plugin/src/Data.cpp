/*
 * Wraps a framework byte buffer. Both factories keep the Create result retained once more, so the
 * wrapper releases it twice. createDataWithBytes hands the caller a heap Data to delete, or null
 * on failure, where dataWithBytes returns an empty Data instead. appendBytes creates the buffer
 * when none is held.
 */
#include "QuenraDevice/Data.h"

#include "QuenraDevice/QNData.h"

namespace QuenraDevice {

Data* Data::createDataWithBytes(const void* bytes, unsigned long length)
{
    QNDataRef data = QNDataCreateWithBytes(bytes, length);
    if (!data)
        return nullptr;
    Data* result = new Data();
    result->mObject = Object<QNDataRef>::createRetained(data);
    return result;
}

Data Data::dataWithBytes(const void* bytes, unsigned long length)
{
    Data result;
    if (QNDataRef data = QNDataCreateWithBytes(bytes, length))
        result.mObject = Object<QNDataRef>::createRetained(data);
    return result;
}

const void* Data::bytes() const
{
    return mObject ? QNDataGetBytes(mObject.get()) : nullptr;
}

std::uint32_t Data::length() const
{
    // The framework's length is cut to 32 bits.
    return mObject ? static_cast<std::uint32_t>(QNDataGetLength(mObject.get())) : 0;
}

void Data::appendBytes(const void* bytes, unsigned long length)
{
    if (!mObject)
        mObject = Object<QNDataRef>::adopt(QNDataCreate());
    QNDataAppendBytes(mObject.get(), bytes, length);
}

} // namespace QuenraDevice
