// SPDX-License-Identifier: Apache-2.0
// The adb server of a run in a network of its own, stood in: the stand-in
// adb's start-server starts it in the run's network, and its kill-server
// stops it (SIGTERM). In that network it answers the gate's device-list
// queries on 127.0.0.1:5037 as the tests' stand-in server does, and relays
// each connection to the forwarded port 127.0.0.1:27183 to the unix socket
// file DIR/device.sock, where the test's device side listens in the test's
// own network: a socket file is reached from any network namespace, as a
// real device is reached through /dev/bus/usb.
//
//   run-network-server DIR
//
// DIR/run-server.ready appears once both listen. At the end the bytes that
// the server received go to DIR/run-server.log, and DIR/run-server.pid is
// removed, which is what the stand-in's kill-server waits for.

#include "harness.h"
#include "real_scrcpy_world.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stopping{false};

int connectToFile(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Passes bytes both ways until either side ends, then closes both.
void relay(int tcp, int device)
{
    pollfd ends[2] = {{tcp, POLLIN, 0}, {device, POLLIN, 0}};
    bool open = device >= 0;
    while (open && !stopping) {
        if (::poll(ends, 2, 20) <= 0)
            continue;
        for (int from = 0; from < 2 && open; ++from) {
            if (ends[from].revents == 0)
                continue;
            char buffer[65536];
            const ssize_t got = ::recv(ends[from].fd, buffer, sizeof buffer, 0);
            open = got > 0 && ::send(ends[1 - from].fd, buffer, static_cast<std::size_t>(got),
                                     MSG_NOSIGNAL) == got;
        }
    }
    ::close(tcp);
    if (device >= 0)
        ::close(device);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    const std::string dir = argv[1];
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);

    StandInServer server(answering(deviceBlock({})));
    const int forward = listenOnLoopback(forwardedPort, 4);
    if (!server.listening() || forward < 0)
        return 1;
    std::vector<std::thread> relays;
    std::thread forwarding([&] {
        while (!stopping) {
            const int tcp = acceptClient(forward);
            if (tcp >= 0)
                relays.emplace_back(relay, tcp, connectToFile(dir + "/device.sock"));
        }
    });
    writeFile(dir + "/run-server.ready", "");

    int signal = 0;
    ::sigwait(&ending, &signal);
    stopping = true;
    forwarding.join();
    for (std::thread& running : relays)
        running.join();
    ::close(forward);
    writeFile(dir + "/run-server.log", server.finish());
    std::remove((dir + "/run-server.pid").c_str());
    return 0;
}
