#pragma once

// The simulated colour-matching device (KL450): its command pipes with the
// length announcement before each command, every opcode with big-endian
// parameters, answers and status words, little-endian event words on the
// event pipe, a flat file system, stored records, the fandeck list, the boot
// loader and reboot (re-enumeration), fault injection and a command log.
// Test and demonstration equipment, deterministic: it never sleeps.

#include "qnd/sim/DeviceModel.h"

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qnd::sim {

class Kl450Model : public DeviceModel
{
public:
    using Bytes = std::vector<std::uint8_t>;

    // Status words the model answers with.
    static constexpr std::uint16_t kSuccess = 0x3301;
    static constexpr std::uint16_t kSuccessVariant = 0x3327;
    static constexpr std::uint16_t kBadParameter = 0x3302;
    static constexpr std::uint16_t kNoFileOpen = 0x3303;
    static constexpr std::uint16_t kGuardMismatch = 0x3304;
    static constexpr std::uint16_t kFileNotFound = 0x330B;
    static constexpr std::uint16_t kStorageFull = 0x3317;
    static constexpr std::uint16_t kNotInThisMode = 0x3323;
    static constexpr std::uint16_t kUnknownOpcode = 0x3326;

    struct CommandRecord
    {
        std::uint16_t opcode = 0;
        Bytes parameters;
        std::uint32_t announced = 0; // length from the vendor request
        std::size_t received = 0;    // bytes of the OUT transfer
    };

    // What an opcode's answer suffers.
    struct Fault
    {
        std::optional<std::uint16_t> status; // answer with this status word
        bool noAnswer = false;               // a zero-length answer
        bool silent = false;                 // never answer
        std::size_t oversize = 0;            // pad the answer to this many bytes
        std::size_t truncate = 0;            // cut the answer to this many bytes (1..3)
        std::optional<Bytes> payload;        // answer with these bytes after the status word
    };

    explicit Kl450Model(std::string serial = "KL450-0001");

    // DeviceModel
    usb::DeviceInfo describe() const override;
    int control(const ControlSetup& setup, std::vector<std::uint8_t>& data) override;
    int writePipe(std::uint8_t endpoint, const std::vector<std::uint8_t>& data) override;
    int readPipe(std::uint8_t endpoint, std::size_t maxLength, std::vector<std::uint8_t>& data) override;
    void opened() override;
    void closed() override;
    // `qnd-usbsim act`: the test hooks below by name (Kl450ModelActions.cpp).
    int act(const std::string& verb, const std::vector<std::string>& words, const Bytes& data, Bytes& out,
            std::string& text) override;
    unsigned reenumerateDelayMs() const override;

    // Test hooks.
    void setFault(std::uint16_t opcode, const Fault& fault);
    void clearFaults();
    void setStall(std::uint8_t endpoint, bool stalled);
    void setFailAnnouncement(bool fail);
    void setChipId(const Bytes& sevenOrEightBytes);
    void setFirmwareVersion(const std::string& text);
    void setBufferSize(std::uint32_t raw);
    void pressButton();
    void raiseEvent(std::uint16_t word); // a device-originated event (only while the pipe is on)
    void expireCalibration();
    void setCalibrated(bool calibrated);
    void setCalibrationFails(bool fails);
    void addRecord(const Bytes& payload);
    // `count` records made from `payload`, each numbered (its first two bytes, big-endian)
    // in storage order: a device full of measurements at once. False, and nothing stored,
    // when the payload has no number or the device would hold more than 65,535 records.
    bool addRecords(const Bytes& payload, std::size_t count);
    void setMultiColor(const Bytes& payload);
    void setPreview(const Bytes& payload);
    void setBattery(const Bytes& sixBytes);
    void setLab(const float labA[3], const float labD65[3]);
    void putFile(const std::string& name, const Bytes& content);
    // What the device gives for `name`: a stored file, else its built-in one.
    std::optional<Bytes> file(const std::string& name) const;
    // The files a new device comes with, kept apart from its storage (they take none of
    // it and cannot be deleted): its wallpaper, sounds, settings and inversion matrix. A
    // file stored under one of these names replaces it.
    static const std::map<std::string, Bytes>& builtInFiles();
    // Bytes the device's storage still takes.
    std::uint64_t freeSpace() const;
    std::uint8_t mode() const;
    bool pipeOn() const;
    std::vector<CommandRecord> commandLog() const;
    void clearCommandLog();
    std::vector<std::string> violations() const;
    std::size_t pendingEvents() const;
    Bytes displayedImage() const;
    Bytes flashedImage(std::uint8_t type) const;
    std::size_t openCount() const;

    // The mode the device comes back in after a boot-loader entry (8: the
    // boot loader; another one stands for a device that refuses to stay there).
    void setBootLoaderEntryMode(std::uint8_t mode);

    // How long a reboot or boot-loader entry keeps the device off the bus.
    void setReenumerateDelay(unsigned milliseconds);

    // The device's raw buffer size (read piece; writes take raw - 40).
    std::uint32_t bufferSize() const;

private:
    using Lock = std::unique_lock<std::mutex>;

    void process(Lock& lock, const Bytes& command, std::uint32_t announced);
    Bytes execute(std::uint16_t opcode, const Bytes& parameters, std::uint16_t& status);
    // The opcodes of storage (Kl450ModelStorage.cpp) and of measuring
    // (Kl450ModelMeasurement.cpp): false for any other opcode, `out` and `status` untouched.
    bool executeStorage(std::uint16_t opcode, const Bytes& parameters, std::uint16_t& status, Bytes& out);
    bool executeMeasurement(std::uint16_t opcode, const Bytes& parameters, std::uint16_t& status, Bytes& out);
    void queueEvent(std::uint16_t word, bool fromDevice);
    bool allowedInBootLoader(std::uint16_t opcode) const;
    Bytes infoStrings(bool variant) const;
    Bytes fandeckList() const;
    static bool validFileName(const std::string& name);
    // The stored file of that name, else the built-in one; null for neither (the lock held).
    const Bytes* readableFile(const std::string& name) const;
    // The bytes every file takes together (the lock held).
    std::uint64_t usedSpace() const;
    // The longest FileWrite or RAM download piece: buffer size - 40.
    std::uint32_t writePiece() const;
    static std::string utf16Name(const Bytes& parameters, std::size_t& end);
    // The device's mode set from outside (a device switched into sync mode by hand).
    void forceMode(std::uint8_t mode);

    mutable std::mutex mMutex;
    std::string mSerial;
    Bytes mChipId{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD};
    std::string mFirmwareVersion = "2.10    ";
    std::string mBootloaderVersion = "1.05    ";
    std::uint32_t mBufferSize = 0x8000;
    std::uint8_t mMode = 1;
    bool mPipeOn = true;
    std::uint8_t mAperture = 0;
    bool mCalibrated = true;
    bool mCalibrationFails = false;
    std::uint32_t mTimeToCalibrate = 3600;
    std::uint16_t mLanguage = 0;
    Bytes mDeltaE = Bytes(20, 0);
    Bytes mClock{0x07, 0xE9, 1, 1, 12, 0, 0};
    Bytes mBattery{1, 0, 0, 0x0F, 0xA0, 2};
    Bytes mPreview{0xAA, 0xBB, 0xCC};
    Bytes mMultiColor{0, 0, 0, 0};
    float mLabA[3] = {50.0f, 10.0f, -10.0f};
    float mLabD65[3] = {51.0f, 11.0f, -11.0f};
    std::vector<Bytes> mRecords;
    std::map<std::string, Bytes> mFiles;
    std::map<std::string, std::uint8_t> mFandeckStates; // by fandeck name (file stem)
    std::string mOpenFile;
    std::uint8_t mOpenMode = 0;
    std::size_t mReadOffset = 0;
    std::uint64_t mCapacity = 16 * 1024 * 1024;
    Bytes mRam;
    std::map<std::uint8_t, Bytes> mFlashed;
    Bytes mDisplayedImage;

    // Transport state.
    std::uint32_t mAnnounced = 0;
    bool mArmed = false;
    Bytes mCommand;
    std::optional<Bytes> mAnswer;
    bool mReenumeratePending = false;
    std::uint8_t mModeAfterReenumerate = 1;
    std::uint8_t mBootLoaderEntryMode = 8;
    std::deque<std::uint16_t> mEvents;
    std::map<std::uint16_t, Fault> mFaults;
    std::map<std::uint8_t, bool> mStalled;
    bool mFailAnnouncement = false;
    std::vector<CommandRecord> mLog;
    std::vector<std::string> mViolations;
    std::size_t mOpenCount = 0;
    unsigned mReenumerateDelayMs = 300;
};

} // namespace qnd::sim
