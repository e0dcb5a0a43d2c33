#include "LostPlugin.h"

void LostPlugin::noteResponse(const std::string& key, int code)
{
    DevicePluginInstance::NoteResponse(unanswered, answersToCome, key, code);
}

// The commands the plug-in took are answered (whether it acted on them before it ended,
// nobody can tell; they are not run twice); those that waited for the next plug-in are
// answered too when none comes.
void LostPlugin::answer(bool redeliver, bool gone)
{
    if (timer)
        timer->invalidate();
    // An instrument that went is answered as departed; otherwise each list says its reason.
    const auto answerAll = [gone](const std::vector<HeldCommand>& commands, const char* otherwise) {
        for (const HeldCommand& command : commands) {
            if (gone)
                DevicePluginInstance::respondDeparted(command.get());
            else
                DevicePluginInstance::respondToCommand(
                    command.get(), DevicePluginInstance::kNotAvailableResponseCode, otherwise);
        }
    };
    // A chart whose plug-in ended after some of its rows gets its closing answer here too.
    answerAll(unanswered, "the instrument's plug-in ended before it answered");
    unanswered.clear();
    answersToCome.clear();
    if (redeliver)
        return;
    answerAll(waiting, "the instrument is not available");
    waiting.clear();
}
