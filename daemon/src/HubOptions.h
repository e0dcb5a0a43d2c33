#pragma once

// What the hub takes from the settings and the system, gathered so tests can set it.

#include "QuenraDevice/Settings.h"
#include "QuenraDevice/SteadyClock.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

struct HubOptions
{
    // Each setting's field starts from its default in the settings table (a test hub changes
    // what it needs); FromSettings reads them all.

    // Length of a rate-limited client's discard period (QND_RATE_LIMIT_SECONDS).
    double rateLimitSeconds = QuenraDevice::Settings::DefaultOf(QuenraDevice::kRateLimitSeconds);
    // How long a packet that has begun to arrive may go without another byte before its
    // connection is ended (QND_PACKET_STALL_SECONDS): a peer that stopped in the middle of
    // a packet would otherwise hold the connection silent, its next packets never read.
    double packetStallSeconds = QuenraDevice::Settings::DefaultOf(QuenraDevice::kPacketStallSeconds);
    // The hub's clock: command rates, byte shares, stalled readers and packets in progress are
    // judged on it (tests hold it still). Not owned; it outlives the hub.
    const QuenraDevice::SteadyClock* clock = &QuenraDevice::SteadyClock::Real();
    // The daemon's own process id: its connection may post status, responses and closes.
    pid_t daemonProcessId = 0;
    // Bytes that may wait for one client; a client whose queue passes this is dropped
    // (QND_CLIENT_QUEUE_LIMIT).
    std::size_t clientQueueLimit = QuenraDevice::Settings::DefaultOf(QuenraDevice::kClientQueueLimit);
    // Bytes that may wait for all clients together (QND_HUB_QUEUE_LIMIT). Past it, other
    // users' posts to everyone go only to receivers with nothing waiting from before; what a
    // receiver's own posts and answers add stays bounded by its user's and its own limits.
    // 0: no limit.
    std::size_t hubQueueLimit = QuenraDevice::Settings::DefaultOf(QuenraDevice::kHubQueueLimit);
    // Connections served at once; beyond, new ones are closed at once (QND_MAX_CLIENTS).
    // The daemon's own connection and its plug-in processes' are always taken.
    std::size_t maxClients = QuenraDevice::Settings::DefaultOf(QuenraDevice::kMaxClients);
    // Connections of one local user, or of one other host, at once (QND_MAX_CLIENTS_PER_USER),
    // so that no one user can lock the others out; the daemon's own and its plug-ins' are
    // always taken. The last eighth of another host's are kept for its addresses holding fewer
    // than an eighth, so that one of its addresses cannot lock out the others.
    std::size_t maxClientsPerUser = QuenraDevice::Settings::DefaultOf(QuenraDevice::kMaxClientsPerUser);
    // Connections from other hosts at once, all of them together (QND_MAX_REMOTE_CLIENTS):
    // never more than QND_MAX_CLIENTS less its last eighth, which is kept for local peers, so
    // that no load from other hosts keeps a local user out.
    std::size_t maxRemoteClients = QuenraDevice::Settings::DefaultOf(QuenraDevice::kMaxRemoteClients);
    // One user's share of the hub, over all of that user's connections (every connection from
    // one address of another host is one user; the daemon and its plug-ins are not counted):
    // command posts a second (QND_USER_COMMANDS_PER_SECOND), posts of any kind a second
    // (QND_USER_POSTS_PER_SECOND), bytes posted a second (QND_USER_POST_BYTES_PER_SECOND,
    // a rate over time: every post's bytes count, a post of any size is taken while its
    // user is not in debt, and one in debt waits until the rate has paid it back), and bytes
    // waiting in the hub from that user's connections or for those of them that stopped reading
    // (QND_USER_QUEUE_LIMIT). A connection whose post exceeds its user's share gets a
    // discard period as for its own command rate (for bytes, until its debt is paid back);
    // one that makes its user's waiting bytes pass the limit is dropped. 0: no limit.
    unsigned userCommandsPerSecond = QuenraDevice::Settings::DefaultOf(QuenraDevice::kUserCommandsPerSecond);
    unsigned userPostsPerSecond = QuenraDevice::Settings::DefaultOf(QuenraDevice::kUserPostsPerSecond);
    std::size_t userPostBytesPerSecond =
        QuenraDevice::Settings::DefaultOf(QuenraDevice::kUserPostBytesPerSecond);
    std::size_t userQueueLimit = QuenraDevice::Settings::DefaultOf(QuenraDevice::kUserQueueLimit);
    // Connections from other hosts count as one host per address; an IPv6 address counts by
    // its first bits, this many (QND_HOST_PREFIX_V6, 64: one network, as a host is handed a
    // whole /64 to pick addresses from). An IPv4 address mapped into IPv6 counts as that
    // IPv4 address. The addresses of one host from which connections are served split its
    // shares (commands, posts and bytes a second, waiting bytes) evenly between them.
    unsigned hostPrefixV6 = QuenraDevice::Settings::DefaultOf(QuenraDevice::kHostPrefixV6);
    // Other hosts' connections are shared between sites: an IPv6 address's site is its first
    // bits, this many (QND_SITE_PREFIX_V6, 48: a site is handed a /48 for its networks; never
    // fewer bits than QND_HOST_PREFIX_V6), an IPv4 address its own site. The last eighth of
    // QND_MAX_REMOTE_CLIENTS is kept for sites holding fewer than an eighth of
    // QND_MAX_CLIENTS_PER_USER, so that one site cannot hold every place while another waits.
    unsigned sitePrefixV6 = QuenraDevice::Settings::DefaultOf(QuenraDevice::kSitePrefixV6);
    // Whether connections from other hosts are served with an identity the hub issues
    // (only while it listens on every address: QND_ADVERTISE). Off: such a connection keeps
    // process id 0 and every receiver drops its posts.
    bool remoteClients = false;
    // Until the daemon's own connection has acknowledged, the posts of other clients wait
    // (at most this many seconds): a command relayed before the daemon listens would reach no
    // one. 0: nothing waits (hubs without a daemon connection of their own). qndd sets it.
    double daemonWaitSeconds = 0;
    // Where procfs is, for the peer lookup.
    std::string procRoot = "/proc";
    // Test hubs only (never from a setting): a type 2 connection of a verified local process
    // speaks for its instrument without having been launched by the daemon, so that tests can
    // stand in for plug-ins. The daemon itself trusts only the plug-ins it started.
    bool trustStandInPlugins = false;

    // Defaults from the settings and this process.
    static HubOptions FromSettings();
    // What is wrong with the daemon's settings (a port that is no port, a limit that is no
    // number: every setting of the settings table), one line each; the daemon refuses to start
    // on any, rather than run on a default silently.
    static std::vector<std::string> SettingProblems();
};
