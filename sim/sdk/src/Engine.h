#pragma once

// The engine behind the four stand-in SDK libraries: instruments found on the
// USB bus, their options, modes, calibrations and measurements, the table's
// head, scans, events and scenario words. The C exports (exports/) translate
// their handles and callbacks and call in; every call runs on the caller's
// thread under the engine's lock, which is never held while bus I/O, a
// handler or a row callback runs.

#include "BusLink.h"
#include "EventThread.h"
#include "Variant.h"
#include "qnd/sdksim/Control.h"
#include "qnd/sdksim/Samples.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace qnd::sdksim {

struct Point
{
    float x = 0;
    float y = 0;
};

// One instrument or table seen on the bus, kept across opens until a global
// "Reset": its options, calibrations and the words sent to it.
struct Unit
{
    std::string path;
    std::string serial;
    std::map<std::string, std::string> values;                   // set by the plug-in or option.KEY words
    std::map<std::string, std::optional<std::string>> overrides; // option.KEY words for derived keys; null
    std::map<std::string, std::chrono::steady_clock::time_point> calibrated; // by SDK mode
    std::string head = "Standard";
    std::string sensor = "Substrate";
    bool requireCalibration = true;
    int emissionCount = 8;
    int counter = 0; // measurements taken off the table
};

// The words that hold for every instrument of the process (control API).
struct UnitSettings
{
    std::vector<ScenarioWord> words;
};

struct Measurement
{
    std::string mode;
    std::vector<SampleTag> tags; // one per sample, for every result index
};

// A handle: an instrument on its own, or a table with the instrument on its hub.
struct Device
{
    std::string instrumentPath; // empty: no instrument on the table
    std::string tablePath;      // empty: an instrument on its own
    bool open = false;
    std::shared_ptr<BusLink> instrumentLink;
    std::shared_ptr<BusLink> tableLink;
    std::uint32_t instrumentGeneration = 0;
    std::uint32_t tableGeneration = 0;
    Point head;
    Measurement last;
    std::string emissionPositions;
    std::unordered_set<std::string> texts; // GetOptionD texts, kept until close
};

using EventHandler = std::function<void(Device*, unsigned event, const char* text)>;
using RowCallback = std::function<int(Device*, unsigned row)>;

class Engine final : public Control
{
public:
    explicit Engine(const Variant& variant);
    ~Engine() override;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const Variant& variant() const { return mVariant; }

    // Handle SDKs.
    int registerTableExtensions();
    int getDevices(std::vector<Device*>& devices);
    int openDevice(Device* device);
    int closeDevice(Device* device);
    const char* globalOption(const std::string& key);
    int setGlobalOption(const std::string& key, const std::string& value);
    const char* optionText(Device* device, const std::string& key);
    int option(Device* device, const std::string& key, char* buffer, int* size);
    int setOption(Device* device, const std::string& key, const std::string& value);
    int registerEventHandler(EventHandler handler);
    int home(Device* device);
    int setPosition(Device* device, Point position);
    int getPosition(Device* device, Point* position);
    int calibrate(Device* device);
    int trigger(Device* device);
    int sampleCount(Device* device);
    int spectrum(Device* device, float* values, long long sample);
    int triStimulus(Device* device, float* values, long long sample);
    int scan(Device* device, Point start, Point end);
    int scanChart(Device* device, int rows, int columns, const RowCallback& begin, const RowCallback& end,
                  Point topLeft, Point botLeft, Point botRight);

    // Handle-free SDKs: one instrument per process.
    int isConnected();
    const char* singleOption(const std::string& key); // valid until the next call
    int singleSetOption(const std::string& key, const std::string& value);
    int addMessageHandler(std::uintptr_t key, EventHandler handler);
    int removeMessageHandler(std::uintptr_t key);
    int singleCalibrate();
    int singleTrigger();
    long long singleSampleCount();
    int singleSpectrum(float* values, long long sample);
    int singleTriStimulus(float* values, long long sample);
    int sensorPosition();

    // Control.
    bool apply(const std::vector<std::string>& words, std::string& error) override;
    void fireEvent(unsigned event) override;
    void failNext(const std::string& function, int result, unsigned count) override;
    void setOption(const std::string& key, const std::optional<std::string>& value) override;
    std::vector<Call> calls() const override;
    void clearCalls() override;
    bool headPosition(const std::string& tablePath, float& x, float& y) const override;
    std::vector<std::string> calibratedModes(const std::string& instrumentPath) const override;
    std::size_t eventsDelivered() const override;
    void checkConcurrentCalls(bool on) override;
    std::vector<std::string> takeConcurrentCalls() override;
    void reset() override;

    // One exported call from entry to return; null `device`: a call of the whole SDK.
    class CallScope
    {
    public:
        CallScope(Engine& engine, const char* function, const void* device);
        ~CallScope();
        CallScope(const CallScope&) = delete;
        CallScope& operator=(const CallScope&) = delete;

    private:
        Engine& mEngine;
        bool mTracked = false;
    };

private:
    using Lock = std::unique_lock<std::mutex>;
    struct Failure
    {
        int result = 0;
        unsigned remaining = 0; // 0: until disarmed
        unsigned after = 0;     // calls that go through first
    };

    // Calls.
    void logCall(const char* function, const std::string& arguments);
    int fail(int result, const std::string& text); // sets the last error, answers `result`
    int injected(const char* function);            // an armed fail= result, else 0
    bool known(const Device* device) const;
    // How every call on a handle starts, with the engine locked: logged, an
    // unknown handle refused, an armed failure answered. Nonzero: the answer.
    int startCall(Device* device, const char* function, const std::string& arguments);

    // Words.
    void applyWord(const ScenarioWord& word, Unit* unit); // unit null: control words
    void applyUnitWord(const ScenarioWord& word, Unit& unit);
    void refresh(Device* device); // reads the models' words over the open links
    void readLink(Device* device, const std::shared_ptr<BusLink>& link, bool table);
    Unit& unit(const std::string& path, const std::string& serial);
    Unit* findUnit(const std::string& path);

    // Events.
    void postEvent(Device* device, unsigned event, const std::string& text = std::string());
    void ensureSubscribed();
    void unsubscribe();
    void hotplug(bool arrived, const usb::DeviceInfo& info);

    // Devices.
    Device* deviceFor(const std::string& key, const std::string& instrument, const std::string& table);
    int openLinks(Device* device);
    std::vector<std::shared_ptr<BusLink>> closeLocked(Device* device);
    std::shared_ptr<BusLink> makeLink(std::unique_ptr<usb::Device> bus, Device* device);
    std::vector<std::shared_ptr<BusLink>> resetLocked(bool everything);

    // Options.
    bool tableKey(const std::string& key, std::string& bare) const;
    std::vector<std::string> availableModes(const Unit& unit) const;
    std::vector<std::string> resultIndexes(const Unit& unit) const;
    std::optional<std::string> lookup(Device* device, const std::string& key);
    int store(Device* device, const std::string& key, const std::string& value);
    std::string currentMode(const Unit& unit) const;
    int intOption(Device* device, const std::string& key, int fallback);

    // Measuring.
    Unit* instrumentOf(Device* device, int& result);
    int checkTable(Device* device);
    // `count` samples from `first`, `step` apart; the head ends at `headEnd`.
    int measureRow(Device* device, Unit& instrument, Point first, Point step, int count, bool chartOrder,
                   Point headEnd);
    int sample(Device* device, float* values, long long index, bool lab);
    // The patches a strip from `start` to `end` finds: those of the simulated chart on its
    // line (and the run-up and run-out patches in the variant's run-in modes), unless
    // scan.counts says otherwise, less what the switches take away. `lead`: how many lie
    // before `start`.
    int patchCount(Device* device, Point start, Point end, const std::string& mode, int& lead);
    bool instrumentGone(Device* device, Lock& lock);
    void sleepUnlocked(Lock& lock, int milliseconds);
    // Before a row is read: waits while the hold word holds it, the device open and its
    // instrument there.
    void waitWhileHeld(Device* device, Lock& lock);
    void waitForDelivery(Lock& lock);

public:
    int reject(const std::string& text)
    {
        Lock lock(mMutex);
        return fail(kErrorBadValue, text);
    }

private:
    // The single-instrument SDKs' one device.
    Device* single(int& result);
    void freeSingleText();

    const Variant& mVariant;
    mutable std::mutex mMutex;
    bool mTableExtensions = false;
    std::map<std::string, std::unique_ptr<Device>> mDevices; // every handle ever made: they stay valid
    std::map<std::string, std::unique_ptr<Unit>> mUnits;
    std::vector<ScenarioWord> mControlWords; // instrument words of the control API
    Device* mSingle = nullptr;
    std::unique_ptr<char[]> mSingleText;

    // Switches.
    std::map<std::string, Failure> mFailures;
    std::deque<int> mConnected;
    std::deque<int> mScanCounts;
    int mMaxSpeed = 0;
    bool mFullResolutionShort = false;
    int mShortRow = -1;
    double mChartPitch = 10.0;
    bool mLastEndIgnored = false;
    int mDelayMs = 0;
    int mRowsBeforeHold = -1; // hold: rows still read before the next waits; -1 holds none
    std::condition_variable mHoldChanged;
    bool mSizeWithoutTerminator = false;
    bool mBufferWithoutTerminator = false;

    int mLastErrorNumber = 0;
    std::string mLastErrorText;
    std::vector<Call> mCalls;

    // Check mode: the calls in progress, by thread, with what they call into.
    struct InFlight
    {
        std::thread::id thread;
        const void* device;
        std::string function;
    };
    mutable std::mutex mCheckMutex;
    bool mCheckCalls = false;
    std::string mCheckFile; // each fault is also appended here (QND_SDKSIM_CHECK_CALLS)
    std::vector<InFlight> mInFlight;
    std::vector<std::string> mConcurrentCalls;

    EventHandler mEventHandler;
    std::vector<std::pair<std::uintptr_t, EventHandler>> mMessageHandlers;
    std::size_t mEventsDelivered = 0;
    // An event being handed to handlers outside the lock: removing a handler waits for it,
    // so a caller may free the handler's context as soon as the removal returns.
    int mDelivering = 0;
    std::thread::id mDeliveringThread;
    std::condition_variable mDeliveryEnded;
    int mBusToken = 0;
    usb::Bus* mSubscribedBus = nullptr;
    EventThread mEvents; // last: stopped first
};

} // namespace qnd::sdksim
