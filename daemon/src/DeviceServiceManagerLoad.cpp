// DeviceServiceManager's plug-in discovery: the bundles in the plug-in folders, one handler
// for each entry of their info, and the hardware manager's matching criteria from them.

#include "DeviceServiceManager.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"
#include "QuenraDevice/Settings.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using QuenraDevice::TakeStringText;

} // namespace

// Returns the configured plug-in folders that exist and are directories, in the settings' order. A
// name that cannot be stat'ed or is not a directory is skipped without a log. For a root daemon, a
// folder owned by another user, or with group or other write permission, is skipped with an error.
std::vector<std::string> DeviceServiceManager::copyPluginsDirectories() const
{
    std::vector<std::string> folders;
    for (const std::string& folder : QuenraDevice::Settings::Get().pluginPath()) {
        // Zero-initialised, so no field is read uninitialised if stat leaves any unfilled.
        struct stat info
        {
        };
        // stat follows a symbolic link, so the ownership and mode checked below are those of the
        // folder it points to.
        if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
            continue;
        // A root daemon reads only folders that no one but root can change.
        if (geteuid() == 0 && (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)))) {
            // For example, a root-owned folder with mode 0775 has S_IWGRP set and is refused,
            // while mode 0755 passes.
            QNLogError(
                "[DeviceServiceManager] - plug-in folder %s is writable by others than root, not loaded\n",
                folder.c_str());
            continue;
        }
        folders.push_back(folder);
    }
    return folders;
}

// Scans every accepted folder for "qndevice" libraries. It adds one handler per dictionary entry
// of each library's QNDevicePluginInfo array. It collects one criteria dictionary per handler into
// a single array, which is handed to the hardware manager once at the end. Handlers land in
// folder, library and entry order, and findPluginHandlerForHardware returns the first that accepts
// a device.
void DeviceServiceManager::_load()
{
    QNLogRuntime("[DeviceServiceManager] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    // Shared by every folder and library, so the hardware manager gets all criteria in one call.
    QuenraDevice::Held<QNArrayRef> matching(QNArrayCreate());
    QuenraDevice::Held<QNStringRef> extension(QNStringCreateWithCString("qndevice"));
    for (const std::string& folder : copyPluginsDirectories()) {
        QNLogInfo("[DeviceServiceManager] - Load plugins from %s\n", folder.c_str());
        QuenraDevice::Held<QNStringRef> folderString(QNStringCreateWithCString(folder.c_str()));
        QuenraDevice::Held<QNArrayRef> libraries(
            QNLibraryCreateLibrariesFromDirectory(folderString.get(), extension.get()));
        // A folder whose library array cannot be made counts as holding no libraries.
        const long count = libraries ? QNArrayGetCount(libraries.get()) : 0;
        for (long i = 0; i < count; ++i) {
            auto library = static_cast<QNLibraryRef>(QNArrayGetValueAtIndex(libraries.get(), i));
            QNLogInfo("[DeviceServiceManager] - Found plugin %s\n",
                      TakeStringText(QNLibraryCopyFileName(library)).c_str());
            QuenraDevice::Held<QNTypeRef> info(
                QNLibraryCopyPropertyForKey(library, QNConstStringCreateWithCString("QNDevicePluginInfo")));
            auto entries = static_cast<QNArrayRef>(__QNDynamicCastHelper(info.get(), "QNArrayRef"));
            // A null cast result means the property is absent or not an array: the whole library
            // is skipped with an error.
            if (!entries) {
                QNLogError("[DeviceServiceManager] - Device does not handle new style device info\n");
                continue;
            }
            for (long e = 0; e < QNArrayGetCount(entries); ++e) {
                auto entry = static_cast<QNDictionaryRef>(
                    __QNDynamicCastHelper(QNArrayGetValueAtIndex(entries, e), "QNDictionaryRef"));
                // Entries that are not dictionaries are skipped silently; the library's other
                // entries still load.
                if (entry)
                    loadPluginAndMatchingArrayWithInfo(library, matching.get(), entry);
            }
        }
    }
    // Reached even when nothing loaded, in which case the criteria array is empty.
    QNHardwareManagerSetDeviceMultipleMatchingCriteria(mHardwareManager.get(), matching.get());
}

// Builds one handler and one criteria dictionary from a plug-in entry. An entry without a device
// class adds neither. Otherwise the criteria hold the class plus the vendor and product IDs the
// entry declares. For example, an entry with a vendor ID but no product ID gives criteria with
// only the class and vendor keys.
void DeviceServiceManager::loadPluginAndMatchingArrayWithInfo(QNLibraryRef library, QNArrayRef matching,
                                                              QNDictionaryRef entry)
{
    QNLogDebug("[DeviceServiceManager::loadPluginAndMatchingArrayWithInfo]\n");
    const std::optional<qndd::PluginEntryInfo> info = qndd::ReadPluginEntryInfo(entry, mUse64BitClass);
    if (!info) {
        QNLogError("[DeviceServiceManager] - Plugin has no device class, cannot load\n");
        return;
    }
    QNLogDebug("[DeviceServiceManager] - Plugin handles %s, VID_%x, PID_%x\n", info->deviceClass->c_str(),
               static_cast<unsigned>(info->vendorId), static_cast<unsigned>(info->productId));
    // The handler keeps the library, the parsed info, the raw entry and the shared services.
    mHandlers.push_back(std::make_unique<DevicePluginHandler>(this, library, *info, entry, mServices));

    QuenraDevice::Held<QNDictionaryRef> criteria(QNDictionaryCreate());
    QuenraDevice::Held<QNStringRef> deviceClass(QNStringCreateWithCString(info->deviceClass->c_str()));
    QNDictionarySetObjectForKey(criteria.get(), deviceClass.get(), kQNHardwareDeviceClass);
    if (info->hasVendorId) {
        QuenraDevice::Held<QNNumberRef> vendor(QNNumberCreateWithInteger(info->vendorId));
        QNDictionarySetObjectForKey(criteria.get(), vendor.get(), kQNHardwareVendorID);
    }
    if (info->hasProductId) {
        QuenraDevice::Held<QNNumberRef> product(QNNumberCreateWithInteger(info->productId));
        QNDictionarySetObjectForKey(criteria.get(), product.get(), kQNHardwareProductID);
    }
    QNArrayAppendValue(matching, criteria.get());
}
