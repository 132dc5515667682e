// SPDX-License-Identifier: Apache-2.0
// quorv-mirror --private-network: whether the display that scrcpy would
// open its window on is reached from a network of its own, and is the
// user's own.
//
// Socket files are reached from any network namespace; X over TCP and X's
// abstract socket are not. An X client tries the abstract socket first, so
// that in the machine's network a planted socket file goes unused; in a
// network of its own the file is all it has. /tmp/.X11-unix is open to
// every account, so a file there is used only when it belongs to root or to
// the user, in a directory that no other account can change it in, and,
// where the abstract socket answers too, only when both reach the same
// server.

#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mirror {

// The line that says why the run's scrcpy could not use its display:
// DISPLAY, WAYLAND_DISPLAY and XDG_RUNTIME_DIR as the launcher found them
// (empty when not set); nothing when it can. Asked in the network the
// launcher was started in. A run with a display of neither kind is left to
// scrcpy.
std::optional<std::string> unreachableDisplay(std::string_view display,
                                              std::string_view waylandDisplay,
                                              std::string_view runtimeDir);

}  // namespace mirror
