// SPDX-License-Identifier: Apache-2.0
#include "facts.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

TEST(Settings, JudgesSerialsAndTransportIdsAsTheGateDoes)
{
    struct Case {
        std::string value;
        bool serial, transport;
    };
    const std::vector<Case> cases = {
        {"R5CT1234ABC", true, false},
        {"a.b-c_D", true, false},
        {"", false, false},
        {std::string(128, 'L'), true, false},
        {std::string(129, 'L'), false, false},
        {"R5CT 1234", false, false},
        {"R5CT+1234", false, false},
        {"R5CT\n1234", false, false},
        {"1", true, true},
        {"0", true, false},
        {"000", true, false},
        {"007", true, true},
        {"9007199254740991", true, true},
        {"9007199254740992", true, false},
        {"00009007199254740991", true, true},
        {"18446744073709551617", true, false},
        {"99999999999999999999", true, false},
        {"-1", true, false},
        {"+1", false, false},
        {"1 ", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mirror::isSerial(c.value), c.serial) << c.value;
        EXPECT_EQ(mirror::isTransport(c.value), c.transport) << c.value;
    }
}

TEST(Settings, NamesTheFirstSettingTheGateRejects)
{
    const mirror::Settings good = {"/g",          "/server", "/adb",
                                   "R5CT1234ABC", "7",       mirror::Mode::control};
    struct Case {
        std::string label;
        mirror::Settings settings;
        std::optional<std::string> line;
    };
    mirror::Settings relativeAdb = good, badSerial = good, badTransport = good, both = good;
    relativeAdb.adb = "bin/adb";
    badSerial.serial = "R5CT\x1b[2J";
    badTransport.transport = "0";
    both.serverFile = "server";
    both.transport = "";
    const std::vector<Case> cases = {
        {"every setting keeps its rule", good, std::nullopt},
        {"a relative adb", relativeAdb,
         "the gate rejects QUORV_MIRROR_ADB='bin/adb': it must be an absolute path"},
        {"a serial with an escape sequence", badSerial,
         "the gate rejects QUORV_MIRROR_SERIAL=(with a control character): it must be 1 to 128 of "
         "A-Z a-z 0-9 _ . - (this device's serial cannot pass the gate)"},
        {"transport id 0", badTransport,
         "the gate rejects QUORV_MIRROR_TRANSPORT='0': it must be a decimal number from 1 to "
         "9007199254740991 (restart the adb server with 'adb kill-server' and run again)"},
        {"the first in the gate's order", both,
         "the gate rejects SCRCPY_SERVER_PATH='server': it must be an absolute path"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mirror::rejectedSetting(c.settings), c.line) << c.label;
}

TEST(Settings, BuildsScrcpysEnvironmentFromNothing)
{
    const mirror::Settings settings = {"/g",          "/server", "/adb",
                                       "R5CT1234ABC", "7",       mirror::Mode::view};
    const Words tail =
        mirror::test::settingEntries({"/g", "/server", "/adb", "R5CT1234ABC", "7", "view"});
    struct Case {
        std::string label;
        Words caller, head;
    };
    const std::vector<Case> cases = {
        {"nothing set", {}, {}},
        {"the display variables in a fixed order, each where it is set, an empty one too",
         {"XDG_RUNTIME_DIR=/run/user/1000", "PATH=/bin", "WAYLAND_DISPLAY=", "DISPLAY=:0",
          "HOME=/h", "XAUTHORITY=/x", "LD_PRELOAD=/evil.so", "ADB=/usr/bin/adb",
          "QUORV_MIRROR_MODE=control", "SCRCPY_SERVER_PATH=/elsewhere"},
         {"HOME=/h", "DISPLAY=:0", "XAUTHORITY=/x",
          "WAYLAND_DISPLAY=", "XDG_RUNTIME_DIR=/run/user/1000"}},
        {"the first of a name",
         {"HOME=/one", "HOME=/two", "DISPLAYX=:9", "DISPLAY"},
         {"HOME=/one"}},
    };
    for (const Case& c : cases) {
        Words expected = c.head;
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(mirror::scrcpyEnvironment(settings, c.caller), expected) << c.label;
    }
}

TEST(Settings, KeepsTheCallersEnvironmentForAdbButItsServerVariables)
{
    const Words caller = {"PATH=/bin",
                          "ADB_SERVER_SOCKET=tcp:localhost:5039",
                          "ANDROID_ADB_SERVER_PORT=5038",
                          "HOME=/h",
                          "ANDROID_ADB_SERVER_ADDRESS=127.0.0.2",
                          "ANDROID_SERIAL=X",
                          "ADB_SERVER_SOCKETS=kept"};
    EXPECT_EQ(mirror::programEnvironment(caller),
              (Words{"PATH=/bin", "HOME=/h", "ANDROID_SERIAL=X", "ADB_SERVER_SOCKETS=kept"}));
}

}  // namespace
