// SPDX-License-Identifier: Apache-2.0
#include "processes.h"
#include "timed_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using mirror::Outcome;
using mirror::Streams;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;
using Words = std::vector<std::string>;
using mirror::test::KernelAction;
using mirror::test::libcSignal;
using mirror::test::livingIn;
using mirror::test::ProcessStat;
using mirror::test::running;
using mirror::test::waitUntil;

const std::string sh = "/bin/sh";
const Words plainEnvironment = {"PATH=/usr/bin:/bin"};

// A directory of its own for the programs of one test.
class Scratch {
public:
    Scratch()
    {
        std::string pattern = (fs::temp_directory_path() / "timed-run-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data()) != nullptr ? pattern : "";
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch()
    {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // A file NAME holding TEXT, with MODE.
    std::string file(const std::string& name, const std::string& text, mode_t mode = 0755) const
    {
        const std::string at = path(name);
        std::ofstream(at) << text;
        ::chmod(at.c_str(), mode);
        return at;
    }

    // A sh program NAME running BODY.
    std::string program(const std::string& name, const std::string& body) const
    {
        return file(name, "#!/bin/sh\n" + body + "\n");
    }

private:
    std::string dir_;
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// GROUP's members, once the kernel has had a moment to end the killed ones.
std::vector<pid_t> leftOf(pid_t group)
{
    std::vector<pid_t> left;
    waitUntil(
        [&] {
            left = livingIn(&ProcessStat::group, group);
            return left.empty();
        },
        std::chrono::seconds(3));
    return left;
}

// The numbers that start OUTPUT's lines.
std::vector<pid_t> pids(const std::string& output)
{
    std::vector<pid_t> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.find_first_not_of("0123456789") == std::string::npos) {
            found.push_back(std::stoi(line));
        }
    }
    return found;
}

struct Ended {
    const char* name;
    std::string body;
    Streams which;
    int status;
    std::string output;
};

TEST(TimedRun, RunsAProgramToItsEnd)
{
    const Scratch scratch;
    const Ended rows[] = {
        {"output and status", "echo out; echo err >&2; exit 3", Streams::output, 3, "out\n"},
        {"both streams", "echo out; echo err >&2; exit 3", Streams::outputAndErrors, 3,
         "out\nerr\n"},
        {"errors dropped", "echo out; echo err >&2; exit 3", Streams::outputDroppingErrors, 3,
         "out\n"},
        {"nothing", "exit 0", Streams::output, 0, ""},
        {"bytes as they are", "printf 'a\\000b\\r\\n\\n\\n'", Streams::output, 0,
         std::string("a\0b\r\n\n\n", 7)},
        {"ended by a signal", "kill -TERM $$", Streams::output, 128 + SIGTERM, ""},
        {"input is /dev/null", "read line; echo \"$? [$line]\"; readlink /proc/self/fd/0",
         Streams::output, 0, "1 []\n/dev/null\n"},
        {"output closed early, the end waited for", "exec >&-; sleep 0.2; exit 4", Streams::output,
         4, ""},
    };
    for (const Ended& row : rows) {
        // The launcher's own standard error, to see where the program's goes.
        const std::string errors = scratch.path("errors");
        const int saved = ::dup(STDERR_FILENO);
        const int file = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(file, STDERR_FILENO);
        ::close(file);
        const Outcome got = mirror::runLimited({scratch.program("p", row.body)}, plainEnvironment,
                                               row.which, seconds(10));
        ::dup2(saved, STDERR_FILENO);
        ::close(saved);
        EXPECT_EQ(got.status, row.status) << row.name;
        EXPECT_EQ(got.output, row.output) << row.name;
        EXPECT_FALSE(got.late) << row.name;
        EXPECT_EQ(got.unstarted, 0) << row.name;
        EXPECT_FALSE(got.cut) << row.name;
        const bool errorsHere =
            row.which == Streams::output && row.body.find(">&2") != std::string::npos;
        EXPECT_EQ(readFile(errors), errorsHere ? "err\n" : "") << row.name;
    }
}

// A program that ends with its output, leaving a server behind in its group
// (adb start-server does), ends the run at once, and the server runs on.
TEST(TimedRun, KeepsWhatAProgramLeavesBehind)
{
    const Scratch scratch;
    const Clock::time_point start = Clock::now();
    const Outcome got =
        mirror::runLimited({scratch.program("p", "sleep 30 >/dev/null 2>&1 & echo $!")},
                           plainEnvironment, Streams::outputAndErrors, seconds(10));
    EXPECT_LT(Clock::now() - start, seconds(5));
    EXPECT_FALSE(got.late);
    EXPECT_EQ(got.status, 0);
    const std::vector<pid_t> found = pids(got.output);
    ASSERT_EQ(found.size(), 1U) << got.output;
    EXPECT_TRUE(running(found[0])) << "the server was stopped";
    ::kill(found[0], SIGKILL);
}

struct Hung {
    const char* name;
    std::string body;  // prints the pids to look for, one a line, first its own
    int status;
};

// Each program prints its own pid, its group's id, before it hangs. Each row
// is a test of its own, so that the rows wait out the limit side by side.
// The rows whose output goes on (a flood, a drip) stop it after a second,
// by timeout: a limit that each read pushed back then shows as a failure
// here within a second of the limit, not as the test's own time-out.
const Hung hungRows[] = {
    {"hangs_itself", "echo $$; exec sleep 30", 128 + SIGKILL},
    {"a_child_holds_the_output", "echo $$; sleep 30 & wait", 128 + SIGKILL},
    {"ignores_TERM", "trap '' TERM; echo $$; sleep 30 & wait", 128 + SIGKILL},
    {"ended_but_a_child_holds_the_output", "echo $$; sleep 30 & exit 0", 0},
    {"a_grandchild_holds_the_output", "echo $$; (sleep 30 & wait) & wait", 128 + SIGKILL},
    {"output_closed_runs_on", "echo $$; exec >&-; exec sleep 30", 128 + SIGKILL},
    {"floods", "echo $$; exec timeout --foreground 1 yes", 128 + SIGKILL},
    {"a_child_floods", "echo $$; timeout --foreground 1 yes & wait", 128 + SIGKILL},
    // Output that drips in before the limit does not push the limit back.
    {"drips_its_output",
     "echo $$; exec timeout --foreground 1 sh -c 'while :; do echo drip; sleep 0.05; done'",
     128 + SIGKILL},
    // bash gives a job of its own a process group of its own.
    {"a_child_in_a_group_of_its_own_holds_the_output",
     "echo $$; exec /bin/bash -c 'set -m; sleep 30 & echo $!; wait'", 128 + SIGKILL},
    {"a_grandchild_in_a_group_of_its_own_holds_the_output",
     "echo $$; /bin/bash -c 'set -m; (sleep 30 & echo $!; wait) & wait'; exit 0", 128 + SIGKILL},
};

void PrintTo(const Hung& row, std::ostream* out)
{
    *out << row.name;
}

class TimedRunLimit : public testing::TestWithParam<Hung> {};

INSTANTIATE_TEST_SUITE_P(TimedRun, TimedRunLimit, testing::ValuesIn(hungRows),
                         [](const testing::TestParamInfo<Hung>& row) {
                             return std::string(row.param.name);
                         });

TEST_P(TimedRunLimit, EndsAtTheLimitWithTheWholeGroup)
{
    const Hung& row = GetParam();
    const Scratch scratch;
    const std::chrono::milliseconds limit(200);
    const Clock::time_point start = Clock::now();
    const Outcome got = mirror::runLimited({scratch.program("p", row.body)}, plainEnvironment,
                                           Streams::output, limit);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(got.late);
    EXPECT_EQ(got.status, row.status);
    EXPECT_GE(took, limit - std::chrono::milliseconds(50));
    EXPECT_LE(took, limit + seconds(1));
    const std::vector<pid_t> found = pids(got.output.substr(0, got.output.find('\n') + 1));
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(leftOf(found[0]), std::vector<pid_t>{});
    // Every pid it printed: those in a group of their own too.
    for (const pid_t pid : pids(got.output)) {
        EXPECT_TRUE(waitUntil([pid] { return !running(pid); }, seconds(3))) << pid << " is left";
        // Stopped here only while it is still one of this session's.
        if (running(pid) && ::getsid(pid) == ::getsid(0)) {
            ::kill(pid, SIGKILL);
        }
    }
}

// A descendant that calls setsid() has left the group, as a daemon leaves
// its starter: the kill misses it, and the routine still returns at the
// limit though it holds the output.
TEST(TimedRun, LeavesAGrandchildThatLeftTheGroup)
{
    const Scratch scratch;
    const std::chrono::milliseconds limit(200);
    const Clock::time_point start = Clock::now();
    const Outcome got = mirror::runLimited(
        {scratch.program("p", "echo $$; setsid sh -c 'echo $$; exec sleep 30' & wait")},
        plainEnvironment, Streams::output, limit);
    const auto took = Clock::now() - start;
    EXPECT_TRUE(got.late);
    EXPECT_LE(took, limit + seconds(1));
    const std::vector<pid_t> found = pids(got.output);
    ASSERT_EQ(found.size(), 2U) << got.output;
    EXPECT_EQ(leftOf(found[0]), std::vector<pid_t>{});
    EXPECT_TRUE(running(found[1])) << "the daemon was not left alone";
    // Not even stopped on the way: only the launcher's session is.
    const auto daemon = mirror::test::statOf(found[1]);
    EXPECT_TRUE(daemon && daemon->state != 'T') << "the daemon was stopped";
    ::kill(found[1], SIGKILL);
}

TEST(TimedRun, CapsAFlood)
{
    const Scratch scratch;
    const Outcome got =
        mirror::runLimited({scratch.program("p", "yes | head -c 3000000; echo done >&2")},
                           plainEnvironment, Streams::outputAndErrors, seconds(20));
    EXPECT_FALSE(got.late);
    EXPECT_EQ(got.status, 0);
    EXPECT_TRUE(got.cut);
    ASSERT_EQ(got.output.size(), mirror::outputCap);
    EXPECT_EQ(got.output.find_first_not_of("y\n"), std::string::npos);

    const Outcome exact = mirror::runLimited(
        {scratch.program("p", "head -c " + std::to_string(mirror::outputCap) + " /dev/zero")},
        plainEnvironment, Streams::output, seconds(20));
    EXPECT_FALSE(exact.cut);
    EXPECT_EQ(exact.output, std::string(mirror::outputCap, '\0'));
}

TEST(TimedRun, PassesExactlyTheEnvironmentGiven)
{
    const std::vector<Words> rows = {
        {},
        {"A=1", "B=x y", "C=", "A=2", "caf\xc3\xa9=\n"},
        {"PATH=/nowhere"},
    };
    for (const Words& environment : rows) {
        std::string expected;
        for (const std::string& entry : environment) {
            expected += entry + "\n";
        }
        const Outcome got =
            mirror::runLimited({"/usr/bin/env"}, environment, Streams::output, seconds(10));
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.output, expected);
    }
}

TEST(TimedRun, PassesTheArgumentsAsGiven)
{
    const Words argv = {sh, "-c", "printf '[%s]' \"$0\" \"$@\"", "zero", "", "a b", "\xff\n"};
    const Outcome got = mirror::runLimited(argv, {}, Streams::output, seconds(10));
    EXPECT_EQ(got.output, "[zero][][a b][\xff\n]");
}

TEST(TimedRun, SaysWhyAProgramDidNotStart)
{
    const Scratch scratch;
    const struct {
        const char* name;
        Words argv;
        int error;
    } rows[] = {
        {"no such file", {scratch.path("absent")}, ENOENT},
        {"not executable", {scratch.file("text", "#!/bin/sh\necho hi\n", 0644)}, EACCES},
        {"a directory", {scratch.path("")}, EACCES},
        {"no such interpreter", {scratch.file("script", "#!/nowhere/sh\n")}, ENOENT},
        {"not a program",
         {scratch.file("garbage", "\x7f"
                                  "ELF garbage")},
         ENOEXEC},
        {"a relative path", {"sh", "-c", "exit 0"}, EINVAL},
        {"no argv", {}, EINVAL},
    };
    for (const auto& row : rows) {
        const Outcome got =
            mirror::runLimited(row.argv, plainEnvironment, Streams::output, seconds(10));
        EXPECT_EQ(got.unstarted, row.error) << row.name;
        EXPECT_EQ(got.status, 127) << row.name;
        EXPECT_FALSE(got.late) << row.name;
        EXPECT_EQ(got.output, "") << row.name;
    }
}

struct SignalState {
    sigset_t mask;
    struct sigaction usr1, child;
};

SignalState signalState()
{
    SignalState state{};
    ::sigprocmask(SIG_BLOCK, nullptr, &state.mask);
    ::sigaction(SIGUSR1, nullptr, &state.usr1);
    ::sigaction(SIGCHLD, nullptr, &state.child);
    return state;
}

void setHandler(int sig, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    ::sigaction(sig, &action, nullptr);
}

// Whatever the launcher ignores or blocks, the program starts with no
// signal blocked and none ignored but the SIGHUP and SIGQUIT that the
// launcher was started with ignored (nohup, a background job), and the
// launcher's own are as they were.
TEST(TimedRun, StartsTheProgramWithAFreshSignalState)
{
    const SignalState before = signalState();
    setHandler(SIGUSR1, SIG_IGN);
    setHandler(SIGRTMAX, SIG_IGN);
    const KernelAction ignore{SIG_IGN, 0, nullptr, 0};
    const KernelAction libcBefore = libcSignal(&ignore);
    setHandler(SIGPIPE, SIG_IGN);
    setHandler(SIGHUP, SIG_IGN);
    setHandler(SIGQUIT, SIG_IGN);
    // An ignored SIGCHLD would have the kernel reap the program unseen.
    setHandler(SIGCHLD, SIG_IGN);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    sigaddset(&blocked, SIGTERM);
    ::sigprocmask(SIG_BLOCK, &blocked, nullptr);
    const SignalState set = signalState();

    const Outcome got =
        mirror::runLimited({"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, {},
                           Streams::output, seconds(10));
    const Outcome status =
        mirror::runLimited({sh, "-c", "exit 5"}, {}, Streams::output, seconds(10));
    const SignalState after = signalState();

    ::sigprocmask(SIG_SETMASK, &before.mask, nullptr);
    ::sigaction(SIGUSR1, &before.usr1, nullptr);
    ::sigaction(SIGCHLD, &before.child, nullptr);
    setHandler(SIGPIPE, SIG_DFL);
    setHandler(SIGHUP, SIG_DFL);
    setHandler(SIGQUIT, SIG_DFL);
    setHandler(SIGRTMAX, SIG_DFL);
    libcSignal(&libcBefore);

    EXPECT_EQ(got.output, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000005\n");
    EXPECT_EQ(status.status, 5);
    for (int sig = 1; sig < NSIG; ++sig) {
        EXPECT_EQ(sigismember(&after.mask, sig), sigismember(&set.mask, sig)) << sig;
    }
    EXPECT_EQ(after.usr1.sa_handler, SIG_IGN);
    EXPECT_EQ(after.child.sa_handler, SIG_IGN);
}

std::set<std::string> openDescriptors(const std::string& listing)
{
    std::set<std::string> found;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        found.insert(line);
    }
    return found;
}

// The program's descriptors are its three streams and what the launcher
// itself inherited without close-on-exec: none that the routine opened.
TEST(TimedRun, LeaksNoDescriptorOfItsOwn)
{
    std::set<std::string> expected = {"0", "1", "2"};
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const std::string name = entry.path().filename();
        const int flags = ::fcntl(std::stoi(name), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) {
            expected.insert(name);
        }
    }
    // ls lists the descriptors of the sh that waits for it, not its own.
    const Outcome got = mirror::runLimited({sh, "-c", "ls /proc/$$/fd"}, plainEnvironment,
                                           Streams::output, seconds(10));
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(openDescriptors(got.output), expected) << got.output;
}

// The program's streams are right even when the launcher's own standard
// input and output were closed, so that its pipes got their numbers.
TEST(TimedRun, RunsWithTheLaunchersStreamsClosed)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(STDIN_FILENO);
        ::close(STDOUT_FILENO);
        const Outcome got =
            mirror::runLimited({sh, "-c", "read x; echo \"$?\"; readlink /proc/self/fd/0"},
                               plainEnvironment, Streams::output, seconds(10));
        ::_exit(got.output == "1\n/dev/null\n" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

struct Interrupt {
    int sig;
    bool ignored;  // the launcher ignores it, as under nohup
    bool blocked;  // the launcher has it blocked at the call
};

// A launcher in a child process, its program hanging, gets SIG: the
// program's group is killed at once, the routine returns with SIG, and the
// launcher ends by it; or, ignoring it, goes on to the limit.
TEST(TimedRun, AnInterruptEndsTheProgramAndTheLauncher)
{
    const Scratch scratch;
    const Interrupt rows[] = {
        {SIGTERM, false, false}, {SIGINT, false, false}, {SIGHUP, false, false},
        {SIGTERM, false, true},  {SIGHUP, true, false},
    };
    const std::string pidFile = scratch.path("pid");
    const std::string program =
        scratch.program("p", "echo $$ > " + pidFile + ".new; mv " + pidFile + ".new " + pidFile +
                                 "; sleep 30 & wait");
    for (const Interrupt& row : rows) {
        ::unlink(pidFile.c_str());
        const std::string name = std::string(strsignal(row.sig)) +
                                 (row.ignored ? ", ignored" : "") +
                                 (row.blocked ? ", blocked" : "");
        const pid_t launcher = ::fork();
        ASSERT_GE(launcher, 0);
        if (launcher == 0) {
            if (row.ignored) {
                setHandler(row.sig, SIG_IGN);
            }
            if (row.blocked) {
                sigset_t only;
                sigemptyset(&only);
                sigaddset(&only, row.sig);
                ::sigprocmask(SIG_BLOCK, &only, nullptr);
            }
            // The limit is reached only where the signal is ignored: time
            // enough for the test to send it first.
            const std::chrono::milliseconds limit = row.ignored ? seconds(1) : seconds(30);
            const Outcome got =
                mirror::runLimited({program}, plainEnvironment, Streams::output, limit);
            // The routine returns with the signal, and the caller ends by it.
            if (got.interrupted == row.sig && got.status == 128 + SIGKILL) {
                mirror::endBy(got.interrupted);
            }
            ::_exit(got.late && got.interrupted == 0 ? 42 : 1);
        }
        std::string group;
        waitUntil([&] {
            group = readFile(pidFile);
            return !group.empty();
        });
        ASSERT_FALSE(group.empty()) << name;
        const pid_t pgid = std::stoi(group);
        const Clock::time_point sent = Clock::now();
        ::kill(launcher, row.sig);
        int status = 0;
        ASSERT_EQ(::waitpid(launcher, &status, 0), launcher) << name;
        const auto took = Clock::now() - sent;
        if (row.ignored) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << name << ": " << status;
        } else {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == row.sig)
                << name << ": " << status;
            EXPECT_LT(took, seconds(2)) << name;
        }
        const std::vector<pid_t> left = leftOf(pgid);
        EXPECT_EQ(left, std::vector<pid_t>{}) << name;
        for (const pid_t stray : left) {
            ::kill(stray, SIGKILL);
        }
    }
}

// What standard error receives while RUN runs, in a child whose standard
// error is a file.
std::string errorsOf(const Scratch& scratch, const std::function<int()>& run)
{
    const std::string file = scratch.path("errors");
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) != STDERR_FILENO)
            ::_exit(120);
        ::_exit(run());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return readFile(file);
}

// The line of what the launcher waits for comes once, when the program is
// still running at its time, and not for a program that ended first nor
// when the limit comes first.
TEST(TimedRun, WritesTheNoticeOnceWhenTheProgramIsStillRunningAtItsTime)
{
    using std::chrono::milliseconds;
    const Scratch scratch;
    struct Row {
        std::string label;
        std::string script;
        milliseconds after, limit;
        std::string errors;
        bool late;
    };
    const std::vector<Row> rows = {
        // Runs until the notice is there, in the standard error it shares.
        {"still running", "while [ ! -s '" + scratch.path("errors") + "' ]; do sleep 0.01; done",
         milliseconds(100), seconds(10), "waiting\n", false},
        {"ended before", "exit 0", milliseconds(2000), seconds(10), "", false},
        {"the limit first", "sleep 30", milliseconds(500), milliseconds(500), "", true},
    };
    for (const Row& row : rows) {
        const std::string errors = errorsOf(scratch, [&] {
            const Outcome got =
                mirror::runLimited({sh, "-c", row.script}, plainEnvironment, Streams::output,
                                   row.limit, {row.after, "waiting\n"});
            return got.late == row.late ? 0 : 1;
        });
        EXPECT_EQ(errors, row.errors) << row.label;
    }
}

// The wait between two looks at the device list: SIGINT, SIGTERM or SIGHUP
// ends it with the signal, one that came while it was blocked before the
// call too, and one the launcher ignores does not; the mask is as before.
// (The launcher of a run in a network of its own holds them blocked.)
TEST(TimedRun, AwaitsAnInterruptForAsLongAsAsked)
{
    using std::chrono::milliseconds;
    const Clock::time_point start = Clock::now();
    EXPECT_EQ(mirror::awaitInterrupt(milliseconds(200)), 0);
    EXPECT_GE(Clock::now() - start, milliseconds(200));
    for (const bool ignored : {false, true}) {
        int ready[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (ignored)
                setHandler(SIGTERM, SIG_IGN);
            sigset_t only;
            sigemptyset(&only);
            sigaddset(&only, SIGTERM);
            ::sigprocmask(SIG_BLOCK, &only, nullptr);
            char byte = 0;
            if (::write(ready[1], &byte, 1) != 1)
                ::_exit(98);
            const int got = mirror::awaitInterrupt(ignored ? seconds(1) : seconds(30));
            sigset_t after;
            ::sigprocmask(SIG_SETMASK, nullptr, &after);
            ::_exit(sigismember(&after, SIGTERM) == 1 ? got : 99);
        }
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        // Blocked in the child from before, it is taken whenever it comes.
        ::kill(child, SIGTERM);
        ::close(ready[0]);
        ::close(ready[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status)) << ignored << ": " << status;
        EXPECT_EQ(WEXITSTATUS(status), ignored ? 0 : SIGTERM) << ignored;
    }
}

}  // namespace
