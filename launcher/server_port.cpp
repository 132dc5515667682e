// SPDX-License-Identifier: Apache-2.0
#include "server_port.h"

#include "account.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace mirror {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t serverPort = 5037;
// How long the look waits for the connection, and then for the answer.
constexpr std::chrono::milliseconds wait{1000};
// adb's request for its server's version, as its client sends it first.
constexpr std::string_view versionRequest = "000chost:version";
constexpr std::string_view okay = "OKAY";

// The TCP state LISTEN in /proc/net/tcp.
constexpr std::string_view listening = "0A";

// VALUE in DIGITS upper-case hexadecimal digits, as /proc/net/tcp prints
// its numbers.
std::string hex(std::uint32_t value, std::size_t digits)
{
    std::string text(digits, '0');
    for (std::size_t i = digits; i > 0 && value != 0; --i, value >>= 4U) {
        text[i - 1] = "0123456789ABCDEF"[value & 0xfU];
    }
    return text;
}

// ADDRESS (in network order) as /proc/net/tcp prints a 32-bit word of it:
// the word's bytes as an integer of this machine.
std::string tableWord(std::uint32_t address)
{
    return hex(address, 8);
}

// The local addresses of a listener that a connection to 127.0.0.1 reaches,
// as the tables print them: 127.0.0.1, every IPv4 address, every IPv6
// address, and 127.0.0.1 mapped into IPv6.
std::vector<std::string> reachingAddresses()
{
    const std::string loopback = tableWord(htonl(INADDR_LOOPBACK));
    const std::string zero = tableWord(0);
    return {loopback, zero, zero + zero + zero + zero,
            zero + zero + tableWord(htonl(0xffff)) + loopback};
}

struct Connection {
    int fd = -1;
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection()
    {
        if (fd >= 0) {
            ::close(fd);
        }
    }
};

int remaining(Clock::time_point deadline)
{
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Whether FD becomes ready for EVENTS before DEADLINE.
bool ready(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd watched{fd, events, 0};
        const int count = ::poll(&watched, 1, remaining(deadline));
        if (count >= 0 || errno != EINTR) {
            return count == 1;
        }
    }
}

enum class Answer { adb, other, unknown };

// Whether the program on the port answers adb's version request with OKAY;
// unknown, with ERROR, when no socket could be made.
Answer ask(int& error)
{
    Connection connection;
    connection.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (connection.fd < 0) {
        error = errno;
        return Answer::unknown;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(serverPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(connection.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        int pending = 0;
        socklen_t length = sizeof pending;
        if (errno != EINPROGRESS || !ready(connection.fd, POLLOUT, Clock::now() + wait) ||
            ::getsockopt(connection.fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0 ||
            pending != 0) {
            return Answer::other;
        }
    }
    if (::send(connection.fd, versionRequest.data(), versionRequest.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(versionRequest.size())) {
        return Answer::other;
    }
    const Clock::time_point deadline = Clock::now() + wait;
    std::string got;
    while (got.size() < okay.size() && ready(connection.fd, POLLIN, deadline)) {
        char buffer[4];
        const ssize_t count = ::recv(connection.fd, buffer, okay.size() - got.size(), 0);
        if (count <= 0 && !(count < 0 && (errno == EINTR || errno == EAGAIN))) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
    }
    return got == okay ? Answer::adb : Answer::other;
}

std::string readTable(const char* path)
{
    std::ifstream file(path);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

std::optional<uid_t> listenerOwner(std::string_view tables, std::uint16_t port)
{
    const std::vector<std::string> reaching = reachingAddresses();
    const std::string portText = hex(port, 4);
    // Each line "SL: LOCAL:PORT REMOTE:PORT ST TX:RX TR:WHEN RETRANSMITS UID ...".
    std::istringstream lines{std::string(tables)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string slot;
        std::string local;
        std::string remote;
        std::string state;
        std::string queues;
        std::string timer;
        std::string retransmits;
        std::string uid;
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid) ||
            state != listening) {
            continue;
        }
        const std::size_t colon = local.find(':');
        if (colon == std::string::npos || local.substr(colon + 1) != portText ||
            std::find(reaching.begin(), reaching.end(), local.substr(0, colon)) == reaching.end()) {
            continue;
        }
        uid_t owner = 0;
        const auto [end, failure] = std::from_chars(uid.data(), uid.data() + uid.size(), owner);
        if (failure == std::errc() && end == uid.data() + uid.size()) {
            return owner;
        }
    }
    return std::nullopt;
}

std::optional<std::string> machineServerHeld()
{
    int error = 0;
    switch (ask(error)) {
    case Answer::other:
        return std::nullopt;
    case Answer::unknown:
        return "--private-network: could not look at this machine's 127.0.0.1:5037 (socket: " +
               std::string(std::strerror(error)) + ")";
    case Answer::adb:
        break;
    }
    const std::optional<uid_t> owner =
        listenerOwner(readTable("/proc/self/net/tcp") + readTable("/proc/self/net/tcp6"),
                      serverPort);
    const std::string who =
        owner ? "a program of " + accountOf(*owner) : std::string("a program of an unknown account");
    return who +
           " answers as an adb server on this machine's 127.0.0.1:5037, and a device is held by "
           "one adb server at a time: stop it (adb kill-server stops it only if it is an adb "
           "server), then start the run again";
}

}  // namespace mirror
