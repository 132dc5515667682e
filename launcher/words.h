// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: how the launcher shows a word it was given, in a refusal
// line and in the command that --check prints.

#pragma once

#include <string>
#include <string_view>

namespace mirror {

// Whether every byte of WORD is printable ASCII (space to tilde).
bool printable(std::string_view word);

// Whether WORD is one or more of the digits 0-9.
bool allDigits(std::string_view word);

// WORD in single quotes, or "(with a control character)" when a byte of it
// is outside printable ASCII, so that no refusal line is broken in two or
// carries a terminal's escape sequence.
std::string shown(std::string_view word);

// WORD as a POSIX shell reads it back: as it is when every byte is one of
// A-Z a-z 0-9 _ . - / : = , @ % +, else in single quotes, each quote in it
// written '\''.
std::string shellQuoted(std::string_view word);

// WORD as a line shows a serial, a state or another program's words: as it
// is, or, with a byte outside printable ASCII, as shown() shows it.
std::string plain(std::string_view word);

// WORD as a shell reads it back (shellQuoted), or, with a byte outside
// printable ASCII, as shown() shows it, so that no terminal's escape
// sequence reaches the person's screen.
std::string reported(std::string_view word);

}  // namespace mirror
