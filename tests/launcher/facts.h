// SPDX-License-Identifier: Apache-2.0
// What the launcher prints and what it gives scrcpy, as its tests expect
// it: written once, for the unit tests and the whole program's alike.

#pragma once

#include <map>
#include <string>
#include <vector>

namespace mirror::test {

// quorv-mirror --version.
inline const std::string versionText =
    "quorv-mirror " QUORV_VERSION "\nadmits scrcpy " QUORV_ADB_SCRCPY_RELEASE "\n";
// The first line of quorv-mirror --help.
inline const std::string usageLine =
    "usage: quorv-mirror [options] [view|control] [scrcpy options]\n";

// A line of `adb devices -l` for a device over TCP/IP.
inline const std::string tcpLine = "192.168.1.20:5555      device product:oriole model:Pixel_6 "
                                   "device:oriole transport_id:4\n";

// The variables of the caller's that reach scrcpy, where they are set, in
// the order scrcpy gets them.
inline const std::vector<std::string> passedVariables = {"HOME", "DISPLAY", "XAUTHORITY",
                                                         "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"};

// The head of scrcpy's environment for a caller with VALUES set (a name
// and its value): NAME=VALUE of each, in the order above.
inline std::vector<std::string> passedEntries(const std::map<std::string, std::string>& values)
{
    std::vector<std::string> entries;
    for (const std::string& name : passedVariables) {
        if (const auto value = values.find(name); value != values.end()) {
            entries.push_back(name + "=" + value->second);
        }
    }
    return entries;
}

// What follows them in scrcpy's environment: the gate in adb's place, then
// the gate's settings, in this order.
struct GateSettings {
    std::string gate, serverFile, adb, serial, transport, mode;
};

inline std::vector<std::string> settingEntries(const GateSettings& settings)
{
    return {"ADB=" + settings.gate,
            "SCRCPY_SERVER_PATH=" + settings.serverFile,
            "QUORV_MIRROR_ADB=" + settings.adb,
            "QUORV_MIRROR_SERIAL=" + settings.serial,
            "QUORV_MIRROR_TRANSPORT=" + settings.transport,
            "QUORV_MIRROR_MODE=" + settings.mode};
}

}  // namespace mirror::test
