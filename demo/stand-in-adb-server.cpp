// SPDX-License-Identifier: Apache-2.0
// Stands in for the adb server in the demo. It answers every device-list
// query on 127.0.0.1:5037 (host:track-devices-proto-text) with two devices
// in adb's text form: DEMO0123 on USB as transport 7, and an emulator.
// After SIGUSR1 it answers as if DEMO0123 had been unplugged and plugged in
// again, which gives it a new transport id, 8.
//
// It is meant to run in a network namespace of its own, where the loopback
// interface starts down, so it brings that up first. It logs one line per
// event on standard output: "listening" once it accepts connections, each
// query before it is answered, and the reconnection. It ends on SIGTERM or
// after 60 seconds (or the SECONDS given as its one argument, for the
// benchmarks' longer runs), whichever comes first.
//
//   stand-in-adb-server [SECONDS]

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::uint16_t serverPort = 5037;
constexpr std::string_view deviceListRequest = "001dhost:track-devices-proto-text";
constexpr long defaultLifetime = 60;
constexpr int exchangeSeconds = 2;

struct Device {
    std::string_view serial;  // as adb writes it: a quoted literal
    std::string_view transportId;
    std::string_view connectionType;
    std::string_view busAddress;
    std::string_view product;
    std::string_view model;
    std::string_view device;
};

constexpr Device phoneBefore = {"\"DEMO0123\"", "7", "USB", "usb:1-4", "panther", "Pixel_7",
                                "panther"};
constexpr Device phoneAfter = {"\"DEMO0123\"", "8", "USB", "usb:1-4", "panther", "Pixel_7",
                               "panther"};
constexpr Device emulator = {"\"emulator-5554\"", "3", "SOCKET", "", "sdk_gphone64_x86_64",
                             "sdk_gphone64_x86_64", "emu64xa"};

int wakeUp[2] = {-1, -1};
volatile sig_atomic_t reconnected = 0;

void onReconnect(int)
{
    const int saved = errno;
    reconnected = 1;
    const char byte = 1;
    const ssize_t ignored = ::write(wakeUp[1], &byte, 1);
    static_cast<void>(ignored);
    errno = saved;
}

void say(const std::string& line)
{
    const std::string text = "stand-in-adb-server: " + line + "\n";
    const ssize_t ignored = ::write(STDOUT_FILENO, text.data(), text.size());
    static_cast<void>(ignored);
}

std::string block(const Device& d)
{
    std::string text = "device {\n";
    text += "  serial: " + std::string(d.serial) + "\n";
    text += "  state: DEVICE\n";
    if (!d.busAddress.empty())
        text += "  bus_address: \"" + std::string(d.busAddress) + "\"\n";
    text += "  product: \"" + std::string(d.product) + "\"\n";
    text += "  model: \"" + std::string(d.model) + "\"\n";
    text += "  device: \"" + std::string(d.device) + "\"\n";
    text += "  connection_type: " + std::string(d.connectionType) + "\n";
    if (d.connectionType == "USB")
        text += "  negotiated_speed: 480000000\n  max_speed: 5000000000\n";
    text += "  transport_id: " + std::string(d.transportId) + "\n";
    return text + "}\n";
}

// adb's framing: a status word, four lower-case hex digits of length, text.
std::string message(std::string_view status, const std::string& payload)
{
    char length[8];
    std::snprintf(length, sizeof length, "%04zx", payload.size());
    return std::string(status) + length + payload;
}

bool bringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

int listenOnServerPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(serverPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string receive(int fd, std::size_t count)
{
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::recv(fd, bytes.data() + got, count - got, 0);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Like adb, which keeps a tracking connection open for later updates, it
// holds on until the client hangs up (or the exchange time is over).
void serve(int fd)
{
    const timeval limit{exchangeSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const std::string request = receive(fd, deviceListRequest.size());
    std::string answer;
    if (request == deviceListRequest) {
        const Device& phone = reconnected ? phoneAfter : phoneBefore;
        say("query: listed DEMO0123 on transport_id " + std::string(phone.transportId));
        answer = message("OKAY", block(phone) + block(emulator));
    } else {
        say("query: refused an unknown request");
        answer = message("FAIL", "unknown host service");
    }
    ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    char rest[512];
    while (::recv(fd, rest, sizeof rest, 0) > 0) {
    }
    ::close(fd);
}

bool catchReconnect()
{
    if (::pipe(wakeUp) != 0)
        return false;
    for (int fd : wakeUp)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(wakeUp[1], F_SETFL, O_NONBLOCK);
    struct sigaction action {};
    action.sa_handler = onReconnect;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGUSR1, &action, nullptr) == 0;
}

// SECONDS from 1 to a day, or nothing.
std::optional<std::chrono::seconds> lifetimeOf(const char* word)
{
    char* end = nullptr;
    errno = 0;
    const long seconds = std::strtol(word, &end, 10);
    if (errno != 0 || end == word || *end != '\0' || seconds < 1 || seconds > 86400)
        return std::nullopt;
    return std::chrono::seconds(seconds);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::optional<std::chrono::seconds> lifetime =
        argc == 2 ? lifetimeOf(argv[1]) : std::chrono::seconds(defaultLifetime);
    if (argc > 2 || !lifetime) {
        say("usage: stand-in-adb-server [SECONDS]");
        return 2;
    }
    if (!bringLoopbackUp()) {
        say("cannot bring the loopback interface up (needs a network namespace of its own)");
        return 1;
    }
    const int listener = listenOnServerPort();
    if (listener < 0) {
        say("cannot listen on 127.0.0.1:5037: " + std::string(std::strerror(errno)));
        return 1;
    }
    if (!catchReconnect()) {
        say("cannot catch SIGUSR1");
        return 1;
    }
    say("listening on 127.0.0.1:5037");
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + *lifetime;
    bool announced = false;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd ready[2] = {{listener, POLLIN, 0}, {wakeUp[0], POLLIN, 0}};
        const int result = ::poll(ready, 2, static_cast<int>(left.count()));
        if (reconnected && !announced) {
            say("DEMO0123 reconnected: listed on transport_id 8 from now on");
            announced = true;
        }
        if (result <= 0)
            continue;
        if (ready[1].revents != 0) {
            char drained[16];
            const ssize_t ignored = ::read(wakeUp[0], drained, sizeof drained);
            static_cast<void>(ignored);
        }
        if (ready[0].revents != 0) {
            const int fd = ::accept(listener, nullptr, nullptr);
            if (fd >= 0)
                serve(fd);
        }
    }
    say("time limit reached");
    ::close(listener);
    return 0;
}
