// SPDX-License-Identifier: Apache-2.0
#include "server_probe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using mirror::Served;

// What the listener does after its pieces: close the connection, or hold
// it open until the peer has gone (as a server that serves the list does,
// sending more only when the devices change).
enum class Then { close, hold };

// A listener on 127.0.0.1 at a port of the system's choice that takes one
// connection, reads what comes within a moment, then sends ANSWER in the
// pieces given and closes, or holds the connection open for 5 s of
// silence from the peer, telling whether the peer closed it first.
class OneAnswer {
public:
    OneAnswer(std::vector<std::string> pieces, Then then = Then::close)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, pieces, then] {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            char buffer[256];
            pollfd ready{fd, POLLIN, 0};
            while (received_.size() < 33 && ::poll(&ready, 1, 3000) == 1) {
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                received_.append(buffer, static_cast<std::size_t>(n));
            }
            for (const std::string& piece : pieces) {
                ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
                std::this_thread::sleep_for(20ms);
            }
            if (then == Then::hold)
                while (::poll(&ready, 1, 5000) == 1) {
                    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        // A peer that closes with the rest of the answer
                        // unread resets the connection.
                        closedByPeer_ = n == 0 || errno == ECONNRESET;
                        break;
                    }
                }
            ::close(fd);
        });
    }
    ~OneAnswer()
    {
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }
    OneAnswer(const OneAnswer&) = delete;
    OneAnswer& operator=(const OneAnswer&) = delete;

    std::uint16_t port() const { return port_; }
    // What the launcher sent, once the connection has ended.
    std::string received()
    {
        if (thread_.joinable())
            thread_.join();
        return received_;
    }
    // Whether the peer closed a held connection, once the connection has
    // ended.
    bool closedByPeer()
    {
        if (thread_.joinable())
            thread_.join();
        return closedByPeer_;
    }

private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::string received_;
    bool closedByPeer_ = false;
};

TEST(ServerProbe, ReadsTheStatusOfTheAnswerToTheGatesRequestAndNothingElse)
{
    struct Case {
        std::string label;
        std::vector<std::string> pieces;
        Then then;
        Served served;
    };
    const std::vector<Case> cases = {
        {"a server that serves the list, and goes on sending it",
         {"OKAY0024device {\n  serial: \"R5CT1234ABC\"\n}\n", "OKAY0000"},
         Then::close,
         Served::yes},
        {"a server that serves the list and keeps the connection",
         {"OKAY0024device {\n  serial: \"R5CT1234ABC\"\n}\n"},
         Then::hold,
         Served::yes},
        {"the status alone, the connection kept", {"OKAY"}, Then::hold, Served::yes},
        {"Debian's adb, the connection kept",
         {"FAIL0014unknown host service"},
         Then::hold,
         Served::no},
        {"the status in pieces", {"OK", "AY"}, Then::close, Served::yes},
        {"Debian's adb", {"FAIL0014unknown host service"}, Then::close, Served::no},
        {"another status", {"okay"}, Then::close, Served::unknown},
        {"the connection closed after three bytes", {"FAI"}, Then::close, Served::unknown},
        {"the connection closed at once", {}, Then::close, Served::unknown},
    };
    for (const Case& c : cases) {
        OneAnswer server(c.pieces, c.then);
        ASSERT_NE(server.port(), 0);
        // A limit beyond the server's hold: a probe that read on past the
        // status would see the server close first.
        EXPECT_EQ(mirror::deviceListServed(60s, server.port()), c.served) << c.label;
        EXPECT_EQ(server.received(), "001dhost:track-devices-proto-text") << c.label;
        if (c.then == Then::hold) {
            EXPECT_TRUE(server.closedByPeer())
                << c.label
                << ": the probe ends once it has the status, not when the server "
                   "closes";
        }
    }
}

TEST(ServerProbe, GivesUpAtItsLimitOnAServerThatSaysNothingOrOnNoServer)
{
    OneAnswer silent({}, Then::hold);
    ASSERT_NE(silent.port(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(mirror::deviceListServed(300ms, silent.port()), Served::unknown);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);

    // A port that no one listens on: the one just closed.
    std::uint16_t port = 0;
    {
        OneAnswer gone({});
        port = gone.port();
        EXPECT_EQ(mirror::deviceListServed(2s, port), Served::unknown);
    }
    EXPECT_EQ(mirror::deviceListServed(2s, port), Served::unknown);
}

}  // namespace
