#include "RemoteHosts.h"

#include <netinet/in.h>

#include <algorithm>

namespace {

void EraseOwner(std::unordered_map<std::string, ShareOwner>& owners, ShareOwner owner)
{
    for (auto it = owners.begin(); it != owners.end(); ++it)
        if (it->second == owner) {
            owners.erase(it);
            return;
        }
}

} // namespace

RemoteHosts::RemoteHosts(unsigned hostPrefixV6, unsigned sitePrefixV6)
    : mHostPrefixV6(hostPrefixV6), mSitePrefixV6(sitePrefixV6)
{
}

std::string RemoteHosts::HostKey(const sockaddr_storage& address, unsigned prefixV6)
{
    // The address alone, without the port: every connection from one host has the same.
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        return "4" + std::string(reinterpret_cast<const char*>(&v4.sin_addr), sizeof v4.sin_addr);
    }
    if (address.ss_family != AF_INET6)
        return std::string();
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&v6.sin6_addr);
    // An IPv4 peer reaching a listener on every address comes mapped into IPv6: it is the
    // same host as when it comes over IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
        return "4" + std::string(reinterpret_cast<const char*>(bytes + 12), 4);
    // A host picks its addresses from its whole network at will (privacy addresses): it is
    // one host by the network's prefix, not by each address it makes up.
    std::string key = "6";
    const unsigned prefix = std::min(prefixV6, 128u);
    for (unsigned i = 0; i < 16; ++i) {
        const unsigned kept = prefix >= 8 * (i + 1) ? 8 : prefix > 8 * i ? prefix - 8 * i : 0;
        key.push_back(static_cast<char>(bytes[i] & static_cast<unsigned char>(0xFF00u >> kept)));
    }
    return key;
}

RemoteHosts::Place RemoteHosts::placeOf(const sockaddr_storage& address, bool issue)
{
    const std::string hostKey = HostKey(address, mHostPrefixV6);
    if (hostKey.empty())
        return {};
    const std::string addressKey = HostKey(address, 128);
    Place place;
    // A site holds its networks: never a smaller prefix than a host's.
    place.site = HostKey(address, std::min(mSitePrefixV6, mHostPrefixV6));
    auto host = mHosts.find(hostKey);
    if (host != mHosts.end())
        place.host = host->second;
    auto known = mAddresses.find(addressKey);
    if (known != mAddresses.end())
        place.address = known->second;
    if (!issue)
        return place;
    if (place.host == 0) {
        place.host = mHosts.emplace(hostKey, mNextOwner++).first->second;
        mHostSites[place.host] = place.site;
    }
    if (place.address == 0) {
        place.address = mAddresses.emplace(addressKey, mNextOwner++).first->second;
        mAddressHosts[place.address] = place.host;
        ++mHostAddresses[place.host];
    }
    return place;
}

void RemoteHosts::forgetAddress(ShareOwner address)
{
    auto host = mAddressHosts.find(address);
    if (host == mAddressHosts.end())
        return;
    EraseOwner(mAddresses, address);
    auto addresses = mHostAddresses.find(host->second);
    if (addresses != mHostAddresses.end() && --addresses->second == 0)
        mHostAddresses.erase(addresses);
    mAddressHosts.erase(host);
}

void RemoteHosts::forgetHost(ShareOwner host)
{
    EraseOwner(mHosts, host);
    mHostSites.erase(host);
}

const std::string& RemoteHosts::siteOf(ShareOwner host) const
{
    static const std::string kNone;
    auto site = mHostSites.find(host);
    return site == mHostSites.end() ? kNone : site->second;
}

std::size_t RemoteHosts::partsOf(ShareOwner owner) const
{
    auto host = mAddressHosts.find(owner);
    if (host == mAddressHosts.end())
        return 1;
    auto addresses = mHostAddresses.find(host->second);
    return addresses == mHostAddresses.end() ? 1 : std::max<std::size_t>(1, addresses->second);
}

int RemoteHosts::issueIdentity()
{
    // Never one twice: once all are spent (a billion connections), a new peer stays unverified.
    if (mNextIdentity == 0x7FFFFFFF)
        return 0;
    return mNextIdentity++;
}
