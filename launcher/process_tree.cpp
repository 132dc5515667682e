// SPDX-License-Identifier: Apache-2.0
#include "process_tree.h"

#include "descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mirror {

namespace {

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// The whole of the small file NAME under DIRECTORY; empty when it cannot be
// read, as when its process has gone.
std::string readAt(int directory, const std::string& name)
{
    const Descriptor fd(::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC));
    std::string text;
    char buffer[4096];
    for (ssize_t count = 0; fd.open();) {
        count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return text;
}

// The decimal numbers of TEXT, each ended by a blank or the end.
std::vector<pid_t> numbers(std::string_view text)
{
    std::vector<pid_t> found;
    const char* at = text.data();
    const char* end = at + text.size();
    while (at < end) {
        pid_t number = 0;
        const auto [next, error] = std::from_chars(at, end, number);
        if (error == std::errc() && next != at) {
            found.push_back(number);
        }
        at = std::find(next, end, ' ');
        at += at < end ? 1 : 0;
    }
    return found;
}

// The children that every thread of the process at DIRECTORY lists.
std::vector<pid_t> childrenAt(int directory)
{
    std::vector<pid_t> children;
    const int task = ::openat(directory, "task", directoryFlags);
    DIR* threads = task < 0 ? nullptr : ::fdopendir(task);
    if (threads == nullptr) {
        if (task >= 0) {
            ::close(task);
        }
        return children;
    }
    while (const dirent* entry = ::readdir(threads)) {
        if (entry->d_name[0] != '.') {
            const std::vector<pid_t> more =
                numbers(readAt(task, std::string(entry->d_name) + "/children"));
            children.insert(children.end(), more.begin(), more.end());
        }
    }
    ::closedir(threads);
    return children;
}

struct Status {
    char state;
    pid_t session;
};

// From "PID (COMM) STATE PPID PGRP SESSION ...", where COMM may hold blanks
// and parentheses.
std::optional<Status> statusAt(int directory)
{
    const std::string stat = readAt(directory, "stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 3 > stat.size()) {
        return std::nullopt;
    }
    const std::vector<pid_t> fields = numbers(std::string_view(stat).substr(close + 3));
    if (fields.size() < 3) {
        return std::nullopt;
    }
    return Status{stat[close + 2], fields[2]};
}

// SIGNAL to the process whose /proc/PID directory is open at DIRECTORY.
// The system call itself: glibc 2.36's <sys/pidfd.h> declares its
// functions without C linkage.
void sendThrough(int directory, int signal)
{
    ::syscall(SYS_pidfd_send_signal, directory, signal, nullptr, 0U);
}

bool ended(const Status& status)
{
    return status.state == 'Z' || status.state == 'X';
}

// The children of the process at PARENT, each opened while PARENT still
// lists it after the opening, so that the directory is that child's and no
// later holder's of its pid: pids and directories.
std::vector<std::pair<pid_t, int>> openChildren(int parent)
{
    std::vector<std::pair<pid_t, int>> opened;
    for (const pid_t pid : childrenAt(parent)) {
        const int directory = ::open(("/proc/" + std::to_string(pid)).c_str(), directoryFlags);
        if (directory >= 0) {
            opened.emplace_back(pid, directory);
        }
    }
    const std::vector<pid_t> still = childrenAt(parent);
    std::erase_if(opened, [&still](const std::pair<pid_t, int>& child) {
        const bool gone = std::find(still.begin(), still.end(), child.first) == still.end();
        if (gone) {
            ::close(child.second);
        }
        return gone;
    });
    return opened;
}

}  // namespace

Processes::Processes(Processes&& other) noexcept : held_(std::exchange(other.held_, {}))
{
}

Processes& Processes::operator=(Processes&& other) noexcept
{
    if (this != &other) {
        release();
        held_ = std::exchange(other.held_, {});
    }
    return *this;
}

Processes::~Processes()
{
    release();
}

void Processes::release()
{
    for (const Held& held : held_) {
        ::close(held.directory);
    }
    held_.clear();
}

Processes Processes::children(const std::vector<pid_t>& except)
{
    Processes found;
    const Descriptor self(::open("/proc/self", directoryFlags));
    if (!self.open()) {
        return found;
    }
    for (const auto& [pid, directory] : openChildren(self.get())) {
        const std::optional<Status> status = statusAt(directory);
        if (!status || ended(*status) ||
            std::find(except.begin(), except.end(), pid) != except.end()) {
            ::close(directory);
        } else {
            found.hold(pid, directory);
        }
    }
    return found;
}

Processes Processes::stoppedInSession()
{
    Processes found;
    const Descriptor self(::open("/proc/self", directoryFlags));
    const std::optional<Status> own = self.open() ? statusAt(self.get()) : std::nullopt;
    if (!own) {
        return found;
    }
    // Parents before children: each is stopped before its own are listed.
    int parent = self.get();
    for (std::size_t next = 0;; ++next) {
        for (const auto& [pid, directory] : openChildren(parent)) {
            const std::optional<Status> status = statusAt(directory);
            if (status && status->session == own->session) {
                sendThrough(directory, SIGSTOP);
                found.hold(pid, directory);
            } else {
                ::close(directory);
            }
        }
        if (next == found.held_.size()) {
            return found;
        }
        parent = found.held_[next].directory;
    }
}

std::vector<pid_t> Processes::pids() const
{
    std::vector<pid_t> pids;
    for (const Held& held : held_) {
        pids.push_back(held.pid);
    }
    return pids;
}

void Processes::signal(int signal) const
{
    for (const Held& held : held_) {
        sendThrough(held.directory, signal);
    }
}

}  // namespace mirror
