// SPDX-License-Identifier: Apache-2.0
#include "private_network.h"

#include "process_tree.h"
#include "start_state.h"
#include "timed_run.h"
#include "words.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace mirror {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint16_t serverPort = 5037;
// How long the look at the machine's server port waits for a connection
// that neither succeeds nor is refused at once: only a listener that does
// not accept leaves it hanging on the loopback.
constexpr int probeMilliseconds = 1000;

std::string failed(std::string_view what, std::string_view call, int error)
{
    return "--private-network: " + std::string(what) + " (" + std::string(call) + ": " +
           std::strerror(error) + ")";
}

// ---------------------------------------------------------------------------
// The machine's adb server port

sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string heldLine(std::string_view how)
{
    return "a program " + std::string(how) +
           " this machine's 127.0.0.1:5037 (an adb server?), and a device is held by one adb "
           "server at a time: stop it (adb kill-server), then start the run again";
}

enum class Port { Free, Answers, Held, Unknown };

// Whether a connection to the port is accepted: a server answers there.
Port connectTo(const sockaddr_in& address, int& error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
        return Port::Unknown;
    }
    Port port = Port::Free;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        port = Port::Answers;
    } else if (errno == EINPROGRESS) {
        pollfd ready{fd, POLLOUT, 0};
        int pending = 0;
        socklen_t length = sizeof pending;
        // A listener that takes no connection within the wait still holds
        // the port.
        const bool waiting = ::poll(&ready, 1, probeMilliseconds) != 1;
        const bool accepted = !waiting &&
                              ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &length) == 0 &&
                              pending == 0;
        if (waiting || accepted) {
            port = Port::Answers;
        }
    }
    ::close(fd);
    return port;
}

// Whether a program holds the port without answering: bound, not listening.
Port bindTo(const sockaddr_in& address, int& error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return Port::Unknown;
    }
    // Connections that a stopped server left in TIME_WAIT hold no device.
    const int reuse = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    Port port = Port::Free;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        error = errno;
        // Without a loopback address nothing can hold the port.
        port = error == EADDRINUSE      ? Port::Held
               : error == EADDRNOTAVAIL ? Port::Free
                                        : Port::Unknown;
    }
    ::close(fd);
    return port;
}

// ---------------------------------------------------------------------------
// The display

bool isSocket(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISSOCK(status.st_mode);
}

bool allDigits(std::string_view text)
{
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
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

// ---------------------------------------------------------------------------
// The namespaces

// A system setting that keeps an ordinary user out of user namespaces: the
// sysctl file, the value that refuses, and what the line says.
struct Refusal {
    std::string_view file;
    std::string_view refusing;
    std::string_view line;
};

constexpr Refusal refusals[] = {
    {"user/max_user_namespaces", "0",
     "--private-network needs a user namespace, and user namespaces are turned off "
     "(user.max_user_namespaces is 0): an administrator can allow them with "
     "sysctl -w user.max_user_namespaces=10000"},
    {"kernel/unprivileged_userns_clone", "0",
     "--private-network needs a user namespace, and this kernel keeps them from ordinary users "
     "(kernel.unprivileged_userns_clone is 0): an administrator can allow them with "
     "sysctl -w kernel.unprivileged_userns_clone=1"},
    {"kernel/apparmor_restrict_unprivileged_userns", "1",
     "--private-network needs a user namespace, and AppArmor keeps unconfined programs out of "
     "them (kernel.apparmor_restrict_unprivileged_userns is 1): an administrator can give "
     "quorv-mirror an AppArmor profile that allows userns (see quorv-mirror(1))"},
};

constexpr std::string_view limitReached =
    "--private-network needs a user namespace, and the number of user namespaces is at its "
    "limit (user.max_user_namespaces, here or in an enclosing namespace): an administrator can "
    "raise it";

// The first line of a small file, or nothing when it cannot be read.
std::optional<std::string> firstLine(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    char buffer[512];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    if (count < 0) {
        return std::nullopt;
    }
    std::string text(buffer, static_cast<std::size_t>(count));
    return text.substr(0, text.find('\n'));
}

bool writeFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    const int error = errno;
    ::close(fd);
    errno = error;
    return whole;
}

// The line for a step of the user namespace that failed with ERROR: the
// setting behind it where one is, else the step and the error.
std::string userStepFailed(std::string_view what, std::string_view call, int error)
{
    return userNamespaceRefusal(error).value_or(failed(what, call, error));
}

std::optional<std::string> enterUserNamespace()
{
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER) != 0) {
        return userStepFailed("no user namespace of its own", "unshare CLONE_NEWUSER", errno);
    }
    // Without the right to set supplementary groups an ordinary user may map
    // its own group; the groups it has stay as they are. Kernels before 3.19
    // have no such file and need none.
    if (!writeFile("/proc/self/setgroups", "deny") && errno != ENOENT) {
        return userStepFailed("could not give up setgroups in its user namespace",
                              "/proc/self/setgroups", errno);
    }
    if (!writeFile("/proc/self/uid_map", uid + " " + uid + " 1")) {
        return userStepFailed("could not map uid " + uid + " to itself in its user namespace",
                              "/proc/self/uid_map", errno);
    }
    if (!writeFile("/proc/self/gid_map", gid + " " + gid + " 1")) {
        return userStepFailed("could not map gid " + gid + " to itself in its user namespace",
                              "/proc/self/gid_map", errno);
    }
    return std::nullopt;
}

std::optional<std::string> bringLoopbackUp()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return failed("could not bring up the loopback of its network namespace", "socket", errno);
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::optional<std::string> line;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        line = failed("could not bring up the loopback of its network namespace", "SIOCGIFFLAGS lo",
                      errno);
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) {
            line = failed("could not bring up the loopback of its network namespace",
                          "SIOCSIFFLAGS lo", errno);
        }
    }
    ::close(fd);
    return line;
}

// ---------------------------------------------------------------------------
// Children

using Ignored = std::array<bool, interrupts.size()>;

// The signals that the end of a run waits for. They are blocked while it
// waits, so that none is lost between two looks, and taken one at a time;
// when it is done, they are as they were.
class Watch {
public:
    Watch()
    {
        sigemptyset(&watched_);
        for (std::size_t i = 0; i < interrupts.size(); ++i) {
            sigaddset(&watched_, interrupts[i]);
            struct sigaction current {};
            ::sigaction(interrupts[i], nullptr, &current);
            ignored_[i] = current.sa_handler == SIG_IGN;
        }
        sigaddset(&watched_, SIGCHLD);
        ::sigprocmask(SIG_BLOCK, &watched_, &previousMask_);
        // An inherited SIG_IGN would have the kernel reap children unseen.
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        ::sigaction(SIGCHLD, &byDefault, &previousChild_);
    }

    ~Watch()
    {
        const timespec now{0, 0};
        while (::sigtimedwait(&watched_, nullptr, &now) > 0) {
        }
        ::sigaction(SIGCHLD, &previousChild_, nullptr);
        ::sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
    }

    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    // The next signal watched for, or 0 when none came before DEADLINE (or
    // within an hour, after which the caller looks again).
    int next(Clock::time_point deadline, siginfo_t& info) const
    {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            return 0;
        }
        const auto wait = std::min<Clock::duration>(left, std::chrono::hours(1));
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
        const timespec until{static_cast<time_t>(seconds.count()),
                             static_cast<long>((wait - seconds) / std::chrono::nanoseconds(1))};
        const int signal = ::sigtimedwait(&watched_, &info, &until);
        return signal > 0 ? signal : 0;
    }

    // Whether SIGNAL, as INFO tells how it came, goes on to scrcpy. A SIGINT
    // that the terminal sent (Ctrl-C) went to the whole foreground process
    // group, scrcpy with it; passed on again it could end scrcpy on its way
    // out, once SDL has put back the default action.
    bool passesOn(int signal, const siginfo_t& info) const
    {
        return stops(signal) && !(signal == SIGINT && info.si_code == SI_KERNEL);
    }

    // Whether SIGNAL asks the run to stop: one of the three, not ignored
    // when the watch began. At the end of a run it cuts each wait short.
    bool stops(int signal) const
    {
        for (std::size_t i = 0; i < interrupts.size(); ++i) {
            if (interrupts[i] == signal) {
                return !ignored_[i];
            }
        }
        return false;
    }

private:
    sigset_t watched_{};
    sigset_t previousMask_{};
    struct sigaction previousChild_ {};
    Ignored ignored_{};
};

struct Reaped {
    bool childrenLeft = false;
    std::optional<int> status;  // the wait status of the child asked about
};

// Waits for every child that has ended: the ones the launcher started, and
// the orphans of the run that came to it as their reaper.
Reaped reapEnded(pid_t asked = 0)
{
    Reaped reaped;
    for (;;) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, WNOHANG | __WALL);
        if (pid > 0) {
            if (pid == asked) {
                reaped.status = status;
            }
            continue;
        }
        reaped.childrenLeft = pid == 0 || (pid < 0 && errno == EINTR);
        return reaped;
    }
}

// Starts ARGV with ENVIRONMENT as a child, in the launcher's process group
// and with its streams, and in the signal state of every program that the
// launcher starts (start_state.h); -1 with ERROR when it cannot be started
// (glibc reports a failed execve as posix_spawn's result). The file run is
// CLIENT, an open descriptor, when it is one, else ARGV[0].
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
            int client, int& error)
{
    if (argv.empty()) {
        error = ENOENT;
        return -1;
    }
    // The child that posix_spawn makes has the launcher's descriptors until
    // its execve, and the kernel opens the file before it closes them.
    const std::string file = client >= 0 ? "/proc/self/fd/" + std::to_string(client) : argv[0];
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    error = startClean(attributes);
    pid_t pid = -1;
    if (error == 0) {
        const std::vector<char*> args = pointers(argv);
        const std::vector<char*> env = pointers(environment);
        error = ::posix_spawn(&pid, file.c_str(), nullptr, &attributes, args.data(), env.data());
    }
    ::posix_spawnattr_destroy(&attributes);
    return error == 0 ? pid : -1;
}

// Passes the signals on to scrcpy until it has ended; its wait status.
int waitForScrcpy(pid_t scrcpy, const Watch& watch)
{
    for (;;) {
        const Reaped reaped = reapEnded(scrcpy);
        if (reaped.status) {
            return *reaped.status;
        }
        siginfo_t info{};
        const int signal = watch.next(Clock::time_point::max(), info);
        if (watch.passesOn(signal, info)) {
            ::kill(scrcpy, signal);  // not yet waited for: still scrcpy's pid
        }
    }
}

// Waits up to LIMIT for the children of the run that were not there before
// scrcpy started (the adb runs it leaves behind), then kills what is left of
// them. A signal that stops the run cuts the wait short.
void waitForLeftovers(const std::vector<pid_t>& before, std::chrono::milliseconds limit,
                      const Watch& watch)
{
    const auto deadline = Clock::now() + limit;
    for (;;) {
        reapEnded();
        const Processes left = Processes::children(before);
        if (left.empty()) {
            return;
        }
        siginfo_t info{};
        const int signal = watch.next(deadline, info);
        if (watch.stops(signal) || Clock::now() >= deadline) {
            left.signal(SIGKILL);
            return;
        }
    }
}

// kill-server, run as the launcher runs each of its programs, with a
// deadline. A signal that stops the run cuts it short: the server is then
// killed with the rest. Children of the run that end meanwhile stay for
// waitForTheRest() to reap, as it looks before it waits.
void stopServer(const ServerStop& stop, std::chrono::milliseconds limit)
{
    static_cast<void>(
        runLimited(stop.argv, stop.environment, Streams::outputDroppingErrors, limit));
}

// Waits up to LIMIT for every process of the run to end, then kills each one
// that is left, and each that comes to the launcher when its parent dies,
// until none is left or LIMIT has passed once more.
void waitForTheRest(std::chrono::milliseconds limit, const Watch& watch)
{
    const auto deadline = Clock::now() + limit;
    const auto lastLook = deadline + limit;
    bool killing = false;
    for (;;) {
        if (!reapEnded().childrenLeft) {
            return;
        }
        killing = killing || Clock::now() >= deadline;
        if (killing) {
            Processes::children().signal(SIGKILL);
        }
        siginfo_t info{};
        const int signal = watch.next(killing ? lastLook : deadline, info);
        if (killing && Clock::now() >= lastLook) {
            return;
        }
        killing = killing || watch.stops(signal);
    }
}

void endRun(const ServerStop& stop, const EndLimits& limits, const Watch& watch)
{
    stopServer(stop, limits.stop);
    waitForTheRest(limits.rest, watch);
}

// ---------------------------------------------------------------------------
// The run's PID namespace

// In the launcher that goes on with the run as the first process of the
// run's PID namespace: its end of the line to the launcher outside, which
// waits for it. -1 in any other process.
int toOutside = -1;

// The launcher outside: it waits for the run, passes on to it each of the
// three signals that reach it alone (one that the terminal sends reaches
// the run's process too, as it is in the same process group), and ends as
// the run ended, by a signal or with its status. Ended itself, by SIGKILL
// or SIGQUIT or any signal that it does not watch, it takes the run with
// it: the run's first process dies with it (PR_SET_PDEATHSIG), and the
// kernel then ends every process of the namespace.
[[noreturn]] void waitOutside(pid_t run, int fromRun)
{
    const Watch watch;
    for (;;) {
        int status = 0;
        if (::waitpid(run, &status, WNOHANG) == run) {
            unsigned char signal = 0;
            if (::recv(fromRun, &signal, 1, MSG_DONTWAIT) == 1) {
                endBy(signal);
            }
            if (WIFSIGNALED(status)) {
                endBy(WTERMSIG(status));
            }
            ::_exit(statusOf(status));
        }
        siginfo_t info{};
        const int signal = watch.next(Clock::time_point::max(), info);
        if (watch.passesOn(signal, info)) {
            ::kill(run, signal);  // not yet waited for: still the run's pid
        }
    }
}

// A /proc of the run's own, in a mount namespace of its own that follows
// the machine's mounts: there every program of the run finds itself and
// the others by the pids it knows (a sanitizer reads /proc/PID/task), and
// sees no other process. Where the system refuses it, the run keeps the
// machine's /proc, which names the run's processes by the machine's pids.
void ownProc()
{
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) == 0) {
        static_cast<void>(
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr));
    }
}

// The launcher in two, once the PID namespace is there: the launcher outside
// waits (waitOutside), and its child, the first process of the namespace,
// goes on with the run and is the reaper of every process of it. A run
// whose first process has ended has no process left: the kernel ends them
// all.
std::optional<std::string> splitOff()
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        return failed("could not start the first process of its PID namespace", "socketpair",
                      errno);
    }
    const pid_t run = ::fork();
    if (run < 0) {
        const int error = errno;
        ::close(ends[0]);
        ::close(ends[1]);
        return failed("could not start the first process of its PID namespace", "fork", error);
    }
    if (run > 0) {
        ::close(ends[1]);
        waitOutside(run, ends[0]);
    }
    ::close(ends[0]);
    // The launcher outside may have ended before the death signal was set:
    // its end of the line is then closed, and the line reads as ended.
    pollfd line{ends[1], POLLIN, 0};
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::poll(&line, 1, 0) != 0) {
        ::_exit(128 + SIGKILL);
    }
    toOutside = ends[1];
    ownProc();
    return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<std::string> machineServerHeld()
{
    const sockaddr_in address = loopback(serverPort);
    int error = 0;
    Port port = connectTo(address, error);
    if (port == Port::Free) {
        port = bindTo(address, error);
    }
    switch (port) {
    case Port::Free:
        return std::nullopt;
    case Port::Answers:
        return heldLine("answers on");
    case Port::Held:
        return heldLine("holds");
    case Port::Unknown:
        break;
    }
    return failed("could not look at this machine's 127.0.0.1:5037", "socket", error);
}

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
    const std::string file = "/tmp/.X11-unix/X" + x.number;
    if (x.reach == XReach::Local && !isSocket(file)) {
        return "the X display " + shown(display) + " has no socket file " + file +
               ", and an abstract socket cannot be reached from a network of its own: start the "
               "X server with its socket file, or leave out --private-network";
    }
    return std::nullopt;
}

std::optional<std::string> userNamespaceRefusal(int callErrno, const std::string& sysctlRoot)
{
    for (const Refusal& refusal : refusals) {
        if (firstLine(sysctlRoot + "/" + std::string(refusal.file)) == refusal.refusing) {
            return std::string(refusal.line);
        }
    }
    if (callErrno == ENOSPC) {
        return std::string(limitReached);
    }
    return std::nullopt;
}

std::optional<std::string> enterPrivateNetwork()
{
    const bool root = ::geteuid() == 0;
    if (!root) {
        if (std::optional<std::string> line = enterUserNamespace()) {
            return line;
        }
    }
    if (::unshare(CLONE_NEWNET) != 0) {
        const int error = errno;
        constexpr std::string_view what = "no network namespace of its own";
        return root ? failed(what, "unshare CLONE_NEWNET", error)
                    : userStepFailed(what, "unshare CLONE_NEWNET", error);
    }
    if (std::optional<std::string> line = bringLoopbackUp()) {
        return line;
    }
    if (::unshare(CLONE_NEWPID) != 0) {
        const int error = errno;
        constexpr std::string_view what = "no PID namespace of its own";
        return root ? failed(what, "unshare CLONE_NEWPID", error)
                    : userStepFailed(what, "unshare CLONE_NEWPID", error);
    }
    return splitOff();
}

void endRunBy(int signal)
{
    if (toOutside >= 0) {
        const auto number = static_cast<unsigned char>(signal);
        static_cast<void>(::send(toOutside, &number, 1, MSG_NOSIGNAL));
        ::_exit(128 + signal);
    }
    endBy(signal);
}

Ending supervise(const std::vector<std::string>& scrcpyArgv,
                 const std::vector<std::string>& environment, const ServerStop& stop, int client,
                 const EndLimits& limits)
{
    const Watch watch;
    reapEnded();
    // The adb server and whatever else of the run started before scrcpy:
    // these are not scrcpy's leftovers, and kill-server stops the server.
    const std::vector<pid_t> before = Processes::children().pids();
    Ending ending;
    int error = 0;
    const pid_t scrcpy = start(scrcpyArgv, environment, client, error);
    if (scrcpy < 0) {
        ending.failure = "could not start " + (scrcpyArgv.empty() ? "scrcpy" : scrcpyArgv[0]) +
                         ": " + std::strerror(error);
    } else {
        ending.status = statusOf(waitForScrcpy(scrcpy, watch));
        waitForLeftovers(before, limits.leftovers, watch);
    }
    endRun(stop, limits, watch);
    return ending;
}

void stopPrivateRun(const ServerStop& stop, const EndLimits& limits)
{
    const Watch watch;
    endRun(stop, limits, watch);
}

}  // namespace mirror
