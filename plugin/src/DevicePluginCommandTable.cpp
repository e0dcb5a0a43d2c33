// DevicePlugin's command table: one entry per command name, holding the framework's
// answer for a default command and the device class's handler, and the list GetCommands
// encodes (names and their arguments, in the order they were first registered).

#include "QuenraDevice/DevicePlugin.h"

#include "WrapperText.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDictionary.h"

namespace QuenraDevice {

// The result has mListed set to false, so registerCommandHandler stores its handler but does not
// list the command.
DevicePlugin::CommandListing DevicePlugin::CommandListing::Unlisted()
{
    CommandListing listing;
    listing.mListed = false;
    return listing;
}

// The default commands in the order GetCommands lists them, with the framework's answer to
// each: every command a plug-in takes is listed, so that a program can tell what to send.
struct DevicePlugin::DefaultCommand
{
    const char* name;
    CommandListing listing;
    DefaultAnswer answer;
};

// The vector is built once, on the first call, and its order is the order in which the default
// commands are first listed.
const std::vector<DevicePlugin::DefaultCommand>& DevicePlugin::DefaultCommands()
{
    static const std::vector<DefaultCommand> commands = {
        {DevicePluginCommandGetCommands, {}, &DevicePlugin::answerGetCommands},
        {DevicePluginCommandPoll, {}, &DevicePlugin::answerStatus},
        {DevicePluginCommandpoll, {}, &DevicePlugin::answerStatus},
        {DevicePluginCommandStatus, {}, &DevicePlugin::answerStatus},
        {DevicePluginCommandDisable, {}, &DevicePlugin::answerDeprecated},
        {DevicePluginCommandEnable, {}, &DevicePlugin::answerDeprecated},
        {DevicePluginCommandQuit, {}, &DevicePlugin::answerQuit},
        {DevicePluginCommandMeasure, {DevicePluginCommandArgumentSource}, &DevicePlugin::answerMeasure},
        {DevicePluginCommandSetMode, {DevicePluginCommandArgumentMode}, &DevicePlugin::answerSetMode},
        {DevicePluginCommandCalibrate, {DevicePluginCommandArgumentSource}, &DevicePlugin::answerCalibrate},
        {DevicePluginCommandSetAttribute,
         {DevicePluginCommandArgumentKey, DevicePluginCommandArgumentValue},
         &DevicePlugin::answerSetAttribute},
        {DevicePluginCommandLock, {}, &DevicePlugin::answerLock},
        {DevicePluginCommandUnlock, {}, &DevicePlugin::answerUnlock},
        {DevicePluginCommandClearCalibration, {}, &DevicePlugin::answerClearCalibration},
    };
    return commands;
}

// Only the answer field of each default command's entry is set, so a handler already stored under
// that name stays.
void DevicePlugin::registerDefaultAnswers()
{
    for (const DefaultCommand& command : DefaultCommands())
        mCommandTable[command.name].answer = command.answer;
    registerDefaultCommands();
}

void DevicePlugin::registerDefaultCommands()
{
    // An existing mCommands means the defaults are already listed. Listing them only when the
    // dictionary is first made keeps them once each, ahead of any command a device class lists.
    if (mCommands)
        return;
    mCommands.reset(QNDictionaryCreate());
    for (const DefaultCommand& command : DefaultCommands())
        if (command.listing.listed())
            listCommand(command.name, command.listing.arguments());
}

void DevicePlugin::registerCommand(const std::string& name)
{
    listCommand(name, {});
}

void DevicePlugin::registerCommandArgument(const std::string& name, const std::string& argument)
{
    listCommand(name, {argument});
}

void DevicePlugin::listCommand(const std::string& name, const std::vector<std::string>& arguments)
{
    // Because the defaults are listed first, a device class's commands come after them even when
    // the class registers before registerDefaultAnswers runs.
    registerDefaultCommands();
    const TemporaryString key(name);
    // A name that is already listed gets the new arguments appended to its array, with no check
    // for duplicates. For example, registerCommandArgument(DevicePluginCommandMeasure,
    // DevicePluginCommandArgumentSource) after the defaults leaves that argument twice under
    // Measure.
    QNArrayRef list = QNDynamicCast(QNDictionaryGetObjectForKey(mCommands.get(), key.get()), QNArrayRef);
    // The cast gives null when the key is missing or its value is not an array. In that case a new
    // empty array is stored under the key and is filled from here on.
    if (!list) {
        const Held<QNArrayRef> created(QNArrayCreate());
        QNDictionarySetObjectForKey(mCommands.get(), created.get(), key.get());
        list = created.get();
    }
    for (const std::string& argument : arguments)
        QNArrayAppendValue(list, TemporaryString(argument).get());
}

void DevicePlugin::registerCommandHandler(const std::string& name, const CommandListing& listing,
                                          CommandHandler handler, HandlerHolds holds)
{
    // A listing made by Unlisted skips this step, so the handler runs without the command showing
    // up in GetCommands.
    if (listing.listed())
        listCommand(name, listing.arguments());
    // With no handler, only the listing happens, and any handler already stored under this name is
    // kept.
    if (!handler)
        return;
    CommandEntry& entry = mCommandTable[name];
    entry.handler = std::move(handler);
    entry.holds = holds;
}

// Returns false when the name has no entry or its entry has no handler, so the caller can treat
// the command as not handled.
bool DevicePlugin::runCommandHandler(const Command& command, MutableResponse& response)
{
    const auto found = mCommandTable.find(command.name());
    if (found == mCommandTable.end() || !found->second.handler)
        return false;
    // For kDeviceMutex the guard is held for the whole handler call and released when it returns;
    // any other value runs the handler without it.
    if (found->second.holds == HandlerHolds::kDeviceMutex) {
        DeviceMutexGuard guard(*this);
        return found->second.handler(command, response);
    }
    return found->second.handler(command, response);
}

} // namespace QuenraDevice
