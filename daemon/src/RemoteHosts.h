#pragma once

// The other hosts the hub serves and their parts: the owner every connection from a host (its
// network) shares, the owner of each of its addresses, the site each host belongs to, and the
// identities the hub issues to connections from there. A host's addresses split its shares
// between them (partsOf).

#include "ShareOwner.h"

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <unordered_map>

class RemoteHosts
{
public:
    // Share owners of other hosts start here, above uids and remote identities.
    static constexpr ShareOwner kFirstHost = ShareOwner(1) << 40;
    // Identities of connections from other hosts start here: above any process id the kernel
    // hands out (its limit is 2^22), so none can equal a local process's.
    static constexpr int kFirstIdentity = 1 << 30;

    // Where a peer on another host is: the owner its host's connections share, and the owner of
    // its own address within that host (0 for either that is not known); the key of its site
    // (HostKey at the site prefix), empty for a family without one.
    struct Place
    {
        ShareOwner host = 0;
        ShareOwner address = 0;
        std::string site;
    };

    // `hostPrefixV6`, `sitePrefixV6`: QND_HOST_PREFIX_V6 and QND_SITE_PREFIX_V6.
    RemoteHosts(unsigned hostPrefixV6, unsigned sitePrefixV6);

    // The key of a peer's host: an IPv4 address; an IPv6 one by its first `prefixV6` bits; an
    // IPv4 address mapped into IPv6 as that IPv4 address. Empty for any other family. With a
    // `prefixV6` of 128, the key of the peer's own address within that host.
    static std::string HostKey(const sockaddr_storage& address, unsigned prefixV6);

    // The place of a peer at `address`; with `issue`, new owners where none is known yet;
    // else 0 for those. Nothing for a family that has no host.
    Place placeOf(const sockaddr_storage& address, bool issue);
    // No connection from `address` (an owner placeOf issued) is served any more.
    void forgetAddress(ShareOwner address);
    // No connection from `host` is served any more.
    void forgetHost(ShareOwner host);
    // The site key of a served host; empty for any other owner.
    const std::string& siteOf(ShareOwner host) const;
    // Into how many parts the share that `owner` spends from is split: the addresses of a host
    // from which connections are served split that host's share; 1 for any other owner.
    std::size_t partsOf(ShareOwner owner) const;
    // A new identity for a connection from another host, unique for the hub's lifetime; 0 once
    // every one was issued.
    int issueIdentity();

private:
    unsigned mHostPrefixV6;
    unsigned mSitePrefixV6;
    // The owner of each host (its HostKey), and of each address within one (its key at 128
    // bits), while a connection from there is served.
    std::unordered_map<std::string, ShareOwner> mHosts;
    std::unordered_map<std::string, ShareOwner> mAddresses;
    // The host of each address owner, and the number of addresses each host is served from.
    std::unordered_map<ShareOwner, ShareOwner> mAddressHosts;
    std::unordered_map<ShareOwner, std::size_t> mHostAddresses;
    // The site of each host served.
    std::unordered_map<ShareOwner, std::string> mHostSites;
    ShareOwner mNextOwner = kFirstHost;
    int mNextIdentity = kFirstIdentity;
};
