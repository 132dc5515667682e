// SPDX-License-Identifier: Apache-2.0
// A run in a network of its own, with real namespaces and real processes, as
// root and as an ordinary user (uid 65534, to which root drops). Each case
// runs in a child process of its own that first takes a network namespace
// to stand for the machine's, so that nothing here touches the machine's
// own 127.0.0.1:5037.

#include "account.h"
#include "private_network.h"
#include "processes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

enum class Who { Root, User };

std::string whoName(const testing::TestParamInfo<Who>& info)
{
    return info.param == Who::Root ? "AsRoot" : "AsUser";
}

constexpr uid_t nobody = 65534;

// What a case found in its child: empty when every check held, else what
// failed; a skip starts with "skip: ".
using Outcome = std::string;
constexpr std::string_view skipMark = "skip: ";

#define EXPECT_HELD(outcome)                                                                       \
    do {                                                                                           \
        const Outcome found_ = (outcome);                                                          \
        if (found_.rfind(skipMark, 0) == 0) {                                                      \
            GTEST_SKIP() << found_.substr(skipMark.size());                                        \
        }                                                                                          \
        EXPECT_EQ(found_, "");                                                                     \
    } while (false)

void writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t count = ::write(fd, text.data(), text.size());
        if (count <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(count));
    }
}

std::string readAll(int fd)
{
    std::string text;
    char buffer[4096];
    ssize_t count;
    while ((count = ::read(fd, buffer, sizeof buffer)) > 0 || (count < 0 && errno == EINTR)) {
        text.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
    }
    return text;
}

int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Runs BODY in a child process and yields what it found: namespaces, ids and
// the reaper setting then change in the child alone.
Outcome inChild(const std::function<Outcome()>& body)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return "no pipe";
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        writeAll(report[1], body());
        ::_exit(0);
    }
    ::close(report[1]);
    Outcome outcome = readAll(report[0]);
    ::close(report[0]);
    const int status = waitFor(pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        outcome += " (the case's process ended with wait status " + std::to_string(status) + ")";
    }
    return outcome;
}

// Whether LINE says that the system gives this user no user namespace: the
// tests that need one are then skipped.
bool refusesUserNamespace(std::string_view line)
{
    return line.find("needs a user namespace") != std::string_view::npos ||
           line.find("no user namespace of its own") != std::string_view::npos;
}

Outcome notEntered(const std::string& line)
{
    if (refusesUserNamespace(line)) {
        return std::string(skipMark) +
               "this system gives an ordinary user no user namespace: " + line;
    }
    return "could not enter: " + line;
}

// Gives the case a network namespace of its own that stands for the
// machine's network, then makes it WHO.
Outcome becomeMachine(Who who)
{
    if (who == Who::Root && ::geteuid() != 0) {
        return std::string(skipMark) + "the cases as root need root";
    }
    if (std::optional<std::string> line = mirror::enterPrivateNetwork()) {
        return notEntered(*line);
    }
    if (who == Who::User && ::geteuid() == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
            return std::string("could not become uid 65534: ") + std::strerror(errno);
        }
        // A process that gave up root is not dumpable: its /proc/self files
        // stay root's, and it could not write its own uid_map. A program
        // that an ordinary user starts is dumpable.
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    }
    return "";
}

sockaddr_in loopback(std::uint16_t port, in_addr_t address = INADDR_LOOPBACK)
{
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    socketAddress.sin_port = htons(port);
    socketAddress.sin_addr.s_addr = htonl(address);
    return socketAddress;
}

// A socket bound to ADDRESS:PORT, listening when LISTENING; -1 when not.
int bound(std::uint16_t port, bool listening = true, in_addr_t address = INADDR_LOOPBACK,
          bool reuse = false)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in socketAddress = loopback(port, address);
    const int on = 1;
    if (fd < 0 || (reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress) != 0 ||
        (listening && ::listen(fd, 8) != 0)) {
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    return fd;
}

// A connection to 127.0.0.1:PORT, or -1.
int connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = loopback(port);
    if (fd >= 0 &&
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return -1;
}

bool reaches(std::uint16_t port)
{
    const int fd = connectTo(port);
    if (fd >= 0) {
        ::close(fd);
    }
    return fd >= 0;
}

// ---------------------------------------------------------------------------

class PrivateNetwork : public testing::TestWithParam<Who> {};

INSTANTIATE_TEST_SUITE_P(Launcher, PrivateNetwork, testing::Values(Who::Root, Who::User), whoName);

// The run's loopback and the machine's reach nothing of each other: the
// machine's adb server is not the run's, the run's server port is free for
// its own server, and the run's forwarded port is closed to every program
// outside.
TEST_P(PrivateNetwork, KeepsItsLoopbackToItself)
{
    EXPECT_HELD(inChild([who = GetParam()]() -> Outcome {
        if (Outcome failure = becomeMachine(who); !failure.empty()) {
            return failure;
        }
        const int machineServer = bound(5037);
        int toRun[2];
        int fromRun[2];
        if (machineServer < 0 || ::pipe2(toRun, O_CLOEXEC) != 0 ||
            ::pipe2(fromRun, O_CLOEXEC) != 0) {
            return "no listener on the machine's 127.0.0.1:5037, or no pipe";
        }
        const uid_t uid = ::geteuid();
        const pid_t run = ::fork();
        if (run == 0) {
            ::close(toRun[1]);
            ::close(fromRun[0]);
            std::string found;
            if (std::optional<std::string> line = mirror::enterPrivateNetwork()) {
                found = notEntered(*line);
            } else {
                if (reaches(5037)) {
                    found += "the machine's 127.0.0.1:5037 is reached from the run; ";
                }
                if (bound(5037) < 0 || !reaches(5037)) {
                    found += "no server of its own on the run's 127.0.0.1:5037; ";
                }
                if (bound(27183) < 0 || !reaches(27183)) {
                    found += "no forwarded port of its own on the run's loopback; ";
                }
                if (::geteuid() != uid) {
                    found += "the run is uid " + std::to_string(::geteuid()) + ", not " +
                             std::to_string(uid) + "; ";
                }
            }
            writeAll(fromRun[1], found + "\n");
            char go;
            [[maybe_unused]] const ssize_t count = ::read(toRun[0], &go, 1);
            ::_exit(0);
        }
        ::close(toRun[0]);
        ::close(fromRun[1]);
        std::string found;
        char c;
        while (::read(fromRun[0], &c, 1) == 1 && c != '\n') {
            found += c;
        }
        if (found.empty()) {
            if (reaches(27183)) {
                found += "the run's forwarded port is reached from outside; ";
            }
            const int client = connectTo(5037);
            const int accepted = ::accept4(machineServer, nullptr, nullptr, SOCK_NONBLOCK);
            if (client < 0 || accepted < 0) {
                found += "a connection to 127.0.0.1:5037 outside did not reach the machine's "
                         "server; ";
            }
        }
        ::close(toRun[1]);
        waitFor(run);
        return found;
    }));
}

struct PortUse {
    const char* name;
    // Takes the machine's 127.0.0.1:5037 as a program would; the sockets
    // it keeps stay open while the launcher looks.
    std::function<std::optional<std::string>(std::vector<int>&)> take;
    // Whether the launcher must take it for an adb server.
    bool adb;
};

// A server that closed its connections first and then stopped leaves them
// in TIME_WAIT on the port: a bind without SO_REUSEADDR still fails there.
// adb's server sets SO_REUSEADDR, as this one does.
std::optional<std::string> leaveTimeWait(std::vector<int>&)
{
    const int listener = bound(5037, true, INADDR_LOOPBACK, true);
    const int client = connectTo(5037);
    const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (listener < 0 || client < 0 || accepted < 0) {
        return "no connection to stop";
    }
    // The server's side closes first, and waits in TIME_WAIT once the
    // client, which has read the end, closes too.
    ::close(accepted);
    pollfd end{client, POLLIN, 0};
    char byte = 0;
    const bool ended = ::poll(&end, 1, 5000) == 1 && ::recv(client, &byte, 1, 0) == 0;
    ::close(client);
    ::close(listener);
    const bool waiting = ended && mirror::test::waitUntil(
                                      [] {
                                          const int again = bound(5037, false);
                                          if (again >= 0) {
                                              ::close(again);
                                          }
                                          return again < 0;
                                      },
                                      1s);
    if (!waiting) {
        return "the stopped server left no TIME_WAIT to look past";
    }
    return std::nullopt;
}

std::optional<std::string> keep(std::vector<int>& kept, int fd)
{
    if (fd < 0) {
        return "could not take the port";
    }
    kept.push_back(fd);
    return std::nullopt;
}

// The line for an adb server of the case's own account.
std::string adbServerLine()
{
    return "a program of " + mirror::accountOf(::geteuid()) +
           " answers as an adb server on this machine's 127.0.0.1:5037, and a device is held by "
           "one adb server at a time: stop it (adb kill-server stops it only if it is an adb "
           "server), then start the run again";
}

// A server on LISTENER that reads REQUEST bytes of each connection (none:
// reads nothing) and answers ANSWER, then closes it; with HOLD it keeps the
// connection open, saying nothing more. It serves until the case ends.
std::optional<std::string> serve(std::vector<int>& kept, int listener, std::size_t request,
                                 std::string answer, bool hold = false)
{
    if (keep(kept, listener)) {
        return "could not take the port";
    }
    std::thread([listener, request, answer, hold] {
        for (;;) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                continue;
            }
            std::string got;
            char c;
            while (got.size() < request && ::read(client, &c, 1) == 1) {
                got += c;
            }
            writeAll(client, answer);
            if (!hold) {
                ::close(client);
            }
        }
    }).detach();
    return std::nullopt;
}

// A socket listening on [::]:5037 for IPv4 too, or -1.
int boundDualStack()
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(5037);
    address.sin6_addr = in6addr_any;
    const int off = 0;
    if (fd < 0 || ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 8) != 0) {
        return -1;
    }
    return fd;
}

const std::string adbVersion = "OKAY00040029";

// Before it enters, the launcher asks the machine's server port: only a
// program that answers adb's "host:version" with OKAY there would keep the
// device from the run's server, and the line names its account. Any other
// program there, one that says nothing included, keeps nothing from the
// run, whose server lives in a network of its own: each look is bounded.
TEST_P(PrivateNetwork, LooksForAnAdbServerOnTheMachinesPort)
{
    const PortUse uses[] = {
        {"nothing", [](std::vector<int>&) { return std::nullopt; }, false},
        {"an adb server",
         [](std::vector<int>& kept) { return serve(kept, bound(5037), 16, adbVersion); }, true},
        {"an adb server on every address",
         [](std::vector<int>& kept) {
             return serve(kept, bound(5037, true, INADDR_ANY), 16, adbVersion);
         },
         true},
        {"an adb server on every IPv6 and IPv4 address",
         [](std::vector<int>& kept) { return serve(kept, boundDualStack(), 16, adbVersion); },
         true},
        {"an adb server that answers before it is asked",
         [](std::vector<int>& kept) { return serve(kept, bound(5037), 0, adbVersion); }, true},
        {"a program that says nothing",
         [](std::vector<int>& kept) { return serve(kept, bound(5037), 16, "", true); }, false},
        {"a program that answers FAIL",
         [](std::vector<int>& kept) {
             return serve(kept, bound(5037), 16, "FAIL0014unknown host service");
         },
         false},
        {"a program that answers OKA and holds on",
         [](std::vector<int>& kept) { return serve(kept, bound(5037), 16, "OKA", true); }, false},
        {"a program that closes at once",
         [](std::vector<int>& kept) { return serve(kept, bound(5037), 0, ""); }, false},
        {"a program whose backlog is full",
         [](std::vector<int>& kept) {
             const int fd = bound(5037);
             ::listen(fd, 0);
             for (int i = 0; i < 4; ++i) {
                 const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                 const sockaddr_in address = loopback(5037);
                 ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address);
                 kept.push_back(client);
             }
             return keep(kept, fd);
         },
         false},
        {"a socket bound to it, not listening",
         [](std::vector<int>& kept) { return keep(kept, bound(5037, false)); }, false},
        {"a stopped server's connections in TIME_WAIT", leaveTimeWait, false},
    };
    for (const PortUse& use : uses) {
        EXPECT_HELD(inChild([&use, who = GetParam()]() -> Outcome {
            if (Outcome failure = becomeMachine(who); !failure.empty()) {
                return failure;
            }
            std::vector<int> kept;
            if (std::optional<std::string> failure = use.take(kept)) {
                return *failure;
            }
            const auto start = std::chrono::steady_clock::now();
            const std::optional<std::string> line = mirror::machineServerHeld();
            const auto took = std::chrono::steady_clock::now() - start;
            const std::optional<std::string> expected =
                use.adb ? std::optional(adbServerLine()) : std::nullopt;
            std::string found;
            if (line != expected) {
                found += std::string(use.name) + ": " + line.value_or("(no line)") + "; ";
            }
            // Two waits of a second each, and a wide margin for a busy machine.
            if (took > 10s) {
                found += std::string(use.name) + ": the look did not end within its waits; ";
            }
            return found;
        }));
    }
}

// /proc/net/tcp and tcp6 as the kernel prints them: the owner of a socket
// that listens where a connection to 127.0.0.1:5037 lands, and of no other.
TEST(PrivateNetworkServerPort, ReadsTheListenersOwnerFromTheTables)
{
    const std::string head =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n";
    const std::string head6 = "  sl  local_address                         remote_address"
                              "                        st tx_queue rx_queue tr tm->when "
                              "retrnsmt   uid  timeout inode\n";
    const auto row = [](const std::string& local, const char* state, const char* uid) {
        return "   0: " + local + " 00000000:0000 " + state +
               " 00000000:00000000 00:00000000 00000000  " + uid + "        0 4242 1 0 100 0 0 "
               "10 0\n";
    };
    const auto row6 = [](const std::string& local, const char* state, const char* uid) {
        return "   0: " + local + " 00000000000000000000000000000000:0000 " + state +
               " 00000000:00000000 00:00000000 00000000  " + uid + "        0 4243 1 0 100 0 0 "
               "10 0\n";
    };
    char loopbackWord[9];
    std::snprintf(loopbackWord, sizeof loopbackWord, "%08X", htonl(INADDR_LOOPBACK));
    const std::string lo = loopbackWord;
    const std::string any = "00000000";
    char mappedWord[9];
    std::snprintf(mappedWord, sizeof mappedWord, "%08X", htonl(0xffff));
    const std::string mapped = any + any + mappedWord + lo;
    const struct {
        const char* name;
        std::string tables;
        std::optional<uid_t> owner;
    } rows[] = {
        {"none", head + head6, std::nullopt},
        {"127.0.0.1", head + row(lo + ":13AD", "0A", "1000"), 1000},
        {"every address", head + row(any + ":13AD", "0A", "0"), 0},
        {"another port first", head + row(lo + ":13AE", "0A", "5") + row(lo + ":13AD", "0A", "6"),
         6},
        {"a connection, not a listener", head + row(lo + ":13AD", "01", "7"), std::nullopt},
        {"another address", head + row("0200007F:13AD", "0A", "7"), std::nullopt},
        {"every IPv6 address", head + head6 + row6(any + any + any + any + ":13AD", "0A", "65534"),
         65534},
        {"127.0.0.1 mapped into IPv6", head + head6 + row6(mapped + ":13AD", "0A", "8"), 8},
        {"::1", head + head6 + row6(any + any + any + "01000000:13AD", "0A", "8"), std::nullopt},
        {"a uid that is no number", head + row(lo + ":13AD", "0A", "x1"), std::nullopt},
        {"a line cut short", head + "   0: " + lo + ":13AD 00000000:0000 0A\n", std::nullopt},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(mirror::listenerOwner(r.tables, 5037), r.owner) << r.name;
    }
}

TEST(PrivateNetworkServerPort, NamesTheAccountAsThePasswordFileHasIt)
{
    const std::string passwd = "root:x:0:0:root:/root:/bin/bash\n"
                               "broken\n"
                               "ad\x1bmin:x:7:7::/:/bin/sh\n"
                               "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin";
    EXPECT_EQ(mirror::accountOf(0, passwd), "account root (uid 0)");
    EXPECT_EQ(mirror::accountOf(65534, passwd), "account nobody (uid 65534)");
    EXPECT_EQ(mirror::accountOf(7, passwd), "uid 7");
    EXPECT_EQ(mirror::accountOf(1000, passwd), "uid 1000");
    EXPECT_EQ(mirror::accountOf(1, ""), "uid 1");
}

// Where the system refuses a user namespace, the line names the setting.
// The case lowers the limit of user namespaces to 0 in a user namespace of
// its own, where the limit is its own to set, and where its uid is mapped
// to none, so that the launcher goes the way of an ordinary user.
TEST_P(PrivateNetwork, NamesTheLimitThatRefusesAUserNamespace)
{
    EXPECT_HELD(inChild([who = GetParam()]() -> Outcome {
        if (Outcome failure = becomeMachine(who); !failure.empty()) {
            return failure;
        }
        if (::unshare(CLONE_NEWUSER) != 0) {
            return std::string(skipMark) +
                   "no user namespace to lower the limit in: " + std::strerror(errno);
        }
        std::ofstream limit("/proc/sys/user/max_user_namespaces");
        if (!(limit << "0\n" << std::flush)) {
            return std::string(skipMark) +
                   "user.max_user_namespaces cannot be lowered in a user namespace here";
        }
        limit.close();
        const std::optional<std::string> line = mirror::enterPrivateNetwork();
        const std::string expected =
            "--private-network needs a user namespace, and user namespaces are turned off "
            "(user.max_user_namespaces is 0): an administrator can allow them with "
            "sysctl -w user.max_user_namespaces=10000";
        return line == expected ? "" : "refused with " + line.value_or("(no line)");
    }));
}

// A seccomp filter that refuses unshare with EPERM, as a container's
// profile does; false when it cannot be set.
bool refuseUnshare()
{
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// CAP_SYS_ADMIN taken out of this process's effective set, as a container
// or capsh --drop does; false when it cannot be.
bool withoutSysAdmin()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (::syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[CAP_TO_INDEX(CAP_SYS_ADMIN)].effective &= ~CAP_TO_MASK(CAP_SYS_ADMIN);
    return ::syscall(SYS_capset, &header, data) == 0;
}

// A root directory other than the mount namespace's, in which the kernel
// gives no user namespace; false when it cannot be had (not root).
bool chrooted()
{
    return ::chroot("/usr") == 0 && ::chdir("/") == 0;
}

// Where the system's settings allow a namespace and something else refuses
// it, the line names that: a seccomp filter, or, as root, the missing
// CAP_SYS_ADMIN; each with a remedy.
TEST_P(PrivateNetwork, NamesWhatRefusesANamespaceBeyondTheSettings)
{
    const struct {
        const char* name;
        bool (*confine)();
        Who only;  // the case that the row is for, as User or as Root; both when neither
        const char* says;
    } rows[] = {
        {"a seccomp filter", refuseUnshare, Who(-1),
         ", and a seccomp filter on this process (a container's or a sandbox's) refuses it "
         "(unshare CLONE_NEW"},
        {"root without CAP_SYS_ADMIN", withoutSysAdmin, Who::Root,
         "--private-network as root needs CAP_SYS_ADMIN for a network namespace, and this "
         "process runs without it (unshare CLONE_NEWNET: Operation not permitted): run "
         "quorv-mirror with CAP_SYS_ADMIN, or as an ordinary user"},
    };
    for (const auto& row : rows) {
        EXPECT_HELD(inChild([&row, who = GetParam()]() -> Outcome {
            if (row.only != Who(-1) && who != row.only) {
                return "";
            }
            if (Outcome failure = becomeMachine(who); !failure.empty()) {
                return failure;
            }
            if (!row.confine()) {
                return std::string(skipMark) + row.name + " cannot be set up here";
            }
            const std::optional<std::string> line = mirror::enterPrivateNetwork();
            if (!line || line->find(row.says) == std::string::npos ||
                !line->ends_with("or leave out --private-network")) {
                return std::string(row.name) + ": " + line.value_or("(no line)");
            }
            return "";
        }));
    }
}

// An ordinary user in a chroot, which the kernel gives no user namespace
// though every setting allows one: the line says what may refuse it. Root
// makes the chroot, then becomes uid 65534.
TEST(PrivateNetworkRefusal, NamesWhatMayRefuseAUserNamespaceElse)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "a chroot needs root";
    }
    EXPECT_HELD(inChild([]() -> Outcome {
        if (!chrooted()) {
            return std::string(skipMark) + "no chroot here: " + std::strerror(errno);
        }
        if (Outcome failure = becomeMachine(Who::User); !failure.empty()) {
            return failure;
        }
        const std::optional<std::string> line = mirror::enterPrivateNetwork();
        const std::string expected =
            "--private-network needs a user namespace, and the system refuses one (unshare "
            "CLONE_NEWUSER: Operation not permitted) though none of the settings that keep "
            "ordinary users out of them does (see quorv-mirror(1)): a chroot or a security "
            "module may; run quorv-mirror outside it, or leave out --private-network";
        return line == expected ? "" : "refused with " + line.value_or("(no line)");
    }));
}

// ---------------------------------------------------------------------------
// The sysctl files behind a refusal, read from a directory of the case's own.

struct Sysctls {
    const char* maxUserNamespaces;   // nullptr: no such file
    const char* unprivilegedClone;   // Debian's
    const char* apparmorRestricted;  // Ubuntu's
    int error;
    const char* names;  // the setting the line names, or nullptr for no line
};

TEST(PrivateNetworkSettings, NamesTheSettingThatRefuses)
{
    const Sysctls rows[] = {
        {"0\n", "1\n", "0\n", EPERM, "user.max_user_namespaces is 0"},
        {"0\n", nullptr, nullptr, ENOSPC, "user.max_user_namespaces is 0"},
        {"96344\n", "0\n", nullptr, EPERM, "kernel.unprivileged_userns_clone is 0"},
        {"96344\n", nullptr, "1\n", EPERM, "kernel.apparmor_restrict_unprivileged_userns is 1"},
        {"96344\n", "1\n", "0\n", EPERM, nullptr},
        {"96344\n", nullptr, nullptr, ENOSPC, "user.max_user_namespaces, here or in an enclosing"},
        {nullptr, nullptr, nullptr, EPERM, nullptr},
        {"00\n", "0x0\n", "10\n", EPERM, nullptr},
    };
    for (const Sysctls& row : rows) {
        char pattern[] = "/tmp/quorv-sysctl-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        const fs::path root = pattern;
        fs::create_directories(root / "user");
        fs::create_directories(root / "kernel");
        const std::pair<const char*, const char*> files[] = {
            {"user/max_user_namespaces", row.maxUserNamespaces},
            {"kernel/unprivileged_userns_clone", row.unprivilegedClone},
            {"kernel/apparmor_restrict_unprivileged_userns", row.apparmorRestricted},
        };
        for (const auto& [file, value] : files) {
            if (value != nullptr) {
                std::ofstream(root / file) << value;
            }
        }
        const std::optional<std::string> line = mirror::userNamespaceRefusal(row.error, root);
        if (row.names == nullptr) {
            EXPECT_EQ(line, std::nullopt) << *line;
        } else {
            ASSERT_TRUE(line.has_value()) << row.names;
            EXPECT_NE(line->find(row.names), std::string::npos) << *line;
            EXPECT_EQ(line->find("--private-network needs a user namespace"), 0u) << *line;
        }
        fs::remove_all(root);
    }
}

// ---------------------------------------------------------------------------
// The display, seen from a network of its own. The case has a /tmp of its
// own, so that X sockets can be made in /tmp/.X11-unix.

// A unix socket listening at PATH, a file, or with ABSTRACT the abstract
// socket of that name, as X servers make theirs; false when it cannot be made.
bool listeningSocket(const std::string& path, bool abstract = false)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t start = abstract ? 1 : 0;
    std::memcpy(address.sun_path + start, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 &&
           ::listen(fd, 8) == 0;
}

// A process of its own that listens on the abstract socket PATH, as another
// X server would; its pid, or -1.
pid_t otherServer(const std::string& path)
{
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(ready[0]);
        writeAll(ready[1], listeningSocket(path, true) ? "1" : "0");
        for (;;) {
            ::pause();
        }
    }
    ::close(ready[1]);
    char c = '0';
    const bool up = pid > 0 && ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
    if (!up && pid > 0) {
        ::kill(pid, SIGKILL);
        waitFor(pid);
    }
    return up ? pid : -1;
}

// A /tmp and a network of the case's own, so that X sockets can be made in
// /tmp/.X11-unix and abstract ones of any name, out of the machine's way.
Outcome privateTmp()
{
    if (::geteuid() != 0) {
        return std::string(skipMark) + "a /tmp of the case's own needs root";
    }
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        return std::string(skipMark) + "no /tmp of the case's own: " + std::strerror(errno);
    }
    return "";
}

struct DisplayCase {
    const char* display;
    const char* wayland;
    // nullptr when usable, else what the line says after "the X display ".
    const char* says;
};

// Each row's display, judged; what went wrong, one line a row.
std::string judgeDisplays(const std::vector<DisplayCase>& rows)
{
    std::string found;
    for (const DisplayCase& row : rows) {
        const std::optional<std::string> line =
            mirror::unreachableDisplay(row.display, row.wayland, "/tmp/run");
        const bool right = row.says == nullptr ? !line.has_value()
                                               : line && line->find(row.says) != std::string::npos &&
                                                     line->find("the X display ") == 0;
        if (!right) {
            found += std::string("DISPLAY=") + row.display + " WAYLAND_DISPLAY=" + row.wayland +
                     " as uid " + std::to_string(::geteuid()) + ": " +
                     line.value_or("(no line)") + "\n";
        }
    }
    return found;
}

const char* const noServer = "has no X server: neither /tmp/.X11-unix/X";
const char* const onlyAbstract = ", and an abstract socket cannot be reached from a network";
const char* const otherAccount = "has its socket file /tmp/.X11-unix/X8 of account nobody (uid "
                                 "65534), neither root nor this user";
const char* const twoServers = ") from different servers, and a run in a network of its own";
const char* const openDirectory = "has its socket file in /tmp/.X11-unix, which another account "
                                  "can change";

// A uid with no account here (1234 where that has none), so that the line
// names it by its number alone.
uid_t unnamedUid()
{
    uid_t uid = 1234;
    while (::getpwuid(uid) != nullptr) {
        ++uid;
    }
    return uid;
}

// The display, seen from a network of its own: reached through a socket
// file, and that file the user's own. The X servers here: X5 a socket file
// alone; X7 a regular file beside an abstract socket; X8 an abstract socket
// beside the file that another account planted; X9 a file and an abstract
// socket of one server; X10 an abstract socket alone; X11 and X12 a file
// beside another server's abstract socket, or beside an abstract socket
// with the file not listening; X13 a link to X5; X14 a file of a uid with no
// account.
TEST(PrivateNetworkDisplay, SaysWhichDisplayCannotBeReachedOrIsNotTheUsersOwn)
{
    const uid_t unnamed = unnamedUid();
    const std::string unnamedOwner =
        "X14 of uid " + std::to_string(unnamed) + ", neither root nor this user";
    const std::vector<DisplayCase> rows = {
        {":5", "", nullptr},
        {":5.0", "", nullptr},
        {"unix:5", "", nullptr},
        {"unix/:5.1", "", nullptr},
        {"", "", nullptr},
        {"", "wayland-7", nullptr},
        {"", "/tmp/run/wayland-7", nullptr},
        {"", "wayland-8", nullptr},  // no such socket: scrcpy tells, as without the option
        {":6", "", noServer},
        {":7", "", "' has no socket file /tmp/.X11-unix/X7, and an abstract socket"},
        {":10", "", onlyAbstract},
        {":8", "", otherAccount},
        {":9", "", nullptr},
        {":11", "", twoServers},
        {":12", "", "and its socket file /tmp/.X11-unix/X12 (none) from different servers"},
        {":13", "", "has no socket file: /tmp/.X11-unix/X13 is not a socket"},
        {":14", "", unnamedOwner.c_str()},
        {"localhost:5", "", "' is reached over TCP"},
        {"127.0.0.1:10.0", "", "' is reached over TCP"},
        {"host.example:0", "", "' is reached over TCP"},
        {"tcp/:5", "", "' is reached over TCP"},
        {"\x1b]0;x\a:0", "", "(with a control character) is reached over TCP"},
        {"localhost:10", "wayland-7", nullptr},
        {":6", "wayland-7", nullptr},
        {":6", "wayland-8", noServer},
        {"junk", "", nullptr},
        {":", "", nullptr},
        {"/tmp/launch-x/org.xquartz:0", "", nullptr},
    };
    // As the ordinary user, the files of root and of the user are its own.
    const std::vector<DisplayCase> asUser = {
        {":5", "", nullptr},
        {":8", "", nullptr},
        {":9", "", nullptr},
        {":11", "", twoServers},
        {":14", "", unnamedOwner.c_str()},
    };
    EXPECT_HELD(inChild([&]() -> Outcome {
        if (Outcome failure = privateTmp(); !failure.empty()) {
            return failure;
        }
        ::umask(0);
        ::mkdir("/tmp/.X11-unix", 01777);
        ::mkdir("/tmp/run", 0777);
        const std::string x = "/tmp/.X11-unix/X";
        std::ofstream(x + "7") << "";
        const pid_t other = otherServer(x + "11");
        if (!listeningSocket(x + "5") || !listeningSocket("/tmp/run/wayland-7") ||
            !listeningSocket(x + "7", true) || !listeningSocket(x + "8", true) ||
            !listeningSocket(x + "8") || ::lchown((x + "8").c_str(), nobody, nobody) != 0 ||
            !listeningSocket(x + "9") || !listeningSocket(x + "9", true) ||
            !listeningSocket(x + "10", true) || other < 0 || !listeningSocket(x + "11") ||
            !listeningSocket(x + "12", true) || ::symlink("X5", (x + "13").c_str()) != 0 ||
            !listeningSocket(x + "14") || ::lchown((x + "14").c_str(), unnamed, unnamed) != 0) {
            return "could not make the display sockets";
        }
        // X12's file: a socket, not listening.
        const int quiet = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/tmp/.X11-unix/X12");
        if (::bind(quiet, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            return "could not make X12's file";
        }
        std::string found = judgeDisplays(rows);
        // A directory another account can change the files in.
        for (const auto& [owner, mode] : {std::pair<uid_t, mode_t>{nobody, 01777}, {0, 0777}}) {
            ::chown("/tmp/.X11-unix", owner, 0);
            ::chmod("/tmp/.X11-unix", mode);
            found += judgeDisplays({{":5", "", openDirectory}});
        }
        ::chown("/tmp/.X11-unix", 0, 0);
        ::chmod("/tmp/.X11-unix", 01777);
        found += inChild([&asUser]() -> Outcome {
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
                return "could not become uid 65534";
            }
            return judgeDisplays(asUser);
        });
        ::kill(other, SIGKILL);
        waitFor(other);
        return found;
    }));
}

// ---------------------------------------------------------------------------
// The supervision: a stand-in adb whose start-server leaves a stand-in
// server behind, as adb's does, and stand-in scrcpys that end in each way.

// How the stand-in adb answers kill-server.
enum class KillServer { Stops, Ignored, Hangs };

struct SupervisedCase {
    const char* name;
    // The stand-in scrcpy's body; D is its directory.
    const char* scrcpy;
    int signal;  // sent to the launcher once scrcpy has written D/ready
    KillServer killServer;
    int status;
    const char* signals;  // what scrcpy's traps wrote down
    // What adb was asked, in order: an adb run that scrcpy leaves behind
    // (the forward's removal) reaches the server before kill-server.
    const char* adbLog;
};

// Traps that write the signal down and exit with a status of their own.
constexpr const char* trapping = R"(trap 'echo TERM >> "$D/signals"; exit 7' TERM
trap 'echo INT >> "$D/signals"; exit 8' INT
trap 'echo HUP >> "$D/signals"; exit 9' HUP
sleep 20 & echo $! >> "$D/pids"
echo ready > "$D/ready"
wait $!
)";

constexpr const char* plainLog = "start-server\nkill-server\n";

const SupervisedCase supervisedCases[] = {
    {"exits with status 3, leaving two adb runs behind",
     R"((sleep 0.2; echo forward --remove >> "$D/adb.log") & echo $! >> "$D/pids"
sleep 20 & echo $! >> "$D/pids"
exit 3
)",
     0, KillServer::Stops, 3, "", "start-server\nforward --remove\nkill-server\n"},
    {"is killed", "kill -KILL $$\n", 0, KillServer::Stops, 128 + SIGKILL, "", plainLog},
    {"gets SIGTERM", trapping, SIGTERM, KillServer::Stops, 7, "TERM\n", plainLog},
    {"gets SIGINT", trapping, SIGINT, KillServer::Stops, 8, "INT\n", plainLog},
    {"gets SIGHUP", trapping, SIGHUP, KillServer::Stops, 9, "HUP\n", plainLog},
    {"ends by the SIGTERM passed on", "echo ready > \"$D/ready\"\nexec sleep 20\n", SIGTERM,
     KillServer::Stops, 128 + SIGTERM, "", plainLog},
    {"ends, and the server ignores kill-server", "exit 0\n", 0, KillServer::Ignored, 0, "",
     plainLog},
    {"ends, and kill-server hangs", "exit 0\n", 0, KillServer::Hangs, 0, "", plainLog},
};

std::string adbScript(KillServer killServer)
{
    const char* stop = killServer == KillServer::Stops ? "kill \"$(cat \"$D/server\")\""
                       : killServer == KillServer::Ignored
                           ? ":"
                           : "sleep 20 & echo $! >> \"$D/pids\"; wait";
    return std::string(R"(echo "$*" >> "$D/adb.log"
case $1 in
start-server) sleep 1000 </dev/null >/dev/null 2>&1 & echo $! > "$D/server" ;;
kill-server) )") +
           stop + " ;;\nesac\n";
}

std::string readFile(const fs::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// A directory of the case's own, that the ordinary user may write in too.
class Scratch {
public:
    Scratch()
    {
        char pattern[] = "/tmp/quorv-private-XXXXXX";
        if (::mkdtemp(pattern) != nullptr) {
            path_ = pattern;
            ::chmod(pattern, 0777);
        }
    }
    ~Scratch()
    {
        if (!path_.empty()) {
            fs::remove_all(path_);
        }
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const fs::path& path() const { return path_; }

    // An executable shell script NAME with BODY, which finds its directory
    // as $D.
    fs::path script(const char* name, const std::string& body) const
    {
        const fs::path file = path_ / name;
        std::ofstream(file) << "#!/bin/sh\nD='" << path_.string() << "'\n" << body;
        ::chmod(file.c_str(), 0755);
        return file;
    }

private:
    fs::path path_;
};

const mirror::EndLimits shortLimits{500ms, 500ms, 500ms};

// Starts ARGV and waits for it, as the launcher's earlier steps would.
void runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment)
{
    std::vector<char*> args;
    std::vector<char*> env;
    for (const std::string& word : argv) {
        args.push_back(const_cast<char*>(word.c_str()));
    }
    for (const std::string& entry : environment) {
        env.push_back(const_cast<char*>(entry.c_str()));
    }
    args.push_back(nullptr);
    env.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    waitFor(pid);
}

// The environment of the run's programs: adb keeps its key under HOME and
// its server's log in TMPDIR, both the case's own.
std::vector<std::string> runEnvironment(const fs::path& dir)
{
    return {"PATH=/usr/bin:/bin", "HOME=" + dir.string(), "TMPDIR=" + dir.string()};
}

struct RunEnd {
    int status = -1;
    std::string failure;
    bool childrenLeft = true;
};

// The launcher's side of a run: a network of its own, the stand-in server
// started, then scrcpy supervised (or, with no scrcpy, the early end). In
// a child of its own, so that a case can signal it; what it found comes
// through REPORT.
[[noreturn]] void launch(const std::vector<std::string>& scrcpy, const fs::path& adb,
                         const fs::path& dir, int report)
{
    const std::vector<std::string> environment = runEnvironment(dir);
    if (std::optional<std::string> line = mirror::enterPrivateNetwork()) {
        writeAll(report, "enter\n" + *line);
        ::_exit(0);
    }
    runToEnd({adb.string(), "start-server"}, environment);
    const mirror::ServerStop stop{{adb.string(), "kill-server"}, environment};
    mirror::Ending ending;
    if (scrcpy.empty()) {
        mirror::stopPrivateRun(stop, shortLimits);
        ending.status = 0;
    } else {
        ending = mirror::supervise(scrcpy, environment, stop, -1, shortLimits);
    }
    const bool childrenLeft = ::waitpid(-1, nullptr, WNOHANG | __WALL) != -1 || errno != ECHILD;
    writeAll(report, std::to_string(ending.status) + "\n" + (childrenLeft ? "1" : "0") + "\n" +
                         ending.failure);
    ::_exit(0);
}

// Runs the launcher's side and yields how it ended. Once D/ready exists,
// POKE (when given) acts on the launcher's pid. With TERMINAL, the
// launcher's side starts a session of its own with that terminal as its
// controlling one, as a terminal emulator starts a program. OUTCOME gets
// what went wrong on the way.
using Poke = std::function<void(pid_t)>;

RunEnd superviseRun(const Scratch& scratch, const std::vector<std::string>& scrcpy,
                    const fs::path& adb, const Poke& poke, Outcome& outcome,
                    const char* terminal = nullptr)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        outcome += "no pipe; ";
        return {};
    }
    const pid_t launcher = ::fork();
    if (launcher == 0) {
        ::close(report[0]);
        if (terminal != nullptr && (::setsid() < 0 || ::open(terminal, O_RDWR) < 0)) {
            writeAll(report[1], "enter\nno controlling terminal");
            ::_exit(0);
        }
        launch(scrcpy, adb, scratch.path(), report[1]);
    }
    ::close(report[1]);
    if (poke) {
        mirror::test::waitUntil([&scratch] { return fs::exists(scratch.path() / "ready"); });
        poke(launcher);
    }
    const std::string said = readAll(report[0]);
    ::close(report[0]);
    waitFor(launcher);
    if (said.rfind("enter\n", 0) == 0) {
        outcome += notEntered(said.substr(6));
        return {};
    }
    RunEnd end;
    std::istringstream lines(said);
    int left = 1;
    lines >> end.status >> left;
    lines.ignore(1);
    std::getline(lines, end.failure, '\0');
    end.childrenLeft = left != 0;
    return end;
}

// The processes of the case's own PID namespace, where it is the first,
// that have not ended, itself left out: those of a run that it started.
// Nothing when its /proc is not of that namespace (it then shows the
// machine's), with a note in OUTCOME.
std::vector<pid_t> othersOfTheCase(Outcome& outcome)
{
    // Only as the first process of a namespace of its own, with the /proc
    // of that namespace: any other /proc shows processes that are not the
    // case's to look at, let alone to stop.
    std::error_code error;
    if (::getpid() != 1 || fs::read_symlink("/proc/self", error) != "1") {
        outcome += "the case is not the first process of a PID namespace with a /proc of its own; ";
        return {};
    }
    return mirror::test::living(
        [](const mirror::test::ProcessStat& stat) { return stat.pid != ::getpid(); });
}

// No process of the run is left, within a second of the launcher's end:
// none in the case's PID namespace but the case. Those left are stopped.
void expectAllGone(Outcome& outcome)
{
    std::vector<pid_t> left;
    mirror::test::waitUntil(
        [&] {
            left = othersOfTheCase(outcome);
            return left.empty();
        },
        1s);
    for (const pid_t pid : left) {
        outcome += "pid " + std::to_string(pid) + " of the run is left; ";
        ::kill(pid, SIGKILL);
    }
}

TEST_P(PrivateNetwork, SupervisesScrcpyAndLeavesNothingOfTheRun)
{
    for (const SupervisedCase& row : supervisedCases) {
        const Scratch scratch;
        const fs::path adb = scratch.script("adb", adbScript(row.killServer));
        const fs::path scrcpy = scratch.script("scrcpy", row.scrcpy);
        const Outcome outcome = inChild([&, who = GetParam()]() -> Outcome {
            if (Outcome failure = becomeMachine(who); !failure.empty()) {
                return failure;
            }
            Outcome found;
            const Poke poke = [&row](pid_t launcher) { ::kill(launcher, row.signal); };
            const RunEnd end = superviseRun(scratch, {scrcpy.string()}, adb,
                                            row.signal != 0 ? poke : nullptr, found);
            if (!found.empty()) {
                return found;
            }
            if (end.status != row.status || !end.failure.empty()) {
                found += "status " + std::to_string(end.status) + " " + end.failure + "; ";
            }
            if (end.childrenLeft) {
                found += "the launcher has children left; ";
            }
            expectAllGone(found);
            if (readFile(scratch.path() / "adb.log") != row.adbLog) {
                found += "adb ran: " + readFile(scratch.path() / "adb.log") + "; ";
            }
            if (readFile(scratch.path() / "signals") != row.signals) {
                found += "scrcpy's traps wrote " + readFile(scratch.path() / "signals") + "; ";
            }
            return found.empty() ? "" : std::string(row.name) + ": " + found;
        });
        EXPECT_HELD(outcome);
    }
}

// The start of a case whose run has a terminal: the machine (becomeMachine),
// then a new pseudo-terminal, its own side in TERMINAL and, in SIDE, the
// path of the other side, which the run opens as its controlling terminal.
Outcome becomeMachineAtTerminal(Who who, int& terminal, std::string& side)
{
    if (Outcome failure = becomeMachine(who); !failure.empty()) {
        return failure;
    }
    terminal = mirror::test::openTerminal();
    if (terminal < 0) {
        return std::string(skipMark) + "no pseudo-terminal: " + std::strerror(errno);
    }
    side = ::ptsname(terminal);
    return "";
}

// Ctrl-C at the run's terminal goes to its foreground process group, the
// launcher and scrcpy alike: scrcpy ends by it, once, and the launcher ends
// the run behind it with scrcpy's status.
TEST_P(PrivateNetwork, EndsTheRunOnCtrlCAtItsTerminal)
{
    const Scratch scratch;
    const fs::path adb = scratch.script("adb", adbScript(KillServer::Stops));
    const fs::path scrcpy = scratch.script("scrcpy", trapping);
    EXPECT_HELD(inChild([&, who = GetParam()]() -> Outcome {
        int terminal = -1;
        std::string side;
        if (Outcome failure = becomeMachineAtTerminal(who, terminal, side); !failure.empty()) {
            return failure;
        }
        Outcome found;
        const Poke ctrlC = [terminal](pid_t) { writeAll(terminal, "\x03"); };
        const RunEnd end =
            superviseRun(scratch, {scrcpy.string()}, adb, ctrlC, found, side.c_str());
        if (!found.empty()) {
            return found;
        }
        if (end.status != 8 || end.childrenLeft) {
            found += "ended with " + std::to_string(end.status) + " " + end.failure + "; ";
        }
        expectAllGone(found);
        if (readFile(scratch.path() / "signals") != "INT\n") {
            found += "scrcpy's traps wrote " + readFile(scratch.path() / "signals") + "; ";
        }
        if (readFile(scratch.path() / "adb.log") != plainLog) {
            found += "adb ran: " + readFile(scratch.path() / "adb.log");
        }
        return found;
    }));
}

// SIGKILL, or SIGQUIT, which it does not catch, to the launcher while scrcpy
// runs: it stops nothing itself, and within a second nothing of the run is
// left, the run's server included: the run's first process dies with the
// launcher, and the kernel ends every other process of the run with it.
TEST_P(PrivateNetwork, LeavesNothingOfTheRunWhenTheLauncherIsKilled)
{
    const Scratch scratch;
    const fs::path adb = scratch.script("adb", adbScript(KillServer::Stops));
    const fs::path scrcpy = scratch.script("scrcpy", trapping);
    for (const int signal : {SIGKILL, SIGQUIT}) {
        EXPECT_HELD(inChild([&, signal, who = GetParam()]() -> Outcome {
            fs::remove(scratch.path() / "ready");
            fs::remove(scratch.path() / "adb.log");
            if (Outcome failure = becomeMachine(who); !failure.empty()) {
                return failure;
            }
            // No core file of the launcher.
            const rlimit none{0, 0};
            ::setrlimit(RLIMIT_CORE, &none);
            Outcome found;
            const Poke kill = [signal](pid_t launcher) { ::kill(launcher, signal); };
            superviseRun(scratch, {scrcpy.string()}, adb, kill, found);
            if (!fs::exists(scratch.path() / "ready")) {
                found += "scrcpy did not start; ";
            }
            expectAllGone(found);
            if (readFile(scratch.path() / "adb.log") != "start-server\n") {
                found += "adb ran: " + readFile(scratch.path() / "adb.log");
            }
            return found.empty() ? "" : std::string(::strsignal(signal)) + ": " + found;
        }));
    }
}

// The Ctrl-C that the terminal sends to its foreground group reaches scrcpy
// from the terminal itself: the launcher must not pass it on a second time.
// Here scrcpy has left the terminal's group for a session of its own, so
// that the terminal's Ctrl-C reaches the launcher alone; once the terminal
// has echoed it (after the signal is sent), a SIGTERM to the launcher, which
// it does pass on, ends the run. A Ctrl-C passed on would reach scrcpy
// before that SIGTERM: the lower signal is taken first.
TEST_P(PrivateNetwork, PassesNoCtrlCOnFromTheTerminal)
{
    const Scratch scratch;
    const fs::path adb = scratch.script("adb", adbScript(KillServer::Stops));
    scratch.script("alone", R"(trap 'echo INT >> "$D/signals"' INT
trap 'echo TERM >> "$D/signals"; exit 7' TERM
sleep 20 & echo $! >> "$D/pids"
echo ready > "$D/ready"
while kill -0 $! 2>/dev/null; do wait $!; done
)");
    const fs::path scrcpy = scratch.script("scrcpy", "exec setsid \"$D/alone\"\n");
    EXPECT_HELD(inChild([&, who = GetParam()]() -> Outcome {
        int terminal = -1;
        std::string side;
        if (Outcome failure = becomeMachineAtTerminal(who, terminal, side); !failure.empty()) {
            return failure;
        }
        Outcome found;
        const Poke ctrlC = [terminal, &found](pid_t launcher) {
            writeAll(terminal, "\x03");
            std::string echoed;
            const bool seen = mirror::test::waitUntil([&] {
                pollfd ready{terminal, POLLIN, 0};
                char buffer[64];
                if (::poll(&ready, 1, 0) == 1) {
                    const ssize_t count = ::read(terminal, buffer, sizeof buffer);
                    echoed.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
                }
                return echoed.find("^C") != std::string::npos;
            });
            if (!seen) {
                found += "the terminal did not echo the Ctrl-C; ";
            }
            ::kill(launcher, SIGTERM);
        };
        const RunEnd end =
            superviseRun(scratch, {scrcpy.string()}, adb, ctrlC, found, side.c_str());
        if (end.status != 7 || end.childrenLeft) {
            found += "ended with " + std::to_string(end.status) + " " + end.failure + "; ";
        }
        expectAllGone(found);
        if (readFile(scratch.path() / "signals") != "TERM\n") {
            found += "scrcpy's traps wrote " + readFile(scratch.path() / "signals") + "; ";
        }
        return found;
    }));
}

// The real adb's server leaves the adb that started it, as a daemon does,
// and so comes to the launcher, the reaper of the run; kill-server stops it
// at the end, before anything would be killed.
TEST_P(PrivateNetwork, StopsTheRealAdbServerWithKillServer)
{
    const fs::path adb = "/usr/bin/adb";
    if (!fs::exists(adb)) {
        GTEST_SKIP() << "no adb at /usr/bin/adb (Debian package adb)";
    }
    const Scratch scratch;
    const fs::path scrcpy = scratch.script("scrcpy", "exit 4\n");
    EXPECT_HELD(inChild([&, who = GetParam()]() -> Outcome {
        if (Outcome failure = becomeMachine(who); !failure.empty()) {
            return failure;
        }
        Outcome found;
        const RunEnd end = superviseRun(scratch, {scrcpy.string()}, adb, nullptr, found);
        if (!found.empty()) {
            return found;
        }
        if (end.status != 4 || end.childrenLeft) {
            found += "ended with " + std::to_string(end.status) + " " + end.failure + "; ";
        }
        const std::string log =
            readFile(scratch.path() / ("adb." + std::to_string(::getuid()) + ".log"));
        if (log.find("adb server killed by remote request") == std::string::npos) {
            found += "kill-server did not stop the server: " + log + "; ";
        }
        expectAllGone(found);
        return found;
    }));
}

// A run that ends before scrcpy starts, and one whose scrcpy cannot start,
// still stop the run's server and leave nothing behind.
TEST_P(PrivateNetwork, StopsTheServerOfARunThatEndsEarly)
{
    const Scratch scratch;
    const fs::path adb = scratch.script("adb", adbScript(KillServer::Stops));
    const std::string missing = (scratch.path() / "no-scrcpy").string();
    const std::vector<std::string> scrcpys[] = {{}, {missing}};
    for (const std::vector<std::string>& scrcpy : scrcpys) {
        EXPECT_HELD(inChild([&, who = GetParam()]() -> Outcome {
            fs::remove(scratch.path() / "adb.log");
            if (Outcome failure = becomeMachine(who); !failure.empty()) {
                return failure;
            }
            Outcome found;
            const RunEnd end = superviseRun(scratch, scrcpy, adb, nullptr, found);
            const std::string failure =
                scrcpy.empty() ? "" : "could not start " + missing + ": No such file or directory";
            if (end.status != (scrcpy.empty() ? 0 : 1) || end.failure != failure ||
                end.childrenLeft) {
                found += "ended with " + std::to_string(end.status) + " " + end.failure + "; ";
            }
            expectAllGone(found);
            if (readFile(scratch.path() / "adb.log") != "start-server\nkill-server\n") {
                found += "adb ran: " + readFile(scratch.path() / "adb.log");
            }
            return found;
        }));
    }
}

// scrcpy starts with exactly the words and the environment it is given,
// every signal at its default action and none blocked, whatever the
// launcher had set for itself (libc's own signals too); a SIGHUP that the launcher was started with
// ignored (nohup) stays ignored.
TEST_P(PrivateNetwork, StartsScrcpyWithNothingOfTheLaunchers)
{
    const Scratch scratch;
    const fs::path adb = scratch.script("adb", adbScript(KillServer::Stops));
    struct Shown {
        std::vector<std::string> scrcpy;
        std::string shows;
    };
    const Shown rows[] = {
        {{"/usr/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"},
         "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000001\n"},
        {{"/usr/bin/env"},
         "PATH=/usr/bin:/bin\nHOME=" + scratch.path().string() +
             "\nTMPDIR=" + scratch.path().string() + "\n"},
        {{"/usr/bin/printf", "[%s]", "a b", "", "\n"}, "[a b][][\n]"},
    };
    for (const Shown& row : rows) {
        EXPECT_HELD(inChild([&, who = GetParam()]() -> Outcome {
            if (Outcome failure = becomeMachine(who); !failure.empty()) {
                return failure;
            }
            ::signal(SIGHUP, SIG_IGN);
            ::signal(SIGPIPE, SIG_IGN);
            ::signal(SIGUSR1, [](int) {});
            ::signal(SIGRTMAX, SIG_IGN);
            // libc's own first signal, which sigaction refuses to set.
            const mirror::test::KernelAction ignore{SIG_IGN, 0, nullptr, 0};
            mirror::test::libcSignal(&ignore);
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGUSR2);
            ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
            const fs::path out = scratch.path() / "out";
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0 || ::dup2(fd, 1) != 1) {
                return "no output file";
            }
            Outcome found;
            const RunEnd end = superviseRun(scratch, row.scrcpy, adb, nullptr, found);
            if (end.status != 0) {
                found += "status " + std::to_string(end.status) + "; ";
            }
            if (readFile(out) != row.shows) {
                found += row.scrcpy[0] + " showed " + readFile(out);
            }
            return found;
        }));
    }
}

}  // namespace
