// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: whether the adb server serves the device list that the gate
// reads, asked right after the server starts, so that a server that cannot
// confirm any device is named before the devices are listed.

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mirror {

// The server's answer to host:track-devices-proto-text: "OKAY" (it serves
// the list), "FAIL" (it does not know the service, as Debian's adb servers
// answer), or anything else: no connection, no answer within the limit, or
// other bytes, which the gate's own confirmation is left to judge.
enum class Served { yes, no, unknown };

// Connects to 127.0.0.1:PORT (numbers: no name lookup), sends the request
// the gate sends, reads the four bytes of the status and closes; all of it
// within LIMIT. Nothing beyond the status is read: a server that serves the
// list would go on sending it.
Served deviceListServed(std::chrono::milliseconds limit, std::uint16_t port = 5037);

// The first four bytes of the answer of the server on 127.0.0.1:PORT to
// REQUEST, or fewer: none when nothing takes the connection, fewer when the
// connection ends or LIMIT passes first; all of it within LIMIT. Nothing,
// with ERROR, when no socket can be made.
std::optional<std::string> serverStatus(std::string_view request, std::chrono::milliseconds limit,
                                        std::uint16_t port, int& error);

}  // namespace mirror
