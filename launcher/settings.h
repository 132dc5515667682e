// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: the gate's five settings as the launcher writes them into
// scrcpy's environment, and the gate's rules for them, so that the launcher
// can name the one the gate rejects.

#pragma once

#include "scrcpy_options.h"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mirror {

struct Settings {
    std::string gate;        // ADB: scrcpy runs the gate where it would run adb
    std::string serverFile;  // SCRCPY_SERVER_PATH
    std::string adb;         // QUORV_MIRROR_ADB
    std::string serial;      // QUORV_MIRROR_SERIAL
    std::string transport;   // QUORV_MIRROR_TRANSPORT
    Mode mode = Mode::view;  // QUORV_MIRROR_MODE
};

std::string_view modeWord(Mode mode);

// The gate's rules: a serial of 1 to 128 of A-Z a-z 0-9 _ . -; a decimal
// transport id from 1 to 2^53 - 1.
bool isSerial(std::string_view serial);
bool isTransport(std::string_view transport);

// Why a serial given with --serial can never pass the gate.
std::string serialRefusal(std::string_view serial);

// The failure line that names the first setting, in the gate's order, that
// breaks the gate's rule; nothing when all five keep it.
std::optional<std::string> rejectedSetting(const Settings& settings);

// A variable of the caller's that passes on, where it is set, and to which
// programs: the real adb (start-server, version, devices -l and, in a
// network of its own, kill-server), and scrcpy (its --version too, and the
// gate when it confirms the device, as scrcpy will run it).
struct Passed {
    std::string_view name;
    bool adb;
    bool scrcpy;
};

// Every variable of the caller's that a program the launcher starts gets.
// Nothing else of the caller's environment reaches any of them; the gate's
// first run, which shows that it refuses without settings, gets nothing.
// adb keeps its key under HOME (~/.android) and its server's log in TMPDIR,
// and is told of other keys by ADB_VENDOR_KEYS and ANDROID_VENDOR_KEYS.
inline constexpr std::array<Passed, 9> passedVariables = {{
    {"HOME", true, true},
    {"PATH", true, false},
    {"TMPDIR", true, false},
    {"ADB_VENDOR_KEYS", true, false},
    {"ANDROID_VENDOR_KEYS", true, false},
    {"DISPLAY", false, true},
    {"XAUTHORITY", false, true},
    {"WAYLAND_DISPLAY", false, true},
    {"XDG_RUNTIME_DIR", false, true},
}};

// The variables of CALLER (entries NAME=VALUE, the first of a name
// counting) that pass on to the programs that TO marks, in the table's
// order.
std::vector<std::string> passedOn(std::span<const std::string> caller, bool Passed::*to);

// scrcpy's environment, built from nothing: what passes on to scrcpy, then
// the five settings and ADB.
std::vector<std::string> scrcpyEnvironment(const Settings& settings,
                                           std::span<const std::string> caller);

// The value of NAME in ENVIRONMENT, its first entry counting; nothing when it
// is not set.
std::optional<std::string_view> variable(std::span<const std::string> environment,
                                         std::string_view name);

}  // namespace mirror
