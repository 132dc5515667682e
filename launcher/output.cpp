// SPDX-License-Identifier: Apache-2.0
#include "output.h"

#include "constants.h"
#include "scrcpy_options.h"
#include "words.h"

namespace mirror {

#ifndef QUORV_MIRROR_VERSION
#error "QUORV_MIRROR_VERSION names the release"
#endif

namespace {

// The raw string is closed around QUORV_ADB_SCRCPY_RELEASE because a macro is not expanded inside
// one; the macro must be a string literal for the pieces to join. The launcher's options are
// written out by hand here, so a change to ownOptionTable needs the same change in this text.
constexpr std::string_view usage = R"(usage: quorv-mirror [options] [view|control] [scrcpy options]

Starts one scrcpy mirroring run on a USB device through the quorv-adb gate.
view (the default) mirrors read-only; control also sends input to the device.

  --serial SERIAL     the device; without it, the one USB device in state device
  --adb PATH          the real adb (default: adb on PATH)
  --scrcpy PATH       scrcpy )" QUORV_ADB_SCRCPY_RELEASE R"( (default: scrcpy on PATH)
  --server-file PATH  scrcpy's server file (default: $SCRCPY_SERVER_PATH,
                      else where scrcpy's installation keeps it)
  --gate PATH         the gate (default: quorv-adb beside quorv-mirror, else on PATH)
  --check             check everything, print the settings and the scrcpy
                      command line, and start nothing
  --pause-on-error    on a failure of quorv-mirror, wait for Enter after its line
  --private-network   run in a network of its own (Linux), out of the reach of
                      other users' programs, and stay to the end of the run
  --wait              wait until the device is listed (plug it in by USB and
                      allow USB debugging), then start the run
  -v, --verbose       say each step as it starts, and how long it took
  -h, --help          this text
  --version           the version

scrcpy options, after the mode, go to scrcpy unchanged after the launcher's
own. A VALUE is the next word or follows '=' (a short letter's: -rFILE).

)";

constexpr std::string_view ending =
    R"(Every other scrcpy option is refused, with its reason (see quorv-mirror(1)).

Example: quorv-mirror view --record=session.mkv --time-limit=60 --fullscreen
See quorv-mirror(1).
)";

}  // namespace

// The text from passingHelp() goes between the two constants: usage ends with a blank line to
// introduce it, and ending speaks of every other option.
std::string helpText()
{
    return std::string(usage) + passingHelp() + std::string(ending);
}

std::string versionText()
{
    std::string text(me);
    // QUORV_MIRROR_VERSION joins its neighbours at compile time, so it too must be a string
    // literal.
    text.append(" " QUORV_MIRROR_VERSION "\nadmits scrcpy ").append(admittedScrcpy).append("\n");
    return text;
}

// One pass over the environment fills both parts, so the settings listed and those in the command
// cannot differ. With A=1 and /bin/x, and no quoting needed, the command line is "env -i A=1
// /bin/x".
std::string checkReport(std::span<const std::string> environment,
                        std::span<const std::string> arguments, bool ownNetwork)
{
    std::string report = "settings:\n";
    std::string command = "command:\n  env -i";
    for (const std::string& entry : environment) {
        report += "  " + reported(entry) + "\n";
        command += " " + reported(entry);
    }
    // The arguments must follow the settings: env takes words with '=' as settings up to the first
    // without one, which it runs. notProgram() refuses a program path holding '=' for this reason.
    for (const std::string& word : arguments) {
        command += " " + reported(word);
    }
    report += command + "\n";
    // The command above does not carry this setting: pasted into a shell, it runs in the shell's
    // own network.
    if (ownNetwork) {
        report += "network: its own (--private-network), out of other users' reach\n";
    }
    return report;
}

}  // namespace mirror
