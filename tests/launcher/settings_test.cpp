// SPDX-License-Identifier: Apache-2.0
#include "documents.h"
#include "facts.h"
#include "settings.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using Words = std::vector<std::string>;

// Settings that keep every rule of the gate's, with /bin/true, which does
// nothing, as the real adb.
const mirror::Settings kept = {"/g",          "/server", "/bin/true",
                               "R5CT1234ABC", "7",       mirror::Mode::control};

// Whether the built gate, given SETTINGS as scrcpy's environment holds them,
// admits "devices -l": status 0 where it hands the request over to the
// real adb, 1 with its refusal where a setting breaks its rule.
bool gateAdmits(const mirror::Settings& settings)
{
    // The caller's environment is given as empty, so nothing set on the machine that runs the
    // tests reaches the gate, only the entries made from SETTINGS.
    const Words environment = mirror::scrcpyEnvironment(settings, {});
    const Words argv = {"quorv-adb", "devices", "-l"};
    // These hold pointers into the strings of argv and environment, which must therefore stay
    // unchanged until the spawn is done. The casts are there because posix_spawn takes char*
    // const[].
    std::vector<char*> args, env;
    for (const std::string& word : argv)
        args.push_back(const_cast<char*>(word.c_str()));
    for (const std::string& entry : environment)
        env.push_back(const_cast<char*>(entry.c_str()));
    // Both arrays have to end with a null pointer; without it the spawn would read on past the
    // last entry.
    args.push_back(nullptr);
    env.push_back(nullptr);
    // Output and error output go to /dev/null: only the exit status counts here, and the many
    // refusals would otherwise fill the test's log.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn returns its error instead of setting errno, and takes GATE_BINARY as a path,
    // with no search through PATH.
    const int error = ::posix_spawn(&pid, GATE_BINARY, &actions, nullptr, args.data(), env.data());
    ::posix_spawn_file_actions_destroy(&actions);
    int status = -1;
    // The order matters: waitpid runs only after a spawn that worked, since pid is still -1
    // otherwise, and waitpid(-1) would wait for any child.
    if (error != 0 || ::waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "could not run the gate at " << GATE_BINARY;
        return false;
    }
    // A gate ended by a signal gives -1, which the check below reports. Without that, a crash
    // would pass for a refusal in the cases that expect one.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    EXPECT_TRUE(code == 0 || code == 1) << "the gate ended with " << status;
    return code == 0;
}

// Holds two judges to one table: the launcher's own isSerial() and isTransport(), and the built
// gate run on the same value. If either changes its rule alone, the launcher would start sessions
// that the gate refuses, or refuse ones it would admit, and a case here fails.
TEST(Settings, JudgesSerialsAndTransportIdsAsTheGateDoes)
{
    struct Case {
        std::string value;
        bool serial, transport;
    };
    // The serial's length is tried on both sides of its limit, 128 and 129. For transport ids the
    // limit is on the value, not the digits: 00009007199254740991 is 2^53 - 1 with leading zeros
    // and passes, one more fails. 18446744073709551617 is 2^64 + 1, which would wrap to a valid 1
    // in 64-bit arithmetic, so overflow must be noticed. "-1" is a serial because the hyphen
    // belongs to its alphabet, while "+1" is neither.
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
        // The gate itself, on the same value: it hands "devices -l" to adb
        // (here /bin/true) only with every setting within its rule.
        mirror::Settings serial = kept, transport = kept;
        // Each copy departs from kept in one setting only, so a refusal can have no other cause
        // than the value under test.
        serial.serial = c.value;
        transport.transport = c.value;
        EXPECT_EQ(gateAdmits(serial), c.serial) << "the gate, serial " << c.value;
        EXPECT_EQ(gateAdmits(transport), c.transport) << "the gate, transport id " << c.value;
    }
}

// Ties the launcher's message to the gate's verdict: a line is given exactly where the gate
// refuses.
TEST(Settings, NamesTheFirstSettingTheGateRejects)
{
    const mirror::Settings& good = kept;
    struct Case {
        std::string label;
        mirror::Settings settings;
        std::optional<std::string> line;
    };
    mirror::Settings relativeAdb = good, badSerial = good, badTransport = good, both = good;
    relativeAdb.adb = "bin/adb";
    // The escape byte makes the expected line say "with a control character" in place of the
    // value, so that printing the message cannot send the sequence on to a terminal.
    badSerial.serial = "R5CT\x1b[2J";
    badTransport.transport = "0";
    // Two settings are broken here, and the line has to name the server file, not the transport
    // id.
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
        {"a relative server file", both,
         "the gate rejects SCRCPY_SERVER_PATH='server': it must be an absolute path"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mirror::rejectedSetting(c.settings), c.line) << c.label;
        // An empty optional means that no rule is broken, so !c.line is true just where the gate
        // should admit the settings.
        EXPECT_EQ(gateAdmits(c.settings), !c.line) << "the gate, " << c.label;
    }
}

// The variables of the gate's settings, in the order of the table of
// docs/reference.md, which is the order in which the gate reads them.
Words referenceOrder()
{
    // The order is read from the reference at run time and not copied here, so the page and the
    // code cannot drift apart unnoticed.
    std::istringstream lines(
        mirror::test::referenceSection(mirror::test::fileText(REFERENCE_FILE), "Settings"));
    Words names;
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("| `")) {
            // The name starts after the three characters "| `" and runs to the next backtick: in
            // "| `QUORV_MIRROR_ADB`" that one is at 19, so 19 - 3 = 16 characters are taken.
            names.push_back(line.substr(3, line.find('`', 3) - 3));
        }
    }
    return names;
}

// With several settings broken, the line names the first of them in the
// reference's order; mended one by one, each next one in turn, the gate
// refusing them until the last is mended.
TEST(Settings, NamesTheBrokenSettingsInTheReferencesOrder)
{
    // Breaks four settings at once: a relative server file, a relative adb, an empty serial and
    // transport id 0.
    mirror::Settings settings = {"/g", "server", "bin/adb", "", "0", mirror::Mode::view};
    // Used for lookup by name only; the order of mending comes from referenceOrder(), not from
    // this map.
    const std::map<std::string, std::function<void(mirror::Settings&)>> mend = {
        {"QUORV_MIRROR_ADB", [](mirror::Settings& s) { s.adb = "/bin/true"; }},
        {"SCRCPY_SERVER_PATH", [](mirror::Settings& s) { s.serverFile = "/server"; }},
        {"QUORV_MIRROR_SERIAL", [](mirror::Settings& s) { s.serial = "R5CT1234ABC"; }},
        {"QUORV_MIRROR_TRANSPORT", [](mirror::Settings& s) { s.transport = "7"; }},
    };
    // Counts the settings met, because a table that was not found or had lost a row would make the
    // loop below pass with little or nothing checked.
    int named = 0;
    for (const std::string& name : referenceOrder()) {
        const auto mended = mend.find(name);
        if (mended == mend.end()) {
            continue;  // the mode, a word of the launcher's own
        }
        // All settings earlier in the table are mended by now, so the line must name this one. If
        // the launcher checked in another order, it would name a setting still broken further
        // down.
        const std::optional<std::string> line = mirror::rejectedSetting(settings);
        ASSERT_TRUE(line) << name;
        EXPECT_FALSE(gateAdmits(settings)) << "the gate, " << *line;
        EXPECT_TRUE(line->starts_with("the gate rejects " + name + "=")) << *line;
        // Done only after the checks above, which need this setting still broken.
        mended->second(settings);
        ++named;
    }
    EXPECT_EQ(named, 4) << "the settings table of " << REFERENCE_FILE;
    EXPECT_EQ(mirror::rejectedSetting(settings), std::nullopt);
    EXPECT_TRUE(gateAdmits(settings)) << "the gate, every setting mended";
}

// Compares whole vectors, so the order counts as well as the content: first what passes on from
// the caller, then the six settings.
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
    // The caller's QUORV_MIRROR_MODE=control and SCRCPY_SERVER_PATH must not win over the
    // settings, so the tail still says view and /server. Names are matched whole: DISPLAYX is not
    // DISPLAY, and a bare "DISPLAY" without "=" is no entry. Of two HOME entries the first is
    // kept.
    const std::vector<Case> cases = {
        {"nothing set", {}, {}},
        {"the display variables in a fixed order, each where it is set, an empty one too",
         {"XDG_RUNTIME_DIR=/run/user/1000", "PATH=/bin", "WAYLAND_DISPLAY=", "DISPLAY=:0",
          "HOME=/h", "XAUTHORITY=/x", "LD_PRELOAD=/evil.so", "ADB=/usr/bin/adb",
          "QUORV_MIRROR_MODE=control", "SCRCPY_SERVER_PATH=/elsewhere"},
         mirror::test::passedEntries({{"HOME", "/h"},
                                      {"DISPLAY", ":0"},
                                      {"XAUTHORITY", "/x"},
                                      {"WAYLAND_DISPLAY", ""},
                                      {"XDG_RUNTIME_DIR", "/run/user/1000"}})},
        {"the first of a name",
         {"HOME=/one", "HOME=/two", "DISPLAYX=:9", "DISPLAY"},
         mirror::test::passedEntries({{"HOME", "/one"}})},
    };
    for (const Case& c : cases) {
        Words expected = c.head;
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(mirror::scrcpyEnvironment(settings, c.caller), expected) << c.label;
    }
}

// adb's environment is built from nothing too: what a caller sets to
// change how a program starts (a preload, a library path, CDPATH) or to
// point adb elsewhere (another server, another device) stays behind.
TEST(Settings, BuildsAdbsEnvironmentFromNothing)
{
    const Words caller = {"LD_PRELOAD=/evil.so",
                          "TMPDIR=/t",
                          "PATH=/bin",
                          "ADB_SERVER_SOCKET=tcp:localhost:5039",
                          "ANDROID_ADB_SERVER_PORT=5038",
                          "HOME=/h",
                          "HOME=/second",
                          "ANDROID_ADB_SERVER_ADDRESS=127.0.0.2",
                          "ANDROID_SERIAL=X",
                          "ADB_TRACE=all",
                          "ANDROID_VENDOR_KEYS=/v",
                          "LD_LIBRARY_PATH=/l",
                          "CDPATH=/c",
                          "DISPLAY=:0",
                          "ADB_VENDOR_KEYS=/k"};
    // The member pointer picks the program whose variables are wanted. The result has its own
    // fixed order, not the caller's: TMPDIR comes before PATH and HOME in the caller but after
    // both here.
    EXPECT_EQ(mirror::passedOn(caller, &mirror::Passed::adb),
              (Words{"HOME=/h", "PATH=/bin", "TMPDIR=/t", "ADB_VENDOR_KEYS=/k",
                     "ANDROID_VENDOR_KEYS=/v"}));
    // The same caller gives another choice for scrcpy: DISPLAY passes, while PATH, TMPDIR and the
    // key variables do not.
    EXPECT_EQ(mirror::passedOn(caller, &mirror::Passed::scrcpy), (Words{"HOME=/h", "DISPLAY=:0"}));
    EXPECT_EQ(mirror::passedOn({}, &mirror::Passed::adb), Words{});
}

// The manual's ENVIRONMENT lists the table of what passes on, row by row:
// ".TP", ".B NAME", then the programs.
TEST(Settings, TheManualListsWhatPassesOnToEachProgram)
{
    const std::string manual = mirror::test::fileText(LAUNCHER_SOURCE_DIR "/quorv-mirror.1.in");
    const std::size_t from = manual.find("\n.SH ENVIRONMENT\n");
    ASSERT_NE(from, std::string::npos);
    // Cuts the section at its first ".PP", so that later tagged paragraphs of the manual are not
    // taken for variables.
    std::istringstream lines(manual.substr(from, manual.find("\n.PP\n", from) - from));
    std::vector<std::pair<std::string, std::string>> listed;
    for (std::string line; std::getline(lines, line);) {
        std::string name, programs;
        // The two further lines are read only after a ".TP", which keeps the loop in step with the
        // rows; a row cut off before its programs is not listed.
        if (line == ".TP" && std::getline(lines, name) && std::getline(lines, programs))
            listed.emplace_back(name, programs);
    }
    std::vector<std::pair<std::string, std::string>> table;
    for (const mirror::Passed& passed : mirror::passedVariables) {
        const std::string programs = passed.adb && passed.scrcpy ? "adb, scrcpy"
                                     : passed.adb                ? "adb"
                                                                 : "scrcpy";
        table.emplace_back(".B " + std::string(passed.name), programs);
    }
    // Compared as ordered lists, so a row missing from the manual, one too many, another order or
    // other programs each fail.
    EXPECT_EQ(listed, table);
}

}  // namespace
