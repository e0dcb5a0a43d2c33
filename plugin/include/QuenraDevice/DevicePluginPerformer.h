#pragma once

#include "qnd/common/RemoteObjectPerformer.h"

#include <QuenraDevice/RunLoop.h>

#include <memory>
#include <utility>

namespace QuenraDevice {

// Releases `object` at once on the main loop's thread; from any other thread the release
// is handed to the main loop (and made there, or when the loop is torn down unrun).
inline void ReleaseOnMainLoop(RefCountable& object)
{
    if (RunLoop::Main().isCurrent()) {
        object.release();
        return;
    }
    std::shared_ptr<RefCountable> reference(&object, [](RefCountable* held) { held->release(); });
    RunLoop::Main().perform([reference]() mutable { reference.reset(); });
}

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
//
// The plug-in's reference is given back on the main loop: a performer made on a worker
// or SDK thread may be destroyed there (its creator's call returns after the main loop
// has run it), and the plug-in's last reference must not end it on a thread it owns and
// would have to join.
template <class Plugin> class DevicePluginPerformer : public RemoteObjectPerformer
{
public:
    explicit DevicePluginPerformer(Plugin& plugin) : mPlugin(plugin) { mPlugin.retain(); }
    ~DevicePluginPerformer() override { ReleaseOnMainLoop(mPlugin); }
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
