#pragma once

// The coder as it was first built, on the property-list library's tree: kept as the reference
// that the direct coder is compared with (tests and the differential fuzzer). Same limits,
// same checks of bytes from outside (CheckBinaryPropertyList), same results.

#include "QuenraDevice/QNBase.h"

#include <cstddef>
#include <string>

namespace QuenraDevice {

QNDataRef ReferenceCopyEncodedData(QNTypeRef root);
QNTypeRef ReferenceCopyDecodedRootObject(const void* bytes, std::size_t length, std::string* problem);

} // namespace QuenraDevice
