#pragma once

// Advertising the hub on the local network (DNS-SD), so that applications on other
// machines can find it. Advertising is a convenience: when the machine's advertising
// service is absent it is logged and the hub runs on unadvertised.

#include <memory>
#include <string>

namespace QuenraDevice {

class ServiceAdvertiser
{
public:
    virtual ~ServiceAdvertiser() = default;

    // Both answer whether they changed anything; repeating either is harmless.
    virtual bool start() = 0;
    virtual bool stop() = 0;
    virtual bool isStarted() const = 0;
};

// Avahi client. start() registers the service as soon as avahi-daemon is (or becomes)
// reachable, and again after avahi-daemon restarts; stop() withdraws it. The client
// runs on a thread of its own, so the caller's loop never waits on it.
class AvahiServiceAdvertiser : public ServiceAdvertiser
{
public:
    static constexpr const char* kServiceType = "_qndovertcp._tcp";

    // `name` empty: the host name, as avahi-daemon announces it.
    explicit AvahiServiceAdvertiser(int port, std::string serviceType = kServiceType,
                                    std::string name = std::string());
    ~AvahiServiceAdvertiser() override;

    bool start() override;
    bool stop() override;
    bool isStarted() const override;
    // Whether avahi-daemon has confirmed the registration.
    bool isPublished() const;

    int port() const;
    const std::string& serviceType() const;

    AvahiServiceAdvertiser(const AvahiServiceAdvertiser&) = delete;
    AvahiServiceAdvertiser& operator=(const AvahiServiceAdvertiser&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> mImpl;
};

// The daemon's name for its advertiser.
using BonjourService = AvahiServiceAdvertiser;

// For tests: records starts and stops.
class FakeServiceAdvertiser : public ServiceAdvertiser
{
public:
    bool start() override;
    bool stop() override;
    bool isStarted() const override { return mStarted; }

    int startCount() const { return mStartCount; }
    int stopCount() const { return mStopCount; }

private:
    bool mStarted = false;
    int mStartCount = 0;
    int mStopCount = 0;
};

} // namespace QuenraDevice
