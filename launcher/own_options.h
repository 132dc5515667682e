// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: the launcher's own options, which go before the mode. One
// table for the command line that reads them and for scrcpy's options, after
// the mode, which refuse them by name.

#pragma once

#include <array>
#include <string_view>

namespace mirror {

// What one of the launcher's own options does.
enum class Own {
    serial,
    adb,
    scrcpy,
    serverFile,
    gate,
    check,
    pauseOnError,
    privateNetwork,
    wait,
    verbose,
    help,
    version
};

// One of the launcher's own options: its long name, its short letter (empty
// for none), and whether it takes a value (the next word, or after '=').
struct OwnOption {
    std::string_view name;
    std::string_view letter;
    bool takesValue;
    Own what;
};

// Every option of the launcher's own, in the order of --help.
inline constexpr std::array<OwnOption, 12> ownOptionTable = {{
    {"--serial", "", true, Own::serial},
    {"--adb", "", true, Own::adb},
    {"--scrcpy", "", true, Own::scrcpy},
    {"--server-file", "", true, Own::serverFile},
    {"--gate", "", true, Own::gate},
    {"--check", "", false, Own::check},
    {"--pause-on-error", "", false, Own::pauseOnError},
    {"--private-network", "", false, Own::privateNetwork},
    {"--wait", "", false, Own::wait},
    {"--verbose", "-v", false, Own::verbose},
    {"--help", "-h", false, Own::help},
    {"--version", "", false, Own::version},
}};

// The option whose long name or letter is exactly NAME ("--name" or "-x").
inline const OwnOption* ownOptionNamed(std::string_view name)
{
    for (const OwnOption& option : ownOptionTable) {
        if (name == option.name || (!option.letter.empty() && name == option.letter))
            return &option;
    }
    return nullptr;
}

}  // namespace mirror
