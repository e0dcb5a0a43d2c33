// qnd-usbsim: the USB simulation bus. Without a command it serves the bus on
// its socket until SIGTERM or SIGINT; with one it is a client of the running
// server.

#include "qnd/sim/DeviceModel.h"
#include "qnd/sim/SimServer.h"
#include "qnd/usb/SimProtocol.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace qnd;
using usb::simproto::Type;
using usb::simproto::Writer;

namespace {

// Exit codes: 1 for a connection, answer, server or file failure; 2 for a command line the tool
// cannot use; 3 only when the server answers kErrorBusy.
constexpr int kExitError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitBusy = 3;

// Standard error by default; only --help passes standard output, so help can be piped while usage
// errors stay on standard error.
void PrintUsage(std::ostream& out = std::cerr)
{
    out << "usage: qnd-usbsim [--socket PATH] [serve [--attach MODEL[:SERIAL[:PARENT]]]...]\n"
           "       qnd-usbsim [--socket PATH] attach MODEL [--serial S] [--parent P]\n"
           "       qnd-usbsim [--socket PATH] detach PATH|SERIAL\n"
           "       qnd-usbsim [--socket PATH] list | models\n"
           "       qnd-usbsim [--socket PATH] fault PATH|SERIAL KIND [key=value...]\n"
           "       qnd-usbsim [--socket PATH] clear-faults PATH|SERIAL\n"
           "       qnd-usbsim [--socket PATH] scenario PATH|SERIAL WORD...   (words for a stand-in SDK)\n"
           "       qnd-usbsim [--socket PATH] open PATH   (exit 0 when it opens, 3 when busy)\n"
           "       qnd-usbsim [--socket PATH] act PATH|SERIAL VERB [WORD...] [--data FILE] [--out FILE]\n"
           "           (a test action of the device model; FILE's bytes travel in the request, the\n"
           "           answer's bytes go to --out FILE or standard output)\n"
           "The socket is QND_USB_SIM unless --socket names one.\n"
           "Fault kinds: stall, timeout, short, disconnect, status; keys: on=any|control|write|read,\n"
           "endpoint=N, request=N, skip=N, count=N (0: until cleared), length=N, status=NAME|N.\n";
}

int Serve(const std::string& socketPath, const std::vector<std::string>& attachments)
{
    // Blocked before any thread starts, so that only sigwait() below takes them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Ignoring SIGPIPE makes a write to a client that has already hung up fail with an error
    // instead of ending the server process.
    std::signal(SIGPIPE, SIG_IGN);
    usb::SetLogger([](int level, const std::string& message) {
        // Only log levels 2 and up reach standard error, and no newline is added to the message.
        if (level >= 2)
            std::cerr << message;
    });

    sim::SimServer server(socketPath);
    std::string error;
    for (const auto& attachment : attachments) {
        // MODEL[:SERIAL[:PARENT]]
        const auto first = attachment.find(':');
        // Example: "cam:S1:1-2" gives first 3, second 6, so model "cam", serial "S1", parent
        // "1-2". For "cam:S1", second is npos and the substr count wraps to a huge value, which
        // substr clamps to the end of the string, giving "S1".
        const auto second = first == std::string::npos ? first : attachment.find(':', first + 1);
        const std::string model = attachment.substr(0, first);
        const std::string serial =
            first == std::string::npos ? std::string() : attachment.substr(first + 1, second - first - 1);
        const std::string parent =
            second == std::string::npos ? std::string() : attachment.substr(second + 1);
        // An empty result means the attachment failed and `error` holds the reason. The first
        // failure ends Serve before start(), so nothing is served.
        if (server.attach(model, serial, parent, error).empty()) {
            std::cerr << "qnd-usbsim: " << error << "\n";
            return kExitError;
        }
    }
    // The devices from --attach are attached before start() is called.
    if (!server.start(error)) {
        std::cerr << "qnd-usbsim: " << error << "\n";
        return kExitError;
    }
    // std::endl flushes, so a process reading the tool's output sees this line at once.
    std::cout << "qnd-usbsim: serving " << socketPath << std::endl;
    int received = 0;
    // Blocks until SIGTERM or SIGINT is pending. The signal number is not used: either one stops
    // the server and exits 0.
    sigwait(&signals, &received);
    server.stop();
    return 0;
}

// Sends one request and prints its answer; the answer's bytes go to `dataOut` when
// given ("-": standard output).
int Request(const std::string& socketPath, const Writer& request, bool printText,
            const std::string& dataOut = std::string())
{
    // Each request opens its own connection. On a failed connect, perror reports the errno reason
    // with the socket path.
    UniqueFd connection = usb::simproto::ConnectUnix(socketPath);
    if (!connection) {
        std::perror(("qnd-usbsim: " + socketPath).c_str());
        return kExitError;
    }
    usb::simproto::Reply reply;
    std::vector<std::uint8_t> body;
    bool answered = false;
    // An answer counts only if the frame is written, one frame comes back, its type is Reply and
    // it parses. A closed connection or any other frame type ends as "no answer".
    if (usb::simproto::WriteFrame(connection.get(), request.body()) &&
        usb::simproto::ReadFrame(connection.get(), body)) {
        usb::simproto::Reader reader(body);
        answered = reader.type() == Type::Reply && usb::simproto::ReadReply(reader, reply);
    }
    connection.reset();
    if (!answered) {
        std::cerr << "qnd-usbsim: no answer from " << socketPath << "\n";
        return kExitError;
    }
    // The server's own text is preferred. StatusText of the code is the fallback when the text is
    // empty.
    if (reply.status != usb::kSuccess) {
        std::cerr << "qnd-usbsim: " << (reply.text.empty() ? usb::StatusText(reply.status) : reply.text)
                  << "\n";
        return reply.status == usb::kErrorBusy ? kExitBusy : kExitError;
    }
    // A newline is added only when the text does not already end in one.
    if (printText && !reply.text.empty())
        std::cout << reply.text << (reply.text.back() == '\n' ? "" : "\n");
    // With "-" nothing is written when the reply carries no data. A named file is created or
    // truncated even then, so `--out f` with an empty answer leaves f empty.
    if (!dataOut.empty() && (dataOut != "-" || !reply.data.empty())) {
        std::FILE* out = dataOut == "-" ? stdout : std::fopen(dataOut.c_str(), "wb");
        if (!out) {
            std::perror(("qnd-usbsim: " + dataOut).c_str());
            return kExitError;
        }
        const bool written = reply.data.empty() ||
                             std::fwrite(reply.data.data(), 1, reply.data.size(), out) == reply.data.size();
        // Standard output is flushed, not closed, so later output to it still works.
        if (out != stdout)
            std::fclose(out);
        else
            std::fflush(out);
        if (!written)
            return kExitError;
    }
    return 0;
}

// `act DEVICE VERB [WORD...] [--data FILE] [--out FILE]`.
int Act(const std::string& socketPath, const std::vector<std::string>& rest)
{
    // rest[0] is the device and rest[1] the verb, so options start at index 2. An option with no
    // value after it is taken as a word; a trailing "--data" becomes part of `words`.
    std::string words, dataIn, dataOut = "-";
    for (std::size_t i = 2; i < rest.size(); ++i) {
        if ((rest[i] == "--data" || rest[i] == "--out") && i + 1 < rest.size()) {
            (rest[i] == "--data" ? dataIn : dataOut) = rest[i + 1];
            ++i;
        } else {
            // Example: "a b --out f c" gives words "a b c" and dataOut "f". Without --out, answer
            // bytes go to standard output.
            words += (words.empty() ? "" : " ") + rest[i];
        }
    }
    std::vector<std::uint8_t> data;
    if (!dataIn.empty()) {
        std::FILE* in = std::fopen(dataIn.c_str(), "rb");
        if (!in) {
            std::perror(("qnd-usbsim: " + dataIn).c_str());
            return kExitError;
        }
        std::uint8_t buffer[65536];
        std::size_t got;
        // Reads 64 KiB at a time. The whole file is loaded before its size is checked.
        while ((got = std::fread(buffer, 1, sizeof(buffer), in)) > 0)
            data.insert(data.end(), buffer, buffer + got);
        std::fclose(in);
        // An oversized file is a usage error (2), not a runtime error (1).
        if (data.size() > usb::simproto::kMaxTransferLength) {
            std::cerr << "qnd-usbsim: " << dataIn << " is larger than one request carries ("
                      << usb::simproto::kMaxTransferLength << " bytes)\n";
            return kExitUsage;
        }
    }
    Writer request(Type::Act, 1);
    // Field order: device, verb, joined words, then the data bytes as one block.
    request.string(rest[0]).string(rest[1]).string(words).block(data.data(), data.size());
    return Request(socketPath, request, true, dataOut);
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string socketPath;
    // The environment gives the default socket. --socket is recognised only as the first two
    // arguments and overrides it.
    if (const char* fromEnvironment = std::getenv("QND_USB_SIM"))
        socketPath = fromEnvironment;
    if (args.size() >= 2 && args[0] == "--socket") {
        socketPath = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    // --help and --version are checked after the optional --socket and need no socket.
    if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
        PrintUsage(std::cout);
        return 0;
    }
    if (!args.empty() && args[0] == "--version") {
        std::cout << "qnd-usbsim " << QND_VERSION << "\n";
        return 0;
    }
    if (socketPath.empty()) {
        std::cerr << "qnd-usbsim: no socket: set QND_USB_SIM or pass --socket PATH\n";
        return kExitUsage;
    }
    // No command means serve, so `qnd-usbsim --socket P` alone starts a server.
    const std::string command = args.empty() ? "serve" : args[0];
    const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());

    if (command == "serve") {
        std::vector<std::string> attachments;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            // Every serve argument must be an --attach followed by a value. A stray word or a
            // trailing --attach prints usage and exits 2.
            if (rest[i] != "--attach" || i + 1 >= rest.size()) {
                PrintUsage();
                return kExitUsage;
            }
            attachments.push_back(rest[++i]);
        }
        return Serve(socketPath, attachments);
    }
    if (command == "attach" && !rest.empty()) {
        std::string serial, parent;
        // Option pairs follow the model. When an option is repeated, its last value wins; an odd
        // count or any other word is a usage error.
        for (std::size_t i = 1; i < rest.size(); i += 2) {
            if (i + 1 >= rest.size() || (rest[i] != "--serial" && rest[i] != "--parent")) {
                PrintUsage();
                return kExitUsage;
            }
            (rest[i] == "--serial" ? serial : parent) = rest[i + 1];
        }
        Writer request(Type::Attach, 1);
        request.string(rest[0]).string(serial).string(parent);
        return Request(socketPath, request, true);
    }
    // These commands take exactly one device argument, and the reply text is not printed. `open`
    // prints its own confirmation only on exit 0; a busy device gives 3.
    if ((command == "detach" || command == "clear-faults" || command == "open") && rest.size() == 1) {
        const Type type = command == "detach" ? Type::Detach
                          : command == "open" ? Type::Open
                                              : Type::ClearFaults;
        Writer request(type, 1);
        request.string(rest[0]);
        const int result = Request(socketPath, request, false);
        if (result == 0 && command == "open")
            std::cout << "opened " << rest[0] << "\n";
        return result;
    }
    if ((command == "list" || command == "models") && rest.empty())
        return Request(socketPath, Writer(command == "list" ? Type::List : Type::Models, 1), true);
    // The device comes first; the rest is joined with single spaces and sent as one string.
    // Example: `fault 1-2 stall on=read count=2` sends device "1-2" and words "stall on=read
    // count=2".
    if ((command == "fault" || command == "scenario") && rest.size() >= 2) {
        std::string words;
        for (std::size_t i = 1; i < rest.size(); ++i)
            words += (i > 1 ? " " : "") + rest[i];
        Writer request(command == "fault" ? Type::Fault : Type::Scenario, 1);
        request.string(rest[0]).string(words);
        return Request(socketPath, request, false);
    }
    if (command == "act" && rest.size() >= 2)
        return Act(socketPath, rest);
    // Reached by an unknown command or a wrong argument count for a known one.
    PrintUsage();
    return kExitUsage;
}
