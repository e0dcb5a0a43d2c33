/*
 * Serves the simulated bus to clients over a Unix stream socket. An acceptor thread polls the
 * listening socket and an eventfd that stop() signals; each accepted client gets a Connection
 * whose own thread reads frames, decodes them and answers on the same socket, while IN transfers,
 * which may wait, run on a small per-connection worker pool. A connection holds at most one open
 * device; attach, detach, fault, scenario and action requests go to the shared bus. Hot-plug
 * events reach every subscribed connection through a list that the bus callback holds only by weak
 * pointer. stop() wakes the acceptor, unsubscribes from the bus, shuts and joins every connection,
 * and removes the socket file.
 */
#include "qnd/sim/SimServer.h"

#include "qnd/sim/FaultModel.h"
#include "qnd/usb/SimProtocol.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <poll.h>
#include <sstream>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qnd::sim {

using usb::simproto::Reader;
using usb::simproto::Reply;
using usb::simproto::Type;
using usb::simproto::Writer;

namespace {

// IN transfers wait, so they run on workers; more than this many at once on
// one connection queue up behind each other.
constexpr unsigned kMaxWorkers = 4;
// A client that does not take its frames for this long is dropped rather
// than allowed to hold up the bus.
constexpr timeval kSendTimeout{2, 0};

// Threads that run jobs in order of arrival, started as jobs come.
class WorkerPool
{
public:
    // Queued jobs run and every thread is joined before the members go.
    ~WorkerPool() { stop(); }

    void run(std::function<void()> job)
    {
        // With one worker held by a read that never ends and none idle, a new job makes the queue
        // 1 against 0 idle, so a second thread starts; beyond four threads, jobs wait in the
        // queue.
        std::lock_guard<std::mutex> lock(mMutex);
        mJobs.push_back(std::move(job));
        // Idle workers may not have woken for the jobs queued before this one: a
        // new thread is due whenever the jobs outnumber them, or a job that waits
        // for ever (an interrupt read) could hold up the next.
        if (mJobs.size() > mIdle && mThreads.size() < kMaxWorkers)
            mThreads.emplace_back([this] { work(); });
        mChanged.notify_one();
    }

    // Lets the queued jobs finish (the caller has made them end) and joins.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mStopping = true;
        }
        // Wakes every idle worker; each one drains the remaining jobs before it exits.
        mChanged.notify_all();
        for (auto& thread : mThreads)
            thread.join();
        mThreads.clear();
    }

private:
    void work()
    {
        std::unique_lock<std::mutex> lock(mMutex);
        for (;;) {
            ++mIdle;
            // mIdle counts the workers parked here; run() compares the queue against it.
            mChanged.wait(lock, [&] { return mStopping || !mJobs.empty(); });
            --mIdle;
            // A worker returns only when stopping with an empty queue, so stop() lets every queued
            // job run.
            if (mJobs.empty())
                return;
            auto job = std::move(mJobs.front());
            mJobs.pop_front();
            // The job runs without the lock, so run() can queue more and other workers can take
            // jobs meanwhile.
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mMutex;
    std::condition_variable mChanged;
    std::deque<std::function<void()>> mJobs;
    std::vector<std::thread> mThreads;
    unsigned mIdle = 0;
    bool mStopping = false;
};

// Splits on any whitespace and drops empty words: "  a  b " gives {"a", "b"}.
std::vector<std::string> SplitWords(const std::string& text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

// Masks to 16 bits and prints four lowercase hex digits: 0x1f gives "001f", 0x12345 gives "2345".
std::string Hex4(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04x", value & 0xFFFF);
    return text;
}

} // namespace

// The connections that asked for hot-plug events.
struct SimSubscribers
{
    std::mutex mutex;
    // Weak pointers, so a subscription does not keep a closed connection alive; expired entries
    // are erased when the next event goes out.
    std::vector<std::weak_ptr<SimServer::Connection>> connections;
};

class SimServer::Connection : public std::enable_shared_from_this<SimServer::Connection>
{
public:
    Connection(SimServer& server, UniqueFd fd) : mServer(server), mFd(std::move(fd)) {}

    void start()
    {
        // The thread holds a shared reference, so the connection lives until serve() returns even
        // after the server drops it.
        auto self = shared_from_this();
        mThread = std::thread([self] { self->serve(); });
    }
    // Makes the blocking ReadFrame in serve() fail, which ends its loop; it also drops a client
    // whose send failed.
    void shutdownSocket() { ::shutdown(mFd.get(), SHUT_RDWR); }
    bool finished() const { return mFinished; }
    void join()
    {
        if (mThread.joinable())
            mThread.join();
    }

    // Writes one frame; a client that cannot take it loses its connection.
    void send(const Writer& frame)
    {
        std::lock_guard<std::mutex> lock(mWriteMutex);
        // The write mutex keeps frames from the reader thread, the workers and the bus callback
        // from interleaving. With the socket's send timeout, a client that stops reading makes the
        // write fail and loses its connection.
        if (!usb::simproto::WriteFrame(mFd.get(), frame.body()))
            shutdownSocket();
    }

private:
    void serve()
    {
        std::vector<std::uint8_t> body;
        // Ends when the read fails (client closed or socket shut down) or a frame is malformed.
        while (usb::simproto::ReadFrame(mFd.get(), body)) {
            Reader reader(body);
            if (!reader.ok() || !handle(reader)) {
                usb::Log(3, "[SimServer] - malformed frame, closing the connection\n");
                break;
            }
        }
        // Wake every transfer still waiting, let the workers finish, then close
        // the device, so that another client can open it; only then does the
        // client see our end close (it waits for that when it closes).
        if (mDevice)
            mDevice->cancelTransfers(0xFF);
        mWorkers.stop();
        mDevice.reset();
        shutdownSocket();
        // Set last, so reap(false) only joins a thread whose cleanup is done.
        mFinished = true;
    }

    void reply(std::uint32_t id, const Reply& answer)
    {
        Writer frame(Type::Reply, id);
        usb::simproto::WriteReply(frame, answer);
        send(frame);
    }

    void status(std::uint32_t id, int result, const std::string& text = std::string())
    {
        Reply answer;
        answer.status = result;
        answer.text = text;
        reply(id, answer);
    }

    // False for a frame that breaks the protocol.
    bool handle(Reader& in)
    {
        const std::uint32_t id = in.id();
        switch (in.type()) {
        case Type::Enumerate: {
            if (!in.finished())
                return false;
            Reply answer;
            answer.devices = mServer.mBus.enumerate();
            reply(id, answer);
            return true;
        }
        case Type::Subscribe:
            return in.finished() && subscribe(id);
        case Type::Open:
            return open(in);
        case Type::Control:
            return control(in);
        case Type::Transfer:
            return transfer(in);
        case Type::Cancel:
        case Type::Resume:
        case Type::ClearHalt:
            return endpointRequest(in);
        case Type::Reset:
            if (!in.finished())
                return false;
            // Reset goes to the open device; without one the answer is kErrorNoDevice.
            status(id, mDevice ? mDevice->reset() : usb::kErrorNoDevice);
            return true;
        case Type::Attach: {
            std::string model, serial, parent, error;
            if (!in.string(model) || !in.string(serial) || !in.string(parent) || !in.finished())
                return false;
            const std::string path = mServer.attach(model, serial, parent, error);
            // An empty path means attach failed: the status is kErrorNotFound with the reason as
            // text; otherwise the text is the new device's path.
            status(id, path.empty() ? usb::kErrorNotFound : usb::kSuccess, path.empty() ? error : path);
            return true;
        }
        case Type::Detach: {
            std::string device;
            if (!in.string(device) || !in.finished())
                return false;
            const bool detached = mServer.mBus.detach(device);
            status(id, detached ? usb::kSuccess : usb::kErrorNotFound, detached ? "" : "no device " + device);
            return true;
        }
        case Type::List:
            // Listing always succeeds; the comma expression makes the case return true.
            return in.finished() && (list(id), true);
        case Type::Models: {
            if (!in.finished())
                return false;
            std::string names;
            for (const auto& name : RegisteredModels())
                names += name + "\n";
            status(id, usb::kSuccess, names);
            return true;
        }
        case Type::Fault:
        case Type::ClearFaults:
            return fault(in);
        case Type::Scenario:
            return scenario(in);
        case Type::Act:
            return act(in);
        case Type::Reply:
        case Type::Event:
            // Replies and events only go from server to client, so receiving one breaks the
            // protocol.
            break;
        }
        return false;
    }

    bool subscribe(std::uint32_t id)
    {
        auto& subscribers = *mServer.mSubscribers;
        // Under the list's lock, so the snapshot goes out before any event.
        std::lock_guard<std::mutex> lock(subscribers.mutex);
        Reply answer;
        answer.devices = mServer.mBus.enumerate();
        reply(id, answer);
        subscribers.connections.push_back(weak_from_this());
        return true;
    }

    bool open(Reader& in)
    {
        std::string path;
        if (!in.string(path) || !in.finished())
            return false;
        // One device per connection: a second open is refused with kErrorInvalidParam, but the
        // connection stays.
        if (mDevice) {
            status(in.id(), usb::kErrorInvalidParam, "this connection has a device open");
            return true;
        }
        std::unique_ptr<usb::Device> device;
        const int result = mServer.mBus.open(path, device);
        Reply answer;
        answer.status = result;
        if (result == usb::kSuccess) {
            // A successful open returns the device's info in the reply's device list.
            answer.devices.push_back(device->info());
            mDevice = std::move(device);
        }
        reply(in.id(), answer);
        return true;
    }

    bool control(Reader& in)
    {
        std::uint8_t requestType = 0, request = 0;
        std::uint16_t value = 0, index = 0, length = 0;
        std::uint32_t timeoutMs = 0;
        std::vector<std::uint8_t> data;
        if (!in.u8(requestType) || !in.u8(request) || !in.u16(value) || !in.u16(index) || !in.u16(length) ||
            !in.u32(timeoutMs) || !in.block(data) || !in.finished())
            return false;
        const bool deviceToHost = (requestType & 0x80) != 0;
        // OUT data must match length exactly, or the frame counts as malformed and closes the
        // connection; data sent with an IN request is discarded.
        if (!deviceToHost && data.size() != length)
            return false;
        if (!mDevice) {
            status(in.id(), usb::kErrorNoDevice);
            return true;
        }
        // IN gets a zeroed buffer of the requested length for the device to fill.
        if (deviceToHost)
            data.assign(length, 0);
        int moved = 0;
        Reply answer;
        // Runs on the reader thread, since a model answers a control request at once.
        answer.status = mDevice->controlTransfer(requestType, request, value, index, data.data(), length,
                                                 timeoutMs, &moved);
        // The moved count goes back as decimal text; IN data is trimmed to the moved bytes.
        answer.text = std::to_string(moved);
        if (deviceToHost)
            answer.data.assign(data.begin(), data.begin() + moved);
        reply(in.id(), answer);
        return true;
    }

    bool transfer(Reader& in)
    {
        std::uint8_t endpoint = 0;
        std::uint32_t length = 0, timeoutMs = 0;
        std::vector<std::uint8_t> data;
        if (!in.u8(endpoint) || !in.u32(length) || !in.u32(timeoutMs) || !in.block(data) || !in.finished())
            return false;
        const bool deviceToHost = (endpoint & 0x80) != 0;
        // The length cap keeps the reply within one frame; OUT payloads must equal the length.
        if (length > usb::simproto::kMaxTransferLength || (!deviceToHost && data.size() != length))
            return false;
        const std::uint32_t id = in.id();
        if (!mDevice) {
            status(id, usb::kErrorNoDevice);
            return true;
        }
        // OUT transfers only queue data in the model and do not wait, so they run inline.
        if (!deviceToHost) {
            int moved = 0;
            const int result =
                mDevice->bulkTransfer(endpoint, data.data(), static_cast<int>(length), &moved, timeoutMs);
            status(id, result, std::to_string(moved));
            return true;
        }
        // The device stays open until the workers have stopped (see serve()).
        usb::Device* device = mDevice.get();
        auto self = shared_from_this();
        // The job holds self to keep the connection alive and replies from its worker thread, so
        // answers can come in a different order from the requests; the id matches each to its
        // request.
        mWorkers.run([self, device, id, endpoint, length, timeoutMs] {
            std::vector<std::uint8_t> buffer(length);
            int moved = 0;
            Reply answer;
            answer.status =
                device->bulkTransfer(endpoint, buffer.data(), static_cast<int>(length), &moved, timeoutMs);
            answer.text = std::to_string(moved);
            answer.data.assign(buffer.begin(), buffer.begin() + moved);
            self->reply(id, answer);
        });
        return true;
    }

    bool endpointRequest(Reader& in)
    {
        std::uint8_t endpoint = 0;
        if (!in.u8(endpoint) || !in.finished())
            return false;
        if (!mDevice) {
            status(in.id(), usb::kErrorNoDevice);
            return true;
        }
        int result = usb::kSuccess;
        // Cancel and resume always answer success; only clear-halt returns the model's status.
        if (in.type() == Type::Cancel)
            mDevice->cancelTransfers(endpoint);
        else if (in.type() == Type::Resume)
            mDevice->resumeTransfers(endpoint);
        else
            result = mDevice->clearHalt(endpoint);
        status(in.id(), result);
        return true;
    }

    void list(std::uint32_t id)
    {
        std::string text;
        for (const auto& device : mServer.mBus.list()) {
            // One tab-separated line per device: hardware path, vendor:product as Hex4, serial,
            // product, parent or "-", and "open" or "-".
            text += device.info.hardwarePath + "\t" + Hex4(device.info.vendorId) + ":" +
                    Hex4(device.info.productId) + "\t" + device.info.serial + "\t" + device.info.product +
                    "\t" + (device.parent.empty() ? "-" : device.parent) + "\t" +
                    (device.open ? "open" : "-") + "\n";
        }
        status(id, usb::kSuccess, text);
    }

    bool fault(Reader& in)
    {
        std::string device, words;
        if (!in.string(device))
            return false;
        // Only Fault carries a word list; ClearFaults names just the device.
        if (in.type() == Type::Fault && !in.string(words))
            return false;
        if (!in.finished())
            return false;
        Fault parsed;
        std::string error;
        // A bad fault spec is answered with the parser's message and kErrorInvalidParam; the
        // connection stays.
        if (in.type() == Type::Fault && !ParseFault(SplitWords(words), parsed, error)) {
            status(in.id(), usb::kErrorInvalidParam, error);
            return true;
        }
        bool wrapped = false;
        const bool found = mServer.mBus.withModel(device, [&](DeviceModel& model) {
            // attach() wraps each model it creates in FaultModel; a device found on the bus
            // without that wrapper answers kErrorNotSupported.
            if (auto* faults = dynamic_cast<FaultModel*>(&model)) {
                wrapped = true;
                if (in.type() == Type::Fault)
                    faults->inject(parsed);
                else
                    faults->clear();
            }
        });
        if (!found)
            status(in.id(), usb::kErrorNotFound, "no device " + device);
        else if (!wrapped)
            status(in.id(), usb::kErrorNotSupported, "the device takes no faults");
        else
            status(in.id(), usb::kSuccess);
        return true;
    }

    bool scenario(Reader& in)
    {
        std::string device, words, error;
        if (!in.string(device) || !in.string(words) || !in.finished())
            return false;
        // Stays kErrorNotFound when no device matches; error text is sent only on failure.
        int result = usb::kErrorNotFound;
        const bool found = mServer.mBus.withModel(
            device, [&](DeviceModel& model) { result = model.scenario(SplitWords(words), error); });
        if (!found)
            error = "no device " + device;
        status(in.id(), result, result == usb::kSuccess ? std::string() : error);
        return true;
    }

    bool act(Reader& in)
    {
        std::string device, verb, words;
        std::vector<std::uint8_t> data;
        if (!in.string(device) || !in.string(verb) || !in.string(words) || !in.block(data) || !in.finished())
            return false;
        Reply answer;
        answer.status = usb::kErrorNotFound;
        const bool found = mServer.mBus.withModel(device, [&](DeviceModel& model) {
            answer.status = model.act(verb, SplitWords(words), data, answer.data, answer.text);
        });
        if (!found)
            answer.text = "no device " + device;
        // Answers stay within what one frame carries.
        if (answer.data.size() > usb::simproto::kMaxTransferLength) {
            answer.status = usb::kErrorOverflow;
            answer.text = "the answer is larger than one frame carries";
            answer.data.clear();
        }
        reply(in.id(), answer);
        return true;
    }

    SimServer& mServer;
    const UniqueFd mFd;
    std::thread mThread;
    std::mutex mWriteMutex;
    std::unique_ptr<usb::Device> mDevice; // used by the reader thread and the workers
    WorkerPool mWorkers;
    std::atomic<bool> mFinished{false};
};

// Subscribers live in a shared_ptr so the bus callback can hold a weak pointer and do nothing once
// the server is gone.
SimServer::SimServer(std::string socketPath)
    : mPath(std::move(socketPath)), mSubscribers(std::make_shared<SimSubscribers>())
{
}

SimServer::~SimServer()
{
    stop();
}

std::string SimServer::attach(const std::string& model, const std::string& serial, const std::string& parent,
                              std::string& error)
{
    // Null for a name no model has, or one that matches more than one model when letter case is
    // ignored.
    auto created = CreateModel(model, serial);
    if (!created) {
        error = "unknown model '" + model + "'";
        return std::string();
    }
    // Every created model is wrapped in FaultModel so fault requests can reach it; the bus returns
    // an empty path when it has no free port.
    const std::string path = mBus.attach(std::make_unique<FaultModel>(std::move(created)), parent);
    if (path.empty())
        error = "no free port";
    return path;
}

bool SimServer::start(std::string& error)
{
    sockaddr_un address{};
    // The >= leaves room for the terminating NUL that the copy below includes.
    if (mPath.empty() || mPath.size() >= sizeof address.sun_path) {
        error = "socket path empty or too long: " + mPath;
        return false;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, mPath.c_str(), mPath.size() + 1);

    struct stat existing
    {
    };
    // lstat, so a symbolic link at the path is examined itself rather than followed.
    if (lstat(mPath.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            error = mPath + " exists and is not a socket";
            return false;
        }
        // A successful connect means a live server owns the socket; only a socket that refuses is
        // treated as stale.
        if (usb::simproto::ConnectUnix(mPath)) {
            error = "a simulation bus already runs at " + mPath;
            return false;
        }
        unlink(mPath.c_str()); // left behind by a server that died
    }

    UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener || bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener.get(), 64) != 0) {
        error = "cannot listen at " + mPath + ": " + std::strerror(errno);
        return false;
    }
    mListenFd = std::move(listener);
    // stop() writes to this eventfd to end the poll in acceptLoop.
    mWakeFd.reset(eventfd(0, EFD_CLOEXEC));

    std::weak_ptr<SimSubscribers> weakSubscribers = mSubscribers;
    // The returned token is kept so stop() can unsubscribe.
    mBusToken = mBus.subscribe([weakSubscribers](bool arrived, const usb::DeviceInfo& device) {
        const auto subscribers = weakSubscribers.lock();
        if (!subscribers)
            return;
        Writer event(Type::Event, 0);
        // The event has id 0, a byte of 1 for arrival or 0 for removal, then the device info; it
        // is built once and sent to each live subscriber.
        event.u8(arrived ? 1 : 0).device(device);
        std::lock_guard<std::mutex> lock(subscribers->mutex);
        auto& connections = subscribers->connections;
        for (auto it = connections.begin(); it != connections.end();) {
            if (auto connection = it->lock()) {
                connection->send(event);
                ++it;
            } else {
                it = connections.erase(it);
            }
        }
    });
    mAcceptor = std::thread([this] { acceptLoop(); });
    usb::Log(2, "[SimServer] - listening at " + mPath + "\n");
    return true;
}

void SimServer::stop()
{
    // mListenFd is set only by a successful start(), so stop() before start or a second stop does
    // nothing.
    if (!mListenFd)
        return;
    const std::uint64_t one = 1;
    // An eventfd write must be 8 bytes; it raises the counter and makes the descriptor readable.
    if (write(mWakeFd.get(), &one, sizeof one) < 0)
        usb::Log(3, "[SimServer] - cannot wake the acceptor\n");
    if (mAcceptor.joinable())
        mAcceptor.join();
    // Unsubscribed before the connections are torn down, so no more hot-plug events are sent.
    mBus.unsubscribe(mBusToken);
    // Shuts down every socket, which ends each serve loop, then joins its thread.
    reap(true);
    mListenFd.reset();
    mWakeFd.reset();
    unlink(mPath.c_str());
}

void SimServer::acceptLoop()
{
    for (;;) {
        pollfd fds[2] = {{mListenFd.get(), POLLIN, 0}, {mWakeFd.get(), POLLIN, 0}};
        // Blocks with no timeout; EINTR is retried and any other error ends the loop.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Any event on the wake descriptor ends the loop, even with clients still waiting to be
        // accepted.
        if (fds[1].revents != 0)
            return;
        UniqueFd fd(accept4(mListenFd.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!fd)
            continue;
        // The send timeout makes a client that stops reading fail WriteFrame instead of blocking
        // its senders; send() then drops it.
        setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof kSendTimeout);
        // Finished connections are reclaimed at each new accept; the rest are reclaimed in stop().
        reap(false);
        auto connection = std::make_shared<Connection>(*this, std::move(fd));
        {
            std::lock_guard<std::mutex> lock(mMutex);
            // Listed before its thread starts, so a later reap always finds it.
            mConnections.push_back(connection);
        }
        connection->start();
    }
}

void SimServer::reap(bool all)
{
    std::list<std::shared_ptr<Connection>> done;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (auto it = mConnections.begin(); it != mConnections.end();) {
            // With all set every connection is taken; otherwise only those whose serve() has
            // returned.
            if (all || (*it)->finished()) {
                done.push_back(*it);
                it = mConnections.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Shut down and joined outside mMutex, so the acceptor is not blocked while those threads
    // finish.
    for (auto& connection : done) {
        connection->shutdownSocket();
        connection->join();
    }
}

} // namespace qnd::sim
