// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: scrcpy's options, one table, read as scrcpy's getopt_long
// reads them and judged against the rows that pass and the rows refused.

#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mirror {

enum class Mode { view, control };

// The words after the mode, read option by option as scrcpy reads them.
// Nothing when every one passes (they then go to scrcpy word for word, in
// order); otherwise the refusal of the first one that does not, as the text
// of a usage error: the launcher prints "quorv-mirror: TEXT (see
// quorv-mirror --help)" and ends with status 2.
std::optional<std::string> refusedAfterMode(Mode mode, std::span<const std::string> words);

// The usage error for WORD, given before the mode, that starts with '-' and
// is none of the launcher's own options: an option of scrcpy is told where
// it goes, anything else why it is refused.
std::string refusedBeforeMode(std::string_view word);

// The lines of --help that list the options that pass: the three sections
// "In both modes:", "Only beside a recording (--record):" and "Only in mode
// control:", each heading and its rows, every line ending in a line feed.
std::string passingHelp();

} // namespace mirror
