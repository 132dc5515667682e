// SPDX-License-Identifier: Apache-2.0
#include "private_network.h"

#include "process_tree.h"
#include "start_state.h"
#include "timed_run.h"
#include "words.h"

#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <fstream>

namespace mirror {

namespace {

using Clock = std::chrono::steady_clock;

std::string failed(std::string_view what, std::string_view call, int error)
{
    return "--private-network: " + std::string(what) + " (" + std::string(call) + ": " +
           std::strerror(error) + "): leave out --private-network";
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

// What confines this process beyond the system's settings, as
// /proc/self/status tells it: a seccomp filter (a container's, a
// sandbox's), and whether CAP_SYS_ADMIN, which a network namespace needs
// outside a user namespace of its own, is in its effective set.
struct Confinement {
    bool filtered = false;
    bool sysAdmin = false;
};

constexpr unsigned capSysAdmin = 21;

Confinement confinement()
{
    Confinement found;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        const std::size_t colon = line.find(':');
        const std::string_view name = std::string_view(line).substr(0, colon);
        std::string_view value = std::string_view(line).substr(std::min(colon + 1, line.size()));
        value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
        if (name == "Seccomp") {
            found.filtered = value == "2";
        } else if (name == "CapEff") {
            std::uint64_t effective = 0;
            std::from_chars(value.data(), value.data() + value.size(), effective, 16);
            found.sysAdmin = ((effective >> capSysAdmin) & 1U) != 0;
        }
    }
    return found;
}

// The line for an unshare of WHAT ("a user namespace") that CALL refused
// with EPERM though the system's settings allow it, by what confines the
// process; nothing when nothing does that the launcher can name.
std::optional<std::string> confinedLine(std::string_view what, std::string_view call, int error,
                                        bool root)
{
    if (error != EPERM) {
        return std::nullopt;
    }
    const std::string cause = std::string(call) + ": " + std::strerror(error);
    const Confinement found = confinement();
    if (root && !found.sysAdmin) {
        return "--private-network as root needs CAP_SYS_ADMIN for " + std::string(what) +
               ", and this process runs without it (" + cause +
               "): run quorv-mirror with CAP_SYS_ADMIN, or as an ordinary user, who gets a user "
               "namespace of its own for it, or leave out --private-network";
    }
    if (found.filtered) {
        return "--private-network needs " + std::string(what) +
               ", and a seccomp filter on this process (a container's or a sandbox's) refuses it "
               "(" +
               cause +
               "): run quorv-mirror outside it, or have the filter allow unshare, or leave out "
               "--private-network";
    }
    return std::nullopt;
}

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
        const int error = errno;
        constexpr std::string_view call = "unshare CLONE_NEWUSER";
        if (std::optional<std::string> line = userNamespaceRefusal(error)) {
            return line;
        }
        if (std::optional<std::string> line = confinedLine("a user namespace", call, error, false)) {
            return line;
        }
        if (error == EPERM) {
            return "--private-network needs a user namespace, and the system refuses one (" +
                   std::string(call) + ": " + std::strerror(error) +
                   ") though none of the settings that keep ordinary users out of them does "
                   "(see quorv-mirror(1)): a chroot or a security module may; run quorv-mirror "
                   "outside it, or leave out --private-network";
        }
        return failed("no user namespace of its own", call, error);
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
        constexpr std::string_view call = "unshare CLONE_NEWNET";
        if (std::optional<std::string> line =
                confinedLine("a network namespace", call, error, root)) {
            return line;
        }
        constexpr std::string_view what = "no network namespace of its own";
        return root ? failed(what, call, error) : userStepFailed(what, call, error);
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
