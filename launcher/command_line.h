// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: its command line, "[options] [view|control] [scrcpy
// options]": the launcher's own options before the mode, then the mode, then
// scrcpy's options, judged as scrcpy reads them.

#pragma once

#include "own_options.h"
#include "scrcpy_options.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirror {

// Every option of the launcher's own, in the order of --help.
std::span<const OwnOption> ownOptions();

enum class Asked { run, help, version };

struct CommandLine {
    Asked asked = Asked::run;
    Mode mode = Mode::view;
    std::string serial;  // empty: the one USB device in state device
    std::string adb = "adb";
    std::string scrcpy = "scrcpy";
    std::string serverFile;  // empty: from SCRCPY_SERVER_PATH, else beside scrcpy
    std::string gate;        // empty: beside the launcher, else on PATH
    bool check = false;
    bool pauseOnError = false;  // as far as the words were read
    bool privateNetwork = false;
    bool wait = false;     // for the device to be listed
    bool verbose = false;  // each step said as it starts and ends
    std::vector<std::string> scrcpyOptions;
    // The usage error of the first word refused, without the launcher's name
    // and without " (see quorv-mirror --help)".
    std::optional<std::string> refusal;
};

// The words after the program name, read up to the first word refused.
CommandLine readCommandLine(std::span<const std::string> words);

}  // namespace mirror
