#include "PeerIdentity.h"

#include "QuenraDevice/Networking/Socket.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

namespace {

// The text the proc net tables use for an address and port: each 32-bit word of the
// address as it lies in memory, printed in hex, then the port in host order.
std::string TableAddress(const sockaddr_storage& address)
{
    char text[64];
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        std::uint32_t word;
        std::memcpy(&word, &v4.sin_addr, 4);
        std::snprintf(text, sizeof text, "%08X:%04X", word, ntohs(v4.sin_port));
        return text;
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    std::uint32_t words[4];
    std::memcpy(words, &v6.sin6_addr, 16);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", words[0], words[1], words[2], words[3],
                  ntohs(v6.sin6_port));
    return text;
}

bool IsMappedV4(const sockaddr_storage& address)
{
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    return IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr);
}

sockaddr_storage ToV4(const sockaddr_storage& address)
{
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    sockaddr_storage out{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = v6.sin6_port;
    std::memcpy(&v4.sin_addr, v6.sin6_addr.s6_addr + 12, 4);
    return out;
}

struct Descriptor
{
    explicit Descriptor(int descriptor) : fd(descriptor) {}
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    const int fd;
};

// Asks the kernel's socket diagnostics for the one TCP socket whose local end is `peer` and
// whose remote end is `local`. Unlike reading the proc net tables, which the kernel hands out
// in pieces while connections come and go (an entry can be skipped), this lookup is exact.
// Answers false when the kernel cannot be asked, so the caller reads the tables instead.
bool AskSocketDiagnostics(const sockaddr_storage& peer, const sockaddr_storage& local,
                          std::optional<PeerSocket>& found)
{
    const Descriptor diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    const int fd = diag.fd;
    if (fd < 0)
        return false;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    inet_diag_sockid& id = message.request.id;
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (peer.ss_family == AF_INET) {
        const auto& from = reinterpret_cast<const sockaddr_in&>(peer);
        const auto& to = reinterpret_cast<const sockaddr_in&>(local);
        id.idiag_sport = from.sin_port;
        id.idiag_dport = to.sin_port;
        std::memcpy(id.idiag_src, &from.sin_addr, 4);
        std::memcpy(id.idiag_dst, &to.sin_addr, 4);
    } else {
        const auto& from = reinterpret_cast<const sockaddr_in6&>(peer);
        const auto& to = reinterpret_cast<const sockaddr_in6&>(local);
        id.idiag_sport = from.sin6_port;
        id.idiag_dport = to.sin6_port;
        std::memcpy(id.idiag_src, &from.sin6_addr, 16);
        std::memcpy(id.idiag_dst, &to.sin6_addr, 16);
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return false;
    alignas(nlmsghdr) std::uint8_t answer[8192];
    ssize_t n;
    do {
        n = ::recv(fd, answer, sizeof answer, 0);
    } while (n < 0 && errno == EINTR);
    if (n < static_cast<ssize_t>(sizeof(nlmsghdr)))
        return false;
    const auto* reply = reinterpret_cast<const nlmsghdr*>(answer);
    if (!NLMSG_OK(reply, static_cast<unsigned>(n)))
        return false;
    if (reply->nlmsg_type == NLMSG_ERROR) {
        if (reply->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
            return false;
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(reply));
        if (error->error != -ENOENT)
            return false;
        // No such socket here: the peer is on another host, or a loopback peer whose socket
        // is already gone altogether.
        if (Networking::IsLoopbackAddress(peer))
            found = PeerSocket{};
        else
            found.reset();
        return true;
    }
    if (reply->nlmsg_type != SOCK_DIAG_BY_FAMILY || reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return false;
    const auto* socket = static_cast<const inet_diag_msg*>(NLMSG_DATA(reply));
    // Inode 0: the socket is there but closed (orphaned or in time-wait): the peer is gone.
    found = PeerSocket{socket->idiag_inode, static_cast<uid_t>(socket->idiag_uid)};
    return true;
}

} // namespace

std::optional<PeerSocket> PeerIdentity::findPeerSocket(int fd) const
{
    std::optional<Networking::SocketEnds> ends = Networking::EndsOf(fd);
    if (!ends)
        return std::nullopt;
    sockaddr_storage& local = ends->local;
    sockaddr_storage& peer = ends->peer;
    if (local.ss_family != peer.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6))
        return std::nullopt;
    // An IPv4 peer of a listener on every address shows as a mapped IPv6 address on our side,
    // while its own socket is an IPv4 one: look for it in the IPv4 table.
    if (local.ss_family == AF_INET6 && IsMappedV4(peer) && IsMappedV4(local)) {
        local = ToV4(local);
        peer = ToV4(peer);
    }

    if (mProcRoot == "/proc") {
        // A refused request (the kernel short of memory under load) is asked again before the
        // tables, which can skip entries while connections come and go, are read instead.
        for (int attempt = 0; attempt < 3; ++attempt) {
            std::optional<PeerSocket> found;
            if (AskSocketDiagnostics(peer, local, found))
                return found;
        }
    }

    // The peer's own entry has its address as the local one and ours as the remote one.
    const std::string wantLocal = TableAddress(peer);
    const std::string wantRemote = TableAddress(local);
    const char* table = local.ss_family == AF_INET ? "/net/tcp" : "/net/tcp6";
    std::optional<PeerSocket> closed;
    std::ifstream file(mProcRoot + table);
    std::string line;
    std::getline(file, line); // column titles
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string slot, localAddress, remoteAddress, state, queues, timer, retransmits;
        unsigned long uid = 0, timeout = 0, inode = 0;
        if (!(fields >> slot >> localAddress >> remoteAddress >> state >> queues >> timer >> retransmits >>
              uid >> timeout >> inode))
            continue;
        if (localAddress != wantLocal || remoteAddress != wantRemote)
            continue;
        if (inode != 0)
            return PeerSocket{inode, static_cast<uid_t>(uid)};
        closed = PeerSocket{0, static_cast<uid_t>(uid)}; // unless a live entry follows
    }
    return closed;
}

unsigned long PeerIdentity::readSocketLink(const std::string& link) const
{
    char target[64];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return 0;
    target[n] = '\0';
    unsigned long inode = 0;
    return std::sscanf(target, "socket:[%lu]", &inode) == 1 ? inode : 0;
}

bool PeerIdentity::processHoldsSocket(int pid, unsigned long inode) const
{
    if (pid <= 0 || inode == 0)
        return false;
    const std::string folder = mProcRoot + "/" + std::to_string(pid) + "/fd";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), &closedir);
    if (!dir) {
        mKnownDescriptors.erase(pid);
        return false;
    }
    if (mKnownDescriptors.size() > 256 && mKnownDescriptors.count(pid) == 0)
        mKnownDescriptors.clear();
    std::unordered_map<std::string, unsigned long> scratch;
    std::unordered_map<std::string, unsigned long>& known = mIndexed ? mKnownDescriptors[pid] : scratch;

    // First the descriptors not read before, and those that named this socket last time.
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        names.emplace_back(entry->d_name);
        auto it = known.find(names.back());
        if (it != known.end() && it->second != inode)
            continue;
        const unsigned long found = readSocketLink(folder + "/" + names.back());
        known[names.back()] = found;
        if (found == inode)
            return true;
    }
    if (!mIndexed)
        return false;
    // A descriptor number reused for this socket since the last look: read every link once.
    for (const std::string& name : names) {
        const unsigned long found = readSocketLink(folder + "/" + name);
        known[name] = found;
        if (found == inode)
            return true;
    }
    return false;
}

bool PeerIdentity::processOrChildHoldsSocket(int pid, unsigned long inode) const
{
    if (processHoldsSocket(pid, inode))
        return true;
    // Each thread of the process lists the children it started.
    const std::string tasks = mProcRoot + "/" + std::to_string(pid) + "/task";
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(tasks.c_str()), &closedir);
    if (!dir)
        return false;
    while (const dirent* entry = readdir(dir.get())) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream children(tasks + "/" + entry->d_name + "/children");
        int child = 0;
        while (children >> child)
            if (processHoldsSocket(child, inode))
                return true;
    }
    return false;
}

namespace {

// The fields of /proc/PID/stat after the command: "pid (command) state ppid ...", where the
// command may hold blanks and parentheses. Empty when the process is unknown.
std::string StatFields(const std::string& procRoot, int pid)
{
    if (pid <= 0)
        return std::string();
    std::ifstream file(procRoot + "/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos ? std::string() : stat.substr(close + 1);
}

} // namespace

int PeerIdentity::parentProcess(int pid) const
{
    std::istringstream fields(StatFields(mProcRoot, pid));
    std::string state;
    int parent = 0;
    fields >> state >> parent;
    return parent;
}

unsigned long long PeerIdentity::processStartTime(int pid) const
{
    // The start time is the 22nd field, the 20th after the command.
    std::istringstream fields(StatFields(mProcRoot, pid));
    std::string field;
    for (int skipped = 0; skipped < 19 && fields >> field; ++skipped) {
    }
    unsigned long long started = 0;
    if (!(fields >> started))
        return 0;
    return started;
}
