// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: the paths of its programs and of scrcpy's server file, each
// made absolute, and why one is not what the run needs.

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirror {

// A path found, or the failure line that says why there is none.
struct Found {
    std::string path;
    std::optional<std::string> failure;
};

// PATH against the working directory, its directories resolved, its own last
// name kept (adb may be a link to a multi-call program).
std::string absolute(std::string_view path);

// The executable named WORD for ROLE ("adb", "scrcpy", "quorv-adb"): a word
// with a slash is a path, a bare name is looked up on SEARCH (the caller's
// PATH; nothing when it is not set). OPTION and HINT go into the failure line.
Found findProgram(std::string_view role, std::string_view word, std::string_view option,
                  std::string_view hint, std::optional<std::string_view> search);

// Why PATH is not an executable file for ROLE; nothing when it is one.
std::optional<std::string> notProgram(std::string_view role, std::string_view path,
                                      std::string_view option, std::string_view hint);

// The gate beside the launcher's own executable (an installation puts both in
// one bin/), else in the build tree that holds it (buildTreeGate), else on
// SEARCH.
Found defaultGate(std::optional<std::string_view> search);

// The gate of the build tree whose launcher is in DIRECTORY: DIRECTORY/..
// /quorv-adb, when DIRECTORY is named "launcher" and its parent is a CMake
// build tree (it holds CMakeCache.txt), and the parent, CMakeCache.txt and
// the gate all belong to DIRECTORY's owner, with the parent writable by no
// one else. Nothing otherwise.
std::optional<std::string> buildTreeGate(const std::string& directory);

// Where scrcpy at SCRCPY keeps its server file when SCRCPY_SERVER_PATH is not
// set.
Found defaultServerFile(std::string_view scrcpy);

// Why PATH is not a server file that scrcpy can push; nothing when it is one.
std::optional<std::string> notServerFile(std::string_view path);

}  // namespace mirror
