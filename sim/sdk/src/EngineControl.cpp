/*
 * Carries out the control API's requests on the engine: scenario words, armed failures, option
 * overrides, the call log, head and calibration queries, reset, and the check for overlapping
 * calls. Each control method holds the engine lock only for its own step. Reset unsubscribes,
 * clears state under the lock, drops the links after the lock is released and only then stops the
 * event thread. CallScope keeps its own list of calls in progress under a separate check mutex, so
 * it never waits on the engine lock.
 */
#include "Engine.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

namespace qnd::sdksim {

bool Engine::apply(const std::vector<std::string>& words, std::string& error)
{
    // Parsing runs before the lock is taken, and if any word fails to parse, no word of the batch
    // is applied.
    std::vector<ScenarioWord> parsed;
    if (!ParseScenarioWords(words, parsed, error))
        return false;
    Lock lock(mMutex);
    for (const auto& word : parsed)
        applyWord(word, nullptr);
    return true;
}

void Engine::fireEvent(unsigned event)
{
    Lock lock(mMutex);
    bool posted = false;
    for (auto& entry : mDevices) {
        if (entry.second->open) {
            postEvent(entry.second.get(), event, "message");
            posted = true;
        }
    }
    // With no open device, the event is still posted once, with a null device.
    if (!posted)
        postEvent(nullptr, event, "message");
}

void Engine::failNext(const std::string& function, int result, unsigned count)
{
    Lock lock(mMutex);
    // A zero result disarms the function; otherwise the Failure replaces any armed one, with
    // `after` back at 0 and a count of 0 meaning until disarmed.
    if (result == 0)
        mFailures.erase(function);
    else
        mFailures[function] = Failure{result, count};
}

void Engine::setOption(const std::string& key, const std::optional<std::string>& value)
{
    ScenarioWord word;
    word.key = "option." + key;
    // An empty optional is sent as the word value "null".
    word.value = value.value_or("null");
    Lock lock(mMutex);
    applyWord(word, nullptr);
}

std::vector<Call> Engine::calls() const
{
    Lock lock(mMutex);
    return mCalls;
}

void Engine::clearCalls()
{
    Lock lock(mMutex);
    mCalls.clear();
}

bool Engine::headPosition(const std::string& tablePath, float& x, float& y) const
{
    Lock lock(mMutex);
    for (const auto& entry : mDevices) {
        // Only an open device answers, and the first open one on that table in map order wins.
        if (entry.second->open && entry.second->tablePath == tablePath) {
            x = entry.second->head.x;
            y = entry.second->head.y;
            return true;
        }
    }
    return false;
}

std::vector<std::string> Engine::calibratedModes(const std::string& instrumentPath) const
{
    Lock lock(mMutex);
    std::vector<std::string> modes;
    const auto found = mUnits.find(instrumentPath);
    if (found != mUnits.end()) {
        // Modes come out in the map's sorted key order, not in the order they were calibrated.
        for (const auto& entry : found->second->calibrated)
            modes.push_back(entry.first);
    }
    return modes;
}

std::size_t Engine::eventsDelivered() const
{
    Lock lock(mMutex);
    return mEventsDelivered;
}

void Engine::reset()
{
    unsubscribe();
    std::vector<std::shared_ptr<BusLink>> links;
    {
        Lock lock(mMutex);
        links = resetLocked(true);
    }
    // The links are released here, after the lock is gone, so their teardown never runs under the
    // engine lock.
    links.clear();
    // Events of the last test must not reach the handler of the next.
    mEvents.stop();
}

} // namespace qnd::sdksim

namespace qnd::sdksim {

void Engine::checkConcurrentCalls(bool on)
{
    std::lock_guard<std::mutex> lock(mCheckMutex);
    mCheckCalls = on;
}

std::vector<std::string> Engine::takeConcurrentCalls()
{
    std::lock_guard<std::mutex> lock(mCheckMutex);
    return std::exchange(mConcurrentCalls, {});
}

Engine::CallScope::CallScope(Engine& engine, const char* function, const void* device) : mEngine(engine)
{
    std::lock_guard<std::mutex> lock(mEngine.mCheckMutex);
    if (!mEngine.mCheckCalls)
        return;
    const std::thread::id self = std::this_thread::get_id();
    // A fault is recorded when another thread has a call in progress on the same handle, or when
    // either call is one of the whole SDK (null device); calls nested on one thread are never
    // faults.
    for (const InFlight& other : mEngine.mInFlight)
        if (other.thread != self &&
            (device == nullptr || other.device == nullptr || other.device == device)) {
            const std::string fault =
                std::string(function) + " while " + other.function + " runs on another thread";
            mEngine.mConcurrentCalls.push_back(fault);
            if (!mEngine.mCheckFile.empty())
                std::ofstream(mEngine.mCheckFile, std::ios::app) << fault << "\n";
        }
    // Only calls entered while check mode is on are tracked, so switching it off mid-call still
    // lets this scope remove its entry.
    mEngine.mInFlight.push_back(InFlight{self, device, function});
    mTracked = true;
}

Engine::CallScope::~CallScope()
{
    if (!mTracked)
        return;
    std::lock_guard<std::mutex> lock(mEngine.mCheckMutex);
    const std::thread::id self = std::this_thread::get_id();
    // The innermost call of this thread is the last of its entries.
    for (auto it = mEngine.mInFlight.rbegin(); it != mEngine.mInFlight.rend(); ++it)
        if (it->thread == self) {
            // std::next(it).base() is the forward iterator to the same element the reverse
            // iterator points at.
            mEngine.mInFlight.erase(std::next(it).base());
            break;
        }
}

} // namespace qnd::sdksim
