// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: whether the adb server serves the device list that the gate
// reads, asked right after the server starts, so that a server that cannot
// confirm any device is named before the devices are listed.

#pragma once

#include <chrono>
#include <cstdint>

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

}  // namespace mirror
