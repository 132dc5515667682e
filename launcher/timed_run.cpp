// SPDX-License-Identifier: Apache-2.0
#include "timed_run.h"

#include "descriptor.h"
#include "process_tree.h"
#include "say.h"
#include "start_state.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace mirror {

namespace {

using Clock = std::chrono::steady_clock;

// FD moved above the standard streams when it is one of them (a launcher
// started with a stream closed gets that number back for its pipes), so
// that the child's dup2 onto 0, 1 and 2 overwrites none of its own.
bool aboveStandard(Descriptor& fd)
{
    if (!fd.open()) {
        return false;
    }
    if (fd.get() > STDERR_FILENO) {
        return true;
    }
    fd.reset(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    return fd.open();
}

bool openPipe(Descriptor& readEnd, Descriptor& writeEnd)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        return false;
    }
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
    return aboveStandard(readEnd) && aboveStandard(writeEnd);
}

// The interrupts that the launcher does not ignore.
sigset_t heededInterrupts()
{
    sigset_t heeded;
    sigemptyset(&heeded);
    for (const int sig : interrupts) {
        struct sigaction action {};
        if (::sigaction(sig, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) {
            sigaddset(&heeded, sig);
        }
    }
    return heeded;
}

// The launcher's signals for the time of one run: the interrupts it does not
// ignore and SIGCHLD blocked and read through a signalfd instead, and
// SIGCHLD at its default disposition (an inherited SIG_IGN would have the
// kernel reap the program and drop its status). All put back at the end.
class SignalWatch {
public:
    SignalWatch()
    {
        sigset_t watched = heededInterrupts();
        sigaddset(&watched, SIGCHLD);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        sigemptyset(&byDefault.sa_mask);
        ::sigaction(SIGCHLD, &byDefault, &childAction_);
        ::sigprocmask(SIG_BLOCK, &watched, &entryMask_);
        fd_.reset(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
        aboveStandard(fd_);
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;
    ~SignalWatch()
    {
        fd_.reset();
        ::sigprocmask(SIG_SETMASK, &entryMask_, nullptr);
        ::sigaction(SIGCHLD, &childAction_, nullptr);
    }

    bool open() const { return fd_.open(); }
    int fd() const { return fd_.get(); }

    // The next signal that has arrived, or 0.
    int next() const
    {
        signalfd_siginfo info{};
        if (::read(fd_.get(), &info, sizeof info) != sizeof info) {
            return 0;
        }
        return static_cast<int>(info.ssi_signo);
    }

private:
    Descriptor fd_;
    sigset_t entryMask_{};
    struct sigaction childAction_ {};
};

// How the program starts: in a group of its own, in the signal state of
// every program the launcher starts (start_state.h), /dev/null as its input
// and the pipe as the streams WHICH names.
class SpawnSettings {
public:
    SpawnSettings(Streams which, int null, int output)
    {
        ::posix_spawn_file_actions_init(&actions_);
        ::posix_spawnattr_init(&attributes_);
        const int errors = which == Streams::outputAndErrors        ? output
                           : which == Streams::outputDroppingErrors ? null
                                                                    : STDERR_FILENO;
        ready_ = ::posix_spawn_file_actions_adddup2(&actions_, null, STDIN_FILENO) == 0 &&
                 ::posix_spawn_file_actions_adddup2(&actions_, output, STDOUT_FILENO) == 0 &&
                 (errors == STDERR_FILENO ||
                  ::posix_spawn_file_actions_adddup2(&actions_, errors, STDERR_FILENO) == 0) &&
                 ::posix_spawnattr_setpgroup(&attributes_, 0) == 0 &&
                 startClean(attributes_, POSIX_SPAWN_SETPGROUP) == 0;
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
    ~SpawnSettings()
    {
        ::posix_spawnattr_destroy(&attributes_);
        ::posix_spawn_file_actions_destroy(&actions_);
    }

    // Starts ARGV with ENVIRONMENT: 0 and the pid in PID, or the errno that
    // kept it from starting (glibc reports a failed execve as the result).
    int spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
              pid_t& pid) const
    {
        if (!ready_) {
            return ENOMEM;
        }
        const std::vector<char*> args = pointers(argv);
        const std::vector<char*> env = pointers(environment);
        return ::posix_spawn(&pid, args[0], &actions_, &attributes_, args.data(), env.data());
    }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool ready_ = false;
};

// The running program, from its start to its reaping.
class Program {
public:
    explicit Program(pid_t pid) : pid_(pid) {}
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    // A program that has not been reaped is not left running.
    ~Program()
    {
        if (!ended_) {
            stop();
        }
    }

    bool ended() const { return ended_; }
    int status() const { return status_; }

    // Reaps the program when it has ended.
    void poll()
    {
        int waitStatus = 0;
        if (!ended_ && ::waitpid(pid_, &waitStatus, WNOHANG) == pid_) {
            ended_ = true;
            status_ = statusOf(waitStatus);
        }
    }

    // Kills every descendant of the launcher still in its session (the
    // program, and a child of it that moved to a group of its own), then
    // the program's group, where a child that the program left behind may
    // be, and reaps the program.
    void stop()
    {
        Processes::stoppedInSession().signal(SIGKILL);
        ::kill(-pid_, SIGKILL);
        if (ended_) {
            return;
        }
        ::kill(pid_, SIGKILL);
        int waitStatus = 0;
        pid_t got = 0;
        do {
            got = ::waitpid(pid_, &waitStatus, 0);
        } while (got < 0 && errno == EINTR);
        ended_ = true;
        status_ = got == pid_ ? statusOf(waitStatus) : 128 + SIGKILL;
    }

private:
    pid_t pid_;
    bool ended_ = false;
    int status_ = 0;
};

// Milliseconds until DEADLINE, rounded up, for poll.
int remaining(Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<decltype(left)>(left, 0, 1 << 30));
}

// Reads what the pipe holds into OUTCOME, keeping at most KEEP bytes.
// False at the end of the output.
bool drain(int fd, std::size_t keep, Outcome& outcome)
{
    char buffer[65536];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
        return errno == EINTR || errno == EAGAIN;
    }
    if (got == 0) {
        return false;
    }
    const std::size_t room = keep - outcome.output.size();
    const std::size_t size = static_cast<std::size_t>(got);
    outcome.output.append(buffer, std::min(size, room));
    outcome.cut = outcome.cut || size > room;
    return true;
}

// Reads the program's OUTPUT into OUTCOME until the program has ended and
// closed it, or an interrupt has stopped it; false when the deadline comes
// first. NOTICE is written when it is due, before the deadline.
bool followed(Program& program, int output, const SignalWatch& signals, Clock::time_point deadline,
              const Notice& notice, std::size_t keep, Outcome& outcome)
{
    const Clock::time_point start = Clock::now();
    bool noticePending = !notice.line.empty() && notice.after < deadline - start;
    const Clock::time_point noticeAt = start + notice.after;
    bool reading = true;
    while (reading || !program.ended()) {
        // Checked before each wait, as a program that floods keeps poll
        // from ever timing out.
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            return false;
        }
        if (noticePending && now >= noticeAt) {
            noticePending = false;
            tell(notice.line);
        }
        pollfd watched[] = {{signals.fd(), POLLIN, 0}, {output, POLLIN, 0}};
        const nfds_t count = reading ? 2 : 1;
        const int ready = ::poll(watched, count, remaining(noticePending ? noticeAt : deadline));
        if (ready < 0 && errno != EINTR) {
            // No way left to wait for the deadline: stopped as at it.
            return false;
        }
        for (int sig = signals.next(); sig != 0; sig = signals.next()) {
            if (sig != SIGCHLD) {
                program.stop();
                outcome.interrupted = sig;
                return true;
            }
        }
        program.poll();
        if (reading && (watched[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            reading = drain(output, keep, outcome);
        }
    }
    return true;
}

Outcome unstarted(int error)
{
    Outcome outcome;
    outcome.status = 127;
    outcome.unstarted = error;
    return outcome;
}

}  // namespace

void endBy(int sig)
{
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    ::sigaction(sig, &byDefault, nullptr);
    static_cast<void>(::raise(sig));
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, sig);
    ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    ::_exit(128 + sig);
}

Outcome runLimited(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, Streams which,
                   std::chrono::milliseconds limit, const Notice& notice, std::size_t keep)
{
    if (argv.empty() || !argv[0].starts_with('/')) {
        return unstarted(EINVAL);
    }
    const Clock::time_point deadline = Clock::now() + limit;
    Descriptor null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    Descriptor outputRead;
    Descriptor outputWrite;
    if (!aboveStandard(null) || !openPipe(outputRead, outputWrite)) {
        return unstarted(errno);
    }
    const SpawnSettings settings(which, null.get(), outputWrite.get());

    // Blocked before the start, so that no interrupt can come between the
    // start of the program and the watch for it.
    const SignalWatch signals;
    if (!signals.open()) {
        return unstarted(errno);
    }
    // The group exists once posix_spawn returns: its child sets it up
    // before execve, and the call waits for the execve.
    pid_t pid = 0;
    if (const int error = settings.spawn(argv, environment, pid)) {
        return unstarted(error);
    }
    Program program(pid);
    outputWrite.reset();
    null.reset();

    Outcome outcome;
    outcome.late = !followed(program, outputRead.get(), signals, deadline, notice,
                             std::min(keep, outputCap), outcome);
    // A program that ended with its output is not stopped: what it left
    // behind in its group (adb's server, after start-server) runs on.
    if (outcome.late) {
        program.stop();
    }
    outcome.status = program.status();
    return outcome;
}

int awaitInterrupt(std::chrono::milliseconds duration)
{
    const sigset_t watched = heededInterrupts();
    sigset_t entryMask;
    ::sigprocmask(SIG_BLOCK, &watched, &entryMask);
    const Clock::time_point deadline = Clock::now() + duration;
    int got = 0;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::nanoseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            break;
        }
        const timespec wait{static_cast<time_t>(left.count() / 1000000000),
                            static_cast<long>(left.count() % 1000000000)};
        got = ::sigtimedwait(&watched, nullptr, &wait);
        if (got > 0 || errno != EINTR) {
            break;
        }
    }
    ::sigprocmask(SIG_SETMASK, &entryMask, nullptr);
    return got > 0 ? got : 0;
}

int statusOf(int waitStatus)
{
    if (WIFEXITED(waitStatus)) {
        return WEXITSTATUS(waitStatus);
    }
    return WIFSIGNALED(waitStatus) ? 128 + WTERMSIG(waitStatus) : 1;
}

std::vector<char*> pointers(const std::vector<std::string>& words)
{
    std::vector<char*> list;
    list.reserve(words.size() + 1);
    for (const std::string& word : words) {
        list.push_back(const_cast<char*>(word.c_str()));
    }
    list.push_back(nullptr);
    return list;
}

}  // namespace mirror
