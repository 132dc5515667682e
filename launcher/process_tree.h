// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: the processes below the launcher, found through the
// children that each of their threads lists (/proc/PID/task/TID/children),
// never by reading every process of the machine. Each is held by its
// /proc/PID directory, opened while its parent still lists it, and
// signalled through that (pidfd_send_signal): a signal reaches that process
// and no other that takes its pid once it has gone. The pids are /proc's,
// which in a PID namespace of the launcher's own are not those that kill()
// and waitpid() take.

#pragma once

#include <sys/types.h>

#include <vector>

namespace mirror {

class Processes {
public:
    Processes() = default;
    Processes(Processes&& other) noexcept;
    Processes& operator=(Processes&& other) noexcept;
    Processes(const Processes&) = delete;
    Processes& operator=(const Processes&) = delete;
    ~Processes();

    // The launcher's children that have not ended, but those of EXCEPT.
    static Processes children(const std::vector<pid_t>& except = {});

    // Every descendant of the launcher in the launcher's own session, each
    // stopped (SIGSTOP) before its children are listed, so that none can
    // reap a child, or end and hand its children to another reaper, while
    // the tree is read. A process of another session (a daemon, which
    // called setsid()) is left, and nothing below it is in the launcher's.
    static Processes stoppedInSession();

    bool empty() const { return held_.empty(); }
    std::vector<pid_t> pids() const;
    // SIGNAL to each; one that has ended meanwhile is not another process.
    void signal(int signal) const;

private:
    struct Held {
        pid_t pid;
        int directory;
    };
    void hold(pid_t pid, int directory) { held_.push_back({pid, directory}); }
    void release();

    std::vector<Held> held_;
};

}  // namespace mirror
