// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: one run, in its steps. It starts the adb server with the
// real adb, picks the one USB device, checks that scrcpy is the client whose
// launch the gate admits, builds scrcpy's environment from nothing, has the
// gate confirm the device with exactly that environment, and then becomes
// scrcpy. Every failure before that is one line "quorv-mirror: ..." and
// status 1 (2 for a wrong command line), with scrcpy not started.

#pragma once

#include <span>
#include <string>

namespace mirror {

// WORDS are the words after the program name, ENVIRONMENT the launcher's own.
// Comes back only when the run ends before scrcpy starts, with the status.
int run(std::span<const std::string> words, std::span<const std::string> environment);

}  // namespace mirror
