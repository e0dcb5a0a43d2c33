/*
 * Advertises one service type and port over DNS-SD through avahi-daemon, using Avahi's threaded
 * poll so that all client work runs on Avahi's own thread. start creates that thread and a
 * reconnect timer, which builds the client there. Once the client is running, the client callback
 * registers the service in an entry group. The group callback then reports that the service is
 * published, or renames it and registers it again after a name collision. A lost daemon or a
 * missing bus arms the same timer to rebuild the client. FakeServiceAdvertiser keeps no network
 * state and only counts starts and stops.
 */
#include "QuenraDevice/ServiceAdvertiser.h"

#include "QuenraDevice/QNLog.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include <atomic>

namespace QuenraDevice {

namespace {

// The delay between tries when no client could be created at all.
constexpr unsigned kRetryMilliseconds = 30000;

} // namespace

// Everything below runs on the Avahi thread, except start/stop, which stop that thread
// before touching the client.
struct AvahiServiceAdvertiser::Impl
{
    int mPort = 0;
    std::string mType;
    std::string mRequestedName;

    AvahiThreadedPoll* mPoll = nullptr;
    AvahiClient* mClient = nullptr;
    AvahiEntryGroup* mGroup = nullptr;
    // Makes a new client later, from the Avahi thread (a client cannot be freed from
    // its own callback); disarmed when not needed.
    AvahiTimeout* mReconnect = nullptr;
    // Keeps the unreachable warning to one per run of failures; it is cleared on success and by
    // stop.
    bool mReportedUnreachable = false;
    char* mName = nullptr; // avahi_malloc'd: replaced by an alternative on a name collision
    // Atomic because the callbacks set it on the Avahi thread while isPublished reads it from the
    // caller's thread.
    std::atomic<bool> mPublished{false};

    bool connect();
    void disconnect();
    void registerService(AvahiClient* client);
    void renameAfterCollision();
    void reconnectAfter(unsigned milliseconds);

    static void __clientCallback(AvahiClient* client, AvahiClientState state, void* context);
    static void __groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context);
    static void __reconnect(AvahiTimeout* timeout, void* context);
};

// Called only from the reconnect timer. It returns false, with the next try due in
// kRetryMilliseconds, when no client could be created.
bool AvahiServiceAdvertiser::Impl::connect()
{
    int error = 0;
    // NO_FAIL: without avahi-daemon the client waits for it instead of failing.
    mClient = avahi_client_new(avahi_threaded_poll_get(mPoll), AVAHI_CLIENT_NO_FAIL, __clientCallback, this,
                               &error);
    if (!mClient) {
        // No system bus (yet): tried again now and then, so that advertising begins
        // once the machine has one. Said once, not at every try.
        if (!mReportedUnreachable)
            QNLogWarning("[ServiceAdvertiser] - cannot reach avahi-daemon, %s not advertised: %s\n",
                         mType.c_str(), avahi_strerror(error));
        mReportedUnreachable = true;
        reconnectAfter(kRetryMilliseconds);
        return false;
    }
    mReportedUnreachable = false;
    return true;
}

// Arms the reconnect timer to fire that long from now, so 0 means the next pass of the Avahi loop.
// It does nothing while no timer exists, before start or after stop.
void AvahiServiceAdvertiser::Impl::reconnectAfter(unsigned milliseconds)
{
    if (!mReconnect)
        return;
    struct timeval due = {};
    avahi_elapse_time(&due, milliseconds, 0);
    avahi_threaded_poll_get(mPoll)->timeout_update(mReconnect, &due);
}

// Leaves mName alone, so a name picked after a collision is kept across reconnections; only stop
// frees it.
void AvahiServiceAdvertiser::Impl::disconnect()
{
    mPublished = false;
    // The client frees its entry groups with it.
    mGroup = nullptr;
    if (mClient) {
        avahi_client_free(mClient);
        mClient = nullptr;
    }
}

// Avahi's alternative appends a number, for example "qndd" becomes "qndd #2" and then "qndd #3". A
// null result leaves mName null, which ends the loop in registerService.
void AvahiServiceAdvertiser::Impl::renameAfterCollision()
{
    char* alternative = avahi_alternative_service_name(mName);
    avahi_free(mName);
    mName = alternative;
    QNLogInfo("[ServiceAdvertiser] - name taken on the network, advertising as \"%s\"\n", mName ? mName : "");
}

void AvahiServiceAdvertiser::Impl::registerService(AvahiClient* client)
{
    // The name is picked once per start: the requested name, else the host name Avahi reports,
    // else "qndd".
    if (!mName) {
        const char* host =
            mRequestedName.empty() ? avahi_client_get_host_name(client) : mRequestedName.c_str();
        mName = avahi_strdup(host ? host : "qndd");
    }
    if (!mGroup) {
        mGroup = avahi_entry_group_new(client, __groupCallback, this);
        if (!mGroup) {
            QNLogError("[ServiceAdvertiser] - cannot create an entry group: %s\n",
                       avahi_strerror(avahi_client_errno(client)));
            return;
        }
    }
    // avahi_entry_group_is_empty returns a negative Avahi error, 1 for an empty group or 0. A
    // group that is not empty already holds this service, for example on a second S_RUNNING with
    // no reset in between.
    const int empty = avahi_entry_group_is_empty(mGroup);
    if (empty < 0) {
        QNLogError("[ServiceAdvertiser] - cannot ask avahi-daemon about the entry group: %s\n",
                   avahi_strerror(empty));
        return;
    }
    if (!empty)
        return; // registered already
    // A clash with a name already held on this host shows up here and is retried under the next
    // alternative, at most 16 times. Clashes found on the network arrive later, in
    // __groupCallback.
    for (int attempt = 0; attempt < 16 && mName; ++attempt) {
        const int result = avahi_entry_group_add_service(mGroup, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                         AvahiPublishFlags(0), mName, mType.c_str(), nullptr,
                                                         nullptr, static_cast<uint16_t>(mPort), nullptr);
        if (result == AVAHI_ERR_COLLISION) {
            renameAfterCollision();
            continue;
        }
        if (result < 0) {
            QNLogError("[ServiceAdvertiser] - cannot add service %s: %s\n", mType.c_str(),
                       avahi_strerror(result));
            return;
        }
        // The outcome of the commit comes back as a group state, and that is where mPublished is
        // set.
        const int committed = avahi_entry_group_commit(mGroup);
        if (committed < 0)
            QNLogError("[ServiceAdvertiser] - cannot register service %s: %s\n", mType.c_str(),
                       avahi_strerror(committed));
        return;
    }
    QNLogError("[ServiceAdvertiser] - no free name for service %s\n", mType.c_str());
}

void AvahiServiceAdvertiser::Impl::__clientCallback(AvahiClient* client, AvahiClientState state,
                                                    void* context)
{
    auto* self = static_cast<Impl*>(context);
    switch (state) {
    case AVAHI_CLIENT_S_RUNNING:
        // `client` rather than mClient: this is first called from inside avahi_client_new.
        self->registerService(client);
        break;
    case AVAHI_CLIENT_S_COLLISION:
    // Resetting empties the group, so the next S_RUNNING passes the emptiness check in
    // registerService and adds the service again.
    case AVAHI_CLIENT_S_REGISTERING:
        // The host name changes; the service is registered again once it settles.
        self->mPublished = false;
        if (self->mGroup)
            avahi_entry_group_reset(self->mGroup);
        break;
    case AVAHI_CLIENT_CONNECTING:
        QNLogInfo("[ServiceAdvertiser] - avahi-daemon is not running, %s is advertised once it is\n",
                  self->mType.c_str());
        break;
    case AVAHI_CLIENT_FAILURE:
        self->mPublished = false;
        // The reconnect timer replaces the dead client on the next loop pass. The new client is
        // made with NO_FAIL and so waits for the daemon. Other failures are only logged.
        if (avahi_client_errno(client) == AVAHI_ERR_DISCONNECTED) {
            QNLogWarning("[ServiceAdvertiser] - lost avahi-daemon, waiting for it to come back\n");
            self->reconnectAfter(0);
        } else {
            QNLogWarning("[ServiceAdvertiser] - avahi client failed: %s\n",
                         avahi_strerror(avahi_client_errno(client)));
        }
        break;
    default:
        break;
    }
}

void AvahiServiceAdvertiser::Impl::__groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state,
                                                   void* context)
{
    auto* self = static_cast<Impl*>(context);
    switch (state) {
    case AVAHI_ENTRY_GROUP_ESTABLISHED:
        self->mPublished = true;
        QNLogInfo("[ServiceAdvertiser] - advertising \"%s\" as %s on port %d\n",
                  self->mName ? self->mName : "", self->mType.c_str(), self->mPort);
        break;
    // The reset must come first, because registerService returns early on a group that still holds
    // entries.
    case AVAHI_ENTRY_GROUP_COLLISION:
        self->mPublished = false;
        self->renameAfterCollision();
        avahi_entry_group_reset(group);
        self->registerService(avahi_entry_group_get_client(group));
        break;
    case AVAHI_ENTRY_GROUP_FAILURE:
        self->mPublished = false;
        QNLogError("[ServiceAdvertiser] - registering %s failed: %s\n", self->mType.c_str(),
                   avahi_strerror(avahi_client_errno(avahi_entry_group_get_client(group))));
        break;
    default:
        break;
    }
}

// Disarms itself first, so it fires once per arming; a failing connect arms it again for the
// retry.
void AvahiServiceAdvertiser::Impl::__reconnect(AvahiTimeout* timeout, void* context)
{
    auto* self = static_cast<Impl*>(context);
    avahi_threaded_poll_get(self->mPoll)->timeout_update(timeout, nullptr);
    self->disconnect();
    self->connect();
}

AvahiServiceAdvertiser::AvahiServiceAdvertiser(int port, std::string serviceType, std::string name)
    : mImpl(std::make_unique<Impl>())
{
    mImpl->mPort = port;
    mImpl->mType = std::move(serviceType);
    mImpl->mRequestedName = std::move(name);
}

AvahiServiceAdvertiser::~AvahiServiceAdvertiser()
{
    stop();
}

bool AvahiServiceAdvertiser::start()
{
    if (mImpl->mPoll)
        return false;
    mImpl->mPoll = avahi_threaded_poll_new();
    if (!mImpl->mPoll) {
        QNLogError("[ServiceAdvertiser] - cannot start the advertising thread, %s not advertised\n",
                   mImpl->mType.c_str());
        return false;
    }
    QNLogInfo("[ServiceAdvertiser] - start advertising %s on port %d\n", mImpl->mType.c_str(), mImpl->mPort);
    // The client is made on the Avahi thread: making it asks avahi-daemon questions and
    // waits for the answers, which the caller's loop must not do. Without a client (no
    // system bus at all) the thread stays, retrying now and then, so that start and
    // stop keep one simple state.
    const AvahiPoll* api = avahi_threaded_poll_get(mImpl->mPoll);
    // The timer starts with no due time; reconnectAfter(0) makes it the first thing the thread
    // runs.
    mImpl->mReconnect = api->timeout_new(api, nullptr, Impl::__reconnect, mImpl.get());
    mImpl->reconnectAfter(0);
    if (avahi_threaded_poll_start(mImpl->mPoll) < 0)
        QNLogError("[ServiceAdvertiser] - cannot start the advertising thread, %s not advertised\n",
                   mImpl->mType.c_str());
    return true;
}

// Returns false when not started, so the destructor's call after an explicit stop does nothing.
// The timer is freed before the client, and the name is dropped so that the next start picks it
// afresh.
bool AvahiServiceAdvertiser::stop()
{
    if (!mImpl->mPoll)
        return false;
    // After the thread has stopped nothing else touches the client.
    avahi_threaded_poll_stop(mImpl->mPoll);
    if (mImpl->mReconnect) {
        avahi_threaded_poll_get(mImpl->mPoll)->timeout_free(mImpl->mReconnect);
        mImpl->mReconnect = nullptr;
    }
    mImpl->disconnect();
    avahi_threaded_poll_free(mImpl->mPoll);
    mImpl->mPoll = nullptr;
    avahi_free(mImpl->mName);
    mImpl->mName = nullptr;
    mImpl->mReportedUnreachable = false;
    QNLogInfo("[ServiceAdvertiser] - stopped advertising %s\n", mImpl->mType.c_str());
    return true;
}

bool AvahiServiceAdvertiser::isStarted() const
{
    return mImpl->mPoll != nullptr;
}

bool AvahiServiceAdvertiser::isPublished() const
{
    return mImpl->mPublished;
}

int AvahiServiceAdvertiser::port() const
{
    return mImpl->mPort;
}

const std::string& AvahiServiceAdvertiser::serviceType() const
{
    return mImpl->mType;
}

// Refuses a start while started and a stop while stopped, as the Avahi advertiser does, and counts
// only the calls that succeed.
bool FakeServiceAdvertiser::start()
{
    if (mStarted)
        return false;
    mStarted = true;
    ++mStartCount;
    return true;
}

bool FakeServiceAdvertiser::stop()
{
    if (!mStarted)
        return false;
    mStarted = false;
    ++mStopCount;
    return true;
}

} // namespace QuenraDevice
