// SPDX-License-Identifier: Apache-2.0
// The exchange with the adb server over a socket pair, against a server
// played from the input: any bytes, cut into any pieces, sent at any pace,
// then an end of the connection, a reset or silence. The verdict is held to
// a reading of the reply's first message of its own (the payload judged by
// matchesUSB, which fuzz_device_list holds to its rewritings), nothing after
// that message may be taken, and no exchange may outlive its deadline.
//
// Input: the first byte holds the flags. Its bits 0 and 1 give the server's
// end, one of `End`. Its bits 2 to 7 are the number of pieces cut ahead,
// each as two bytes: its size (0 to 255 bytes, 0 for a pause alone) and its
// delay after the piece before (a byte below 128: none; else (byte - 128)
// times 100 microseconds). The rest of the input is the reply; what the
// pieces leave of it is sent right after the last.

#include "fuzz_reference.h"
#include "fuzz_support.h"
#include "main.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view serial = "R5CT1234ABC";
constexpr std::string_view transportId = "7";
constexpr std::string_view request = "001dhost:track-devices-proto-text";

// Short, so that a silent server costs little; a wait of the gate that is
// renewed by each piece would outlast the slack by far, as 63 pieces can
// come 12.7 ms apart.
constexpr auto timeLimit = std::chrono::milliseconds(10);
// What a loaded machine may add to an exchange that ends at its deadline.
constexpr auto slack = std::chrono::milliseconds(250);

// The largest reply: a header and the longest payload, with room to spare.
constexpr std::size_t longestInput = 70000;

struct Piece {
    std::string_view bytes;
    Clock::duration delay;
};

enum class End : unsigned {
    closes,       // after the last piece, it stops sending
    resets,       // after the last piece, it closes with the request unread
    silent,       // after the last piece, it sends nothing more
    closedFirst,  // it closed the connection before the request
};

struct Server {
    std::string_view reply;
    std::vector<Piece> pieces;  // the reply, cut
    End end = End::closes;
};

Server serverOf(std::string_view input)
{
    Server server;
    const auto flags = static_cast<unsigned char>(input.front());
    input.remove_prefix(1);
    server.end = static_cast<End>(flags & 3U);
    std::vector<std::pair<std::size_t, Clock::duration>> cuts;
    for (unsigned count = flags >> 2U; count > 0 && input.size() >= 2; --count) {
        const auto delay = static_cast<unsigned char>(input[1]);
        cuts.emplace_back(static_cast<unsigned char>(input[0]),
                          std::chrono::microseconds(delay < 128 ? 0 : (delay - 128) * 100));
        input.remove_prefix(2);
    }
    server.reply = input;
    for (const auto& [size, delay] : cuts) {
        server.pieces.push_back({input.substr(0, size), delay});
        input.remove_prefix(server.pieces.back().bytes.size());
    }
    server.pieces.push_back({input, {}});
    return server;
}

// The first message of REPLY as the gate is to read it: decided once the
// bytes that it needs are in, with the verdict and how many bytes it took.
struct Reading {
    bool decided = false;
    bool verdict = false;
    std::size_t taken = 0;
};

Reading firstMessage(std::string_view reply)
{
    constexpr std::size_t headerSize = 8;
    if (reply.size() < headerSize)
        return {};
    const std::optional<std::size_t> length = reference::replyLength(reply.substr(0, headerSize));
    if (!length)
        return {true, false, headerSize};
    if (reply.size() < headerSize + *length)
        return {};
    return {true, matchesUSB(reply.substr(headerSize, *length), serial, transportId),
            headerSize + *length};
}

// Plays the pieces on `fd` from `start`, until stopped: then the rest at
// once, so that what the gate left unread is all there to be read.
class Player {
public:
    Player(int fd, const Server& server, Clock::time_point start)
        : thread_([this, fd, &server, start] { play(fd, server, start); })
    {
    }
    ~Player()
    {
        {
            const std::lock_guard lock(mutex_);
            stopped_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

private:
    void play(int fd, const Server& server, Clock::time_point start)
    {
        Clock::time_point at = start;
        for (const Piece& piece : server.pieces) {
            at += piece.delay;
            {
                std::unique_lock lock(mutex_);
                wake_.wait_until(lock, at, [this] { return stopped_; });
            }
            sendAll(fd, piece.bytes);
        }
        if (server.end == End::closes)
            ::shutdown(fd, SHUT_WR);
        if (server.end == End::resets) {
            // Closed once the request is in, or the gate could not write it.
            while (!stopped() && !readable(fd)) {
            }
            ::close(fd);
        }
    }

    bool stopped()
    {
        const std::lock_guard lock(mutex_);
        return stopped_;
    }

    static bool readable(int fd)
    {
        pollfd ready{fd, POLLIN, 0};
        return ::poll(&ready, 1, 1) > 0;
    }

    static void sendAll(int fd, std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            check(sent > 0);
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopped_ = false;
    std::thread thread_;
};

// What is left to read on `fd` once its peer has stopped writing.
std::string drain(int fd)
{
    std::string text;
    std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t count = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (count <= 0)
            return text;
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0 || size > longestInput)
        return 0;
    const Server server = serverOf(std::string_view(reinterpret_cast<const char*>(data), size));

    std::array<int, 2> fds{};
    check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) == 0);
    const int gate = fds[0];
    const int peer = fds[1];
    check(::fcntl(gate, F_SETFL, O_NONBLOCK) == 0);
    if (server.end == End::closedFirst)
        ::close(peer);

    const Clock::time_point start = Clock::now();
    bool verdict = false;
    Clock::duration took{};
    {
        std::optional<Player> player;
        if (server.end != End::closedFirst)
            player.emplace(peer, server, start);
        verdict = exchange(gate, start + timeLimit, serial, transportId);
        took = Clock::now() - start;
    }
    check(took <= timeLimit + slack);

    const bool peerOpen = server.end == End::closes || server.end == End::silent;
    const Reading wanted = server.end == End::closedFirst ? Reading{} : firstMessage(server.reply);
    if (took < timeLimit) {
        // Before its deadline the gate ends only on the whole message or on
        // the end of the connection, and takes nothing past the message.
        check(wanted.decided || server.end != End::silent);
        check(verdict == wanted.verdict);
        if (wanted.decided) {
            if (peerOpen)
                ::shutdown(peer, SHUT_WR);
            check(drain(gate) == server.reply.substr(wanted.taken));
        }
    } else {
        // At its deadline it may still have read a message that came in time.
        check(!verdict || wanted.verdict);
    }
    if (peerOpen) {
        // The request whole, unless the deadline passed before it was sent.
        const std::string written = drain(peer);
        check(written == request || (took >= timeLimit && written.empty()));
        ::close(peer);
    }
    ::close(gate);
    return 0;
}
