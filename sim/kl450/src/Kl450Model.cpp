// The simulated colour-matching device on the bus: its length announcement, command and
// answer pipes, the event pipe, re-enumeration, fault injection and the command log, and
// the opcodes that neither store files nor measure (identity, modes, settings, display).

#include "qnd/sim/Kl450Model.h"

#include "Kl450Bytes.h"
#include "kl450/DeviceConstants.h"

#include <algorithm>

namespace qnd::sim {

using namespace kl450bytes;

Kl450Model::Kl450Model(std::string serial) : mSerial(std::move(serial)) {}

usb::DeviceInfo Kl450Model::describe() const
{
    Lock lock(mMutex);
    usb::DeviceInfo info;
    info.vendorId = kl450::kVendorId;
    info.productId = kl450::kProductId;
    // The release number follows the current mode, so a re-enumeration into or out of the boot
    // loader shows up in the descriptor.
    info.release = mMode == kl450::kModeBootLoader ? kl450::kReleaseBootLoader : kl450::kReleaseFirmware;
    info.deviceClass = 0xFF;
    info.serial = mSerial;
    info.product = "KL450";
    info.manufacturer = "Quenra";
    return info;
}

// Every open starts from a clean transport: a half-sent command, a pending announcement and an
// unread answer are dropped, while files, records, mode and queued events stay.
void Kl450Model::opened()
{
    Lock lock(mMutex);
    ++mOpenCount;
    mArmed = false;
    mCommand.clear();
    mAnswer.reset();
}

void Kl450Model::closed()
{
    Lock lock(mMutex);
    mArmed = false;
    mCommand.clear();
    mAnswer.reset();
}

int Kl450Model::control(const ControlSetup& setup, std::vector<std::uint8_t>& data)
{
    (void)data;
    Lock lock(mMutex);
    // The 32-bit length is split over the setup packet, high half in wValue and low half in
    // wIndex: value 0x0001 with index 0x0010 announces 65,552 bytes. Announcing discards any
    // partly received command and arms the command pipe.
    if (setup.requestType == kl450::kAnnounceRequestType && setup.request == kl450::kAnnounceRequest) {
        if (mFailAnnouncement)
            return usb::kErrorPipe;
        // The unread answer is kept; it is only logged as a violation, and the next command's
        // answer replaces it.
        if (mAnswer)
            mViolations.push_back("length announced before the previous answer was read");
        mAnnounced = (static_cast<std::uint32_t>(setup.value) << 16) | setup.index;
        mArmed = true;
        mCommand.clear();
        return usb::kSuccess;
    }
    // Bits 5 and 6 of bmRequestType hold the request type; zero means a standard request, and
    // every standard request is accepted.
    if ((setup.requestType & 0x60) == 0) {
        // Standard requests: CLEAR_FEATURE(ENDPOINT_HALT) clears a stall and keeps queued events.
        if (setup.requestType == 0x02 && setup.request == 0x01)
            mStalled[static_cast<std::uint8_t>(setup.index)] = false;
        return usb::kSuccess;
    }
    return usb::kErrorPipe; // vendor requests outside the protocol stall
}

int Kl450Model::writePipe(std::uint8_t endpoint, const std::vector<std::uint8_t>& data)
{
    Lock lock(mMutex);
    if (endpoint != kl450::kCommandEndpoint)
        return usb::kErrorPipe;
    if (mStalled[endpoint])
        return usb::kErrorPipe;
    // Without an announcement the whole transfer is taken as one command, with its own size as the
    // announced length, so the host still gets an answer while the violation is recorded.
    if (!mArmed) {
        mViolations.push_back("command without a length announcement");
        process(lock, data, static_cast<std::uint32_t>(data.size()));
        return usb::kSuccess;
    }
    // A command may arrive over several OUT transfers; bytes gather here until the announced
    // length is reached.
    mCommand.insert(mCommand.end(), data.begin(), data.end());
    if (mCommand.size() < mAnnounced)
        return usb::kSuccess;
    // Bytes past the announced length are dropped, not kept for the next command.
    if (mCommand.size() > mAnnounced)
        mViolations.push_back("bytes beyond the announced length");
    Bytes command(mCommand.begin(), mCommand.begin() + mAnnounced);
    const std::uint32_t announced = mAnnounced;
    mArmed = false;
    mCommand.clear();
    process(lock, command, announced);
    return usb::kSuccess;
}

int Kl450Model::readPipe(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& data)
{
    bool reenumerateNow = false;
    {
        Lock lock(mMutex);
        if (mStalled[endpoint])
            return usb::kErrorPipe;
        if (endpoint == kl450::kEventEndpoint) {
            if (mEvents.empty())
                return usb::kErrorTimeout;
            const std::uint16_t word = mEvents.front();
            mEvents.pop_front();
            // Event words go out little-endian, unlike commands: 0x1234 is sent as 0x34, 0x12. A
            // read shorter than two bytes gets only the low byte and the rest of that word is
            // lost.
            data = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8)};
            if (data.size() > maxLength)
                data.resize(maxLength);
            return usb::kSuccess;
        }
        if (endpoint != kl450::kAnswerEndpoint)
            return usb::kErrorPipe;
        // A missing answer reads as a timeout, as an empty event queue does.
        if (!mAnswer)
            return usb::kErrorTimeout;
        // The answer is taken before the size check, so an answer too long for the read is dropped
        // and a second read times out.
        Bytes answer = std::move(*mAnswer);
        mAnswer.reset();
        if (answer.size() > maxLength)
            return usb::kErrorOverflow;
        data = std::move(answer);
        // A reboot or boot-loader entry only takes effect once its answer has been read: the mode
        // switches, any open file is closed and queued events are lost.
        if (mReenumeratePending) {
            mReenumeratePending = false;
            mMode = mModeAfterReenumerate;
            mOpenFile.clear();
            mEvents.clear();
            reenumerateNow = true;
        }
    }
    // Reached only after the mutex was released at the end of the block above.
    if (reenumerateNow)
        reenumerate(); // the device restarts once its answer is out
    return usb::kSuccess;
}

// The opcodes answered in boot-loader mode; process() answers every other one with kNotInThisMode
// without running it.
bool Kl450Model::allowedInBootLoader(std::uint16_t opcode) const
{
    switch (opcode) {
    case 0x782A:
    case 0x7807:
    case 0x7701:
    case 0x782D:
    case 0x7812:
    case 0x7813:
    case 0x7815:
    case 0x7712:
    case 0x7713:
    case 0x7714:
    // The buffer size: a download's pieces are sized by it.
    case 0x7811:
        return true;
    default:
        return false;
    }
}

// Runs one complete command and stores its answer: opcode and parameters are split off and logged,
// the opcode runs unless the boot loader refuses it, then any injected fault for that opcode
// reshapes the answer. The answer is the echoed opcode, the status word, then the payload.
void Kl450Model::process(Lock& lock, const Bytes& command, std::uint32_t announced)
{
    (void)lock;
    CommandRecord record;
    record.announced = announced;
    record.received = command.size();
    std::uint16_t status = kSuccess;
    Bytes payload;
    // A command under two bytes is logged with opcode 0, so its answer echoes 0x0000 with
    // kBadParameter.
    if (command.size() < 2) {
        mViolations.push_back("command shorter than its opcode");
        status = kBadParameter;
    } else {
        record.opcode = Get16(command, 0);
        record.parameters.assign(command.begin() + 2, command.end());
        if (mMode == kl450::kModeBootLoader && !allowedInBootLoader(record.opcode))
            status = kNotInThisMode;
        else
            payload = execute(record.opcode, record.parameters, status);
    }
    // Every command is logged, refused and malformed ones included, before faults are applied.
    mLog.push_back(record);

    Bytes answer;
    Put16(answer, record.opcode);
    const auto fault = mFaults.find(record.opcode);
    // An injected status or payload overrides what execution produced, even a boot-loader refusal;
    // the command's effects on state have already happened.
    if (fault != mFaults.end() && fault->second.status)
        status = *fault->second.status;
    if (fault != mFaults.end() && fault->second.payload)
        payload = *fault->second.payload;
    Put16(answer, status);
    answer.insert(answer.end(), payload.begin(), payload.end());
    if (fault != mFaults.end()) {
        // A silent fault stores no answer and wakes no one, so the host's read times out; an
        // earlier unread answer, if any, stays.
        if (fault->second.silent)
            return;
        // Applied in this order: clearing, padding, cutting. A no-answer fault with oversize=10
        // gives ten 0x5A bytes, and truncate=3 on a six-byte answer leaves the echoed opcode and
        // the first status byte.
        if (fault->second.noAnswer)
            answer.clear();
        if (fault->second.oversize > answer.size())
            answer.resize(fault->second.oversize, 0x5A);
        if (fault->second.truncate > 0 && fault->second.truncate < answer.size())
            answer.resize(fault->second.truncate);
    }
    mAnswer = std::move(answer);
    wake();
}

Bytes Kl450Model::infoStrings(bool variant) const
{
    (void)variant;
    // Free uses the used bytes capped at the capacity, so it bottoms out at zero instead of
    // wrapping round.
    const std::uint64_t used = usedSpace();
    Bytes out;
    // The count of texts that follow.
    Put32(out, 6);
    PutText(out, mSerial);
    PutText(out, "KL450");
    PutText(out, "Quenra");
    PutText(out, "Total " + std::to_string(mCapacity));
    PutText(out, "Used " + std::to_string(used));
    PutText(out, "Free " + std::to_string(mCapacity - std::min(used, mCapacity)));
    return out;
}

// Device-originated events are dropped while the pipe is off; events requested by the host through
// 0x7815 are queued regardless.
void Kl450Model::queueEvent(std::uint16_t word, bool fromDevice)
{
    if (fromDevice && !mPipeOn)
        return;
    mEvents.push_back(word);
}

// Storage and measurement opcodes are tried first; only when both decline does the switch run, and
// an opcode none of them knows answers kUnknownOpcode with no payload.
Bytes Kl450Model::execute(std::uint16_t opcode, const Bytes& p, std::uint16_t& status)
{
    Bytes out;
    if (executeStorage(opcode, p, status, out) || executeMeasurement(opcode, p, status, out))
        return out;

    switch (opcode) {
    case 0x0000:
        PutText(out, "KL450");
        break;
    case 0x7701:
        // Version texts are always eight bytes: shorter ones are padded with spaces, longer ones
        // cut.
        out.assign(mFirmwareVersion.begin(), mFirmwareVersion.end());
        out.resize(8, ' ');
        break;
    case 0x782D:
        out.assign(mBootloaderVersion.begin(), mBootloaderVersion.end());
        out.resize(8, ' ');
        break;
    case 0x7714: // RebootDevice
        PutText(out, "Reboot");
        // Only marks the restart; readPipe performs it after this answer is read, coming back in
        // general mode.
        mReenumeratePending = true;
        mModeAfterReenumerate = kl450::kModeGeneral;
        break;
    case 0x7807:
        out = mChipId;
        break;
    case 0x7810: // EnterBootLoader
        if (!Need(p, 4, status))
            break;
        // The four parameter bytes, read big-endian, must equal the guard; a mismatch answers
        // kGuardMismatch and no restart is marked.
        if (Get32(p, 0) != kl450::kBootLoaderGuard) {
            status = kGuardMismatch;
            break;
        }
        PutText(out, "BootLoader");
        mReenumeratePending = true;
        // The mode after the restart is settable, so a test can have a device that does not stay
        // in the boot loader.
        mModeAfterReenumerate = mBootLoaderEntryMode;
        break;
    case 0x7811:
        Put32(out, mBufferSize);
        break;
    case 0x7812:
        out = infoStrings(false);
        break;
    case 0x7813:
        if (Need(p, 1, status)) {
            mPipeOn = p[0] != 0;
            PutText(out, mPipeOn ? "PIPE on" : "PIPE off");
        }
        break;
    case 0x7815: // GenerateInterrupt: queued whether the pipe is on or not
        if (Need(p, 2, status)) {
            queueEvent(Get16(p, 0), false);
            PutText(out, "OK");
        }
        break;
    case 0x7829:
        if (Need(p, 1, status)) {
            // Modes 0 to 4 are accepted; the change queues a device event, which is dropped while
            // the pipe is off.
            if (p[0] > 4)
                status = kBadParameter;
            else {
                mMode = p[0];
                queueEvent(0x2251, true);
            }
        }
        break;
    case 0x782A:
        out.push_back(mMode);
        break;
    case 0x7830:
        Put16(out, 2);
        Put16(out, 0);
        PutUtf16(out, "English");
        Put16(out, 1);
        PutUtf16(out, "Deutsch");
        break;
    case 0x7831:
        if (Need(p, 2, status)) {
            // Only the two language ids that 0x7830 lists are accepted.
            if (Get16(p, 0) > 1)
                status = kBadParameter;
            else
                mLanguage = Get16(p, 0);
        }
        break;
    case 0x7834:
        if (Need(p, 1, status))
            queueEvent(p[0] ? 0x2206 : 0x2207, true);
        break;
    case 0x7900:
    case 0x7901:
        // Only the length is checked; these change nothing.
        Need(p, 4, status);
        break;
    case 0x7903:
        // The image must be exactly 77,440 bytes; any other size is refused and the shown image
        // stays.
        if (p.size() != 77440)
            status = kBadParameter;
        else
            mDisplayedImage = p;
        break;
    case 0x7904:
        // Exactly seven bytes replace the clock, which 0x970A reads back unchanged.
        if (p.size() != 7)
            status = kBadParameter;
        else
            mClock = p;
        break;
    case 0x7905:
        out = mBattery;
        break;
    case 0x970A:
        out = mClock;
        break;
    default:
        status = kUnknownOpcode;
        break;
    }
    return out;
}

void Kl450Model::setFault(std::uint16_t opcode, const Fault& fault)
{
    Lock lock(mMutex);
    mFaults[opcode] = fault;
}

void Kl450Model::clearFaults()
{
    Lock lock(mMutex);
    mFaults.clear();
}

void Kl450Model::setStall(std::uint8_t endpoint, bool stalled)
{
    Lock lock(mMutex);
    mStalled[endpoint] = stalled;
}

void Kl450Model::setFailAnnouncement(bool fail)
{
    Lock lock(mMutex);
    mFailAnnouncement = fail;
}

void Kl450Model::setChipId(const Bytes& bytes)
{
    Lock lock(mMutex);
    mChipId = bytes;
}

void Kl450Model::setFirmwareVersion(const std::string& text)
{
    Lock lock(mMutex);
    mFirmwareVersion = text;
}

void Kl450Model::setBufferSize(std::uint32_t raw)
{
    Lock lock(mMutex);
    mBufferSize = raw;
}

std::uint32_t Kl450Model::bufferSize() const
{
    Lock lock(mMutex);
    return mBufferSize;
}

// A press queues two device events, none while the pipe is off; the reader is woken after the lock
// is released.
void Kl450Model::pressButton()
{
    {
        Lock lock(mMutex);
        queueEvent(0x0001, true);
        queueEvent(0x0002, true);
    }
    wake();
}

void Kl450Model::raiseEvent(std::uint16_t word)
{
    {
        Lock lock(mMutex);
        queueEvent(word, true);
    }
    wake();
}

void Kl450Model::setBattery(const Bytes& sixBytes)
{
    Lock lock(mMutex);
    mBattery = sixBytes;
}

std::uint8_t Kl450Model::mode() const
{
    Lock lock(mMutex);
    return mMode;
}

bool Kl450Model::pipeOn() const
{
    Lock lock(mMutex);
    return mPipeOn;
}

// Returns a copy, so the caller can go through it while commands keep arriving.
std::vector<Kl450Model::CommandRecord> Kl450Model::commandLog() const
{
    Lock lock(mMutex);
    return mLog;
}

void Kl450Model::clearCommandLog()
{
    Lock lock(mMutex);
    mLog.clear();
}

std::vector<std::string> Kl450Model::violations() const
{
    Lock lock(mMutex);
    return mViolations;
}

std::size_t Kl450Model::pendingEvents() const
{
    Lock lock(mMutex);
    return mEvents.size();
}

Bytes Kl450Model::displayedImage() const
{
    Lock lock(mMutex);
    return mDisplayedImage;
}

// Called with the lock held. The default 0x8000 gives 32,728-byte pieces; a buffer of 40 bytes or
// less gives 0.
std::uint32_t Kl450Model::writePiece() const
{
    return mBufferSize > 40 ? mBufferSize - 40 : 0;
}

unsigned Kl450Model::reenumerateDelayMs() const
{
    Lock lock(mMutex);
    return mReenumerateDelayMs;
}

void Kl450Model::setBootLoaderEntryMode(std::uint8_t mode)
{
    Lock lock(mMutex);
    mBootLoaderEntryMode = mode;
}

void Kl450Model::setReenumerateDelay(unsigned milliseconds)
{
    Lock lock(mMutex);
    mReenumerateDelayMs = milliseconds;
}

std::size_t Kl450Model::openCount() const
{
    Lock lock(mMutex);
    return mOpenCount;
}

} // namespace qnd::sim
