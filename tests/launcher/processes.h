// SPDX-License-Identifier: Apache-2.0
// What the launcher's tests look at in the processes of a run: /proc's stat
// lines, a wait for a condition in place of a fixed sleep, a terminal of a
// run's own, and libc's own signal, which sigaction() refuses to touch.

#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace mirror::test {

// A process's stat line: pid (comm) state ppid pgrp session ...; comm may
// hold blanks and parentheses.
struct ProcessStat {
    pid_t pid = 0;
    std::string command;
    char state = 0;
    pid_t parent = 0;
    pid_t group = 0;
    pid_t session = 0;
};

// The stat of PID, or nothing when there is no such process.
std::optional<ProcessStat> statOf(pid_t pid);

// Whether PID names a process that has not ended: a zombie still answers
// kill(pid, 0).
bool running(pid_t pid);

// The processes that /proc shows that have not ended and that KEEP holds for.
std::vector<pid_t> living(const std::function<bool(const ProcessStat&)>& keep);

// The processes that have not ended whose FIELD (&ProcessStat::group,
// &ProcessStat::session) is ID.
std::vector<pid_t> livingIn(pid_t ProcessStat::*field, pid_t id);

// Polls DONE until it holds or LIMIT has passed; whether it held.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

// Whether PID is blocked in read(2) on descriptor FD, as /proc/PID/syscall
// says.
bool readingFrom(pid_t pid, int fd);

// A new pseudo-terminal's own side, ready for its other side (ptsname) to
// be opened as a controlling terminal; -1 when there is none.
int openTerminal();

// The kernel's form of a signal's disposition, for libc's own first signal
// (SIGCANCEL, 32), which sigaction() refuses to set but a launcher may
// inherit as ignored.
struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    std::uint64_t mask;
};

// Sets signal 32's disposition to SET (when not null); the one before.
KernelAction libcSignal(const KernelAction* set);

}  // namespace mirror::test
