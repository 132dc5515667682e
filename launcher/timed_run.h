// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: running one program with a deadline that holds.
//
// The program runs in a process group of its own, with no input, and its
// output is read through a pipe against one deadline. At the deadline the
// whole group is killed, and every process below the launcher in its
// session, and the routine returns, whatever child of the program still
// holds the pipe.

#pragma once

#include <signal.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace mirror {

// The signals that interrupt the launcher: a program it runs is stopped at
// once, and the launcher ends by the signal (in a run of its own network,
// after stopping the run's server; while scrcpy runs, passed on to it).
inline constexpr std::array interrupts{SIGINT, SIGTERM, SIGHUP};

// What reaches the pipe: standard output alone, with standard error left
// the launcher's own; both streams in the order written; or standard output
// alone with standard error sent to /dev/null.
enum class Streams { output, outputAndErrors, outputDroppingErrors };

// The most output kept; the rest is read and dropped, so that a program
// that floods can neither fill the launcher's memory nor block on the pipe.
inline constexpr std::size_t outputCap = std::size_t{1} << 20;

struct Outcome {
    // The program's exit status, or 128 + N when signal N ended it (137 when
    // it was killed at the limit). 127 when it did not start.
    int status = 0;
    // The limit came before the program had ended and closed its output:
    // its group was killed, and the routine returned at the limit. Also
    // when the program itself had exited but a child of its own still held
    // the output.
    bool late = false;
    // The errno that kept the program from starting (ENOENT, EACCES,
    // ENOEXEC...; EINVAL for an empty or relative argv[0]), else 0.
    int unstarted = 0;
    // SIGINT, SIGTERM or SIGHUP came to the launcher while the program ran:
    // the program's group was killed at once, and this is the signal, for
    // the caller to end the launcher by (endBy) once it has stopped what it
    // must. 0 when none came.
    int interrupted = 0;
    // Output passed the bytes kept: `output` holds the first of them.
    bool cut = false;
    std::string output;
};

// A line for standard error, written once when the program is still
// running AFTER its start and its limit has not come: what the launcher
// waits for. None when LINE is empty or AFTER is not within the limit.
struct Notice {
    std::chrono::milliseconds after{0};
    std::string line;
};

// Runs argv[0], an absolute path, with argv and exactly `environment` (one
// "NAME=VALUE" entry each; an empty one is an empty environment), standard
// input /dev/null and the streams `which` read into Outcome::output (its
// first `keep` bytes, at most outputCap), for at most `limit`, and writes
// NOTICE's line when it is due.
//
// The program starts in a new process group of its own, in the signal
// state of every program that the launcher starts (start_state.h), and with
// no descriptor that this routine opened (each is close-on-exec). A program that exits
// normally keeps what it started: a server that it leaves behind in its
// group runs on. At the limit the group is killed with SIGKILL, and the
// program itself too should it have moved to another group, and so is
// every descendant of the launcher still in the launcher's session, one
// that moved to a group of its own with setpgid() too. A descendant that
// left the session with setsid(), as a daemon does, is left alone; it may
// still hold the pipe, which the routine closes on its way out. A child of
// the program that the program left behind in another group has another
// parent by then, and is out of reach.
//
// SIGINT, SIGTERM and SIGHUP to the launcher while the program runs kill
// its group at once, and the routine returns with Outcome::interrupted: the
// signal is taken, and the caller ends the launcher by it. One that came
// while the launcher had it blocked before the call counts as well. A
// signal that the launcher ignores at the call (SIG_IGN, as nohup sets
// SIGHUP) stays ignored. On every return the launcher's signal mask and
// dispositions are as they were at the call.
Outcome runLimited(const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, Streams which,
                   std::chrono::milliseconds limit, const Notice& notice = {},
                   std::size_t keep = outputCap);

// Waits DURATION for SIGINT, SIGTERM or SIGHUP, those the launcher ignores
// left out; yields the signal that came, taken, or 0. The signal mask is as
// it was at the call when it returns.
int awaitInterrupt(std::chrono::milliseconds duration);

// Ends the launcher by SIGNAL, as it would have ended had it not watched
// for it: at the signal's default action, unblocked.
[[noreturn]] void endBy(int signal);

// The status of a process as a shell reports it, from its wait status: its
// exit status, or 128 + N when signal N ended it.
int statusOf(int waitStatus);

// The argument or environment vector that execve and posix_spawn take: a
// pointer to each word, then a null pointer. The words must outlive it.
std::vector<char*> pointers(const std::vector<std::string>& words);

}  // namespace mirror
