#pragma once

#include "qnd/common/RemoteObjectPerformer.h"

#include <utility>

namespace QuenraDevice {

// A unit of work for a device class's main loop, made on another thread (an SDK
// callback, a worker): it keeps the plug-in alive until it has run. A named performer is
// three lines:
//
//     class z6StudioButtonPressPerformer : public DevicePluginPerformer<z6Studio>
//     {
//         using DevicePluginPerformer::DevicePluginPerformer;
//         void perform() override { mPlugin.buttonPressed(); }
//     };
//     ...
//     PerformOnMainLoop<z6StudioButtonPressPerformer>(*this);
template <class Plugin> class DevicePluginPerformer : public RemoteObjectPerformer
{
public:
    explicit DevicePluginPerformer(Plugin& plugin) : mPlugin(plugin) { mPlugin.retain(); }
    ~DevicePluginPerformer() override { mPlugin.release(); }
    DevicePluginPerformer(const DevicePluginPerformer&) = delete;
    DevicePluginPerformer& operator=(const DevicePluginPerformer&) = delete;

protected:
    Plugin& mPlugin;
};

// Makes a Performer from `arguments` and hands it to the main loop without waiting (on
// the main thread it runs at once). The performer owns itself: the reference it is born
// with goes to the run loop, which releases it once it has run.
template <class Performer, class... Arguments> void PerformOnMainLoop(Arguments&&... arguments)
{
    (new Performer(std::forward<Arguments>(arguments)...))->schedule(false);
}

} // namespace QuenraDevice
