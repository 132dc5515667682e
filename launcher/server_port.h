// SPDX-License-Identifier: Apache-2.0
// quorv-mirror --private-network: the look at the machine's adb server port
// before a run enters a network of its own.
//
// A device is held by one adb server at a time, so that an adb server on
// the machine's 127.0.0.1:5037 would keep it from the run's own. Any other
// program there keeps nothing from the run: its server lives in a network
// of its own, where the port is free. So only a program that answers as an
// adb server stops the run, and the line names the account it runs as, so
// that no account has the person stop a program they cannot stop.

#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirror {

// The line that says why the run cannot start: a program on the machine's
// 127.0.0.1:5037 answers "host:version" with OKAY, as an adb server does.
// Nothing when nothing answers so: no listener, a listener that takes no
// connection or answers otherwise within 2 seconds for the connection and
// the answer, or a socket that holds the port without listening. Asked in
// the network the launcher was started in.
std::optional<std::string> machineServerHeld();

// The owner of the socket that listens on PORT of 127.0.0.1 (or of every
// address, IPv4 or IPv6), as TABLES, the text of /proc/net/tcp and
// /proc/net/tcp6 one after the other, give it; nothing when none listens
// there.
std::optional<uid_t> listenerOwner(std::string_view tables, std::uint16_t port);

}  // namespace mirror
