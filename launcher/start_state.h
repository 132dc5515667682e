// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: the signal state that every program it starts begins with,
// whether the launcher spawns the program or replaces itself by it: no
// signal blocked, and every one at its default action, libc's own too, but
// a SIG_IGN that the launcher was started with on one of keptIgnored, which
// stays, as it would had the caller started the program in the launcher's
// place. An ignored SIGCHLD never passes: it has the kernel reap a
// program's children unseen, and scrcpy then finds that "adb start-server"
// exited unexpectedly.

#pragma once

#include <signal.h>
#include <spawn.h>

#include <array>

namespace mirror {

// nohup's SIGHUP, and the SIGINT and SIGQUIT that a shell gives a job that
// it starts in the background.
inline constexpr std::array keptIgnored{SIGHUP, SIGINT, SIGQUIT};

// ATTRIBUTES, initialised by the caller, set to start a program in that
// state, with FLAGS (POSIX_SPAWN_SETPGROUP...) besides: 0, or an errno.
int startClean(posix_spawnattr_t& attributes, short flags = 0);

// The launcher's own signals put in that state, for the execve that
// follows.
void becomeClean();

}  // namespace mirror
