/*
 * Turns bundle folders into library objects whose information comes from Contents/Info.plist and
 * whose code is loaded only when a function is first asked for. QNLibraryCreate checks the folder
 * and reads the file through readInfoFile. CopyBundleInfo parses it with the property list
 * library, and copyObject converts the tree recursively into framework objects. Each LibraryObject
 * owns that dictionary and, on the first functionNamed call, finds
 * Contents/Linux/<CFBundleExecutable>.so, checks who can write each path step, and opens it with
 * dlopen under a mutex. QNLibraryCreateLibrariesFromDirectory builds one library for each matching
 * folder, in sorted name order.
 */
#include "QuenraDevice/QNLibrary.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNData.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/RefObject.h"

#include <plist/plist.h>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace QuenraDevice {

namespace {

// An information file is a few kilobytes; anything far larger is not one.
constexpr off_t kMaxInfoSize = 1024 * 1024;
// Containers inside containers: the information of a bundle is two or three deep.
constexpr int kMaxInfoDepth = 32;

struct PlistFree
{
    // Frees a property list tree when its owner goes out of scope, so every return path frees the
    // parsed root.
    void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Releases a framework object when it goes out of scope.
struct QNReleaser
{
    // Calling release() on a QNOwned hands its reference to the caller instead of dropping it.
    void operator()(void* object) const { QNRelease(object); }
};
using QNOwned = std::unique_ptr<void, QNReleaser>;

std::string lastComponent(const std::string& path)
{
    // Trailing slashes are removed first: "/opt/x.bundle//" gives "x.bundle", and a name without a
    // slash is returned as it is.
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

bool readInfoFile(const std::string& path, std::string& text, std::string& problem)
{
    // O_CLOEXEC keeps the descriptor from passing to programs this process runs with exec.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        problem = std::string("cannot open it: ") + std::strerror(errno);
        return false;
    }
    struct stat info
    {
    };
    // Checking through the open descriptor means the size and type tested belong to the file that
    // is then read.
    bool ok = fstat(fd, &info) == 0;
    if (!ok || !S_ISREG(info.st_mode)) {
        problem = "it is not a file";
        ok = false;
    } else if (info.st_size > kMaxInfoSize) {
        problem =
            "it is " + std::to_string(info.st_size) + " bytes long, more than an information file can be";
        ok = false;
    } else {
        text.resize(static_cast<size_t>(info.st_size));
        size_t done = 0;
        // A read may return fewer bytes than asked, so the loop continues until the buffer is
        // full. EINTR is retried, and end of file or another error stops the loop, so `text` keeps
        // only the bytes actually read.
        while (done < text.size()) {
            const ssize_t got = read(fd, &text[done], text.size() - done);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                break;
            done += static_cast<size_t>(got);
        }
        text.resize(done);
    }
    close(fd);
    return ok;
}

// The property list node as a framework object the caller owns; null with `problem`
// set for what the framework has no object for, or for nesting too deep to be sane.
QNTypeRef copyObject(plist_t node, int depth, std::string& problem)
{
    // The root is passed with depth 0, so levels 0 to 32 are converted and a container at level 33
    // is refused.
    if (depth > kMaxInfoDepth) {
        problem = "containers nested more than " + std::to_string(kMaxInfoDepth) + " deep";
        return nullptr;
    }
    switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
        uint8_t value = 0;
        plist_get_bool_val(node, &value);
        return QNBooleanCreate(value != 0);
    }
    case PLIST_UINT: {
        // Integers are kept as 64 bits; negative ones come back in two's complement.
        uint64_t value = 0;
        plist_get_uint_val(node, &value);
        // A stored value of all ones comes back as -1.
        return QNNumberCreateWithInteger(static_cast<int64_t>(value));
    }
    case PLIST_REAL: {
        double value = 0;
        plist_get_real_val(node, &value);
        return QNNumberCreateWithDouble(value);
    }
    case PLIST_STRING: {
        uint64_t length = 0;
        const char* text = plist_get_string_ptr(node, &length);
        // Text with a NUL inside would be cut short, and the library aborts on it.
        if (!text || std::memchr(text, 0, length)) {
            problem = "text with a NUL character";
            return nullptr;
        }
        QNStringRef string = QNStringCreateWithBytes(text, static_cast<unsigned long>(length));
        // A null result from creating the string is reported as text that is not UTF-8.
        if (!string)
            problem = "text that is not UTF-8";
        return string;
    }
    case PLIST_DATA: {
        char* bytes = nullptr;
        uint64_t length = 0;
        plist_get_data_val(node, &bytes, &length);
        QNDataRef data = QNDataCreateWithBytes(bytes, static_cast<unsigned long>(length));
        // The data object holds its own copy by now, so the library's buffer is freed here.
        free(bytes);
        return data;
    }
    case PLIST_ARRAY: {
        // An early return drops the owned array, along with everything appended to it so far.
        QNOwned array(QNArrayCreate());
        const uint32_t count = plist_array_get_size(node);
        for (uint32_t index = 0; index < count; ++index) {
            // The first element that cannot be converted stops the whole conversion, and `problem`
            // keeps its reason.
            QNOwned element(copyObject(plist_array_get_item(node, index), depth + 1, problem));
            if (!element)
                return nullptr;
            QNArrayAppendValue(static_cast<QNArrayRef>(array.get()), element.get());
        }
        return array.release();
    }
    case PLIST_DICT: {
        QNOwned dictionary(QNDictionaryCreate());
        plist_dict_iter iterator = nullptr;
        plist_dict_new_iter(node, &iterator);
        // The iterator is freed on every exit from the loop.
        std::unique_ptr<void, void (*)(void*)> iteratorOwner(iterator, free);
        for (;;) {
            char* key = nullptr;
            plist_t value = nullptr;
            plist_dict_next_item(node, iterator, &key, &value);
            // A null key marks the end of the dictionary.
            if (!key)
                break;
            QNOwned keyString(QNStringCreateWithCString(key));
            free(key);
            if (!keyString) {
                problem = "a key that is not UTF-8";
                return nullptr;
            }
            // An entry without a value is skipped; its key string is still released.
            if (!value)
                continue;
            QNOwned element(copyObject(value, depth + 1, problem));
            if (!element)
                return nullptr;
            // Setting retains the value, so `element` dropping its own reference at the end of the
            // loop turn leaves the dictionary's.
            QNDictionarySetObjectForKey(static_cast<QNDictionaryRef>(dictionary.get()), element.get(),
                                        keyString.get());
        }
        return dictionary.release();
    }
    case PLIST_DATE:
        problem = "a date, which bundle information does not use";
        return nullptr;
    default:
        problem = "a value of a kind bundle information does not use";
        return nullptr;
    }
}

// Code runs with the rights of the process that loads it: only code that no one else
// can change is loaded.
bool isOnlyWritableByOwner(const std::string& path, std::string& problem)
{
    struct stat info
    {
    };
    if (stat(path.c_str(), &info) != 0) {
        problem = path + ": " + std::strerror(errno);
        return false;
    }
    if (info.st_uid != 0 && info.st_uid != geteuid()) {
        problem = path + " belongs to uid " + std::to_string(info.st_uid);
        return false;
    }
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        problem = path + " may be changed by other users";
        return false;
    }
    return true;
}

class LibraryObject final : public RefObject
{
public:
    static const ObjectType& Type()
    {
        static const ObjectType type("QNLibraryRef");
        return type;
    }

    // Takes over the caller's reference to `info`, which the destructor releases.
    LibraryObject(std::string path, QNDictionaryRef info)
        : RefObject(Type()), mPath(std::move(path)), mInfo(info)
    {
    }
    ~LibraryObject() override
    {
        // Loaded code stays: functions of it may still be referenced anywhere.
        QNRelease(mInfo);
    }

    const std::string& path() const { return mPath; }
    QNDictionaryRef info() const { return mInfo; }

    void* functionNamed(const char* name)
    {
        // The mutex makes concurrent first calls load the code only once. A failed load is
        // remembered, so later calls return null without trying or logging again.
        std::lock_guard<std::mutex> guard(mMutex);
        if (!mHandle && !mLoadFailed)
            mLoadFailed = !load();
        // dlsym gives null for a name the loaded code does not define.
        return mHandle ? dlsym(mHandle, name) : nullptr;
    }

    std::string description() const override { return "<QNLibrary " + mPath + ">"; }

private:
    bool load()
    {
        QNOwned key(QNStringCreateWithCString("CFBundleExecutable"));
        // The lookup result is not owned here, and the cast yields null when the value is not a
        // string.
        auto* executable = static_cast<QNStringRef>(
            __QNDynamicCastHelper(QNDictionaryGetObjectForKey(mInfo, key.get()), "QNStringRef"));
        const std::string name = executable ? QNStringGetCString(executable) : "";
        // A plain name: the information must not point the loader outside the bundle.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            QNLogError("[QNLibrary] - %s has no usable CFBundleExecutable\n", mPath.c_str());
            return false;
        }
        const std::string contents = mPath + "/Contents";
        const std::string folder = contents + "/Linux";
        const std::string code = folder + "/" + name + ".so";
        std::string problem;
        // Checks the bundle folder, then each folder inward and the file itself, and stops at the
        // first one that fails.
        for (const std::string& part : {mPath, contents, folder, code}) {
            if (!isOnlyWritableByOwner(part, problem)) {
                QNLogError("[QNLibrary] - will not load %s: %s\n", code.c_str(), problem.c_str());
                return false;
            }
        }
        // RTLD_NOW resolves every symbol now, so a missing one fails the load rather than a later
        // call. RTLD_LOCAL keeps the plug-in's symbols from serving other code loaded later.
        mHandle = dlopen(code.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!mHandle) {
            // dlerror describes the most recent dlopen failure; the code still checks it for null.
            const char* why = dlerror();
            QNLogError("[QNLibrary] - cannot load %s: %s\n", code.c_str(), why ? why : "unknown error");
            return false;
        }
        QNLogDebug("[QNLibrary] - loaded %s\n", code.c_str());
        return true;
    }

    const std::string mPath;
    QNDictionaryRef mInfo;
    std::mutex mMutex;
    void* mHandle = nullptr;
    bool mLoadFailed = false;
};

} // namespace

// Returns a dictionary the caller owns, or null with the reason in `*problem` when `problem` is
// not null.
QNDictionaryRef CopyBundleInfo(const void* bytes, std::size_t length, std::string* problem)
{
    std::string why;
    QNDictionaryRef info = nullptr;
    // An empty buffer or one larger than an information file can be is refused before parsing.
    if (length == 0 || length > static_cast<std::size_t>(kMaxInfoSize)) {
        why = "no property list";
    } else if (std::memchr(bytes, 0, length)) {
        // Information files are XML text. The check also keeps NUL characters out of
        // keys, on which the property list library aborts instead of failing.
        why = "not a text property list";
    } else {
        plist_t root = nullptr;
        plist_from_memory(static_cast<const char*>(bytes), static_cast<uint32_t>(length), &root);
        // The parsed tree is freed when this block ends, after copyObject has made framework
        // copies of what it needs.
        const PlistPtr rootOwner(root);
        if (!root)
            why = "no property list";
        else if (plist_get_node_type(root) != PLIST_DICT)
            why = "its top is no dictionary";
        else
            info = static_cast<QNDictionaryRef>(copyObject(root, 0, why));
    }
    if (!info && problem)
        *problem = why;
    return info;
}

} // namespace QuenraDevice

using QuenraDevice::LibraryObject;
using QuenraDevice::ObjectCast;

QNLibraryRef QNLibraryCreate(QNStringRef bundlePath)
{
    const char* pathText = bundlePath ? QNStringGetCString(bundlePath) : nullptr;
    // A null or empty path gives no library and logs nothing.
    if (!pathText || !*pathText)
        return nullptr;
    const std::string path = pathText;
    struct stat folder
    {
    };
    // stat follows symbolic links, so a link to a folder is accepted as a bundle.
    if (stat(path.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        QNLogError("[QNLibrary] - %s is not a bundle folder\n", path.c_str());
        return nullptr;
    }
    const std::string infoPath = path + "/Contents/Info.plist";
    std::string text;
    std::string problem;
    if (!QuenraDevice::readInfoFile(infoPath, text, problem)) {
        QNLogError("[QNLibrary] - cannot read %s: %s\n", infoPath.c_str(), problem.c_str());
        return nullptr;
    }
    QNDictionaryRef info = QuenraDevice::CopyBundleInfo(text.data(), text.size(), &problem);
    if (!info) {
        QNLogError("[QNLibrary] - malformed Info.plist %s: %s\n", infoPath.c_str(), problem.c_str());
        return nullptr;
    }
    // The code is not loaded yet; that waits for the first function lookup.
    return QuenraDevice::ToRef<QNLibraryRef>(new LibraryObject(path, info));
}

QNArrayRef QNLibraryCreateLibrariesFromDirectory(QNStringRef directory, QNStringRef extension)
{
    // An array is always returned, empty when the folder or extension is missing or the folder
    // cannot be opened.
    QNArrayRef libraries = QNArrayCreate();
    const char* folderText = directory ? QNStringGetCString(directory) : nullptr;
    const char* extensionText = extension ? QNStringGetCString(extension) : nullptr;
    if (!folderText || !extensionText)
        return libraries;
    const std::string folder = folderText;
    // With extension "bundle", "x.bundle" matches, while ".bundle" alone is too short to match.
    const std::string suffix = std::string(".") + extensionText;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
    if (!dir) {
        QNLogDebug("[QNLibrary] - no bundles in %s: %s\n", folder.c_str(), std::strerror(errno));
        return libraries;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    // Directory order differs between file systems; the order handlers are made in
    // decides which of two matching plug-ins wins.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const QuenraDevice::QNOwned path(QNStringCreateWithCString((folder + "/" + name).c_str()));
        // A bundle that cannot be opened is logged by QNLibraryCreate and left out, and the others
        // are still added.
        const QuenraDevice::QNOwned library(QNLibraryCreate(static_cast<QNStringRef>(path.get())));
        if (library)
            QNArrayAppendValue(libraries, library.get());
    }
    return libraries;
}

QNTypeRef QNLibraryCopyPropertyForKey(QNLibraryRef library, QNStringRef key)
{
    LibraryObject* object = ObjectCast<LibraryObject>(library);
    if (!object || !key)
        return nullptr;
    // A copy: the caller may change it without changing the bundle's information.
    return QNCopy(QNDictionaryGetObjectForKey(object->info(), key));
}

void* QNLibraryGetFunctionPtr(QNLibraryRef library, QNStringRef name)
{
    LibraryObject* object = ObjectCast<LibraryObject>(library);
    const char* nameText = name ? QNStringGetCString(name) : nullptr;
    // An empty name is refused before the code would be loaded.
    if (!object || !nameText || !*nameText)
        return nullptr;
    return object->functionNamed(nameText);
}

QNStringRef QNLibraryCopyPath(QNLibraryRef library)
{
    LibraryObject* object = ObjectCast<LibraryObject>(library);
    // Each call makes a new string that the caller owns.
    return object ? QNStringCreateWithCString(object->path().c_str()) : nullptr;
}

QNStringRef QNLibraryCopyFileName(QNLibraryRef library)
{
    LibraryObject* object = ObjectCast<LibraryObject>(library);
    // The file name of a bundle such as "/opt/plugins/x.bundle/" is "x.bundle".
    return object ? QNStringCreateWithCString(QuenraDevice::lastComponent(object->path()).c_str()) : nullptr;
}
