// SPDX-License-Identifier: Apache-2.0
#include "say.h"

#include "constants.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace mirror {

namespace {

constexpr std::string_view prompt = "Press Enter to close.";

bool writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Up to a line feed or the end of input.
void awaitEnter()
{
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if ((n < 0 && errno == EINTR)) {
            continue;
        }
        if (n <= 0 || c == '\n') {
            return;
        }
    }
}

}  // namespace

void say(std::string_view line)
{
    tell(std::string(me) + ": " + std::string(line) + "\n");
}

int end(int status, std::string_view line, bool pause)
{
    say(line);
    if (pause && ::isatty(STDIN_FILENO) == 1) {
        tell(prompt);
        awaitEnter();
    }
    return status;
}

int fail(std::string_view line, bool pause)
{
    return end(1, line, pause);
}

int usageError(std::string_view line, bool pause)
{
    return end(2, std::string(line) + " (see " + std::string(me) + " --help)", pause);
}

bool put(std::string_view text)
{
    // A closed pipe is a failed write here, not the end of the process: the
    // launcher ends right after its output, and starts nothing after it.
    [[maybe_unused]] const auto previous = ::signal(SIGPIPE, SIG_IGN);
    return writeAll(STDOUT_FILENO, text);
}

void tell(std::string_view text)
{
    [[maybe_unused]] const bool written = writeAll(STDERR_FILENO, text);
}

}  // namespace mirror
