#pragma once

// A large message handed on as it arrives. Store-and-forward makes a reader wait for the whole
// post to cross two connections one after the other, twice a plain copy; a post passed on as
// its bytes come crosses both at once. It is passed only to the ordinary connections of its
// sender's own local user: a sender that stalls or leaves mid-post then holds up only its own
// user's readers. The daemon's connection, plug-ins, other users and other hosts get it whole,
// once it has all come, as any other post.
//
// The hub decides on such a post once, as soon as its header is in, with the same decisions as
// for a whole post (DeviceClient::handleProtocol, then the relay's audience, lag and queue
// rules): only a message is passed, whose routing needs its header alone (a command's or a
// response's audience is read from the end of its payload). Each receiver the relay chooses gets
// it once, passed or whole.

#include "ConnectionIdentity.h"

#include "qnd/protocol/Protocol.h"

#include "QuenraDevice/Networking/Socket.h"
#include "QuenraDevice/SteadyClock.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

class WarmStorage;

class PassingPost
{
public:
    // A post at least this large is passed on as it arrives. Below it, store-and-forward costs
    // less than a millisecond on loopback, and holding a reader's queue behind a post still
    // coming is not worth it.
    static constexpr std::size_t kPassingBytes = 1024 * 1024;

    // The post whose header begins `buffer` (read from `sender`, who is `identity`), taken over
    // with what has come of it (left in `buffer`: see arrived()) into storage from `storage` (the
    // sender's, kept warm from its last such post), on the hub's `clock`; null when it is not a
    // large message still coming, or `sender` is not an ordinary client of a local user.
    static std::unique_ptr<PassingPost> Begin(Networking::Socket& sender, const ConnectionIdentity& identity,
                                              const Networking::SocketData& buffer, WarmStorage& storage,
                                              const QuenraDevice::SteadyClock& clock);
    ~PassingPost();
    PassingPost(const PassingPost&) = delete;
    PassingPost& operator=(const PassingPost&) = delete;

    // The packet as the hub decides on it: its header is whole, its payload is there as far as it
    // has come (its storage is the whole packet's). Nothing reads a message's payload to route it.
    Protocol& arrivingPacket() const { return *mPacket; }
    // Bytes of the packet in its storage.
    std::size_t arrived() const { return mArrived; }
    // What its storage takes: as far as its bytes came (or an earlier post wrote it), not the
    // length its header announced.
    std::size_t storageTaken() const;

    // The relay's hooks. `relayAs`: the post is relayed, as from `processId`; `deliverTo`: one
    // receiver the relay chose (who is `identity`, a member of it). An ordinary connection of the sender's
    // user that has no other packet open gets the post as it comes; any other receiver gets it whole.
    void relayAs(std::uint32_t processId);
    bool relayed() const { return mRelay.has_value(); }
    void deliverTo(Networking::Socket* receiver, const ConnectionIdentity& identity);

    // Reads the post's next bytes from its sender straight into its storage; answers how many.
    std::size_t readFrom(Networking::Socket& sender);
    // Moves the post's next bytes out of the front of `buffer`, and hands on what came; true
    // once the post is whole, and those who get it whole have it.
    bool take(Networking::SocketData& buffer);
    // Its sender left or broke mid-post: each reader's packet is completed with zero bytes,
    // which no receiver can read as a post (it drops it, and reads on). Those who were to get it
    // whole get nothing.
    void abandon();

    // A reader is let go when its own bytes (its answers, its own posts) would wait too long
    // behind the post: seen waiting at two looks, and the rest of the post, at the pace it came
    // while they waited, would hold them past kOwnWaitSeconds in all, or past the next look once
    // that has passed (a sender that stops or trickles holds them for ever). Its packet is completed with
    // zero bytes (which it drops, as when the sender leaves), or taken back if none of it was sent, and it
    // gets the post whole once it has all come. Decided by what each reader waits for: a reader with nothing
    // of its own waiting reads on as the post comes, however slowly.
    static constexpr double kOwnWaitSeconds = 0.5;
    // How often a post with readers looks at them.
    static constexpr std::chrono::milliseconds kReaderLook{100};
    // Looks at the readers at `now`; lets go those the post holds too long.
    void letStalledReadersGo(QuenraDevice::SteadyClock::TimePoint now);
    // Whether any reader is being handed the post as it comes.
    bool hasReaders() const { return !mReaders.empty(); }
    // While it has readers, they are looked at every kReaderLook, so that a sender that stops
    // or trickles lets them go (letStalledReadersGo).
    void watchReaders();

private:
    PassingPost(Networking::Socket& sender, const ConnectionIdentity& identity,
                std::shared_ptr<std::uint8_t> storage, std::size_t length, std::size_t arrived,
                const QuenraDevice::SteadyClock& clock);
    // Hands the payload that came since the last call to every reader; closes their packets once
    // all of it is here.
    void passOn();

    struct Reader
    {
        Networking::Socket* client;         // retained
        const ConnectionIdentity* identity; // the connection's own
        bool trailer = false;               // the legacy form: four zero bytes follow the payload
        // Since when its own bytes were seen waiting (none: not waiting at the last look), and
        // how much of the post had come then.
        std::optional<QuenraDevice::SteadyClock::TimePoint> waitingSince;
        std::size_t arrivedThen = 0;
    };
    // Whether `reader`, seen at `now`, is held too long by the post; notes when its own bytes
    // began waiting.
    bool holdsTooLong(Reader& reader, QuenraDevice::SteadyClock::TimePoint now) const;
    // A receiver that gets the post whole.
    struct Whole
    {
        Networking::Socket* client;         // retained, unless the sender itself
        const ConnectionIdentity* identity; // the connection's own
    };

    Networking::Socket& mSender;
    const ConnectionIdentity& mSenderIdentity;
    std::shared_ptr<std::uint8_t> mStorage; // the whole packet
    std::size_t mLength;
    std::size_t mArrived;
    std::size_t mPassed = 0; // payload bytes handed to the readers
    std::unique_ptr<Protocol> mPacket;
    std::optional<Protocol::Relay> mRelay;
    std::vector<Reader> mReaders;
    std::vector<Whole> mWhole;
    const QuenraDevice::SteadyClock& mClock;
    std::shared_ptr<boost::asio::steady_timer> mReaderWatch; // set while a look waits
};
