// SPDX-License-Identifier: Apache-2.0
// The launcher's documents as its tests read them, for the unit tests and
// the whole program's alike: the manual's roff spelling of an option, the
// reference's "The launcher" and what each shell's completion offers.

#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace mirror::test {

// The whole file, or empty text where it cannot be read.
std::string fileText(const std::string& path);

// NAME as the manual's roff writes it: each "-" as "\-".
std::string roff(std::string_view name);

// The section TITLE ("## TITLE") of docs/reference.md, up to the next
// section: "The launcher" holds its options and the scrcpy options that
// pass, "Settings" the table of the gate's settings. Empty where there is
// no such section.
std::string referenceSection(const std::string& reference, std::string_view title);

// The non-empty lines of TEXT.
std::set<std::string> lineSet(const std::string& text);

// What the completion of SHELL ("bash" or "zsh", from COMPLETIONS, the
// directory of launcher/completions) offers for "quorv-mirror -", before
// the mode (MODE empty) or after MODE: one option name a line. Nothing
// when the shell or Debian's bash-completion is not installed.
std::optional<std::set<std::string>> completionOffers(const std::string& shell,
                                                      const std::string& completions,
                                                      const std::string& mode);

}  // namespace mirror::test
