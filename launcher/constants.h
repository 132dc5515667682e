// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: the fixed words of a run and the time each program it runs
// may take.

#pragma once

#include <chrono>
#include <string_view>

namespace mirror {

inline constexpr std::string_view me = "quorv-mirror";
// The adb server that the gate always asks, and the only scrcpy client whose
// server launch the gate admits.
inline constexpr std::string_view serverPort = "5037";
#ifndef QUORV_ADB_SCRCPY_RELEASE
#error "QUORV_ADB_SCRCPY_RELEASE names the scrcpy release whose launch the gate admits"
#endif
inline constexpr std::string_view admittedScrcpy = QUORV_ADB_SCRCPY_RELEASE;
// What to do when adb is missing: Debian's own adb cannot serve the gate.
inline constexpr std::string_view adbHint = "install the adb of Android SDK Platform-Tools "
                                            "(Debian's package adb cannot serve the gate)";

// How long each program run may take before its whole process group is
// stopped: generous, as a cold start-server takes seconds; the adb run made
// only to explain a failed confirmation (and adb version, to name the adb
// whose server cannot serve the gate); the look at whether the server serves
// the gate's device list, its connection and the answer's status together;
// the gate, which gives up on the adb server after 2 s to connect and 2 s
// more for the exchange.
struct Limits {
    std::chrono::milliseconds version;    // scrcpy --version
    std::chrono::milliseconds start;      // adb start-server
    std::chrono::milliseconds list;       // adb devices -l
    std::chrono::milliseconds diagnosis;  // adb devices -l, after the gate could not confirm
    std::chrono::milliseconds probe;      // the server's answer to the gate's request
    std::chrono::milliseconds gate;       // the gate, without settings and with scrcpy's
};

#ifdef QUORV_MIRROR_TEST_LIMITS
// A build for the tests of what happens at a limit, and for them only: a
// fraction of a second for the stand-ins, and room for the gate, built with
// the sanitizers, to confirm a device on a loaded machine.
inline constexpr std::chrono::milliseconds quick{300};
inline constexpr Limits limits = {quick, quick, quick,
                                  quick, quick, std::chrono::milliseconds(800)};
#else
inline constexpr Limits limits = {std::chrono::seconds(20), std::chrono::seconds(60),
                                  std::chrono::seconds(30), std::chrono::seconds(10),
                                  std::chrono::seconds(2),  std::chrono::seconds(10)};
#endif

}  // namespace mirror
