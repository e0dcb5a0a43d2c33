// User calibration fits: a 3x3 matrix fitted by least squares from patches
// measured with a reference instrument and with the colorimeter, stored in the
// EEPROM and made active; some fits also leave a text record of the fit.

#include "Internal.h"

#include "qnd/usb/Usb.h"

#include <atomic>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace pim {
namespace {

// Calibrator types allowed to store a fit; the tagged fits accept the same set except types 2 and
// 3.
constexpr TypeSet kFitTypes = Types({2, 3, 4, 9, 11, 12, 19, 20}) | Range(22, 27);
constexpr TypeSet kFitV2Types = Types({4, 9, 11, 12, 19, 20}) | Range(22, 27);

// Folder for the text records of a fit, set by pimSetCalibrationFileFolder; when empty,
// WriteCalibrationFile writes into ".".
std::string gFileFolder;

void PatchXYZ(const dYxy& p, double out[3])
{
    out[0] = (p.x * p.Y) / p.y;
    out[1] = p.Y;
    out[2] = ((1.0 - p.x - p.y) * p.Y) / p.y;
}

// True when any of the three values is exactly zero; a patch like this is refused with
// kPimErrZeroFitValue before any fit.
bool ZeroPatch(const dYxy& p)
{
    return p.Y == 0.0 || p.x == 0.0 || p.y == 0.0;
}

// R (reference XYZ) and K (channel values), three rows of n columns, each
// column times its weight; M = A_solve(R, K).
struct Fit
{
    // Row-major, three rows of n values, with element (r, j) at r*n+j. With n=4, the Y of patch 2
    // is at 1*4+2=6.
    std::vector<double> R, K;
    // Patch-major (3*j+r), so the array can be read as double[n][3] when the text record is
    // written.
    std::vector<double> xyz; // unweighted, patch by patch
    double M[9] = {};
};

// Fills the three arrays, then solves for M. With null weights, every patch counts once and its
// values are left unscaled. Either allocation failure or a nonzero A_solve result is reported as
// kPimErrNoMemory.
PimResult Solve(const dYxy* reference, const double (*channels)[3], const double* weights, int n, Fit& fit)
{
    try {
        // A bad_alloc is caught here and returned as an error code, so it never reaches the extern
        // "C" callers.
        fit.R.assign(std::size_t(3 * n), 0.0);
        fit.K.assign(std::size_t(3 * n), 0.0);
        fit.xyz.assign(std::size_t(3 * n), 0.0);
    } catch (const std::bad_alloc&) {
        return kPimErrNoMemory;
    }
    for (int j = 0; j < n; ++j) {
        double xyz[3];
        PatchXYZ(reference[j], xyz);
        const double w = weights ? weights[j] : 1.0;
        for (int r = 0; r < 3; ++r) {
            fit.xyz[std::size_t(3 * j + r)] = xyz[r];
            fit.R[std::size_t(r * n + j)] = weights ? xyz[r] * w : xyz[r];
            fit.K[std::size_t(r * n + j)] = weights ? channels[j][r] * w : channels[j][r];
        }
    }
    if (A_solve(fit.R.data(), 3, n, fit.K.data(), 3, n, fit.M) != 0)
        return kPimErrNoMemory;
    // A degenerate set of patches has no matrix: nothing is stored or made active.
    for (double v : fit.M)
        if (!std::isfinite(v) || !std::isfinite(float(v)))
            return kPimErrMatrix;
    return 0;
}

// Builds a record from the matrix and the current time in seconds. The four tag bytes are 0xFF
// unless Numbered copies a tag over them.
CalibrationRecord RecordOf(const double M[9])
{
    CalibrationRecord record = {};
    std::memcpy(record.matrix, M, sizeof record.matrix);
    record.time = std::int64_t(std::time(nullptr));
    std::memset(record.tag, 0xFF, 4);
    return record;
}

// "%e" in the "C" locale whatever the host application set.
void AppendNumber(std::string& out, double v)
{
    // Created once, on first use. If newlocale fails, snprintf runs in whatever locale is current.
    // uselocale changes only the calling thread, so other threads keep their locale.
    static const locale_t cLocale = newlocale(LC_NUMERIC_MASK, "C", locale_t(0));
    const locale_t previous = cLocale ? uselocale(cLocale) : locale_t(0);
    char buffer[64];
    const int n = std::snprintf(buffer, sizeof buffer, "%e", v);
    if (previous)
        uselocale(previous);
    // snprintf returns the length it would have written, so the count is clamped to what the
    // buffer holds. A negative result appends nothing.
    if (n > 0)
        out.append(buffer, std::size_t(std::min(n, int(sizeof buffer) - 1)));
}

// Writes the whole string, looping over partial writes and retrying on EINTR. Any other error, or
// a write of zero bytes, returns false so the loop cannot spin forever.
bool WriteAll(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += std::size_t(n);
    }
    return true;
}

// Set 1 fits: checks, factory copy, fit, file, store, activation.
PimResult StoreSet1(DeviceContext* ctx, const dYxy* reference, const double (*channels)[3], int n,
                    const char* fileName, const double* compose)
{
    // Runs before the fit, so the factory copy of set 1 is made even when the fit then fails.
    PIM_TRY(FactoryCopyIfNeeded(ctx));
    Fit fit;
    PIM_TRY(Solve(reference, channels, nullptr, n, fit));
    double stored[9];
    // The fit is combined with compose through MatMult; if the product has a non-finite value,
    // nothing is stored or activated.
    if (compose) {
        if (MatMult(fit.M, 3, 3, compose, 3, 3, stored) != 0 || !AllFinite(stored, 9))
            return kPimErrMatrix;
    } else {
        std::memcpy(stored, fit.M, sizeof stored);
    }
    if (fileName) {
        std::vector<double> xyz(fit.xyz);
        // The file comes before the EEPROM store, and its result is not checked: a file that
        // cannot be written does not stop the store.
        WriteCalibrationFile(fileName, fit.R.data(), fit.K.data(), n, stored,
                             reinterpret_cast<const double(*)[3]>(xyz.data()), channels);
    }
    const CalibrationRecord record = RecordOf(stored);
    PIM_TRY(ChromaStoreCalData_1_ToEEPROM_M(ctx, &record));
    // Set 1 becomes active only once its EEPROM store has succeeded.
    ActivateCalibration(ctx, 1);
    return 0;
}

// Kept apart from Set1Rest so that a closed device is reported before any null-argument error.
PimResult Set1Checks(DeviceContext* ctx)
{
    PIM_TRY(NeedOpen(ctx));
    return 0;
}

// Type check, then the calibration data versions 3 and 6, which are reported as kPimErrOldCalData.
PimResult Set1Rest(DeviceContext* ctx)
{
    PIM_TRY(NeedType(ctx, kFitTypes));
    const std::uint16_t v = ctx->eeprom.calDataVersion;
    if (v == 3 || v == 6)
        return kPimErrOldCalData;
    return 0;
}

// True if any channel of any patch is exactly zero.
bool ZeroChannels(const double (*channels)[3], int n)
{
    for (int j = 0; j < n; ++j)
        for (int c = 0; c < 3; ++c)
            if (channels[j][c] == 0.0)
                return true;
    return false;
}

bool ZeroReference(const dYxy* reference, int n)
{
    for (int j = 0; j < n; ++j)
        if (ZeroPatch(reference[j]))
            return true;
    return false;
}

// The shared path of the three numbered-slot calls. The 4..32 range marks the weighted calls,
// which must pass weights; the unweighted call passes 4..256 and no weights. A non-null tag
// selects the tagged checks and stores the tag.
PimResult Numbered(DeviceContext* ctx, const dYxy* reference, const double (*channels)[3],
                   const double* weights, int32_t count, int32_t index, const char* tag, int minimum,
                   int maximum)
{
    PIM_TRY(NeedOpen(ctx));
    if (!reference || !channels || (minimum == 4 && maximum == 32 && !weights))
        return kPimErrBadArgument;
    const bool v2 = tag != nullptr;
    const std::uint16_t version = ctx->eeprom.calDataVersion;
    if (v2) {
        PIM_TRY(NeedType(ctx, kFitV2Types));
        // The tagged fits need calibration data version 32 or higher; 0xFFFF, an erased value, is
        // also refused.
        if (version < 32 || version == 0xFFFF)
            return kPimErrNotAvailable;
    } else {
        PIM_TRY(NeedType(ctx, kFitTypes));
    }
    if ((index == 2 || index == 3) && !pimSupportsFunction_M(ctx, 8))
        return kPimErrNotAvailable;
    const bool noPodID = ctx->eeprom.typeLetter == 0xFF;
    // Without a pod ID, an untagged fit cannot go to slot 0.
    if (!v2 && noPodID && index == 0)
        return kPimErrBlankPodID;
    if (!v2 && (version == 3 || version == 6))
        return kPimErrOldCalData;
    // Only the low 16 bits of count are used. For example, 65540 becomes 4 and passes, while -1
    // becomes 65535 and fails the range check.
    const int n = std::uint16_t(count);
    if (n < minimum || n > maximum)
        return kPimErrBadArgument;
    // The index is checked before anything is written, the file included.
    if (index < 0 || index > 3)
        return kPimErrBadArgument;
    // Only the reference patches are tested here; a zero y would make PatchXYZ divide by zero.
    if (ZeroReference(reference, n))
        return kPimErrZeroFitValue;
    Fit fit;
    PIM_TRY(Solve(reference, channels, weights, n, fit));
    // Done after the fit, so a failed fit leaves the EEPROM untouched.
    if (!v2 && noPodID)
        PIM_TRY(FactoryCopyIfNeeded(ctx));
    // The record holds the weighted R and K rows and the unweighted patch XYZ, and it uses the
    // same name for every slot.
    WriteCalibrationFile("caldataN.txt", fit.R.data(), fit.K.data(), n, fit.M,
                         reinterpret_cast<const double(*)[3]>(fit.xyz.data()), channels);
    CalibrationRecord record = RecordOf(fit.M);
    if (v2)
        std::memcpy(record.tag, tag, 4);
    PIM_TRY(ChromaStoreCalDataToEEPROM_M(ctx, &record, index));
    ActivateCalibration(ctx, index);
    return 0;
}

} // namespace

// Builds the record in memory: weighted XYZ rows (all X, then all Y, then all Z), channel rows,
// the nine matrix values, then patch-by-patch XYZ and channel triples, one "%e" number each. The
// text is then written to a temporary file that is renamed over the name.
bool WriteCalibrationFile(const char* name, const double* R, const double* K, int n, const double* M,
                          const double (*xyz)[3], const double (*channels)[3])
{
    std::string text;
    text.reserve(std::size_t(n) * 120 + 200);
    auto line = [&](double v) {
        AppendNumber(text, v);
        text += '\n';
    };
    auto triple = [&](const double* v) {
        AppendNumber(text, v[0]);
        text += ' ';
        AppendNumber(text, v[1]);
        text += ' ';
        AppendNumber(text, v[2]);
        text += '\n';
    };
    text += "XYZ\n";
    for (int i = 0; i < 3 * n; ++i)
        line(R[i]);
    text += "RGB\n";
    for (int i = 0; i < 3 * n; ++i)
        line(K[i]);
    text += "Matrix:\n";
    for (int i = 0; i < 9; ++i)
        line(M[i]);
    text += "XYZ\n";
    for (int j = 0; j < n; ++j)
        triple(xyz[j]);
    text += "RGB\n";
    for (int j = 0; j < n; ++j)
        triple(channels[j]);

    // Written beside the final name and renamed over it, never through a
    // symbolic link: a shared folder cannot redirect the write elsewhere.
    const std::string folder = gFileFolder.empty() ? std::string(".") : gFileFolder;
    // Opening the folder once keeps the temporary file and the rename in the same directory, even
    // if the path changes during the write.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        qnd::usb::Log(4, std::string("[Pim] - cannot open the calibration file folder ") + folder + "\n");
        return false;
    }
    std::string temp = std::string(".") + name + ".XXXXXX";
    bool ok = false;
    int fd = -1;
    // Up to 16 names of the form "." + name + "." + pid + "." + counter. O_EXCL never reuses an
    // existing file; EEXIST tries the next name, and any other error stops.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        char suffix[32];
        // Process-wide and atomic, so threads that write at the same time get different names.
        static std::atomic<unsigned> counter{0};
        std::snprintf(suffix, sizeof suffix, "%u.%u", unsigned(::getpid()), counter.fetch_add(1));
        temp = std::string(".") + name + "." + suffix;
        fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd >= 0) {
        ok = WriteAll(fd, text);
        // Data is flushed before the rename so the final name never points at unwritten data.
        // close still runs after a failure, and ok stays false once any step fails.
        ok = ::fsync(fd) == 0 && ok;
        ok = ::close(fd) == 0 && ok;
        ok = ok && ::renameat(dir, temp.c_str(), dir, name) == 0;
        // On any failure, the temporary file is removed and the existing file under name is left
        // as it was.
        if (!ok)
            ::unlinkat(dir, temp.c_str(), 0);
    }
    ::close(dir);
    if (!ok)
        qnd::usb::Log(4, std::string("[Pim] - cannot write the calibration file ") + name + "\n");
    return ok;
}

} // namespace pim

using namespace pim;

extern "C" {

// A null or empty folder makes later records go to the current directory.
PimResult pimSetCalibrationFileFolder(const char* folder)
{
    gFileFolder = folder ? folder : "";
    return 0;
}

// The measured patches, converted to XYZ, stand in for channel values. The fit is then combined
// with the matrix active before the store, and no text record is written.
PimResult pimStoreUserCalibration_M(DeviceContext* ctx, const dYxy reference[4], const dYxy measured[4])
{
    PIM_TRY(Set1Checks(ctx));
    if (!reference || !measured)
        return kPimErrBadArgument;
    PIM_TRY(Set1Rest(ctx));
    if (ZeroReference(reference, 4) || ZeroReference(measured, 4))
        return kPimErrZeroFitValue;
    double channels[4][3];
    for (int j = 0; j < 4; ++j)
        PatchXYZ(measured[j], channels[j]);
    double active[9];
    // A snapshot is taken because ActivateCalibration at the end of StoreSet1 replaces the active
    // matrix.
    std::memcpy(active, ctx->activeMatrix, sizeof active);
    return StoreSet1(ctx, reference, channels, 4, nullptr, active);
}

// Four patches with raw channel values: no combination with the active matrix and no text record.
PimResult pimStoreUserCalibrationEx_M(DeviceContext* ctx, const dYxy reference[4],
                                      const double channels[4][3])
{
    PIM_TRY(Set1Checks(ctx));
    if (!reference || !channels)
        return kPimErrBadArgument;
    PIM_TRY(Set1Rest(ctx));
    if (ZeroReference(reference, 4) || ZeroChannels(channels, 4))
        return kPimErrZeroFitValue;
    return StoreSet1(ctx, reference, channels, 4, nullptr, nullptr);
}

// Eight patches; the fit is also written to rgbmat.txt.
PimResult pimStoreUserCalibrationRGB_M(DeviceContext* ctx, const dYxy reference[8],
                                       const double channels[8][3])
{
    PIM_TRY(Set1Checks(ctx));
    if (!reference || !channels)
        return kPimErrBadArgument;
    PIM_TRY(Set1Rest(ctx));
    if (ZeroReference(reference, 8) || ZeroChannels(channels, 8))
        return kPimErrZeroFitValue;
    return StoreSet1(ctx, reference, channels, 8, "rgbmat.txt", nullptr);
}

PimResult pimStoreUserCalibrationNColors_M(DeviceContext* ctx, const dYxy* reference,
                                           const double (*channels)[3], int32_t count)
{
    PIM_TRY(Set1Checks(ctx));
    // The low 16 bits of count must give 1 to 32 patches, checked before the null pointers.
    const int n = std::uint16_t(count);
    if (n < 1 || n > 32)
        return kPimErrBadArgument;
    if (!reference || !channels)
        return kPimErrBadArgument;
    PIM_TRY(Set1Rest(ctx));
    if (ZeroReference(reference, n) || ZeroChannels(channels, n))
        return kPimErrZeroFitValue;
    return StoreSet1(ctx, reference, channels, n, "rgbmatN.txt", nullptr);
}

PimResult pimStoreCalibrationData_M(DeviceContext* ctx, const dYxy* reference, const double (*channels)[3],
                                    int32_t count, int32_t index)
{
    // No weights, 4 to 256 patches, no tag.
    return Numbered(ctx, reference, channels, nullptr, count, index, nullptr, 4, 256);
}

PimResult pimStoreWeightedCalibrationData_M(DeviceContext* ctx, const dYxy* reference,
                                            const double (*channels)[3], const double* weights, int32_t count,
                                            int32_t index)
{
    // Weights required, 4 to 32 patches.
    return Numbered(ctx, reference, channels, weights, count, index, nullptr, 4, 32);
}

PimResult pimStoreWeightedCalibrationDataV2_M(DeviceContext* ctx, const dYxy* reference,
                                              const double (*channels)[3], const double* weights,
                                              int32_t count, int32_t index, const char* tag)
{
    // tag must be readable for at least four bytes, because Numbered copies four bytes from it.
    if (!tag)
        return kPimErrBadArgument;
    return Numbered(ctx, reference, channels, weights, count, index, tag, 4, 32);
}

} // extern "C"
