#include "PassingPost.h"

#include "WarmStorage.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

// The whole packet's storage, read as a buffer that holds all of it: the packet reader takes its
// header and shares the storage as the packet's bytes.
struct WholeStorage
{
    const std::shared_ptr<std::uint8_t>& storage;
    std::size_t size;

    const std::uint8_t* readOnlyBytes() const { return storage.get(); }
    std::size_t length() const { return size; }
    void clear() {}
    Networking::SharedBytes takeFirstBytes(std::size_t) const { return storage; }
};

// Zero bytes, shared by every reader's packet that is completed before its post has come.
Networking::SharedBytes Zeros(std::size_t& size)
{
    static const std::shared_ptr<std::uint8_t> block(new std::uint8_t[256 * 1024](),
                                                     std::default_delete<std::uint8_t[]>());
    size = 256 * 1024;
    return block;
}

// The legacy form's trailer, sent after a reader's payload.
const std::uint8_t kTrailer[Protocol::kLegacyTrailerSize] = {0, 0, 0, 0};

// Opens a reader's packet as the relay writes it: its header goes as written, its payload as far
// as it has come; the legacy trailer is noted, to follow the payload's last byte.
struct Opening
{
    Networking::Socket* socket;
    Networking::SharedBytes payload;
    std::size_t arrived;
    bool opened = false;
    bool trailer = false;

    bool write(const void* data, std::size_t length)
    {
        if (opened) {
            trailer = true;
            return true;
        }
        return socket->write(data, length);
    }
    bool writeShared(const Networking::SharedBytes&, std::size_t)
    {
        opened = socket->openPacket();
        if (opened)
            socket->extendPacket(payload, arrived);
        return opened;
    }
};

void Retain(Networking::Socket* client, const Networking::Socket& sender)
{
    if (client != &sender)
        client->retain();
}

void Release(Networking::Socket* client, const Networking::Socket& sender)
{
    if (client != &sender)
        client->release();
}

// Whether `client` is an ordinary client connection of a local user.
bool IsOrdinaryLocal(const Networking::Socket& client, const ConnectionIdentity& identity)
{
    return client.isConnected() && identity.isOrdinaryLocal();
}

} // namespace

std::unique_ptr<PassingPost> PassingPost::Begin(Networking::Socket& sender,
                                                const ConnectionIdentity& identity,
                                                const Networking::SocketData& buffer, WarmStorage& warm,
                                                const QuenraDevice::SteadyClock& clock)
{
    const auto* bytes = static_cast<const std::uint8_t*>(static_cast<const void*>(buffer.readOnlyBytes()));
    std::size_t length = 0;
    if (Protocol::Judge(bytes, buffer.length(), length) != Protocol::ReadStatus::NeedMore ||
        length < kPassingBytes)
        return nullptr;
    Protocol::Type type{};
    Protocol::Notification notification{};
    if (!Protocol::JudgeKind(bytes, buffer.length(), type, notification) ||
        type != Protocol::kProtocolTypePost || notification != Protocol::kProtocolNotificationMessage ||
        !IsOrdinaryLocal(sender, identity))
        return nullptr;
    std::shared_ptr<std::uint8_t> storage = warm.take(length, clock.now());
    const std::size_t arrived = std::min(buffer.length(), length);
    Networking::SocketData::Arriving(storage, 0, buffer.length() + sender.arrivedUnread());
    std::memcpy(storage.get(), bytes, arrived);
    Networking::SocketData::Written(storage, arrived);
    return std::unique_ptr<PassingPost>(
        new PassingPost(sender, identity, std::move(storage), length, arrived, clock));
}

PassingPost::PassingPost(Networking::Socket& sender, const ConnectionIdentity& identity,
                         std::shared_ptr<std::uint8_t> storage, std::size_t length, std::size_t arrived,
                         const QuenraDevice::SteadyClock& clock)
    : mSender(sender), mSenderIdentity(identity), mStorage(std::move(storage)), mLength(length),
      mArrived(arrived), mClock(clock)
{
    WholeStorage whole{mStorage, mLength};
    mPacket = Protocol::Create(&whole);
}

PassingPost::~PassingPost()
{
    // No reader is left with a packet that never ends.
    if (mArrived < mLength)
        abandon();
    for (const Reader& reader : mReaders)
        Release(reader.client, mSender);
    for (const Whole& whole : mWhole)
        Release(whole.client, mSender);
}

void PassingPost::relayAs(std::uint32_t processId)
{
    mRelay.emplace(*mPacket, processId);
}

void PassingPost::deliverTo(Networking::Socket* receiver, const ConnectionIdentity& identity)
{
    // Abandoned (its sender dropped in this very relay): nobody gets more of it.
    if (!mRelay || mArrived >= mLength)
        return;
    const auto version = static_cast<unsigned>(identity.protocolVersion());
    // The sender's own copy comes whole, after its readers have theirs (as for any large post):
    // passed beside theirs, every byte the hub sends it would hold up theirs.
    if (receiver != &mSender && IsOrdinaryLocal(*receiver, identity) &&
        identity.peerUid() == mSenderIdentity.peerUid() && !receiver->packetOpen()) {
        const std::size_t header = mPacket->GetHeaderSize();
        const std::size_t payload =
            std::min<std::size_t>(mArrived - std::min(mArrived, header), mPacket->GetDataLength());
        Opening opening{receiver, Networking::SharedBytes(mStorage, mStorage.get() + header), payload};
        mPassed = payload;
        if (mRelay->writeTo(&opening, version) && opening.opened) {
            Retain(receiver, mSender);
            mReaders.push_back(Reader{receiver, &identity, opening.trailer, std::nullopt, 0});
        }
        return;
    }
    Retain(receiver, mSender);
    mWhole.push_back(Whole{receiver, &identity});
}

std::size_t PassingPost::readFrom(Networking::Socket& sender)
{
    Networking::SocketData::Arriving(mStorage, mArrived, sender.arrivedUnread());
    const std::size_t count = sender.readInto(mStorage.get() + mArrived, mLength - mArrived);
    mArrived += count;
    Networking::SocketData::Written(mStorage, mArrived);
    return count;
}

std::size_t PassingPost::storageTaken() const
{
    return Networking::SocketData::Taken(mStorage, mLength);
}

bool PassingPost::take(Networking::SocketData& buffer)
{
    const std::size_t count = std::min(buffer.length(), mLength - mArrived);
    if (count != 0) {
        Networking::SocketData::Arriving(mStorage, mArrived, buffer.length());
        std::memcpy(mStorage.get() + mArrived, buffer.readOnlyBytes(), count);
        buffer.removeFirstBytes(count);
        Networking::SocketData::Written(mStorage, mArrived + count);
    }
    mArrived += count;
    passOn();
    if (mArrived < mLength)
        return false;
    for (const Whole& whole : mWhole) {
        Networking::Socket* client = whole.client;
        if (!client->isConnected())
            continue;
        // Its sender's own copy is its own; to everyone else it is another's post.
        if (client != &mSender)
            client->beginOthersPacket();
        mRelay->writeTo(client, static_cast<unsigned>(whole.identity->protocolVersion()));
        if (client != &mSender)
            client->endOthersPacket();
    }
    return true;
}

void PassingPost::abandon()
{
    if (mArrived >= mLength)
        return;
    // Zeros: a payload whose end is no coded post (its last bytes say where its objects are).
    // Only readers need them: without any, the pages of what never came are not touched.
    if (!mReaders.empty())
        std::memset(mStorage.get() + mArrived, 0, mLength - mArrived);
    mArrived = mLength;
    passOn();
    for (const Whole& whole : mWhole)
        Release(whole.client, mSender);
    mWhole.clear();
}

void PassingPost::passOn()
{
    const std::size_t header = mPacket->GetHeaderSize();
    const std::size_t payload =
        std::min<std::size_t>(mArrived - std::min(mArrived, header), mPacket->GetDataLength());
    const bool whole = payload == mPacket->GetDataLength();
    if (payload == mPassed && !whole)
        return;
    const Networking::SharedBytes more(mStorage, mStorage.get() + header + mPassed);
    for (const Reader& reader : mReaders) {
        if (!reader.client->isConnected())
            continue;
        reader.client->extendPacket(more, payload - mPassed);
        if (whole && reader.trailer)
            reader.client->extendPacket(Networking::SharedBytes(Networking::SharedBytes(), kTrailer),
                                        sizeof kTrailer);
        if (whole) {
            reader.client->closePacket();
            // Its last bytes leave before anything whole is queued behind them elsewhere.
            reader.client->flush();
        }
    }
    mPassed = payload;
    if (whole) {
        for (const Reader& reader : mReaders)
            Release(reader.client, mSender);
        mReaders.clear();
    }
}

bool PassingPost::holdsTooLong(Reader& reader, QuenraDevice::SteadyClock::TimePoint now) const
{
    if (!reader.client->isConnected())
        return true;
    if (!reader.client->ownOutputWaiting()) {
        reader.waitingSince.reset();
        return false;
    }
    if (!reader.waitingSince) {
        reader.waitingSince = now;
        reader.arrivedThen = mArrived;
        return false;
    }
    // Seen waiting twice: what it waits for is the rest of the post, at the pace it came since.
    // Letting it go spares it no byte (its packet is completed, with zeros), only the wait for
    // the sender: worth it where the rest would come later than its wait's bound, or than the
    // next look once the bound has passed.
    const double waited = std::chrono::duration<double>(now - *reader.waitingSince).count();
    const std::size_t gained = mArrived - reader.arrivedThen;
    if (gained == 0)
        return true;
    const double rest = double(mLength - mArrived) * waited / double(gained);
    const double look = std::chrono::duration<double>(kReaderLook).count();
    return rest > std::max(kOwnWaitSeconds - waited, look);
}

void PassingPost::letStalledReadersGo(QuenraDevice::SteadyClock::TimePoint now)
{
    if (mArrived >= mLength)
        return;
    std::size_t zeroSize = 0;
    const Networking::SharedBytes zeros = Zeros(zeroSize);
    std::vector<Reader> kept;
    for (Reader& reader : mReaders) {
        Networking::Socket* client = reader.client;
        if (!holdsTooLong(reader, now)) {
            kept.push_back(reader);
            continue;
        }
        // Not begun: taken back, nothing sent. Begun: completed with zeros, then closed.
        if (client->isConnected() && !client->withdrawOpenPacket()) {
            for (std::size_t left = mPacket->GetDataLength() - mPassed; left > 0;) {
                const std::size_t piece = std::min(left, zeroSize);
                client->extendPacket(zeros, piece);
                left -= piece;
            }
            if (reader.trailer)
                client->extendPacket(Networking::SharedBytes(Networking::SharedBytes(), kTrailer),
                                     sizeof kTrailer);
            client->closePacket();
            client->flush();
        }
        // It keeps its reference, now for the whole post.
        mWhole.push_back(Whole{client, reader.identity});
    }
    mReaders = std::move(kept);
}

void PassingPost::watchReaders()
{
    if (mReaderWatch || !hasReaders())
        return;
    auto timer = std::make_shared<boost::asio::steady_timer>(mSender.context());
    timer->expires_after(kReaderLook);
    mReaderWatch = timer;
    // The post owns its timer alone: once the post is gone, so is the timer, and nothing of the
    // post is touched.
    std::weak_ptr<boost::asio::steady_timer> watch = timer;
    timer->async_wait([this, watch](const boost::system::error_code& error) {
        const std::shared_ptr<boost::asio::steady_timer> fired = watch.lock();
        if (!fired || mReaderWatch != fired)
            return;
        mReaderWatch.reset();
        if (error)
            return;
        letStalledReadersGo(mClock.now());
        watchReaders();
    });
}
