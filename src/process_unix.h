// The one system-specific step of the gate: becoming adb.

#pragma once

#include <string>
#include <vector>

// The program that replaces the gate, and the argument vector it gets
// (args[0] is the program's own path).
struct AdbCommand {
    std::string path;
    std::vector<std::string> args;
};

// Replaces the running process by `command`. Comes back only when the
// replacement failed, with the errno that the system reported.
int execute(const AdbCommand& command);
