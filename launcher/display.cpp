// SPDX-License-Identifier: Apache-2.0
#include "display.h"

#include "account.h"
#include "words.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace mirror {

namespace {

constexpr std::string_view socketDirectory = "/tmp/.X11-unix";

std::optional<struct stat> linkStatus(const std::string& path)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status;
}

bool isSocket(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

bool rootOrUser(uid_t owner)
{
    return owner == 0 || owner == ::geteuid();
}

enum class XReach { Other, Local, Tcp };

struct XDisplay {
    XReach reach = XReach::Other;
    std::string number;
};

// DISPLAY as libxcb reads it: [PROTOCOL/][HOST]:NUMBER[.SCREEN]. A display
// with no host, or the host "unix", is the socket of that number in
// /tmp/.X11-unix (or its abstract twin); any other host, or the protocol
// "tcp", "inet" or "inet6", is reached over TCP. Whatever else it holds (a
// socket's path, as some systems give) is left for scrcpy to try.
XDisplay readDisplay(std::string_view display)
{
    const std::size_t colon = display.rfind(':');
    if (colon == std::string_view::npos || display.starts_with('/')) {
        return {};
    }
    std::string_view number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (!allDigits(number)) {
        return {};
    }
    std::string_view host = display.substr(0, colon);
    std::string_view protocol;
    if (const std::size_t slash = host.rfind('/'); slash != std::string_view::npos) {
        protocol = host.substr(0, slash);
        host = host.substr(slash + 1);
    }
    constexpr std::string_view tcpProtocols[] = {"tcp", "inet", "inet6"};
    const bool tcp = std::find(std::begin(tcpProtocols), std::end(tcpProtocols), protocol) !=
                     std::end(tcpProtocols);
    if (tcp || (!host.empty() && host != "unix")) {
        return {XReach::Tcp, std::string(number)};
    }
    if (protocol.empty() || protocol == "unix" || protocol == "local") {
        return {XReach::Local, std::string(number)};
    }
    return {};
}

// The server that answers at PATH, as a socket file or, with ABSTRACT, as
// the abstract socket of that name (as libxcb names X's): its process and
// account when it called listen(). Nothing when none takes the connection
// at once.
std::optional<ucred> serverAt(const std::string& path, bool abstract)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t start = abstract ? 1 : 0;
    if (start + path.size() >= sizeof address.sun_path) {
        return std::nullopt;
    }
    std::memcpy(address.sun_path + start, path.data(), path.size());
    // The name's bytes, and after them a file's zero byte or before them the
    // abstract socket's.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return std::nullopt;
    }
    std::optional<ucred> peer;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0) {
        peer = credentials;
    }
    ::close(fd);
    return peer;
}

std::string serverText(const std::optional<ucred>& server)
{
    return server ? "pid " + std::to_string(server->pid) + " of " + accountOf(server->uid)
                  : "none";
}

// Why the X display NUMBER, DISPLAY as given, is not the user's own to use
// from a network of its own; nothing when it is.
std::optional<std::string> xRefusal(std::string_view display, const std::string& number)
{
    const std::string named = "the X display " + shown(display);
    const std::string file = std::string(socketDirectory) + "/X" + number;
    const std::optional<ucred> abstract = serverAt(file, true);
    const std::optional<struct stat> status = linkStatus(file);
    if (!status || !S_ISSOCK(status->st_mode)) {
        if (!abstract && !status) {
            return named + " has no X server: neither " + file +
                   " nor its abstract socket answers; start the X server, or set DISPLAY to a "
                   "display that runs";
        }
        if (!abstract) {
            return named + " has no socket file: " + file +
                   " is not a socket (a link, or another kind of file), and its abstract socket "
                   "does not answer: start the X server with its socket file, or leave out "
                   "--private-network";
        }
        return named + " has no socket file " + file +
               ", and an abstract socket cannot be reached from a network of its own: start the "
               "X server with its socket file, or leave out --private-network";
    }
    const std::optional<struct stat> directory = linkStatus(std::string(socketDirectory));
    const bool othersWrite = directory && (directory->st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (!directory || !S_ISDIR(directory->st_mode) || !rootOrUser(directory->st_uid) ||
        (othersWrite && (directory->st_mode & S_ISVTX) == 0)) {
        return named + " has its socket file in " + std::string(socketDirectory) +
               ", which another account can change (not a directory of root's or this user's, "
               "sticky where others may write): have an administrator make it root's with mode "
               "1777, or leave out --private-network";
    }
    if (!rootOrUser(status->st_uid)) {
        return named + " has its socket file " + file + " of " + accountOf(status->st_uid) +
               ", neither root nor this user, and the run would show the device's screen on that "
               "account's server: have an administrator remove the file and restart the X "
               "server, or leave out --private-network";
    }
    if (abstract) {
        const std::optional<ucred> onFile = serverAt(file, false);
        if (!onFile || onFile->pid != abstract->pid || onFile->uid != abstract->uid) {
            return named + " answers on its abstract socket (" + serverText(abstract) +
                   ") and its socket file " + file + " (" + serverText(onFile) +
                   ") from different servers, and a run in a network of its own would use the "
                   "file: restart the X server, or leave out --private-network";
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> unreachableDisplay(std::string_view display,
                                              std::string_view waylandDisplay,
                                              std::string_view runtimeDir)
{
    if (!waylandDisplay.empty()) {
        const std::string socket = waylandDisplay.front() == '/' ? std::string(waylandDisplay)
                                                                 : std::string(runtimeDir) + "/" +
                                                                       std::string(waylandDisplay);
        if (isSocket(socket)) {
            return std::nullopt;
        }
    }
    const XDisplay x = readDisplay(display);
    if (x.reach == XReach::Tcp) {
        return "the X display " + shown(display) +
               " is reached over TCP, which a run in a network of its own cannot reach: use a "
               "local display (DISPLAY=:N), or leave out --private-network";
    }
    if (x.reach == XReach::Local) {
        return xRefusal(display, x.number);
    }
    return std::nullopt;
}

}  // namespace mirror
