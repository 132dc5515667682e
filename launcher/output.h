// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: what it prints on standard output: --help, --version and
// --check's report.

#pragma once

#include <span>
#include <string>

namespace mirror {

std::string helpText();

// "quorv-mirror VERSION", then the scrcpy client whose launch the gate admits.
std::string versionText();

// The settings that reach scrcpy (ENVIRONMENT), then the command that starts
// it (ARGUMENTS, the program first), each word as a POSIX shell reads it
// back; the command with env -i in front, so that a person can paste it. A
// word with a byte outside printable ASCII is shown as a refusal line shows
// it, "(with a control character)", and can then not be pasted.
// With OWN_NETWORK, a last line says that the run gets a network of its own.
std::string checkReport(std::span<const std::string> environment,
                        std::span<const std::string> arguments, bool ownNetwork = false);

}  // namespace mirror
