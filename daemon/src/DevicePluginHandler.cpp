/*
 * Keeps the plug-in instances of one plug-in library entry, one per hardware path, and routes
 * hardware and hub events to them. Attach reports reuse the instance already on the device's path
 * or create one. Detach and socket-loss reports either leave the instance to its plug-in or remove
 * and destroy it. Commands, responses, departed clients and reaped processes go to every instance,
 * and statuses go to the instance on their path; lost plug-ins and client questions go up to the
 * owner, which may be null. mInstances owns each instance, so a handed-out pointer lasts only
 * until that instance is removed.
 */
#include "DevicePluginHandler.h"
#include "PollAnswer.h"

#include "QuenraDevice/QNLog.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNString.h"

#include <strings.h>

#include <algorithm>

namespace {

using QuenraDevice::TakeStringText;

int TakeNumber(QNNumberRef number)
{
    // Takes over a copied number: it yields the value truncated to int, and releases the number. A
    // null number gives 0, so a device reporting no vendor ID has vendor 0.
    const int value = number ? static_cast<int>(QNNumberGetInteger(number)) : 0;
    if (number)
        QNRelease(number);
    return value;
}

} // namespace

DevicePluginHandler::DevicePluginHandler(IDevicePluginHandler* owner, QNLibraryRef library,
                                         const qndd::PluginEntryInfo& info, QNDictionaryRef entry,
                                         const DaemonServices& services)
    : mEntry(entry ? static_cast<QNDictionaryRef>(QNCopy(entry)) : nullptr), mInfo(info),
      mLibrary(QuenraDevice::Held<QNLibraryRef>::Retain(library)), mOwner(owner), mServices(services)
{
}

DevicePluginHandler::~DevicePluginHandler()
{
    // Clearing under the lock destroys every instance before the handler's members themselves go.
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mInstances.clear();
}

std::string DevicePluginHandler::pluginFileName() const
{
    return TakeStringText(QNLibraryCopyFileName(mLibrary.get()));
}

bool DevicePluginHandler::canHandleHardware(QNHardwareDeviceRef device) const
{
    qndd::HardwareIdentity identity;
    identity.vendorId = TakeNumber(QNHardwareDeviceCopyVendorID(device));
    identity.productId = TakeNumber(QNHardwareDeviceCopyProductID(device));
    identity.deviceClass = TakeStringText(QNHardwareDeviceCopyDeviceClass(device));
    // Missing vendor or product IDs reach the match as 0, through TakeNumber.
    return qndd::CanHandleHardware(mInfo, identity);
}

// Returns true only when this entry's plug-ins handle disconnection themselves and an instance
// already serves the device's path. That instance is told its unit is back, so the caller creates
// nothing new.
bool DevicePluginHandler::verifyDeviceHandlesItsOwnConnection(QNHardwareDeviceRef device)
{
    if (!mInfo.handlesDisconnection)
        return false;
    DevicePluginInstance* instance = getInstanceForHardware(device);
    if (!instance)
        return false;
    QNLogInfo(
        "[DevicePluginHandler] - Found a plugin instance {%s} that is already handling this device {%s}\n",
        instance->hardwarePath().c_str(), TakeStringText(QNHardwareDeviceCopyName(device)).c_str());
    instance->unitBackWhilePluginHandlesIt(device);
    return true;
}

bool DevicePluginHandler::handleHardwareAttached(QNHardwareDeviceRef device)
{
    QNLogRuntime("[DevicePluginHandler] => <%p> - %s\n", static_cast<void*>(this), __PRETTY_FUNCTION__);
    // The mutex is recursive: getInstanceForHardware and
    // createAndStoreGhostPluginInstanceForHardware lock it again while it is held here.
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    if (verifyDeviceHandlesItsOwnConnection(device)) {
        QNLogDebug("[DevicePluginHandler::handleHardwareAttached] - device handles its own connection, so "
                   "bailing out "
                   "with true\n");
        return true;
    }

    // An instrument docked in its scanning table belongs to the table's plug-in.
    const int vendor = TakeNumber(QNHardwareDeviceCopyVendorID(device));
    const int product = TakeNumber(QNHardwareDeviceCopyProductID(device));
    // When the product has a docking table and a sibling with the same vendor and the table's
    // product is found, the device is refused with false. No instance is made or touched in that
    // case.
    if (const auto table = qndd::DockingTableProductId(vendor, product)) {
        QuenraDevice::Held<QNHardwareDeviceRef> sibling(
            QNHardwareDeviceCopyFirstSiblingWithInfo(device, vendor, *table));
        if (sibling) {
            QNLogInfo(
                "[DevicePluginHandler::handleHardwareAttached] - device %s cannot be used because it is "
                "connected to its table\n",
                TakeStringText(QNHardwareDeviceCopyName(device)).c_str());
            QNLogDebug(
                "[DevicePluginHandler::handleHardwareAttached] - docked device, bailing out with false\n");
            return false;
        }
    }

    DevicePluginInstance* instance = getInstanceForHardware(device);
    if (instance) {
        QNLogDebug(
            "[DevicePluginHandler::handleHardwareAttached] - already had a valid instance, will reuse\n");
        instance->hardwareCameBack(device);
        // Attached already, from the bus, for a command that came before this report.
        if (instance->takeExpectedArrival())
            return true;
    } else {
        QNLogDebug("[DevicePluginHandler::handleHardwareAttached] - no valid instance, will call "
                   "createAndStoreGhostPluginInstanceForHardware to create one\n");
        instance = createAndStoreGhostPluginInstanceForHardware(device);
        if (!instance)
            return false;
    }
    QNLogDebug("[DevicePluginHandler::handleHardwareAttached] - Instance was valid, so posting the device "
               "status for "
               "it\n");
    // Reached both by a new instance and by a reused one whose arrival was not expected.
    instance->postDeviceStatus();
    instance->showConnectNotification();
    return true;
}

DevicePluginInstance*
DevicePluginHandler::createAndStoreGhostPluginInstanceForHardware(QNHardwareDeviceRef device)
{
    QNLogDebug(
        "[DevicePluginHandler::createAndStoreGhostPluginInstanceForHardware] - Creating a new device plugin "
        "instance for the hardware\n");
    // An instance that is not valid is destroyed when the unique_ptr goes out of scope on the
    // early return. The caller gets nullptr.
    auto instance = std::make_unique<DevicePluginInstance>(device, mLibrary.get(), mInfo, this, mServices);
    if (!instance->isValid()) {
        QNLogInfo("[DevicePluginHandler::createAndStoreGhostPluginInstanceForHardware] - "
                  "DevicePluginInstance is not "
                  "valid, probably because we could not get a path for the device\n");
        return nullptr;
    }
    QNLogDebug(
        "[DevicePluginHandler::createAndStoreGhostPluginInstanceForHardware] - The instance was valid, so "
        "adding it to our list of instances\n");
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    mInstances.push_back(std::move(instance));
    // The returned pointer points into mInstances and stays valid only until that instance is
    // removed.
    return mInstances.back().get();
}

void DevicePluginHandler::handleHardwareDetached(QNHardwareDeviceRef device)
{
    const std::string path = TakeStringText(QNHardwareDeviceCopyPath(device));
    QNLogDebug("DevicePluginHandler::handleHardwareDetached - {%s} - %s\n", path.c_str(),
               TakeStringText(QNHardwareDeviceCopyName(device)).c_str());
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    DevicePluginInstance* instance = getInstanceForPath(path);
    if (!instance)
        return;
    if (instance->handlesDisconnection() && instance->pluginProcessIsRunning()) {
        QNLogDebug(
            "DevicePluginHandler::handleHardwareDetached - this plugin handles its own disconections\n");
        // Within reason: one that neither ends nor serves its unit again is ended.
        instance->unitLeftWhilePluginHandlesIt();
        return;
    }
    // A plug-in that still runs is ended first; the instance goes with it.
    if (instance->hardwareWentWhilePluginRuns())
        return;
    // One that ended: what it took is answered once its last answers had time to come.
    if (instance->processIdentifier() != 0) {
        instance->handOverAsLost();
        return;
    }
    // Only an instance whose process identifier is 0 gets here. After the next call it is
    // destroyed, so `instance` must not be used again.
    instance->hardwareWasDetached();
    instanceWasSomehowRemovedSoDeleteIt(instance);
}

void DevicePluginHandler::instanceWasSomehowRemovedSoDeleteIt(DevicePluginInstance* instance)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    QNLogInfo("[DevicePluginHandler] - instanceWasSomehowRemovedSoDeleteIt {%s}\n",
              instance->hardwarePath().c_str());
    // The notice is shown before the erase, because erasing destroys the instance. An instance not
    // found in the list still gets the notice and is otherwise left alone.
    instance->showDisconnectNotification();
    auto it = std::find_if(mInstances.begin(), mInstances.end(),
                           [instance](const auto& held) { return held.get() == instance; });
    if (it != mInstances.end())
        mInstances.erase(it);
}

bool DevicePluginHandler::handleHardwarePluginSocketWithHardwarePathDisconnected(QNHardwareManagerRef manager,
                                                                                 const std::string& path)
{
    QNLogDebug("DevicePluginHandler::handleHardwarePluginSocketWithHardwarePathDisconnected - %s\n",
               path.c_str());
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    DevicePluginInstance* instance = getInstanceForPath(path);
    if (!instance)
        return false;
    QuenraDevice::Held<QNStringRef> pathString(QNStringCreateWithCString(path.c_str()));
    // A null manager counts as the hardware being gone.
    const bool present = manager && QNHardwareManagerGetDeviceWithPath(manager, pathString.get()) != nullptr;
    // If the hardware is still present and no plug-in process is recorded, the instance stays and
    // only sends status if it is a proxy. False tells the caller nothing was removed.
    if (present && instance->processIdentifier() == 0) {
        instance->sendStatusIfProxy();
        return false;
    }
    instance->hardwareWasDetached();
    instanceWasSomehowRemovedSoDeleteIt(instance);
    return true;
}

void DevicePluginHandler::killAllHardwareNow()
{
    QNLogInfo("[DevicePluginHandler] - killAllHardwareNow %s\n", deviceName().c_str());
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    // Each plug-in is forced down first; clearing the list then destroys every instance.
    for (auto& instance : mInstances)
        instance->forceShutDownOfPluginInstance();
    mInstances.clear();
}

// The fan-out works on a snapshot: an instance may leave the list during its own call.
void DevicePluginHandler::handleCommand(const qndd::ReceivedCommand& command)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    std::vector<DevicePluginInstance*> instances;
    for (auto& instance : mInstances)
        instances.push_back(instance.get());
    for (DevicePluginInstance* instance : instances)
        instance->processCommandIfNeeded(command);
}

void DevicePluginHandler::makeProxyInstancesSendStatus()
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    for (auto& instance : mInstances)
        instance->sendStatusIfProxy();
}

void DevicePluginHandler::removeClientFromInstances(const std::string& processIdentifier)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    for (auto& instance : mInstances)
        instance->removeClient(processIdentifier);
}

void DevicePluginHandler::noteResponse(const std::string& commandKey, int code)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    for (auto& instance : mInstances)
        instance->noteResponse(commandKey, code);
}

void DevicePluginHandler::noteStatus(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    if (DevicePluginInstance* instance = getInstanceForPath(path))
        instance->noteStatus();
}

void DevicePluginHandler::collectUnboundProcesses(std::vector<int>& pids)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    // Appends to `pids` without clearing it and skips instances that report 0, so several handlers
    // can fill one vector.
    for (auto& instance : mInstances)
        if (const int pid = instance->unboundProcessIdentifier())
            pids.push_back(pid);
}

void DevicePluginHandler::instancePluginWasLost(DevicePluginInstance* instance)
{
    // A copy: the instance goes during the call.
    const std::string path = instance->hardwarePath();
    if (mOwner)
        mOwner->devicePluginHandlerLostPlugin(this, path);
}

bool DevicePluginHandler::clientIsConnected(const std::string& processIdentifier) const
{
    // With no owner, every client counts as connected.
    return !mOwner || mOwner->devicePluginHandlerClientIsConnected(processIdentifier);
}

std::optional<std::int64_t> DevicePluginHandler::clientOwner(const std::string& processIdentifier) const
{
    if (!mOwner)
        return std::int64_t(-1);
    return mOwner->devicePluginHandlerClientOwner(processIdentifier);
}

void DevicePluginHandler::updateInstancesNeedingUnproxy()
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    for (auto& instance : mInstances)
        instance->unproxyIfNeeded();
}

DevicePluginInstance* DevicePluginHandler::getInstanceForPath(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    for (auto& instance : mInstances) {
        std::string instancePath;
        instance->getInstanceHardwarePath(instancePath);
        // The comparison is exact and case-sensitive, and the first match wins. takesCommandsFor
        // ignores case, so it can accept a path for which this returns nullptr.
        if (instancePath == path)
            return instance.get();
    }
    return nullptr;
}

void DevicePluginHandler::collectPathsNamed(const std::string& name,
                                            const std::vector<std::string>& recordPaths,
                                            std::vector<std::string>& paths)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    for (auto& instance : mInstances) {
        const std::string& path = instance->hardwarePath();
        if (!instance->isValid() || path.empty())
            continue;
        // When this handler's device name equals `name`, every valid instance is taken. Otherwise
        // only paths listed in recordPaths are taken. Results are appended to `paths`.
        if (deviceName() == name ||
            std::find(recordPaths.begin(), recordPaths.end(), path) != recordPaths.end())
            paths.push_back(path);
    }
}

void DevicePluginHandler::collectServed(const std::map<std::string, std::string>& recordNames,
                                        std::vector<QuenraDevice::ServedInstrument>& served)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    for (auto& instance : mInstances) {
        const std::string& path = instance->hardwarePath();
        if (!instance->isValid() || path.empty())
            continue;
        QuenraDevice::ServedInstrument instrument;
        instrument.path = path;
        // The handler's device name comes first. The record's name is added only when one exists
        // for the path and differs, so no name appears twice.
        instrument.names.push_back(deviceName());
        const auto record = recordNames.find(path);
        if (record != recordNames.end() && record->second != deviceName())
            instrument.names.push_back(record->second);
        instrument.pluginAnswers = instance->isReady();
        served.push_back(std::move(instrument));
    }
}

bool DevicePluginHandler::runsPluginProcess(int pid)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    // Pid 0 is rejected up front, so instances reporting 0 never match.
    return pid != 0 && std::any_of(mInstances.begin(), mInstances.end(), [pid](const auto& instance) {
               return instance->processIdentifier() == pid;
           });
}

void DevicePluginHandler::pluginProcessReaped(int pid, int waitStatus)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    // Every instance is given each reaped pid, whatever its own process.
    for (auto& instance : mInstances)
        instance->pluginProcessReaped(pid, waitStatus);
}

bool DevicePluginHandler::takesCommandsFor(const std::string& path)
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return std::any_of(mInstances.begin(), mInstances.end(), [&](const auto& instance) {
        std::string instancePath;
        instance->getInstanceHardwarePath(instancePath);
        // strcasecmp makes the match ignore case. For example, a command for the same path written
        // in other letter case still finds the instance.
        return strcasecmp(instancePath.c_str(), path.c_str()) == 0;
    });
}

DevicePluginInstance* DevicePluginHandler::getInstanceForHardware(QNHardwareDeviceRef device)
{
    // The lookup is by the device's current path, so a device arriving on an earlier device's path
    // finds that device's instance.
    return getInstanceForPath(TakeStringText(QNHardwareDeviceCopyPath(device)));
}

std::size_t DevicePluginHandler::numberOfInstances()
{
    std::lock_guard<std::recursive_mutex> guard(mMutex);
    return mInstances.size();
}
