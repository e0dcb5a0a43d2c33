// The center's connection to the hub and this process's identity there: connecting and
// reconnecting (with growing waits after refusals), the acknowledgement and the hub's answer.

#include "CenterObject.h"

#include "QuenraDevice/Settings.h"
#include "QuenraDevice/Utilities.h"
#include "qnd/protocol/Acknowledgement.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace QuenraDevice {

namespace {

// The hub's host: QND_HUB_HOST, else the local one.
std::string HubHost()
{
    std::string host = Settings::Get().hubHost();
    return host.empty() ? "127.0.0.1" : host;
}

// The hub's address: HubHost(), a numeric address or a host name (resolved here, the first
// address found); empty when the name resolves to nothing.
std::string HubAddress()
{
    const std::string host = HubHost();
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        QNLogWarning("[QNDeviceCenter] - cannot resolve the hub's host %s (QND_HUB_HOST)\n", host.c_str());
        return std::string();
    }
    char text[INET6_ADDRSTRLEN] = "";
    const void* address = nullptr;
    if (found->ai_family == AF_INET)
        address = &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
    else if (found->ai_family == AF_INET6)
        address = &reinterpret_cast<const sockaddr_in6*>(found->ai_addr)->sin6_addr;
    const bool ok = address && ::inet_ntop(found->ai_family, address, text, sizeof text);
    ::freeaddrinfo(found);
    return ok ? text : std::string();
}

} // namespace

std::string NewIdentifier()
{
    char buffer[64];
    if (!CreateUniqueIdentifier(buffer, sizeof buffer))
        return std::to_string(static_cast<long long>(GetSeconds() * 1e6));
    return buffer;
}

std::string CenterObject::processIdentifier() const
{
    std::lock_guard<std::mutex> guard(mMutex);
    return mIdentifiers.back();
}

// Stays valid for the process's life, also after the hub gave this process another identifier.
const char* CenterObject::processIdentifierText() const
{
    std::lock_guard<std::mutex> guard(mMutex);
    return mIdentifiers.back().c_str();
}

std::string CenterObject::sourceName() const
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (mSourceRegistered)
        return mSourceName;
    char name[256];
    QNLogCopyApplicationName(name, sizeof name);
    return name;
}

const char* CenterObject::sourceNameText()
{
    std::lock_guard<std::mutex> guard(mMutex);
    if (!mSourceRegistered) {
        char name[256];
        QNLogCopyApplicationName(name, sizeof name);
        mSourceName = name;
    }
    return mSourceName.c_str();
}

void CenterObject::registerSource(const std::string& name, int clientType)
{
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mSourceName = name;
        mSourceRegistered = true;
        mClientType = clientType;
        if (clientType == kQNCenterClientTypeServer)
            mServerSources.insert(name);
        Outgoing ack;
        ack.isAck = true;
        pushLocked(std::move(ack));
    }
    scheduleFlush();
}

bool CenterObject::isServerSource(const std::string& name) const
{
    std::lock_guard<std::mutex> guard(mMutex);
    return mServerSources.count(name) != 0;
}

void CenterObject::fillReceipt(ReceiptObject& receipt)
{
    receipt.processIdentifier = processIdentifier();
    receipt.source = sourceName();
    receipt.ticket = NewIdentifier();
}

void CenterObject::start()
{
    RunLoop& loop = RunLoop::Main();
    if (loop.isCurrent())
        connect();
    else
        loop.perform([this] { connect(); });
}

void CenterObject::connect()
{
    if (mSocket)
        return;
    std::string problems;
    for (const std::string& problem : Settings::Get().hubSettingProblems())
        problems += (problems.empty() ? "" : "; ") + problem;
    if (!problems.empty()) {
        if (problems != mSettingProblemsLogged)
            QNLogError("[QNDeviceCenter] - %s; not connecting to the hub\n", problems.c_str());
        mSettingProblemsLogged = problems;
        scheduleReconnect();
        return;
    }
    mSettingProblemsLogged.clear();
    const int port = Settings::Get().hubPort();
    const std::string address = HubAddress();
    if (address.empty()) {
        mHubProblem = "QND_HUB_HOST=\"" + HubHost() + "\" names no host this machine can find";
        scheduleReconnect();
        return;
    }
    mHubAddressTried = address;
    mSocket = new Networking::Socket(RunLoop::Main().context());
    mSocket->setDelegate(this);
    if (!mSocket->connect(address.c_str(), port)) {
        QNLogWarning("[QNDeviceCenter] - cannot start connecting to the hub at %s port %d\n", address.c_str(),
                     port);
        noteConnectFailed(mSocket->connectError());
        dropSocket();
        scheduleReconnect();
    }
}

void CenterObject::retryHubNow()
{
    // A try still under way began while the hub was away (a reconnect timer's): its refusal may
    // still be on its way and says nothing of now, while the last one's words stand for this
    // one. It is made again, so that a wait judges a try of its own.
    if (mSocket && !mHubProblem.empty() && !mAcknowledged && !mAwaitingIdentity)
        dropSocket();
    if (mSocket || mHubProblem.empty())
        return;
    if (mReconnectTimer)
        mReconnectTimer->invalidate();
    mReconnectTimer.reset();
    mHubProblem.clear();
    connect();
}

void CenterObject::noteConnectFailed(int error)
{
    const std::string host = HubHost();
    std::string where = host;
    if (!mHubAddressTried.empty() && mHubAddressTried != host)
        where += " (" + mHubAddressTried + ")";
    where += " port " + std::to_string(Settings::Get().hubPort());
    mHubProblem = "at " + where + ": " +
                  (error == ECONNREFUSED ? std::string("nothing listens there")
                                         : std::strerror(error != 0 ? error : ECONNREFUSED));
}

void CenterObject::dropSocket()
{
    if (!mSocket)
        return;
    mSocket->setDelegate(nullptr);
    mSocket->disconnect();
    mSocket->release();
    mSocket = nullptr;
    mAcknowledged = false;
    mAwaitingIdentity = false;
    mRateLimited = false;
    mRecordsLearnt = false;
    mRecordsWhole = false;
    mServed.reset();
    mLastAck.clear();
    mReceiveBuffer.clear();
    mReceived.clear();
    // Whether the lost hub relayed these, nobody can tell now; they are not sent twice.
    mInFlight.clear();
}

// After refusals in a row, each wait is twice the last (a quarter of it random, so that the
// refused processes of one user do not come back together); otherwise the plain delay.
void CenterObject::scheduleReconnect()
{
    if (mReconnectTimer && mReconnectTimer->isValid())
        return;
    double delay = Settings::Get().value(kCenterReconnect);
    if (mRefusalsInARow > 0) {
        const double factor =
            std::min(kMaxRefusalBackoff, std::ldexp(1.0, std::min(mRefusalsInARow - 1, 16)));
        delay *= factor * (0.75 + 0.25 * std::uniform_real_distribution<double>(0.0, 1.0)(mJitter));
    }
    mReconnectTimer = RunLoop::Main().addTimer(delay, 0, [this] {
        mReconnectTimer.reset();
        connect();
    });
}

void CenterObject::socketConnected(Networking::Socket* socket, bool connected)
{
    if (socket != mSocket)
        return;
    if (!connected) {
        QNLogDebug("[QNDeviceCenter] - the hub is not there yet; trying again\n");
        noteConnectFailed(socket->connectError());
        dropSocket();
        scheduleReconnect();
        return;
    }
    QNLogInfo("[QNDeviceCenter] - connected to the hub\n");
    mHubProblem.clear();
    // A hub reached over the network answers the acknowledgement with who this process is
    // to it (a hub on another host cannot read our process): nothing is posted before.
    mAwaitingIdentity = !mSocket->peerIsLoopback();
    writeAck();
    if (mAwaitingIdentity)
        return;
    mAcknowledged = true;
    flush();
    rediscover();
}

// The hub's answer to our acknowledgement: the identifier and process id it relays our
// posts with. Posts still queued go out under that identifier.
void CenterObject::adoptIdentity(const Protocol& packet)
{
    qnd::protocol::Acknowledgement record;
    const bool parsed =
        qnd::protocol::ParseAcknowledgement(packet.GetData(), packet.GetDataLength(), record) ==
        qnd::protocol::AcknowledgementError::None;
    if (parsed && qnd::protocol::IsRefusal(record)) {
        refused(record.name);
        return;
    }
    if (!parsed || QNProcessIdentifierGetProcessID(record.processIdentifier.c_str()) != record.processId) {
        QNLogError("[QNDeviceCenter] - the hub's answer to our acknowledgement is not one; ignored\n");
        return;
    }
    bool changed = false;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        const std::string previous = mIdentifiers.back();
        if (previous != record.processIdentifier) {
            changed = true;
            mIdentifiers.push_back(record.processIdentifier);
            for (Outgoing& outgoing : mOutgoing)
                reidentifyLocked(outgoing, previous);
        }
    }
    if (changed)
        QNLogInfo("[QNDeviceCenter] - the hub knows this process as %s\n", record.processIdentifier.c_str());
    if (mAwaitingIdentity) {
        mAwaitingIdentity = false;
        mAcknowledged = true;
        flush();
        rediscover();
    }
}

// A queued post written under `previous`: its sender, and a command's receipt of ours, now
// name the current identifier.
void CenterObject::reidentifyLocked(Outgoing& outgoing, const std::string& previous)
{
    if (!outgoing.post || outgoing.post->sender != previous)
        return;
    outgoing.post->sender = mIdentifiers.back();
    if (CommandObject* command = ObjectCast<CommandObject>(outgoing.post->command.get()))
        if (command->receipt->processIdentifier == previous)
            command->receipt->processIdentifier = mIdentifiers.back();
    if (HeldData payload = EncodePost(*outgoing.post))
        outgoing.payload = std::move(payload);
}

void CenterObject::socketDisconnected(Networking::Socket* socket)
{
    if (socket != mSocket)
        return;
    QNLogWarning("[QNDeviceCenter] - lost the hub; reconnecting\n");
    // The hub took this connection (a refused one is dropped before its end is read): the
    // next one is tried at the plain pace.
    mRefusalsInARow = 0;
    const bool relayedToUs = mAcknowledged;
    const std::deque<Held<QNDeviceCommandRef>> unanswered = takeUnansweredCommands();
    dropSocket();
    scheduleReconnect();
    failUnansweredCommands(unanswered);
    // What the hub relays until the next connection is lost to this process: its program is
    // told, not only this process's log (which its user may never read).
    if (relayedToUs)
        for (const std::shared_ptr<Observer>& observer : matching(ObserverKind::HubLost, std::string()))
            if (observer->alive)
                reinterpret_cast<QNDeviceCenterHubLostCallback>(observer->callback)(observer->context);
}

void CenterObject::socketDataAvailable(Networking::Socket* socket)
{
    if (socket != mSocket)
        return;
    socket->readAll(mReceiveBuffer);
    takePackets();
    if (mDeliveryHold > 0) {
        mDeliveryPending = true;
        return;
    }
    processReceived();
}

void CenterObject::writeAck()
{
    std::int32_t type;
    std::string name;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        type = mClientType;
    }
    name = sourceName();
    const std::string key = std::to_string(type) + "|" + name;
    if (key == mLastAck)
        return;
    const std::string record = qnd::protocol::EncodeAcknowledgement(
        {type, static_cast<std::int32_t>(getpid()), processIdentifier(), name});
    writePacket(Protocol::kProtocolTypeAck, Protocol::kProtocolNotificationNone, record.data(),
                record.size());
    mLastAck = key;
}

// The hub refused this process's acknowledgement, or the connection itself: nothing sent on
// it counts as ours (every receiver drops what the hub cannot vouch for), so it is sent
// again on a new connection. After a few refusals in a row, commands fail at once with an
// error response instead of waiting out their time-outs.
void CenterObject::refused(const std::string& reason)
{
    ++mRefusals;
    ++mRefusalsInARow;
    {
        std::lock_guard<std::mutex> guard(mMutex);
        mLastRefusal = reason;
    }
    if (!mRefusalLogged) {
        mRefusalLogged = true;
        QNLogError("[QNDeviceCenter] - the hub refused this process (%s); what it posts is sent again on a "
                   "new connection\n",
                   reason.c_str());
    }
    {
        std::lock_guard<std::mutex> guard(mMutex);
        while (!mInFlight.empty()) {
            mOutgoing.push_front(std::move(mInFlight.back()));
            mInFlight.pop_back();
        }
    }
    dropSocket();
    if (mRefusals >= kMaxRefusals) {
        mRefusals = 0;
        failQueuedCommands(reason);
    }
    scheduleReconnect();
}

std::string CenterObject::lastRefusal() const
{
    std::lock_guard<std::mutex> guard(mMutex);
    return mLastRefusal;
}

bool CenterObject::isOwnIdentifier(const std::string& identifier) const
{
    std::lock_guard<std::mutex> guard(mMutex);
    return std::find(mIdentifiers.begin(), mIdentifiers.end(), identifier) != mIdentifiers.end();
}

} // namespace QuenraDevice
