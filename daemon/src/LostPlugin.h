#pragma once

// An instrument whose plug-in was lost: what it took and did not answer, and what came
// for it while it waits to be attached again.

#include "DevicePluginInstance.h"

#include "QuenraDevice/RunLoop.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

struct LostPlugin
{
    using HeldCommand = DevicePluginInstance::HeldCommand;

    std::vector<HeldCommand> unanswered;
    std::map<std::string, int> answersToCome; // of unanswered commands that take several
    std::vector<HeldCommand> waiting;
    std::shared_ptr<QuenraDevice::RunLoopTimer> timer;
    bool restart = false; // its plug-in is started again when the timer fires, if its unit is there
    std::string name;     // the instrument's name (its bundle's), by which clients still find it

    // How long, once its unit has left, the answers the lost plug-in took wait for one it
    // posted just before it ended: that answer is already in the hub, on its way to this
    // process's own center.
    static constexpr double kAnswerGraceSeconds = 1.0;

    // A response relayed for the command of receipt key `key`: that command no longer waits
    // for an answer (one that takes several, once its last has come or one failed).
    void noteResponse(const std::string& key, int code);
    // What the lost plug-in left is answered. `redeliver`: the commands that waited stay for
    // the next plug-in. `gone`: the instrument itself went.
    void answer(bool redeliver, bool gone = false);
};
