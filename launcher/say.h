// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: how it speaks: its one last line on a failure, the wait for
// Enter after it, and its output on standard output.

#pragma once

#include <string_view>

namespace mirror {

// Writes "quorv-mirror: LINE" and a line feed to standard error in one
// write, its outcome ignored.
void say(std::string_view line);

// Says LINE; then, with PAUSE and a terminal on standard input, "Press
// Enter to close." and a wait for a line (or the end of input), so that a
// terminal opened for this run alone stays until the line is read. Yields
// STATUS.
int end(int status, std::string_view line, bool pause);

// A failure of the run, status 1.
int fail(std::string_view line, bool pause);

// A wrong command line, status 2: LINE and " (see quorv-mirror --help)".
int usageError(std::string_view line, bool pause);

// Writes TEXT whole to standard output; false when it could not (a full
// disk, a closed pipe).
bool put(std::string_view text);

// Writes TEXT whole to standard error, its outcome ignored.
void tell(std::string_view text);

}  // namespace mirror
