/*
 * Wraps another DeviceModel and makes its control, pipe-write and pipe-read calls fail on demand.
 * Faults queued by inject, or built from text words by ParseFault, are searched by take in
 * insertion order against the call's target, endpoint and request. A matching fault either returns
 * an error without reaching the inner model, or, for a short reply, lets the inner model answer
 * and truncates its data. The fault list sits under mMutex, so inject, clear and armed may run
 * alongside transfers. The inner model's hooks are routed through this wrapper's own.
 */
#include "qnd/sim/FaultModel.h"

#include <cerrno>
#include <cstdlib>

namespace qnd::sim {

FaultModel::FaultModel(std::unique_ptr<DeviceModel> inner) : mInner(std::move(inner))
{
    // The inner model's hooks reach the bus through ours, which the bus sets.
    mInner->setHooks([this] { wake(); }, [this] { reenumerate(); });
    // An inner model's own disconnect therefore reaches the bus the same way as an injected
    // Disconnect fault.
    mInner->setDisconnectHook([this] { disconnect(); });
}

void FaultModel::inject(const Fault& fault)
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFaults.push_back(fault);
}

void FaultModel::clear()
{
    std::lock_guard<std::mutex> lock(mMutex);
    mFaults.clear();
}

std::size_t FaultModel::armed() const
{
    std::lock_guard<std::mutex> lock(mMutex);
    return mFaults.size();
}

// The first fault that passes the filters decides. If it still has skip left, one skip is used and
// the call proceeds normally, even when a later fault would match. A count of 0 keeps the fault
// armed for good, while count n removes it after n hits. Example: skip=2 count=1 lets two matching
// calls through, fails the third, then disappears. hit is copied before the count drops, and the
// iterator is erased only just before returning.
bool FaultModel::take(FaultTarget target, int endpoint, int request, Fault& hit)
{
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mFaults.begin(); it != mFaults.end(); ++it) {
        Fault& fault = *it;
        if (fault.target != FaultTarget::Any && fault.target != target)
            continue;
        if (fault.endpoint >= 0 && fault.endpoint != endpoint)
            continue;
        // A fault with a request number set only ever matches control transfers.
        if (fault.request >= 0 && (target != FaultTarget::Control || fault.request != request))
            continue;
        // A short fault with on=control also matches OUT requests; there it is used up but leaves
        // the data as it was.
        if (fault.kind == FaultKind::ShortReply && target == FaultTarget::Write)
            continue; // only a reply can be short
        if (fault.skip > 0) {
            --fault.skip;
            return false;
        }
        hit = fault;
        if (fault.count > 0 && --fault.count == 0)
            mFaults.erase(it);
        return true;
    }
    return false;
}

int FaultModel::control(const ControlSetup& setup, std::vector<std::uint8_t>& data)
{
    Fault fault;
    // Control transfers are matched as endpoint 0, so a fault with endpoint=0 can hit them and any
    // other endpoint filter never does.
    if (!take(FaultTarget::Control, 0, setup.request, fault))
        return mInner->control(setup, data);
    switch (fault.kind) {
    case FaultKind::Stall:
        return usb::kErrorPipe;
    case FaultKind::Timeout:
        return usb::kErrorTimeout;
    case FaultKind::Disconnect:
        disconnect();
        return usb::kErrorNoDevice;
    case FaultKind::Status:
        return fault.status;
    case FaultKind::ShortReply:
        break;
    }
    // Truncation needs success, an IN request (bit 0x80 of the request type) and more data than
    // shortLength. Example: length=4 with an 8-byte reply leaves 4 bytes, and a 3-byte reply is
    // untouched.
    const int result = mInner->control(setup, data);
    if (result == usb::kSuccess && (setup.requestType & 0x80) != 0 && data.size() > fault.shortLength)
        data.resize(fault.shortLength);
    return result;
}

int FaultModel::writePipe(std::uint8_t endpoint, const std::vector<std::uint8_t>& data)
{
    Fault fault;
    if (!take(FaultTarget::Write, endpoint, -1, fault))
        return mInner->writePipe(endpoint, data);
    switch (fault.kind) {
    case FaultKind::Stall:
        return usb::kErrorPipe;
    case FaultKind::Timeout:
        return usb::kErrorTimeout;
    case FaultKind::Disconnect:
        disconnect();
        return usb::kErrorNoDevice;
    case FaultKind::Status:
        return fault.status;
    case FaultKind::ShortReply:
        break;
    }
    // take never returns a short fault for writes, so the ShortReply case here only falls through
    // to the normal write.
    return mInner->writePipe(endpoint, data);
}

int FaultModel::readPipe(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& data)
{
    Fault fault;
    if (!take(FaultTarget::Read, endpoint, -1, fault))
        return mInner->readPipe(endpoint, maxLength, data);
    switch (fault.kind) {
    case FaultKind::Stall:
        return usb::kErrorPipe;
    case FaultKind::Timeout:
        return usb::kErrorTimeout; // nothing pending: the host's time-out decides
    case FaultKind::Disconnect:
        disconnect();
        return usb::kErrorNoDevice;
    case FaultKind::Status:
        return fault.status;
    case FaultKind::ShortReply:
        break;
    }
    const int result = mInner->readPipe(endpoint, maxLength, data);
    // Same rule as for control: with length=0, a successful read returns no bytes at all.
    if (result == usb::kSuccess && data.size() > fault.shortLength)
        data.resize(fault.shortLength);
    return result;
}

namespace {

struct StatusNameEntry
{
    int status;
    const char* name;
};

// Searched front to back by StatusName and ParseStatus, so the first entry with a given name or
// status wins.
constexpr StatusNameEntry kStatusNames[] = {
    {usb::kSuccess, "success"},
    {usb::kErrorIo, "io"},
    {usb::kErrorInvalidParam, "invalid"},
    {usb::kErrorAccess, "access"},
    {usb::kErrorNoDevice, "nodevice"},
    {usb::kErrorNotFound, "notfound"},
    {usb::kErrorBusy, "busy"},
    {usb::kErrorTimeout, "timeout"},
    {usb::kErrorOverflow, "overflow"},
    {usb::kErrorPipe, "pipe"},
    {usb::kErrorInterrupted, "interrupted"},
    {usb::kErrorNoMem, "nomem"},
    {usb::kErrorNotSupported, "notsupported"},
    {usb::kErrorOther, "other"},
};

// Base 0 accepts decimal, 0x hex and leading-0 octal: "0x82" gives 130. Empty text, trailing
// characters, overflow (errno set) and values outside [minimum, maximum] all fail without touching
// value.
bool ParseNumber(const std::string& text, long minimum, long maximum, long& value)
{
    if (text.empty())
        return false;
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 0);
    if (errno != 0 || end == nullptr || *end != '\0' || parsed < minimum || parsed > maximum)
        return false;
    value = parsed;
    return true;
}

// A name from the table is tried first, then a plain number from -99 to 0. Both "pipe" and the
// numeric value of kErrorPipe therefore give the same status.
bool ParseStatus(const std::string& text, int& status)
{
    for (const auto& entry : kStatusNames) {
        if (text == entry.name) {
            status = entry.status;
            return true;
        }
    }
    long value = 0;
    if (!ParseNumber(text, -99, 0, value))
        return false;
    status = static_cast<int>(value);
    return true;
}

} // namespace

// Codes missing from the table come back as "other", which parses back to kErrorOther rather than
// the original number.
const char* StatusName(int status)
{
    for (const auto& entry : kStatusNames) {
        if (entry.status == status)
            return entry.name;
    }
    return "other";
}

// words[0] is the kind and the rest are key=value pairs. Keys not given keep the defaults that
// Fault() sets, and a repeated key overwrites the earlier one. Example: {"short", "on=read",
// "endpoint=0x82", "length=4", "count=1"} truncates one read from endpoint 130 to 4 bytes.
bool ParseFault(const std::vector<std::string>& words, Fault& fault, std::string& error)
{
    fault = Fault();
    if (words.empty()) {
        error = "missing fault kind (stall, timeout, short, disconnect, status)";
        return false;
    }
    const std::string& kind = words[0];
    if (kind == "stall")
        fault.kind = FaultKind::Stall;
    else if (kind == "timeout")
        fault.kind = FaultKind::Timeout;
    else if (kind == "short")
        fault.kind = FaultKind::ShortReply;
    else if (kind == "disconnect")
        fault.kind = FaultKind::Disconnect;
    else if (kind == "status")
        fault.kind = FaultKind::Status;
    else {
        error = "unknown fault kind '" + kind + "'";
        return false;
    }
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string& word = words[i];
        const auto equals = word.find('=');
        if (equals == std::string::npos) {
            error = "expected key=value, got '" + word + "'";
            return false;
        }
        const std::string key = word.substr(0, equals);
        const std::string value = word.substr(equals + 1);
        long number = 0;
        bool good = true;
        if (key == "on") {
            if (value == "any")
                fault.target = FaultTarget::Any;
            else if (value == "control")
                fault.target = FaultTarget::Control;
            else if (value == "write")
                fault.target = FaultTarget::Write;
            else if (value == "read")
                fault.target = FaultTarget::Read;
            else
                good = false;
        } else if (key == "status") {
            good = ParseStatus(value, fault.status);
        } else if (key == "endpoint" || key == "request") {
            // The field is written even when parsing failed; the error return that follows tells
            // the caller not to use the fault.
            good = ParseNumber(value, 0, 255, number);
            (key == "endpoint" ? fault.endpoint : fault.request) = static_cast<int>(number);
        } else if (key == "skip" || key == "count") {
            good = ParseNumber(value, 0, 1000000, number);
            (key == "skip" ? fault.skip : fault.count) = static_cast<unsigned>(number);
        } else if (key == "length") {
            // Short lengths are limited to 1 << 20, that is 1048576 bytes.
            good = ParseNumber(value, 0, 1 << 20, number);
            fault.shortLength = static_cast<std::size_t>(number);
        } else {
            error = "unknown key '" + key + "'";
            return false;
        }
        if (!good) {
            error = "bad value for " + key + ": '" + value + "'";
            return false;
        }
    }
    return true;
}

} // namespace qnd::sim
