// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: the gate's five settings as the launcher writes them into
// scrcpy's environment, and the gate's rules for them, so that the launcher
// can name the one the gate rejects.

#pragma once

#include "scrcpy_options.h"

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

// scrcpy's environment, built from nothing: HOME and the display variables
// where CALLER (entries NAME=VALUE, the first of a name counting) has them,
// then the five settings and ADB.
std::vector<std::string> scrcpyEnvironment(const Settings& settings,
                                           std::span<const std::string> caller);

// The environment of the launcher's own runs of adb and scrcpy: the caller's,
// without the variables that would point adb at another server than the one
// on port 5037 that the gate asks.
std::vector<std::string> programEnvironment(std::span<const std::string> caller);

// The value of NAME in ENVIRONMENT, its first entry counting; nothing when it
// is not set.
std::optional<std::string_view> variable(std::span<const std::string> environment,
                                         std::string_view name);

}  // namespace mirror
