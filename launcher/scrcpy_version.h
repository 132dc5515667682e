// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: which version of scrcpy a client is, learnt where it is
// certain without starting scrcpy, otherwise from its --version.

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirror {

// scrcpy prints its first line from one literal, "scrcpy " SCRCPY_VERSION
// " <https://github.com/Genymobile/scrcpy>\n" (app/src/main.c), which the
// compiler keeps whole in the read-only data of the executable (as the
// string puts() is given, without its line feed). The version of that line
// when IMAGE, the bytes of an ELF file of this machine's class and byte
// order, holds it as a string of its own exactly once in its allocated,
// read-only, non-executable sections, with a version of digits and dots
// ("5.1", "3.3.4"); nothing in any other case (a string of that form with
// any other word in its place, such as the format string "scrcpy %s <...>";
// not ELF, no section headers, none, several, a section beyond the file,
// sections searched that add up to more than the file).
std::optional<std::string> bannerVersion(std::string_view image);

// The same, for the file open at FD, of which it reads only the header,
// the section headers and the sections searched; nothing too when it is no
// regular file, cannot be read or is larger than any scrcpy client. The
// caller keeps FD, so that the file read is the file it then runs.
std::optional<std::string> bannerVersionOfFile(int fd);

// The version word of the first line that `scrcpy --version` prints,
// "scrcpy VERSION <...>"; nothing when the line is not of that form or the
// word is not digits and dots.
std::optional<std::string> reportedVersion(std::string_view firstLine);

}  // namespace mirror
