/*
 * Runs a TLS server on a background thread that the constructor starts only after every setup step
 * succeeds, which is what ready() reports. run() polls the listening socket and an eventfd until
 * the eventfd is written or kLifetime passes, and answer() handles each accepted client completely
 * before the next accept. serve() and requests() share the route table and per-path counts with
 * that thread under mMutex, so routes may be added or changed while it serves. The destructor
 * signals the eventfd, joins, and only then closes the descriptors the thread uses.
 */
#pragma once

// An https server for the updater's tests: listens on 127.0.0.1 only, on a port of its
// own, answers each GET from a table of paths, and stops by itself when its object goes
// or, at the latest, when its lifetime is over.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace QuenraUpdateTest {

class TestHttpsServer
{
public:
    struct Response
    {
        int status = 200;
        std::string body;
        std::string location; // for redirects
    };

    // Upper bound on the serving thread's run: even if no stop signal ever arrives, run() returns
    // after 180 seconds.
    static constexpr std::chrono::seconds kLifetime{180};

    TestHttpsServer(const std::string& certificateFile, const std::string& keyFile)
    {
        // A client that hangs up mid-answer must not end the test process.
        signal(SIGPIPE, SIG_IGN);
        mContext = SSL_CTX_new(TLS_server_method());
        // A failure at any step just returns with no thread; the destructor then closes whatever
        // was opened, and SSL_CTX_free accepts a null context.
        if (!mContext || SSL_CTX_use_certificate_chain_file(mContext, certificateFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(mContext, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        mListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the kernel choose a free port, and getsockname reads the chosen one back
        // into mPort.
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (mListen < 0 || bind(mListen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            listen(mListen, 16) != 0 ||
            getsockname(mListen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        mPort = ntohs(address.sin_port);
        // Writing 1 to this eventfd makes it readable, which is the stop signal run() polls for
        // next to the listening socket.
        mStop = eventfd(0, EFD_CLOEXEC);
        if (mStop < 0)
            return;
        mThread = std::thread([this] { run(); });
    }

    ~TestHttpsServer()
    {
        // Only a started thread is signalled and joined, because joining a thread that never
        // started throws.
        if (mThread.joinable()) {
            const uint64_t one = 1;
            // If this write fails, run() still ends at kLifetime, so join cannot wait forever.
            ssize_t ignored = write(mStop, &one, sizeof one);
            (void)ignored;
            mThread.join();
        }
        if (mStop >= 0)
            close(mStop);
        if (mListen >= 0)
            close(mListen);
        SSL_CTX_free(mContext);
    }

    bool ready() const { return mThread.joinable(); }
    std::string url(const std::string& path) const
    {
        return "https://127.0.0.1:" + std::to_string(mPort) + path;
    }
    std::string plainUrl(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(mPort) + path;
    }

    // Replaces any earlier response for the path. The key must equal the request target exactly,
    // query included, since answer() takes the raw text between the first two spaces.
    void serve(const std::string& path, Response response)
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mRoutes[path] = std::move(response);
    }

    // Counts every request, including those for paths never served, which got the 404.
    size_t requests(const std::string& path) const
    {
        std::lock_guard<std::mutex> lock(mMutex);
        const auto it = mRequests.find(path);
        return it == mRequests.end() ? 0 : it->second;
    }

private:
    void run()
    {
        const auto end = std::chrono::steady_clock::now() + kLifetime;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return;
            pollfd fds[2] = {{mListen, POLLIN, 0}, {mStop, POLLIN, 0}};
            // An interrupted poll leaves both revents at their initial 0, so the loop just
            // recomputes the time left and polls again.
            if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR)
                return;
            if (fds[1].revents & POLLIN)
                return;
            // One client at a time: a slow client delays the next accept by up to the socket
            // timeouts set in answer().
            if (fds[0].revents & POLLIN) {
                const int client = accept4(mListen, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    answer(client);
                    close(client);
                }
            }
        }
    }

    void answer(int client)
    {
        const timeval timeout{10, 0};
        // These timeouts bound each blocking read and write, so a silent client cannot hold the
        // only serving thread indefinitely.
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        SSL* ssl = SSL_new(mContext);
        if (!ssl)
            return;
        SSL_set_fd(ssl, client);
        if (SSL_accept(ssl) == 1) {
            std::string request;
            char buffer[1024];
            // Only the request head is read, stopping at the blank line or at 16384 bytes; any
            // request body is ignored.
            while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
                const int got = SSL_read(ssl, buffer, sizeof buffer);
                if (got <= 0)
                    break;
                request.append(buffer, static_cast<size_t>(got));
            }
            const auto start = request.find(' ');
            // For "GET /feed.xml HTTP/1.1", start is 3 and end is 13, so substr(4, 9) gives
            // "/feed.xml". Without two spaces, nothing is counted or answered.
            const auto end = start == std::string::npos ? start : request.find(' ', start + 1);
            if (end != std::string::npos) {
                const std::string path = request.substr(start + 1, end - start - 1);
                Response response{404, "not here", ""};
                {
                    std::lock_guard<std::mutex> lock(mMutex);
                    // Counted before the lookup, so requests for unknown paths are counted too.
                    ++mRequests[path];
                    if (const auto it = mRoutes.find(path); it != mRoutes.end())
                        response = it->second;
                }
                // The reason phrase is the same for every status. Connection: close matches the
                // connection being closed after this single answer.
                std::string text = "HTTP/1.1 " + std::to_string(response.status) + " Answer\r\n" +
                                   "Content-Length: " + std::to_string(response.body.size()) + "\r\n" +
                                   "Connection: close\r\n";
                if (!response.location.empty())
                    text += "Location: " + response.location + "\r\n";
                text += "\r\n" + response.body;
                size_t done = 0;
                // Loops until every byte is sent or a write fails. Because SIGPIPE is ignored, a
                // client that hung up only makes the write fail.
                while (done < text.size()) {
                    const int wrote =
                        SSL_write(ssl, text.data() + done, static_cast<int>(text.size() - done));
                    if (wrote <= 0)
                        break;
                    done += static_cast<size_t>(wrote);
                }
                SSL_shutdown(ssl);
            }
        }
        SSL_free(ssl);
        // Empties this thread's OpenSSL error queue, so a failed handshake leaves no errors behind
        // for the next client.
        ERR_clear_error();
    }

    SSL_CTX* mContext = nullptr;
    int mListen = -1;
    int mStop = -1;
    uint16_t mPort = 0;
    std::thread mThread;
    // mutable so the const requests() can lock it; it guards mRoutes and mRequests, which the
    // serving thread also uses.
    mutable std::mutex mMutex;
    std::map<std::string, Response> mRoutes;
    std::map<std::string, size_t> mRequests;
};

} // namespace QuenraUpdateTest
