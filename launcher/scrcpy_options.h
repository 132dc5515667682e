// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: scrcpy's options, one table, read as scrcpy's getopt_long
// reads them and judged against the rows that pass and the rows refused.

#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirror {

enum class Mode { view, control };

// How scrcpy's getopt_long takes an option's value: none; required, as the
// next word or after '=' (a letter's glued to it, as in -rFILE); optional,
// only after '='.
enum class Argument { none, required, optional };

// An option as scrcpy's getopt table has it: its long name without "--"
// (empty for a letter alone), its short letter ('\0' for none), and how it
// takes its value.
struct ScrcpyOption {
    std::string_view name;
    char letter;
    Argument argument;
};

// Every option that the launcher reads after the mode: those of scrcpy 4.1
// and those that 3.3.4 still names only to say they have been removed.
std::vector<ScrcpyOption> scrcpyOptions();

// The words after the mode, read option by option as scrcpy reads them.
// Nothing when every one passes (they then go to scrcpy word for word, in
// order); otherwise the refusal of the first one that does not, as the text
// of a usage error: the launcher prints "quorv-mirror: TEXT (see
// quorv-mirror --help)" and ends with status 2.
std::optional<std::string> refusedAfterMode(Mode mode, std::span<const std::string> words);

// The usage error for WORD, given before the mode, that starts with '-' and
// is none of the launcher's own options as they are read there: an option of
// scrcpy that passes is told the command where it goes (mode control for one
// that acts on the device, a recording beside one that needs it), one that
// would be refused there gets that refusal, a launcher option that takes no
// value and is given one ("--check=1", "-hx") says so, and anything else is
// told why it is refused.
std::string refusedBeforeMode(std::string_view word);

// Whether scrcpy, given WORDS after the mode (words that pass), opens a
// window, and so needs the display: every run but one with --no-window
// (--no-playback and --no-video-playback still open one, with no video).
bool opensWindow(std::span<const std::string> words);

// The lines of --help that list the options that pass: the three sections
// "In both modes:", "Only beside a recording (--record):" and "Only in mode
// control:", each heading and its rows, every line ending in a line feed.
std::string passingHelp();

}  // namespace mirror
