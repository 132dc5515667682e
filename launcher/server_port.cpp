// SPDX-License-Identifier: Apache-2.0
#include "server_port.h"

#include "account.h"
#include "server_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace mirror {

namespace {

constexpr std::uint16_t serverPort = 5037;
// How long the look waits, for the connection and the answer.
constexpr std::chrono::milliseconds wait{2000};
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
    const std::optional<std::string> answer = serverStatus(versionRequest, wait, serverPort, error);
    if (!answer) {
        return "--private-network: could not look at this machine's 127.0.0.1:5037 (socket: " +
               std::string(std::strerror(error)) + "): leave out --private-network";
    }
    if (*answer != okay) {
        return std::nullopt;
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
