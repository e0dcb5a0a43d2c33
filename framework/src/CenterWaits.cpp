// Every wait of the center on the main loop (each on a steady clock): a flush's wait for the
// relay-back, the process's exit, and the C API's waits for readiness and for an answer.

#include "CenterObject.h"
#include "PollAnswer.h"

#include "QuenraDevice/QNArray.h"
#include "QuenraDevice/QNDeviceCommand.h"
#include "QuenraDevice/QNDeviceResponse.h"
#include "QuenraDevice/QNDictionary.h"
#include "QuenraDevice/QNNumber.h"
#include "QuenraDevice/QNReceipt.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>

namespace QuenraDevice {

namespace {

// A moment `seconds` from now on the steady clock: a wait is not cut short or stretched when
// the wall clock is set. Waits longer than a hundred days are taken as that long.
class Deadline
{
public:
    explicit Deadline(double seconds)
        : mEnd(Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(std::clamp(seconds, 0.0, 1e7))))
    {
    }
    double left() const { return std::chrono::duration<double>(mEnd - Clock::now()).count(); }
    bool passed() const { return Clock::now() >= mEnd; }

private:
    using Clock = std::chrono::steady_clock;
    Clock::time_point mEnd;
};

} // namespace

void CenterObject::runOnce()
{
    RunLoop& loop = RunLoop::Main();
    if (!loop.isCurrent()) {
        scheduleFlush();
        return;
    }
    ++mDeliveryHold;
    flush();
    loop.runFor(0);
    waitUntilRelayed(kDeliveryWaitSeconds);
    --mDeliveryHold;
    if (mDeliveryHold == 0 && mDeliveryPending) {
        mDeliveryPending = false;
        loop.perform([this] { processReceived(); });
    }
}

// The process is ending: what it posted last must still reach everyone, and the hub can
// only vouch for its sender while the sender lives. Nothing is delivered to observers
// meanwhile: their owners may be gone already.
void CenterObject::flushAtExit()
{
    RunLoop& loop = RunLoop::Main();
    if (!loop.isCurrent() || !mSocket)
        return;
    ++mDeliveryHold;
    flush();
    waitUntilRelayed(kDeliveryWaitSeconds);
    --mDeliveryHold;
}

// A post counts as delivered once the hub has relayed it back to this process: it relays
// every post to every client, the sender included, after it has checked the sender's
// acknowledgement. Runs the loop until then, or until nothing more can go out now.
void CenterObject::waitUntilRelayed(double seconds)
{
    RunLoop& loop = RunLoop::Main();
    const Deadline deadline(seconds);
    while (!relayed() && !deadline.passed())
        loop.runFor(0.01, true);
}

// The first wait for readiness on a connection: the service's instruments answer a poll (the
// daemon for every instrument whose plug-in does not run, each running plug-in for its own),
// so that the records hold them when the wait returns, not only once the program has polled
// itself. The daemon answers the poll with how many instruments answer it, and which: the list
// is whole once that many have. A running plug-in that is busy (or stopped) may not answer for
// a long time: the daemon's list names its instrument anyway, so it is waited for only briefly,
// and not at all by a program that waits to know of one instrument (`name`, `path`). A hub
// without a daemon, or one of before that answer, says nothing: then the wait ends when no
// status has come for a while after the poll went round the hub (a message posted after it came
// back: the hub relays one sender's posts in order).
void CenterObject::learnRecords(double seconds, const std::string& name, const std::string& path)
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        if (mClientType == kQNCenterClientTypeServer)
            return;
    }
    if (mRecordsLearnt)
        return;
    // Answers come at the pace of the daemon's loop, a moment after the poll reaches it;
    // a flood of them is not waited out past the second figure. A running plug-in answers a
    // poll at once unless it is busy: past the third, the daemon's word that it is there is
    // taken for its status.
    constexpr double kQuietSeconds = 0.4;
    constexpr double kMostSeconds = 3.0;
    constexpr double kPluginSeconds = 1.0;
    const bool targeted = !name.empty() || !path.empty();
    const Deadline deadline(seconds);
    struct Heard
    {
        bool wentRound = false;
        double last = 0;
        std::set<std::string> instruments; // by path (by name for a record without one)
        std::set<std::string> names;
        static void Device(void* context, QNDeviceRef record, int event)
        {
            auto* self = static_cast<Heard*>(context);
            self->last = GetSeconds();
            if (event != kQNDeviceEventStatus)
                return;
            const std::string path = TextOf(QNDeviceGetPath(record));
            self->instruments.insert(path.empty() ? "name:" + TextOf(QNDeviceGetName(record)) : path);
            self->names.insert(TextOf(QNDeviceGetName(record)));
        }
        static void Message(void* context, QNStringRef, QNStringRef)
        {
            static_cast<Heard*>(context)->wentRound = true;
        }
    } heard;
    HeldString marker = MakeString("__records__" + processIdentifier());
    addObserver(ObserverKind::Device, &heard, nullptr, reinterpret_cast<void*>(&Heard::Device));
    addObserver(ObserverKind::Message, &heard, marker.get(), reinterpret_cast<void*>(&Heard::Message));
    Held<QNDeviceCommandRef> poll =
        Held<QNDeviceCommandRef>::Adopt(QNDeviceCommandCreate(QNConstStringCreateWithCString("poll")));
    QNDeviceCommandSetArgument(poll.get(), QNConstStringCreateWithCString(kPollCountArgument),
                               QNBooleanGetConstant(true));
    mReadinessCount.reset();
    mServed.reset();
    PostCommand(*this, poll.get(), false);
    const char* ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(poll.get()));
    mReadinessTicket = ticket ? ticket : "";
    Post message;
    message.kind = kPostMessage;
    message.name = marker;
    message.text = marker;
    post(std::move(message));
    const auto whole = [&] { return mReadinessCount && heard.instruments.size() >= *mReadinessCount; };
    const auto everyListedHeard = [&] {
        return mServed && std::all_of(mServed->begin(), mServed->end(), [&](const ServedInstrument& served) {
                   return heard.instruments.count(served.path) != 0;
               });
    };
    // A service that does not list its instruments: the one asked for has answered.
    const auto targetHeard = [&] {
        return targeted && (path.empty() ? heard.names.count(name) != 0 : heard.instruments.count(path) != 0);
    };
    std::optional<double> listedAt;
    const auto settled = [&] {
        if (whole() || targetHeard())
            return true;
        if (!mServed)
            return false;
        if (!listedAt)
            listedAt = GetSeconds();
        return targeted || everyListedHeard() || GetSeconds() - *listedAt >= kPluginSeconds;
    };
    RunLoop& loop = RunLoop::Main();
    while (!heard.wentRound && !settled() && mSocket && !deadline.passed())
        loop.runFor(std::min(0.05, std::max(0.0, deadline.left())), true);
    const double round = GetSeconds();
    while ((heard.wentRound || mReadinessCount) && !settled() && !deadline.passed() &&
           GetSeconds() - round < kMostSeconds &&
           (mReadinessCount || GetSeconds() - std::max(round, heard.last) < kQuietSeconds))
        loop.runFor(std::min(0.01, std::max(0.0, deadline.left())), true);
    removeObserver(ObserverKind::Device, &heard, nullptr);
    removeObserver(ObserverKind::Message, &heard, marker.get());
    mReadinessTicket.clear();
    mRecordsWhole = whole();
    mRecordsLearnt = heard.wentRound || mRecordsWhole || mServed.has_value();
}

bool CenterObject::relayed() const
{
    if (!mSocket || mRateLimited)
        return true;
    if (!mAcknowledged || !mInFlight.empty() || pendingOutput() > 0)
        return false;
    std::lock_guard<std::mutex> guard(mMutex);
    return mOutgoing.empty();
}

} // namespace QuenraDevice

using namespace QuenraDevice;

namespace {

// Runs the main loop until `done` or the time is up; a callback that makes `done` true may
// stop the loop to end the wait at once.
template <class Done> bool RunMainLoopUntil(double seconds, Done done)
{
    RunLoop& loop = RunLoop::Main();
    const Deadline deadline(seconds);
    while (!done()) {
        const double left = deadline.left();
        if (left <= 0)
            return false;
        loop.runFor(std::min(left, 0.05), true);
    }
    return true;
}

} // namespace

namespace {

bool WaitUntilReady(QNDeviceCenterRef center, double seconds, const std::string& deviceName,
                    const std::string& devicePath)
{
    CenterObject* object = AsCenter(center);
    if (!object || !RunLoop::Main().isCurrent())
        return false;
    struct Seen
    {
        bool seen = false;
        static void Message(void* context, QNStringRef, QNStringRef)
        {
            static_cast<Seen*>(context)->seen = true;
            RunLoop::Main().stop();
        }
    } seen;
    HeldString name = MakeString("__ready__" + object->processIdentifier());
    QNDeviceCenterRegisterMessageObserver(center, &seen, name.get(), &Seen::Message);
    const Deadline deadline(seconds);
    object->retryHubNow();
    // Posts sent before the hub took the connection are lost: ask again until one comes back.
    // A process the hub refuses will not be ready, nor one whose hub cannot be reached (nothing
    // listens there, or its host name is unknown): no use waiting for either.
    const auto unreachable = [&] { return !object->lastRefusal().empty() || !object->hubProblem().empty(); };
    while (!seen.seen && !deadline.passed() && !unreachable()) {
        QNDeviceCenterPostSimpleMessage(center, name.get(), name.get());
        RunMainLoopUntil(std::min(0.25, std::max(0.0, deadline.left())),
                         [&] { return seen.seen || unreachable(); });
    }
    QNDeviceCenterUnregisterMessageObserver(center, &seen, name.get());
    if (seen.seen)
        object->learnRecords(deadline.left(), deviceName, devicePath);
    return seen.seen;
}

} // namespace

bool QNDeviceCenterWaitUntilReady(QNDeviceCenterRef center, double seconds)
{
    return WaitUntilReady(center, seconds, std::string(), std::string());
}

bool QNDeviceCenterWaitUntilReadyFor(QNDeviceCenterRef center, double seconds, QNStringRef deviceName,
                                     QNStringRef devicePath)
{
    return WaitUntilReady(center, seconds, TextOf(deviceName), TextOf(devicePath));
}

QNArrayRef QNDeviceCenterCopyServedInstruments(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    if (!object || !object->served())
        return nullptr;
    QNArrayRef list = QNArrayCreate();
    for (const ServedInstrument& served : *object->served()) {
        Held<QNDictionaryRef> entry = Held<QNDictionaryRef>::Adopt(QNDictionaryCreate());
        QNDictionarySetObjectForKey(entry.get(), MakeString(served.path).get(),
                                    QNConstStringCreateWithCString("DevicePath"));
        QNDictionarySetObjectForKey(entry.get(), MakeString(served.names.front()).get(),
                                    QNConstStringCreateWithCString("DeviceName"));
        Held<QNArrayRef> names = Held<QNArrayRef>::Adopt(QNArrayCreate());
        for (const std::string& name : served.names)
            QNArrayAppendValue(names.get(), MakeString(name).get());
        QNDictionarySetObjectForKey(entry.get(), names.get(), QNConstStringCreateWithCString("DeviceNames"));
        QNDictionarySetObjectForKey(entry.get(), QNBooleanGetConstant(served.pluginAnswers),
                                    QNConstStringCreateWithCString("PluginAnswers"));
        QNDictionarySetObjectForKey(entry.get(), QNBooleanGetConstant(served.restarting),
                                    QNConstStringCreateWithCString("Restarting"));
        QNArrayAppendValue(list, entry.get());
    }
    return list;
}

QNStringRef QNDeviceCenterCopyHubProblem(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    const std::string problem = object ? object->hubProblem() : std::string();
    return problem.empty() ? nullptr : QNStringCreateWithCString(problem.c_str());
}

bool QNDeviceCenterKnowsEveryInstrument(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    return object && object->recordsWhole();
}

QNStringRef QNDeviceCenterCopyRefusalReason(QNDeviceCenterRef center)
{
    CenterObject* object = AsCenter(center);
    const std::string reason = object ? object->lastRefusal() : std::string();
    return reason.empty() ? nullptr : QNStringCreateWithCString(reason.c_str());
}

QNDeviceCommandResponseRef QNDeviceCenterCopyResponseToCommand(QNDeviceCenterRef center,
                                                               QNDeviceCommandRef command, double seconds)
{
    CenterObject* object = AsCenter(center);
    if (!object || !ObjectCast<CommandObject>(command) || !RunLoop::Main().isCurrent())
        return nullptr;
    struct Waiter
    {
        std::string ticket;
        QNDeviceCommandResponseRef response = nullptr;
        static void Response(void* context, QNDeviceCommandResponseRef response)
        {
            auto* self = static_cast<Waiter*>(context);
            const char* ticket = QNReceiptGetTicket(QNDeviceCommandResponseGetReceipt(response));
            if (!self->response && ticket && self->ticket == ticket) {
                self->response = static_cast<QNDeviceCommandResponseRef>(QNRetain(response));
                RunLoop::Main().stop();
            }
        }
    } waiter;
    QNDeviceCenterRegisterResponseObserver(center, &waiter, nullptr, &Waiter::Response);
    __QNDeviceCenterSendCommand(center, command);
    waiter.ticket = QNReceiptGetTicket(QNDeviceCommandGetReceipt(command));
    RunMainLoopUntil(seconds, [&] { return waiter.response != nullptr; });
    QNDeviceCenterUnregisterResponseObserver(center, &waiter, nullptr);
    return waiter.response;
}
