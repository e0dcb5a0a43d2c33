// The simulated colour-matching device's storage: the built-in files, the flat file
// system with its capacity, the fandecks stored in it, and the boot loader's RAM and flash.

#include "qnd/sim/Kl450Model.h"

#include "Kl450Bytes.h"
#include "kl450/DeviceConstants.h"

#include <algorithm>

namespace qnd::sim {

using namespace kl450bytes;

namespace {

// A short mono tone as a PCM WAV file (8 kHz, 8 bits).
Bytes ToneWav(std::size_t samples, unsigned period)
{
    auto put32le = [](Bytes& out, std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            out.push_back(static_cast<std::uint8_t>(value >> shift));
    };
    Bytes out{'R', 'I', 'F', 'F'};
    // The RIFF size counts everything after its own eight bytes: 36 bytes of WAVE and fmt header
    // plus one byte per sample.
    put32le(out, static_cast<std::uint32_t>(36 + samples));
    // A 16-byte fmt chunk with format 1 (PCM) and one channel; the two 8000s that follow are
    // sample rate and byte rate, equal because each sample is a single byte.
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
    // Each row of three-byte pixels is rounded up to a multiple of four: side 32 gives 96 bytes
    // with no padding, side 5 gives 15 rounded up to 16.
    const std::uint32_t row = (side * 3 + 3) / 4 * 4;
    Bytes out{'B', 'M'};
    // The file size is the 54-byte header plus the padded rows; the 54 after the reserved word is
    // where the pixel data starts.
    put32le(out, 54 + row * side);
    put32le(out, 0);
    put32le(out, 54);
    put32le(out, 40);
    // A positive height means rows are stored bottom-up, which makes no difference for a single
    // colour.
    put32le(out, side);
    put32le(out, side);
    out.insert(out.end(), {1, 0, 24, 0});
    for (int i = 0; i < 6; ++i)
        put32le(out, i == 1 ? row * side : 0);
    for (std::uint32_t y = 0; y < side; ++y) {
        for (std::uint32_t x = 0; x < side; ++x)
            out.insert(out.end(), {blue, green, red});
        // These are the pad bytes closing each row, none when side*3 is already a multiple of
        // four.
        out.resize(out.size() + (row - side * 3), 0);
    }
    return out;
}

} // namespace

const std::map<std::string, Bytes>& Kl450Model::builtInFiles()
{
    // Built once on the first call and shared by every model; these files are never counted by
    // usedSpace.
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
    // A stored file shadows a built-in one of the same name, so deleting it makes the built-in
    // readable again.
    const auto stored = mFiles.find(name);
    if (stored != mFiles.end())
        return &stored->second;
    const auto builtIn = builtInFiles().find(name);
    return builtIn == builtInFiles().end() ? nullptr : &builtIn->second;
}

std::string Kl450Model::utf16Name(const Bytes& parameters, std::size_t& end)
{
    std::string name;
    std::size_t i = 0;
    // Two-byte units, low byte first; a unit with a nonzero high byte becomes '?'.
    for (; i + 1 < parameters.size(); i += 2) {
        if (parameters[i] == 0 && parameters[i + 1] == 0)
            break;
        name.push_back(parameters[i + 1] == 0 ? static_cast<char>(parameters[i]) : '?');
    }
    // end is set even without a terminator and then lies past the data: three bytes with no zero
    // unit give i = 2 and end = 4, beyond the size of 3, so callers compare end with the size. For
    // 'a',0,'b',0,0,0,s the name is "ab" and end = 6 points at s.
    end = i + 2; // past the zero unit
    return name;
}

bool Kl450Model::validFileName(const std::string& name)
{
    // All names share one flat directory: 1 to 255 characters with no path separator.
    return !name.empty() && name.size() <= 255 && name.find('/') == std::string::npos &&
           name.find('\\') == std::string::npos;
}

Bytes Kl450Model::fandeckList() const
{
    Bytes out;
    // A zero word comes first, then the count, which is known only after the loop, so the entries
    // are built apart and appended behind it.
    Put16(out, 0);
    std::uint16_t count = 0;
    Bytes entries;
    for (const auto& [name, content] : mFiles) {
        if (!EndsWith(name, ".fdk"))
            continue;
        const std::string stem = Stem(name);
        const auto state = mFandeckStates.find(stem);
        PutUtf16(entries, stem);
        // A fandeck file with no recorded state is listed with state 1.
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

// The flat file system, the fandecks stored in it and the boot loader's RAM and flash.
bool Kl450Model::executeStorage(std::uint16_t opcode, const Bytes& p, std::uint16_t& status, Bytes& out)
{
    auto zName = [&](std::size_t from, std::string& name) {
        // The search start is clamped to the size so the iterator stays in range; without a zero
        // byte there is no name.
        const auto zero =
            std::find(p.begin() + static_cast<std::ptrdiff_t>(std::min(from, p.size())), p.end(), 0);
        if (zero == p.end())
            return false;
        name.assign(p.begin() + static_cast<std::ptrdiff_t>(from), zero);
        return validFileName(name);
    };

    switch (opcode) {
    case 0x7712: // DownloadData, boot loader only
        if (mMode != kl450::kModeBootLoader)
            status = kNotInThisMode;
        else if (Need(p, 8, status)) {
            const std::uint32_t offset = Get32(p, 0);
            const std::uint32_t length = Get32(p, 4);
            // A piece larger than the device's buffer cannot arrive whole.
            if (length != p.size() - 8 || offset > (64u << 20) || length > writePiece())
                status = kBadParameter;
            else {
                // RAM grows zero-filled to cover the piece, so pieces may arrive in any order:
                // offset 100 with length 10 into empty RAM makes 110 bytes, the first 100 of them
                // zero.
                if (mRam.size() < offset + length)
                    mRam.resize(offset + length, 0);
                std::copy(p.begin() + 8, p.end(), mRam.begin() + offset);
            }
        }
        break;
    case 0x7713: // FlashData, boot loader only
        if (mMode != kl450::kModeBootLoader)
            status = kNotInThisMode;
        else if (Need(p, 5, status)) {
            const std::uint8_t type = p[0];
            const std::uint32_t total = Get32(p, 1);
            // Only types 1, 2 and 6 are taken, and the declared total must match all RAM
            // downloaded so far. On success RAM is emptied for the next image.
            if ((type != 1 && type != 2 && type != 6) || total != mRam.size())
                status = kBadParameter;
            else {
                mFlashed[type] = mRam;
                mRam.clear();
            }
        }
        break;
    case 0x7720: // FileOpen
    {
        std::string name;
        // Mode byte 1 reads and 2 writes, then a zero-ended name follows; any failure here reports
        // kBadParameter, replacing whatever Need set.
        if (!Need(p, 2, status) || !zName(1, name) || (p[0] != 1 && p[0] != 2)) {
            status = kBadParameter;
            break;
        }
        if (p[0] == 1 && readableFile(name) == nullptr) {
            status = kFileNotFound;
            break;
        }
        // Write mode truncates a stored file or creates an empty one, which from then on shadows
        // any built-in file of that name.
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
        // A fandeck written through the file commands becomes known at close with state 1; one
        // already known keeps its state.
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
        // Each read returns up to mBufferSize bytes and advances the offset; at the end of the
        // file a read returns length zero.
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
        // The 32-bit length must match the bytes that follow and must not exceed writePiece().
        if (!Need(p, 4, status) || Get32(p, 0) != p.size() - 4 || Get32(p, 0) > writePiece()) {
            status = kBadParameter;
            break;
        }
        // The check counts every stored file, including what this one already holds; built-in
        // files are not counted.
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
        // Only stored files can be deleted; a name that exists only as a built-in file gives
        // kFileNotFound.
        if (mFiles.erase(name) == 0) {
            status = kFileNotFound;
            break;
        }
        if (EndsWith(name, ".fdk"))
            mFandeckStates.erase(Stem(name));
        break;
    }
    case 0x7821:
        out = fandeckList();
        break;
    case 0x7822: // SetFandeck
    {
        std::size_t end = 0;
        const std::string name = utf16Name(p, end);
        // The state byte must follow the terminator, so end must index into the parameters; a
        // missing terminator also pushes end past the size.
        if (end >= p.size() + 1 || end >= p.size() || mFandeckStates.count(name) == 0 || p[end] > 2) {
            status = kBadParameter;
            break;
        }
        // At most one fandeck holds state 2: setting it demotes any other holder to 1.
        if (p[end] == 2)
            for (auto& [other, state] : mFandeckStates)
                if (state == 2)
                    state = 1;
        mFandeckStates[name] = p[end];
        break;
    }
    case 0x7832: // DeleteFandeck
    {
        std::size_t end = 0;
        const std::string name = utf16Name(p, end);
        // The fandeck must be known; removing it also removes its .fdk file, if one is stored.
        if (end > p.size() || mFandeckStates.erase(name) == 0) {
            status = kBadParameter;
            break;
        }
        mFiles.erase(name + ".fdk");
        break;
    }
    default:
        return false;
    }
    return true;
}

void Kl450Model::putFile(const std::string& name, const Bytes& content)
{
    Lock lock(mMutex);
    // No capacity check here, so used space can exceed mCapacity.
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
    // Clamped at zero when putFile has stored more than the capacity.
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

Bytes Kl450Model::flashedImage(std::uint8_t type) const
{
    Lock lock(mMutex);
    const auto found = mFlashed.find(type);
    // A type that was never flashed yields empty bytes.
    return found == mFlashed.end() ? Bytes() : found->second;
}

} // namespace qnd::sim
