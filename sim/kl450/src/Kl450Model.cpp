#include "qnd/sim/Kl450Model.h"

#include "kl450/DeviceConstants.h"

#include <algorithm>
#include <cstring>

namespace qnd::sim {

namespace {

using Bytes = Kl450Model::Bytes;

void Put16(Bytes& out, std::uint16_t value)
{
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

void Put32(Bytes& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void PutFloat(Bytes& out, float value)
{
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof(bits));
    Put32(out, bits);
}

void PutText(Bytes& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
    out.push_back(0);
}

void PutUtf16(Bytes& out, const std::string& text)
{
    for (char c : text) {
        out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
}

std::uint16_t Get16(const Bytes& in, std::size_t at)
{
    return static_cast<std::uint16_t>((in[at] << 8) | in[at + 1]);
}

std::uint32_t Get32(const Bytes& in, std::size_t at)
{
    return (static_cast<std::uint32_t>(in[at]) << 24) | (static_cast<std::uint32_t>(in[at + 1]) << 16) |
           (static_cast<std::uint32_t>(in[at + 2]) << 8) | in[at + 3];
}

bool EndsWith(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Stem(const std::string& name)
{
    const auto dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// A short mono tone as a PCM WAV file (8 kHz, 8 bits).
Bytes ToneWav(std::size_t samples, unsigned period)
{
    auto put32le = [](Bytes& out, std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    Bytes out{'R', 'I', 'F', 'F'};
    put32le(out, static_cast<std::uint32_t>(36 + samples));
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0});
    put32le(out, 8000);
    put32le(out, 8000);
    out.insert(out.end(), {1, 0, 8, 0, 'd', 'a', 't', 'a'});
    put32le(out, static_cast<std::uint32_t>(samples));
    for (std::size_t i = 0; i < samples; ++i)
        out.push_back(static_cast<std::uint8_t>((i % period) < period / 2 ? 0xA0 : 0x60));
    return out;
}

// A 24-bit BMP of one colour, `side` pixels square (rows padded to four bytes).
Bytes PlainBmp(std::uint32_t side, std::uint8_t blue, std::uint8_t green, std::uint8_t red)
{
    auto put32le = [](Bytes& out, std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    const std::uint32_t row = (side * 3 + 3) / 4 * 4;
    Bytes out{'B', 'M'};
    put32le(out, 54 + row * side);
    put32le(out, 0);
    put32le(out, 54);
    put32le(out, 40);
    put32le(out, side);
    put32le(out, side);
    out.insert(out.end(), {1, 0, 24, 0});
    for (int i = 0; i < 6; ++i)
        put32le(out, i == 1 ? row * side : 0);
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x)
            out.insert(out.end(), {blue, green, red});
        out.resize(out.size() + (row - side * 3), 0);
    }
    return out;
}

} // namespace

const std::map<std::string, Bytes>& Kl450Model::builtInFiles()
{
    static const std::map<std::string, Bytes> files = [] {
        std::map<std::string, Bytes> made;
        made["Wallpaper.bmp"] = PlainBmp(32, 0x40, 0x80, 0xC0);
        made["StartSound.wav"] = ToneWav(2000, 16);
        made["EndSound.wav"] = ToneWav(1500, 24);
        made["Multicolor.wav"] = ToneWav(1000, 8);
        Bytes settings(20, 0);
        for (std::size_t i = 0; i < settings.size(); ++i)
            settings[i] = static_cast<std::uint8_t>(i + 1);
        made["DeviceConfig.dat"] = settings;
        Bytes matrix(36, 0);
        for (std::size_t i = 0; i < matrix.size(); i += 12)
            matrix[i + 3] = 0x3F; // 1.0f on the diagonal, big-endian
        for (std::size_t i = 0; i < matrix.size(); i += 16)
            matrix[i + 2] = 0x80;
        made["InvMatrix_complete.dat"] = matrix;
        return made;
    }();
    return files;
}

const Bytes* Kl450Model::readableFile(const std::string& name) const
{
    const auto stored = mFiles.find(name);
    if (stored != mFiles.end())
        return &stored->second;
    const auto builtIn = builtInFiles().find(name);
    return builtIn == builtInFiles().end() ? nullptr : &builtIn->second;
}

Kl450Model::Kl450Model(std::string serial) : mSerial(std::move(serial)) {}

usb::DeviceInfo Kl450Model::describe() const
{
    Lock lock(mMutex);
    usb::DeviceInfo info;
    info.vendorId = kl450::kVendorId;
    info.productId = kl450::kProductId;
    info.release = mMode == kl450::kModeBootLoader ? kl450::kReleaseBootLoader : kl450::kReleaseFirmware;
    info.deviceClass = 0xFF;
    info.serial = mSerial;
    info.product = "KL450";
    info.manufacturer = "Quenra";
    return info;
}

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
    if (setup.requestType == kl450::kAnnounceRequestType && setup.request == kl450::kAnnounceRequest) {
        if (mFailAnnouncement)
            return usb::kErrorPipe;
        if (mAnswer)
            mViolations.push_back("length announced before the previous answer was read");
        mAnnounced = (static_cast<std::uint32_t>(setup.value) << 16) | setup.index;
        mArmed = true;
        mCommand.clear();
        return usb::kSuccess;
    }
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
    if (!mArmed) {
        mViolations.push_back("command without a length announcement");
        process(lock, data, static_cast<std::uint32_t>(data.size()));
        return usb::kSuccess;
    }
    mCommand.insert(mCommand.end(), data.begin(), data.end());
    if (mCommand.size() < mAnnounced)
        return usb::kSuccess;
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
            data = {static_cast<std::uint8_t>(word), static_cast<std::uint8_t>(word >> 8)};
            if (data.size() > maxLength)
                data.resize(maxLength);
            return usb::kSuccess;
        }
        if (endpoint != kl450::kAnswerEndpoint)
            return usb::kErrorPipe;
        if (!mAnswer)
            return usb::kErrorTimeout;
        Bytes answer = std::move(*mAnswer);
        mAnswer.reset();
        if (answer.size() > maxLength)
            return usb::kErrorOverflow;
        data = std::move(answer);
        if (mReenumeratePending) {
            mReenumeratePending = false;
            mMode = mModeAfterReenumerate;
            mOpenFile.clear();
            mEvents.clear();
            reenumerateNow = true;
        }
    }
    if (reenumerateNow)
        reenumerate(); // the device restarts once its answer is out
    return usb::kSuccess;
}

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

void Kl450Model::process(Lock& lock, const Bytes& command, std::uint32_t announced)
{
    (void)lock;
    CommandRecord record;
    record.announced = announced;
    record.received = command.size();
    std::uint16_t status = kSuccess;
    Bytes payload;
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
    mLog.push_back(record);

    Bytes answer;
    Put16(answer, record.opcode);
    const auto fault = mFaults.find(record.opcode);
    if (fault != mFaults.end() && fault->second.status)
        status = *fault->second.status;
    if (fault != mFaults.end() && fault->second.payload)
        payload = *fault->second.payload;
    Put16(answer, status);
    answer.insert(answer.end(), payload.begin(), payload.end());
    if (fault != mFaults.end()) {
        if (fault->second.silent)
            return;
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

std::string Kl450Model::utf16Name(const Bytes& parameters, std::size_t& end)
{
    std::string name;
    std::size_t i = 0;
    for (; i + 1 < parameters.size(); i += 2) {
        if (parameters[i] == 0 && parameters[i + 1] == 0)
            break;
        name.push_back(parameters[i + 1] == 0 ? static_cast<char>(parameters[i]) : '?');
    }
    end = i + 2; // past the zero unit
    return name;
}

bool Kl450Model::validFileName(const std::string& name)
{
    return !name.empty() && name.size() <= 255 && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

Bytes Kl450Model::infoStrings(bool variant) const
{
    (void)variant;
    const std::uint64_t used = usedSpace();
    Bytes out;
    Put32(out, 6);
    PutText(out, mSerial);
    PutText(out, "KL450");
    PutText(out, "Quenra");
    PutText(out, "Total " + std::to_string(mCapacity));
    PutText(out, "Used " + std::to_string(used));
    PutText(out, "Free " + std::to_string(mCapacity - std::min(used, mCapacity)));
    return out;
}

Bytes Kl450Model::fandeckList() const
{
    Bytes out;
    Put16(out, 0);
    std::uint16_t count = 0;
    Bytes entries;
    for (const auto& [name, content] : mFiles) {
        if (!EndsWith(name, ".fdk"))
            continue;
        const std::string stem = Stem(name);
        const auto state = mFandeckStates.find(stem);
        PutUtf16(entries, stem);
        entries.push_back(state == mFandeckStates.end() ? 1 : state->second);
        PutUtf16(entries, "1.0");
        PutUtf16(entries, "Edition");
        PutUtf16(entries, "Supplier");
        PutUtf16(entries, "Text");
        PutUtf16(entries, "FID-" + stem);
        PutUtf16(entries, "SKU-" + stem);
        PutUtf16(entries, name);
        Put32(entries, static_cast<std::uint32_t>(content.size()));
        ++count;
    }
    Put16(out, count);
    out.insert(out.end(), entries.begin(), entries.end());
    return out;
}

void Kl450Model::queueEvent(std::uint16_t word, bool fromDevice)
{
    if (fromDevice && !mPipeOn)
        return;
    mEvents.push_back(word);
}

Bytes Kl450Model::execute(std::uint16_t opcode, const Bytes& p, std::uint16_t& status)
{
    Bytes out;
    auto need = [&](std::size_t n) {
        if (p.size() < n) {
            status = kBadParameter;
            return false;
        }
        return true;
    };
    auto zName = [&](std::size_t from, std::string& name) {
        const auto zero =
            std::find(p.begin() + static_cast<std::ptrdiff_t>(std::min(from, p.size())), p.end(), 0);
        if (zero == p.end())
            return false;
        name.assign(p.begin() + static_cast<std::ptrdiff_t>(from), zero);
        return validFileName(name);
    };

    switch (opcode) {
    case 0x0000:
        PutText(out, "KL450");
        break;
    case 0x7701:
        out.assign(mFirmwareVersion.begin(), mFirmwareVersion.end());
        out.resize(8, ' ');
        break;
    case 0x782D:
        out.assign(mBootloaderVersion.begin(), mBootloaderVersion.end());
        out.resize(8, ' ');
        break;
    case 0x7712: // DownloadData, boot loader only
        if (mMode != kl450::kModeBootLoader)
            status = kNotInThisMode;
        else if (need(8)) {
            const std::uint32_t offset = Get32(p, 0);
            const std::uint32_t length = Get32(p, 4);
            // A piece larger than the device's buffer cannot arrive whole.
            if (length != p.size() - 8 || offset > (64u << 20) || length > writePiece())
                status = kBadParameter;
            else {
                if (mRam.size() < offset + length)
                    mRam.resize(offset + length, 0);
                std::copy(p.begin() + 8, p.end(), mRam.begin() + offset);
            }
        }
        break;
    case 0x7713: // FlashData, boot loader only
        if (mMode != kl450::kModeBootLoader)
            status = kNotInThisMode;
        else if (need(5)) {
            const std::uint8_t type = p[0];
            const std::uint32_t total = Get32(p, 1);
            if ((type != 1 && type != 2 && type != 6) || total != mRam.size())
                status = kBadParameter;
            else {
                mFlashed[type] = mRam;
                mRam.clear();
            }
        }
        break;
    case 0x7714: // RebootDevice
        PutText(out, "Reboot");
        mReenumeratePending = true;
        mModeAfterReenumerate = kl450::kModeGeneral;
        break;
    case 0x7720: // FileOpen
    {
        std::string name;
        if (!need(2) || !zName(1, name) || (p[0] != 1 && p[0] != 2)) {
            status = kBadParameter;
            break;
        }
        if (p[0] == 1 && readableFile(name) == nullptr) {
            status = kFileNotFound;
            break;
        }
        if (p[0] == 2)
            mFiles[name].clear();
        mOpenFile = name;
        mOpenMode = p[0];
        mReadOffset = 0;
        break;
    }
    case 0x7721: // FileClose
        if (mOpenFile.empty()) {
            status = kNoFileOpen;
            break;
        }
        if (EndsWith(mOpenFile, ".fdk") && mFandeckStates.count(Stem(mOpenFile)) == 0)
            mFandeckStates[Stem(mOpenFile)] = 1;
        mOpenFile.clear();
        mOpenMode = 0;
        break;
    case 0x7722: // FileRead
    {
        if (mOpenFile.empty() || mOpenMode != 1) {
            status = kNoFileOpen;
            break;
        }
        static const Bytes kNone;
        const Bytes* stored = readableFile(mOpenFile);
        const Bytes& content = stored ? *stored : kNone;
        const std::size_t piece = std::min<std::size_t>(mBufferSize, content.size() - mReadOffset);
        Put32(out, static_cast<std::uint32_t>(piece));
        out.insert(out.end(), content.begin() + static_cast<std::ptrdiff_t>(mReadOffset),
                   content.begin() + static_cast<std::ptrdiff_t>(mReadOffset + piece));
        mReadOffset += piece;
        break;
    }
    case 0x7723: // FileWrite
    {
        if (mOpenFile.empty() || mOpenMode != 2) {
            status = kNoFileOpen;
            break;
        }
        if (!need(4) || Get32(p, 0) != p.size() - 4 || Get32(p, 0) > writePiece()) {
            status = kBadParameter;
            break;
        }
        if (usedSpace() + (p.size() - 4) > mCapacity) {
            status = kStorageFull;
            break;
        }
        Bytes& content = mFiles[mOpenFile];
        content.insert(content.end(), p.begin() + 4, p.end());
        break;
    }
    case 0x7725: // FileDelete
    {
        std::string name;
        if (!zName(0, name)) {
            status = kBadParameter;
            break;
        }
        if (mFiles.erase(name) == 0) {
            status = kFileNotFound;
            break;
        }
        if (EndsWith(name, ".fdk"))
            mFandeckStates.erase(Stem(name));
        break;
    }
    case 0x7807:
        out = mChipId;
        break;
    case 0x7810: // EnterBootLoader
        if (!need(4))
            break;
        if (Get32(p, 0) != kl450::kBootLoaderGuard) {
            status = kGuardMismatch;
            break;
        }
        PutText(out, "BootLoader");
        mReenumeratePending = true;
        mModeAfterReenumerate = mBootLoaderEntryMode;
        break;
    case 0x7811:
        Put32(out, mBufferSize);
        break;
    case 0x7812:
        out = infoStrings(false);
        break;
    case 0x7813:
        if (need(1)) {
            mPipeOn = p[0] != 0;
            PutText(out, mPipeOn ? "PIPE on" : "PIPE off");
        }
        break;
    case 0x7815: // GenerateInterrupt: queued whether the pipe is on or not
        if (need(2)) {
            queueEvent(Get16(p, 0), false);
            PutText(out, "OK");
        }
        break;
    case 0x7816:
        out = mPreview;
        break;
    case 0x7817:
        for (float v : mLabA)
            PutFloat(out, v);
        for (float v : mLabD65)
            PutFloat(out, v);
        out.push_back(mAperture);
        break;
    case 0x7818: // CalibrateDevice
        queueEvent(0x2252, true);
        if (mCalibrationFails)
            queueEvent(0x2255, true);
        else {
            mCalibrated = true;
            mTimeToCalibrate = 3600;
            queueEvent(0x2253, true);
        }
        break;
    case 0x7819:
        Put16(out, static_cast<std::uint16_t>(mRecords.size()));
        break;
    case 0x7820:
        if (need(2)) {
            const std::uint16_t index = Get16(p, 0);
            if (index >= mRecords.size())
                status = kBadParameter;
            else
                out = mRecords[index];
        }
        break;
    case 0x7821:
        out = fandeckList();
        break;
    case 0x7822: // SetFandeck
    {
        std::size_t end = 0;
        const std::string name = utf16Name(p, end);
        if (end >= p.size() + 1 || end >= p.size() || mFandeckStates.count(name) == 0 || p[end] > 2) {
            status = kBadParameter;
            break;
        }
        if (p[end] == 2)
            for (auto& [other, state] : mFandeckStates)
                if (state == 2)
                    state = 1;
        mFandeckStates[name] = p[end];
        break;
    }
    case 0x7823:
        out = mMultiColor;
        break;
    case 0x7824:
        if (need(1)) {
            if (p[0] > 2)
                status = kBadParameter;
            else {
                mAperture = p[0];
                queueEvent(0x2250, true);
            }
        }
        break;
    case 0x7825:
        out.push_back(mAperture);
        break;
    case 0x7828:
        out.push_back(mCalibrated ? 1 : 0);
        break;
    case 0x7829:
        if (need(1)) {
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
    case 0x782E:
        Put32(out, mTimeToCalibrate);
        break;
    case 0x7830:
        Put16(out, 2);
        Put16(out, 0);
        PutUtf16(out, "English");
        Put16(out, 1);
        PutUtf16(out, "Deutsch");
        break;
    case 0x7831:
        if (need(2)) {
            if (Get16(p, 0) > 1)
                status = kBadParameter;
            else
                mLanguage = Get16(p, 0);
        }
        break;
    case 0x7832: // DeleteFandeck
    {
        std::size_t end = 0;
        const std::string name = utf16Name(p, end);
        if (end > p.size() || mFandeckStates.erase(name) == 0) {
            status = kBadParameter;
            break;
        }
        mFiles.erase(name + ".fdk");
        break;
    }
    case 0x7833: // DeleteRecordData
        if (need(6)) {
            const std::uint16_t index = Get16(p, 0);
            const std::uint32_t guard = Get32(p, 2);
            if (guard != 0) {
                if (guard != kl450::kDeleteAllRecordsGuard || index != 0)
                    status = kGuardMismatch;
                else
                    mRecords.clear();
            } else if (index >= mRecords.size())
                status = kBadParameter;
            else
                mRecords.erase(mRecords.begin() + index);
            Put16(out, static_cast<std::uint16_t>(mRecords.size()));
        }
        break;
    case 0x7834:
        if (need(1))
            queueEvent(p[0] ? 0x2206 : 0x2207, true);
        break;
    case 0x7835: // TriggerMeasurement
        if (need(1)) {
            if (!mCalibrated)
                queueEvent(0x2256, true);
            else {
                mAperture = p[0] <= 2 ? p[0] : mAperture;
                queueEvent(0x2203, true);
                queueEvent(0x2204, true);
                queueEvent(0x2208, true);
            }
        }
        break;
    case 0x7836:
        if (p.size() != 20)
            status = kBadParameter;
        else
            mDeltaE = p;
        break;
    case 0x7837:
        out = mDeltaE;
        break;
    case 0x7900:
    case 0x7901:
        need(4);
        break;
    case 0x7903:
        if (p.size() != 77440)
            status = kBadParameter;
        else
            mDisplayedImage = p;
        break;
    case 0x7904:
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

void Kl450Model::expireCalibration()
{
    {
        Lock lock(mMutex);
        mCalibrated = false;
        mTimeToCalibrate = 0;
        queueEvent(0x2254, true);
    }
    wake();
}

void Kl450Model::setCalibrated(bool calibrated)
{
    Lock lock(mMutex);
    mCalibrated = calibrated;
}

void Kl450Model::setCalibrationFails(bool fails)
{
    Lock lock(mMutex);
    mCalibrationFails = fails;
}

void Kl450Model::addRecord(const Bytes& payload)
{
    Lock lock(mMutex);
    mRecords.push_back(payload);
}

bool Kl450Model::addRecords(const Bytes& payload, std::size_t count)
{
    Lock lock(mMutex);
    // The record count and indexes travel as 16 bits.
    if (payload.size() < 2 || count > 0xFFFF - mRecords.size())
        return false;
    mRecords.reserve(mRecords.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
        Bytes record = payload;
        record[0] = static_cast<std::uint8_t>(mRecords.size() >> 8);
        record[1] = static_cast<std::uint8_t>(mRecords.size());
        mRecords.push_back(std::move(record));
    }
    return true;
}

void Kl450Model::setMultiColor(const Bytes& payload)
{
    Lock lock(mMutex);
    mMultiColor = payload;
}

void Kl450Model::setPreview(const Bytes& payload)
{
    Lock lock(mMutex);
    mPreview = payload;
}

void Kl450Model::setBattery(const Bytes& sixBytes)
{
    Lock lock(mMutex);
    mBattery = sixBytes;
}

void Kl450Model::setLab(const float labA[3], const float labD65[3])
{
    Lock lock(mMutex);
    std::copy(labA, labA + 3, mLabA);
    std::copy(labD65, labD65 + 3, mLabD65);
}

void Kl450Model::putFile(const std::string& name, const Bytes& content)
{
    Lock lock(mMutex);
    mFiles[name] = content;
    if (EndsWith(name, ".fdk") && mFandeckStates.count(Stem(name)) == 0)
        mFandeckStates[Stem(name)] = 1;
}

std::uint64_t Kl450Model::usedSpace() const
{
    std::uint64_t used = 0;
    for (const auto& [name, content] : mFiles)
        used += content.size();
    return used;
}

std::uint64_t Kl450Model::freeSpace() const
{
    Lock lock(mMutex);
    return mCapacity - std::min(usedSpace(), mCapacity);
}

std::optional<Bytes> Kl450Model::file(const std::string& name) const
{
    Lock lock(mMutex);
    const Bytes* found = readableFile(name);
    if (found == nullptr)
        return std::nullopt;
    return *found;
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

Bytes Kl450Model::flashedImage(std::uint8_t type) const
{
    Lock lock(mMutex);
    const auto found = mFlashed.find(type);
    return found == mFlashed.end() ? Bytes() : found->second;
}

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
