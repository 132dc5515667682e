// SPDX-License-Identifier: Apache-2.0
#include "processes.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace mirror::test {

namespace {

// Reads what the tests need to know about processes from the text files of /proc, and offers a
// polling wait, a pseudo-terminal and a raw signal call beside it. The process queries share one
// path: livingIn() filters through living(), and both living() and running() judge the line that
// statOf() parses. A file that cannot be opened is read as empty text, which statOf() turns into
// nothing and readingFrom() into false, so a process that ends meanwhile is no error.
std::string readAll(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace

std::optional<ProcessStat> statOf(pid_t pid)
{
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t open = stat.find(" (");
    // The last ')' ends the command, since the name may hold one itself: "7 (a) b) S 1 7 7" gives
    // "a) b".
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) {
        return std::nullopt;
    }
    ProcessStat found;
    found.pid = pid;
    found.command = stat.substr(open + 2, close - open - 2);
    std::istringstream rest(stat.substr(close + 1));
    if (!(rest >> found.state >> found.parent >> found.group >> found.session)) {
        return std::nullopt;
    }
    return found;
}

bool running(pid_t pid)
{
    const std::optional<ProcessStat> stat = statOf(pid);
    return stat && stat->state != 'Z' && stat->state != 'X';
}

std::vector<pid_t> living(const std::function<bool(const ProcessStat&)>& keep)
{
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may end between the listing and this read; it then has no stat and is skipped.
        const std::optional<ProcessStat> stat = statOf(std::stoi(name));
        if (stat && stat->state != 'Z' && stat->state != 'X' && keep(*stat)) {
            found.push_back(stat->pid);
        }
    }
    return found;
}

std::vector<pid_t> livingIn(pid_t ProcessStat::*field, pid_t id)
{
    return living([field, id](const ProcessStat& stat) { return stat.*field == id; });
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The condition is tried before the clock, so it is tested at least once even with a limit
        // of zero.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

bool readingFrom(pid_t pid, int fd)
{
    // "NR ARG1 ...": the call's number in decimal, its arguments in hex.
    std::istringstream call(readAll("/proc/" + std::to_string(pid) + "/syscall"));
    // The descriptor is compared as text, so 10 has to be written as "0xa".
    std::ostringstream descriptor;
    descriptor << "0x" << std::hex << fd;
    long number = -1;
    std::string first;
    return call >> number >> first && number == SYS_read && first == descriptor.str();
}

int openTerminal()
{
    // O_NOCTTY keeps the terminal from becoming the caller's own controlling terminal, and
    // O_CLOEXEC keeps it out of programs that are executed.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0 && (::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0)) {
        ::close(terminal);
        return -1;
    }
    return terminal;
}

KernelAction libcSignal(const KernelAction* set)
{
    KernelAction old{};
    ::syscall(SYS_rt_sigaction, 32, set, &old, sizeof old.mask);
    return old;
}

}  // namespace mirror::test
