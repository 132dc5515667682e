// SPDX-License-Identifier: Apache-2.0
#include "server_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

namespace mirror {

namespace {

using Clock = std::chrono::steady_clock;

// The four hex digits give the length of the text after them: 001d is 29, the characters in
// "host:track-devices-proto-text". Changing the service name means changing them too.
constexpr std::string_view listRequest = "001dhost:track-devices-proto-text";

// Waits until FD is ready for EVENTS or DEADLINE has passed.
bool ready(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // Worked out anew on each pass, so a wait cut short by a signal resumes with only the time
        // left. Rounding up turns a last 0.3 ms into 1 ms instead of ending early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return false;
        }
        pollfd watched{fd, events, 0};
        const int got =
            ::poll(&watched, 1, static_cast<int>(std::min<decltype(left)>(left, 1 << 30)));
        // POLLERR and POLLHUP count as ready too, whatever EVENTS asks for; the socket call that
        // follows meets the error itself.
        if (got > 0) {
            return true;
        }
        if (got < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool connected(int fd, std::uint16_t port, Clock::time_point deadline)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    // The socket is non-blocking, so a connection still under way gives EINPROGRESS. It turns
    // writable on failure as well as success, and only SO_ERROR below tells the two apart.
    if (errno != EINPROGRESS || !ready(fd, POLLOUT, deadline)) {
        return false;
    }
    int pending = 0;
    socklen_t length = sizeof pending;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 && pending == 0;
}

bool sent(int fd, std::string_view bytes, Clock::time_point deadline)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // A full send buffer or a signal is worth another try once the socket is writable; any
        // other failure ends the request.
        const bool later = n < 0 && (errno == EAGAIN || errno == EINTR);
        if (!later || !ready(fd, POLLOUT, deadline)) {
            return false;
        }
    }
    return true;
}

// The first four bytes of the answer, or fewer when the connection ended
// or the deadline came first.
std::string status(int fd, Clock::time_point deadline)
{
    char bytes[4];
    std::size_t have = 0;
    // The status may arrive in pieces, say "OK" and then "AY", so reading goes on until four bytes
    // are in.
    while (have < sizeof bytes && ready(fd, POLLIN, deadline)) {
        const ssize_t n = ::recv(fd, bytes + have, sizeof bytes - have, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            break;
        }
        have += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return std::string(bytes, have);
}

}  // namespace

std::optional<std::string> serverStatus(std::string_view request, std::chrono::milliseconds limit,
                                        std::uint16_t port, int& error)
{
    // One deadline covers connecting, sending and reading, so a slow step leaves less time for the
    // next.
    const Clock::time_point deadline = Clock::now() + limit;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return std::nullopt;
    }
    // Stays empty when connecting or sending fails; nullopt and ERROR are kept for a socket that
    // could not be made.
    std::string answer;
    if (connected(fd, port, deadline) && sent(fd, request, deadline)) {
        answer = status(fd, deadline);
    }
    ::close(fd);
    return answer;
}

Served deviceListServed(std::chrono::milliseconds limit, std::uint16_t port)
{
    int error = 0;
    // A missing socket and an empty answer both become "", and so Served::unknown; the errno is
    // dropped here.
    const std::string answer = serverStatus(listRequest, limit, port, error).value_or("");
    return answer == "OKAY" ? Served::yes : answer == "FAIL" ? Served::no : Served::unknown;
}

}  // namespace mirror
