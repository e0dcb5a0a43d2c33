#pragma once

// Plug-in bundles. A bundle is a folder "Name.qndevice" holding
//
//     Contents/Info.plist                         its information (a property list)
//     Contents/Linux/<CFBundleExecutable>.so      its code
//
// Creating a library reads only the information; the code is loaded (dlopen) at the
// first QNLibraryGetFunctionPtr, so a process that only looks at bundles, such as the
// root daemon, never runs a plug-in's code. Code is loaded only from files that no one
// but their owner (root or the process's own user) can change.

#include "QuenraDevice/QNBase.h"

QN_EXTERN_C_BEGIN

typedef struct __QNLibrary* QNLibraryRef;

// The bundle at `bundlePath`, or null (no such folder, no readable Info.plist, or an
// Info.plist that is no property list with a dictionary at its top: logged).
QNLibraryRef QNLibraryCreate(QNStringRef bundlePath);
// Every bundle of `directory` whose name ends in "." + `extension`, in name order;
// bundles that cannot be read are logged and left out. An empty array for a folder
// that cannot be read.
QNArrayRef QNLibraryCreateLibrariesFromDirectory(QNStringRef directory, QNStringRef extension);

// A copy of the value of a top-level Info.plist key, or null.
QNTypeRef QNLibraryCopyPropertyForKey(QNLibraryRef library, QNStringRef key);
// The function `name` of the bundle's code, loading the code first; null when the
// bundle has no loadable code or no such function.
void* QNLibraryGetFunctionPtr(QNLibraryRef library, QNStringRef name);

// The bundle folder's path as given, and its last component ("Name.qndevice").
QNStringRef QNLibraryCopyPath(QNLibraryRef library);
QNStringRef QNLibraryCopyFileName(QNLibraryRef library);

QN_EXTERN_C_END

#ifdef __cplusplus
#include <cstddef>
#include <string>

namespace QuenraDevice {

// A bundle's information from the bytes of its Info.plist: a dictionary the caller
// owns, or null with `problem` (when given) saying why.
QNDictionaryRef CopyBundleInfo(const void* bytes, std::size_t length, std::string* problem);

} // namespace QuenraDevice
#endif
