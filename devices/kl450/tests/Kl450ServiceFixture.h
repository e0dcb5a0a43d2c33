/*
 * Starts qndd with the kl450 bundle, attaches one simulated device through qnd-usbsim and wraps
 * the calls the kl450 service tests make against it. Kl450Service builds on ServiceFixture, and
 * startWithDevice must run first: it sets mPath, the simulated device's path. fetch and ask use
 * mPath by default, and tests pass it to act. fetch and act both run `qnd-usbsim act` on a device
 * path, while ask sends a command through the distributed device center with kWait as its limit.
 * StatusHistory observes that same center, and its fields are filled from the status callbacks
 * that tests poll with runUntil.
 */
#pragma once

// The colour-matching device through the whole service: qndd with the kl450 bundle, the
// simulated device on the simulation bus (qnd-usbsim), this process and the qnd client as
// clients.

#include "Kl450TestSupport.h"

#include "QuenraDevice/Testing/ServiceFixture.h"

#include "QuenraDevice/QNDevice.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>

namespace Kl450Test {

// The device name that commands are addressed to and that StatusHistory filters status events by.
inline const char* const kDevice = "KL450";
// Generous: plug-in processes start through the daemon on a machine that may be loaded.
inline constexpr double kWait = 90.0;

// The latest status of the device and every calibration status it went through.
class StatusHistory
{
public:
    StatusHistory()
    {
        // `this` is the callback's context, so the object must stay at this address while
        // registered; the destructor unregisters with the same pointer, and copying is deleted
        // below for that reason.
        QNDeviceCenterRegisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr, _callback);
    }
    ~StatusHistory()
    {
        QNDeviceCenterUnregisterDeviceObserver(QNDeviceCenterGetDistributedCenter(), this, nullptr);
    }
    StatusHistory(const StatusHistory&) = delete;
    StatusHistory& operator=(const StatusHistory&) = delete;

    bool available = false;
    // Starts true, so nothing but availability and pid is read until the first non-proxy status
    // record arrives.
    bool proxy = true;
    std::string serial;
    std::vector<std::string> modes;
    std::map<std::string, std::string> attributes;
    // Each calibration status in the order seen, with a repeat of the last one skipped: statuses
    // -1, -1, 1 are kept as {-1, 1}.
    std::vector<int> calibrations;
    std::string pid;

    // An attribute's last text, or an empty string when the latest non-proxy record lacked it.
    std::string attribute(const std::string& key) const
    {
        const auto found = attributes.find(key);
        return found == attributes.end() ? std::string() : found->second;
    }

private:
    static void _callback(void* context, QNDeviceRef device, int event)
    {
        // Only status events of the kl450 device count; other devices and other events on the
        // shared center are ignored.
        if (event != kQNDeviceEventStatus || Text(QNDeviceGetName(device)) != kDevice)
            return;
        auto& self = *static_cast<StatusHistory*>(context);
        self.proxy = QNDeviceGetIsProxy(device);
        self.available = QNDeviceGetAvailable(device);
        // The daemon's record names the plug-in process.
        if (QNStringRef pid = QNDeviceGetAttributeForKeyAsString(
                device, QNConstStringCreateWithCString("DeviceProcessPID")))
            self.pid = Text(pid);
        // For a proxy record only availability and pid are taken; serial, modes, attributes and
        // calibrations keep their earlier values.
        if (self.proxy)
            return;
        self.serial = Text(QNDeviceGetSerialNumber(device));
        self.modes.clear();
        if (QNArrayRef modes = QNDeviceGetModes(device))
            for (long i = 0; i < QNArrayGetCount(modes); ++i)
                self.modes.push_back(Text(QNDynamicCast(QNArrayGetValueAtIndex(modes, i), QNStringRef)));
        // Cleared first, so an attribute that a newer record no longer carries reads as empty
        // rather than stale.
        self.attributes.clear();
        for (const char* key : {"FirmwareVersion", "BootloaderVersion", "Firmware", "Bootloader", "ChipId",
                                "ModelName", "IsInSync", "TotalDiskSpace", "FreeDiskSpace", "UsedDiskSpace",
                                "MatchPerformanceTolerance", "PriorityFandeckOffset", "DEWeightFactorL",
                                "DEWeightFactorC", "DEWeightFactorH", "Measuring", "Preview"})
            if (QNStringRef value =
                    QNDeviceGetAttributeForKeyAsString(device, QNConstStringCreateWithCString(key)))
                self.attributes[key] = Text(value);
        const int calibration = QNDeviceGetCalibrationStatus(device);
        if (self.calibrations.empty() || self.calibrations.back() != calibration)
            self.calibrations.push_back(calibration);
    }
};

class Kl450Service : public ServiceFixture
{
protected:
    void TearDown() override
    {
        // On failure the end of the device log goes to stderr before the service is torn down.
        if (HasFailure())
            std::cerr << "device_KL450.log (end):\n" << tail(mFolder + "/log/device_KL450.log") << "\n";
        ServiceFixture::TearDown();
    }
    static std::string tail(const std::string& path)
    {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        const std::string all = text.str();
        // Keeps the last 12000 characters: a 15000-character log is cut from character 3000, and a
        // shorter one is returned whole.
        return all.substr(all.size() > 12000 ? all.size() - 12000 : 0);
    }
    // qndd with the kl450 bundle and one simulated device, ready for commands.
    void startWithDevice(const std::string& serial, std::vector<std::string> settings = {})
    {
        // Appended after the caller's own settings, and all of them go to startService together.
        for (const char* setting : {"QND_PLUGIN_CONNECT_RETRY_DELAY=0.1", "QND_PLUGIN_CONNECT_TIMEOUT=90",
                                    "QND_LAUNCH_LOCK_WAIT=90"})
            settings.emplace_back(setting);
        startService(settings);
        ASSERT_EQ(::chmod(mSocket.c_str(), 0777), 0);
        // Every helper below that defaults to the device reads mPath, so it is set before any of
        // them is used.
        mPath = attach("kl450", serial);
        ASSERT_FALSE(mPath.empty());
        // One notice is awaited for the single attached device, then the device center must report
        // ready.
        ASSERT_TRUE(waitForNotices(1, kWait)) << qnddLog();
        ASSERT_TRUE(QNDeviceCenterWaitUntilReady(QNDeviceCenterGetDistributedCenter(), kWait));
    }
    std::string deviceLog() const
    {
        std::ifstream file(mFolder + "/log/device_KL450.log");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    // What `qnd-usbsim act` printed (a file's bytes), or nothing when it refused.
    std::optional<Bytes> fetch(const std::vector<std::string>& words)
    {
        std::vector<std::string> args{"act", mPath};
        args.insert(args.end(), words.begin(), words.end());
        auto [code, output] = usbsim(args);
        // Any nonzero exit, a refused request included, yields nullopt; otherwise the printed
        // output is taken byte for byte as the file.
        if (code != 0)
            return std::nullopt;
        return Bytes(output.begin(), output.end());
    }
    std::string writeTemporary(const std::string& name, const Bytes& bytes) const
    {
        // Written under mFolder, replacing any file of the same name; act reuses act.bin on each
        // call.
        const std::string path = mFolder + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    static Bytes Pattern(std::size_t size, unsigned seed)
    {
        Bytes bytes(size);
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<std::uint8_t>(i * seed + (i >> 8) + 1);
        return bytes;
    }
    // `qnd-usbsim act` on the device, with `data` as the request's bytes when given.
    void act(const std::string& device, std::vector<std::string> words, const Bytes& data = {})
    {
        std::vector<std::string> args{"act", device};
        args.insert(args.end(), words.begin(), words.end());
        // Empty data adds no --data option, so the request goes without a data file.
        if (!data.empty()) {
            args.push_back("--data");
            args.push_back(writeTemporary("act.bin", data));
        }
        auto [code, output] = usbsim(args);
        // A failed ASSERT here ends only this helper, so a caller that must stop on it checks with
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(code, 0) << output;
    }
    Answer ask(const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& arguments = {},
               const Bytes* data = nullptr)
    {
        // Addresses the device at mPath and waits kWait seconds; the answer's received stays false
        // when no response arrives in time.
        return Ask(kDevice, name, arguments, mPath, kWait, data);
    }

    std::string mPath;
};

} // namespace Kl450Test
