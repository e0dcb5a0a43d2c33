#include "RelayAudience.h"

#include "PostCoder.h"

#include "QuenraDevice/QNReceipt.h"

#include <algorithm>

namespace {

// The code a plug-in answers a command with when another process holds the device lock.
constexpr std::int32_t kDeviceLockedCode = -1022;

// Remote identities are counted apart from local uids (which fit in 32 bits).
constexpr RelayAudience::Owner kRemoteOwners = RelayAudience::Owner(1) << 32;

bool SpeaksForInstruments(const ConnectionIdentity& client)
{
    return client.isDaemon() || client.speaksForInstrument();
}

// A command as others see it: that it was made, for which instrument and by whom (its name,
// device and receipt), with nothing of what it carries.
QuenraDevice::Held<QNDataRef> StandIn(const QuenraDevice::PostSummary& summary)
{
    using namespace QuenraDevice;
    auto command = Held<QNDeviceCommandRef>::Adopt(ToRef<QNDeviceCommandRef>(new CommandObject));
    CommandObject& fields = *ObjectCast<CommandObject>(command.get());
    fields.name = MakeString(summary.commandName);
    if (!summary.deviceName.empty())
        fields.deviceName = MakeString(summary.deviceName);
    if (!summary.devicePath.empty())
        fields.devicePath = MakeString(summary.devicePath);
    fields.receipt->processIdentifier = summary.receiptProcessIdentifier;
    fields.receipt->ticket = summary.receiptTicket;
    Post post;
    post.kind = kPostCommand;
    post.sender = summary.sender;
    post.senderSource = summary.senderSource;
    post.command = command;
    return EncodePost(post);
}

} // namespace

RelayAudience::Owner RelayAudience::OwnerOf(const ConnectionIdentity& client)
{
    if (client.isRemote())
        return kRemoteOwners + client.verifiedProcessId();
    if (client.peer())
        return static_cast<Owner>(client.peer()->uid);
    return kNoOwner;
}

RelayAudience::Owner RelayAudience::ShareOwnerOf(const ConnectionIdentity& client)
{
    if (client.peer())
        return static_cast<Owner>(client.peer()->uid);
    if (client.remoteAddress() != 0)
        return client.remoteAddress();
    return OwnerOf(client);
}

RelayAudience::Owner RelayAudience::UserOf(const ConnectionIdentity& client)
{
    if (client.peer())
        return static_cast<Owner>(client.peer()->uid);
    if (client.remoteHost() != 0)
        return client.remoteHost();
    return OwnerOf(client);
}

void InstrumentUsers::know(const std::string& path)
{
    if (path.empty() || mUsers.count(path) != 0)
        return;
    if (mUsers.size() >= kMaxInstruments)
        mUsers.clear();
    mUsers[path];
}

void InstrumentUsers::note(const std::string& path, Owner owner)
{
    // A path no plug-in was bound to is nobody's instrument: made-up paths cost nothing here.
    auto it = mUsers.find(path);
    if (it == mUsers.end() || owner == RelayAudience::kNoOwner)
        return;
    std::vector<Owner>& users = it->second;
    if (std::find(users.begin(), users.end(), owner) != users.end())
        return;
    if (users.size() >= kMaxUsers)
        users.erase(users.begin());
    users.push_back(owner);
}

const std::vector<InstrumentUsers::Owner>& InstrumentUsers::of(const std::string& path) const
{
    static const std::vector<Owner> kNone;
    auto it = mUsers.find(path);
    return it == mUsers.end() ? kNone : it->second;
}

RelayAudience RelayAudience::Of(const ConnectionIdentity& sender, const Protocol& packet,
                                const Askers& askers, InstrumentUsers& users)
{
    RelayAudience audience;
    const unsigned notification = packet.GetNotification();
    if (packet.GetType() != Protocol::kProtocolTypePost ||
        (notification != Protocol::kProtocolNotificationCommand &&
         notification != Protocol::kProtocolNotificationResponse))
        return audience;
    audience.mEveryone = false;
    audience.mSender = &sender;
    const std::optional<QuenraDevice::PostSummary> summary =
        QuenraDevice::PeekPost(notification, packet.GetData(), packet.GetDataLength(), nullptr);
    if (!summary) {
        // Every receiver drops what cannot be read; it goes no further than its own user.
        audience.addOwner(OwnerOf(sender));
        return audience;
    }
    const int addressee = QNProcessIdentifierGetProcessID(summary->receiptProcessIdentifier.c_str());
    const bool fromInstrument = SpeaksForInstruments(sender);
    // Never found by the process id alone: once the asker has left, a new process of another
    // user may hold its pid, and its answer goes to no connection.
    const ConnectionIdentity* askerConnection =
        addressee > 0 ? askers(summary->receiptProcessIdentifier, addressee) : nullptr;
    const Owner asker = askerConnection ? OwnerOf(*askerConnection) : kNoOwner;
    if (notification == Protocol::kProtocolNotificationCommand) {
        // What others need of a command is that it was made (its name, instrument and
        // receipt): bulky arguments travel as a data blob does, to its own users only.
        if (!summary->carriesData && packet.GetDataLength() <= kSmallCommand) {
            audience.mEveryone = true;
            return audience;
        }
        audience.addOwner(OwnerOf(sender));
        audience.addOwner(asker);
        // The daemon's and plug-ins' commands serve their instruments: nobody else watches them.
        if (!sender.isExemptFromShares())
            audience.mStandIn = StandIn(*summary);
    } else {
        // A user of the instrument is one whose command its plug-in took: the answer says the
        // lock let it through (sending a command, or being refused for another's lock, makes
        // no one a user).
        if (sender.speaksForInstrument() && addressee != sender.verifiedProcessId() &&
            summary->code != kDeviceLockedCode)
            users.note(summary->devicePath, asker);
        // A plug-in's answer to a command it made up itself ("BeginMeasure") is a notice for
        // everyone watching; one that carries a measurement (its button) is for the users of
        // the instrument.
        if (fromInstrument && addressee == sender.verifiedProcessId()) {
            if (!summary->carriesData) {
                audience.mEveryone = true;
                return audience;
            }
            for (Owner user : users.of(summary->devicePath))
                audience.addOwner(user);
        }
        // The user of the process it answers; the plug-in's own user (the console user) only
        // when it answers itself.
        if (!fromInstrument)
            audience.addOwner(OwnerOf(sender));
        // The answer itself goes to the connection that asked, not to its user's others.
        audience.mAsker = askerConnection;
    }
    audience.mToPlugins = true;
    audience.mDevicePath = summary->devicePath;
    return audience;
}

void RelayAudience::addOwner(Owner owner)
{
    if (owner != kNoOwner && std::find(mOwners.begin(), mOwners.end(), owner) == mOwners.end())
        mOwners.push_back(owner);
}

bool RelayAudience::includes(const ConnectionIdentity& receiver) const
{
    if (mEveryone || &receiver == mSender || &receiver == mAsker || receiver.isDaemon())
        return true;
    if (mToPlugins && receiver.speaksForInstrument() &&
        (mDevicePath.empty() || receiver.name() == mDevicePath))
        return true;
    const Owner owner = OwnerOf(receiver);
    return owner != kNoOwner && std::find(mOwners.begin(), mOwners.end(), owner) != mOwners.end();
}
