// The center's observers and the device records it keeps, learnt again after each reconnect.

#include "CenterObject.h"

#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNReceipt.h"
#include "QuenraDevice/Settings.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>

namespace QuenraDevice {

namespace {

// Whether process `pid` of this machine still exists (another user's included).
bool ProcessLives(std::uint32_t pid)
{
    return pid != 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

} // namespace

// A process that keeps device records learns them again on every (re)connect without
// anyone polling: every proxy and every plug-in answers a broadcast "poll" with its
// status. Records that no status refreshes meanwhile belong to instruments that are gone
// (a restarted daemon forgets nothing it did not have): they go, with a close event.
void CenterObject::rediscover()
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mClientType == kQNCenterClientTypeServer)
            return;
    }
    const bool observes = std::any_of(mObservers.begin(), mObservers.end(), [](const auto& observer) {
        return observer->kind == ObserverKind::Device;
    });
    if (!observes && mDevices.empty())
        return;
    mUnrefreshed.clear();
    for (const auto& entry : mDevices)
        mUnrefreshed.insert(entry.first);
    if (mStaleTimer)
        mStaleTimer->invalidate();
    mStaleTimer.reset();
    armStaleTimer();
    pollAfterConnect();
}

void CenterObject::armStaleTimer()
{
    if (!mUnrefreshed.empty())
        mStaleTimer = RunLoop::Main().addTimer(Settings::Get().value(kCenterStaleSeconds), 0,
                                               [this] { dropUnrefreshed(); });
}

// Records are given their time from when the hub relays this process's poll, not from the
// connect: a restarted daemon's hub holds every post until the daemon's own connection is
// there, which on a loaded machine can take longer than the time itself.
void CenterObject::pollDelivered()
{
    mPollTicket.clear();
    if (mStaleTimer)
        mStaleTimer->invalidate();
    mStaleTimer.reset();
    armStaleTimer();
}

void CenterObject::dropUnrefreshed()
{
    if (mStaleTimer)
        mStaleTimer->invalidate();
    mStaleTimer.reset();
    // The poll is still held (or was lost: after a few periods the records go all the same).
    constexpr int kMaxPollWaits = 12;
    if (!mPollTicket.empty() && mPollWaits < kMaxPollWaits) {
        ++mPollWaits;
        armStaleTimer();
        return;
    }
    mPollTicket.clear();
    std::set<std::string> stale;
    stale.swap(mUnrefreshed);
    const bool localHub = mSocket && mSocket->peerIsLoopback();
    for (const std::string& name : stale) {
        auto it = mDevices.find(name);
        if (it == mDevices.end())
            continue;
        // A plug-in busy with a long command answers "poll" only once it is done: while
        // the process that posted the record lives, the record stays (looked at again later).
        // Across a daemon restart every plug-in process has ended.
        if (localHub && ProcessLives(mRecordSenders[name])) {
            mUnrefreshed.insert(name);
            continue;
        }
        mRecordSenders.erase(name);
        QNLogInfo("[QNDeviceCenter] - %s did not answer after the hub came back; its record goes\n",
                  name.c_str());
        Held<QNDeviceRef> record = it->second;
        mDevices.erase(it);
        QNDeviceSetConnected(record.get(), false);
        QNDeviceSetAvailable(record.get(), false);
        for (const std::shared_ptr<Observer>& observer :
             matching(ObserverKind::Device, TextOf(QNDeviceGetName(record.get()))))
            if (observer->alive)
                reinterpret_cast<QNDeviceCenterDeviceCallback>(observer->callback)(
                    observer->context, record.get(), kQNDeviceEventClose);
    }
    armStaleTimer();
}

std::vector<std::shared_ptr<Observer>> CenterObject::matching(ObserverKind kind,
                                                              const std::string& deviceName) const
{
    std::vector<std::shared_ptr<Observer>> out;
    for (const std::shared_ptr<Observer>& observer : mObservers)
        if (observer->kind == kind && (observer->allDevices || observer->deviceName == deviceName))
            out.push_back(observer);
    return out;
}

void CenterObject::addObserver(ObserverKind kind, void* context, QNStringRef name, void* callback)
{
    if (!callback)
        return;
    removeObserver(kind, context, name);
    auto observer = std::make_shared<Observer>();
    observer->kind = kind;
    observer->context = context;
    observer->allDevices = name == nullptr;
    observer->deviceName = TextOf(name);
    observer->callback = callback;
    mObservers.push_back(observer);
}

void CenterObject::removeObserver(ObserverKind kind, void* context, QNStringRef name)
{
    const bool all = name == nullptr;
    const std::string text = TextOf(name);
    auto it =
        std::remove_if(mObservers.begin(), mObservers.end(), [&](const std::shared_ptr<Observer>& observer) {
            const bool match = observer->kind == kind && observer->context == context &&
                               observer->allDevices == all && (all || observer->deviceName == text);
            if (match)
                observer->alive = false;
            return match;
        });
    mObservers.erase(it, mObservers.end());
}

std::string RecordKey(QNDeviceRef record)
{
    const std::string path = TextOf(QNDeviceGetPath(record));
    return path.empty() ? TextOf(QNDeviceGetName(record)) : path;
}

QNDeviceRef CenterObject::deviceByName(const std::string& name) const
{
    for (const auto& [key, record] : mDevices)
        if (TextOf(QNDeviceGetName(record.get())) == name)
            return record.get();
    return nullptr;
}

QNArrayRef CenterObject::copyDevices() const
{
    std::vector<std::pair<std::string, QNDeviceRef>> byName; // (name, record), records in key order
    for (const auto& [key, record] : mDevices)
        byName.emplace_back(TextOf(QNDeviceGetName(record.get())), record.get());
    std::stable_sort(byName.begin(), byName.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    QNArrayRef out = QNArrayCreate();
    for (const auto& entry : byName) {
        HeldObject copy = HeldObject::Adopt(QNCopy(entry.second));
        QNArrayAppendValue(out, copy.get());
    }
    return out;
}

void CenterObject::pollAfterConnect()
{
    Held<QNDeviceCommandRef> poll =
        Held<QNDeviceCommandRef>::Adopt(QNDeviceCommandCreate(QNConstStringCreateWithCString("poll")));
    PostCommand(*this, poll.get(), false);
    mPollWaits = 0;
    const char* ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(poll.get()));
    mPollTicket = ticket && !mUnrefreshed.empty() ? ticket : "";
}

} // namespace QuenraDevice
