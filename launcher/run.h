// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: one run, in its steps. It starts the adb server with the
// real adb, picks the one USB device, checks that scrcpy is the client whose
// launch the gate admits, builds scrcpy's environment from nothing, has the
// gate confirm the device with exactly that environment, and then becomes
// scrcpy. Every failure before that is one line "quorv-mirror: ..." and
// status 1 (2 for a wrong command line), with scrcpy not started. With
// --private-network it does all this in a network of its own and, in place
// of becoming scrcpy, stays to the end of the run (private_network.h).

#pragma once

#include <span>
#include <string>

namespace mirror {

// WORDS are the words after the program name, ENVIRONMENT the launcher's own.
// Comes back when the run ends before scrcpy starts, or in a network of its
// own when scrcpy has ended, with the status.
int run(std::span<const std::string> words, std::span<const std::string> environment);

}  // namespace mirror
