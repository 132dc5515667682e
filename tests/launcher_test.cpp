// SPDX-License-Identifier: Apache-2.0
// quorv-mirror, the launcher, run against three stand-ins: an adb that
// answers from a table, a scrcpy that records how it was started, and an adb
// server in the test's own network. The device confirmation is always the
// built gate's own. What happens at a time limit is run against the same
// program built with limits of a second or two (QUICK_LAUNCHER_BINARY).

#include "../launcher/constants.h"
#include "harness.h"
#include "launcher/documents.h"
#include "launcher/facts.h"
#include "launcher/passing_options.h"
#include "launcher/processes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;
namespace fs = std::filesystem;

const std::string dash = "/bin/dash";

// The limits of the launcher's build for the tests (QUICK_LAUNCHER_BINARY).
const mirror::Limits& quick = mirror::limits;

// A limit as the launcher's lines say it: "20 seconds", "0.3 seconds".
std::string inSeconds(std::chrono::milliseconds limit)
{
    std::ostringstream text;
    text << static_cast<double>(limit.count()) / 1000 << " seconds";
    return text.str();
}
const std::string scrcpyVersion =
    "scrcpy " QUORV_ADB_SCRCPY_RELEASE " <https://github.com/Genymobile/scrcpy>\n";

using mirror::test::tcpLine;

// Answers the launcher's adb runs from the files beside it, KEY.out, KEY.err
// and KEY.status, or never with KEY.hang (which says how: "child" leaves a
// child of its own holding the output, "group" such a child in a process
// group of its own, anything else hangs in the program itself), and logs
// every run; a second listing may differ from the first. Pointed at another
// server than the one on port 5037, it fails. With KEY.daemon it first
// leaves a "server" of its own session behind, which its kill-server stops,
// and writes down its PID namespace in "pidns". With KEY.delay it answers
// after that many seconds.
const std::string standInAdb = R"sh(#!/bin/sh
here=${0%/*}
hang() {
    case "$(cat "$1" 2>/dev/null)" in
    child)
        sleep 30 &
        wait
        exit 0
        ;;
    group) exec /bin/bash -c 'set -m; sleep 30 & wait' ;;
    esac
    exec sleep 30
}
printf '%s\n' "$*" >>"$here/adb.log"
case "$*" in
"start-server") key=start-server ;;
"devices -l")
    key=devices
    if [ "$(grep -c '^devices -l$' "$here/adb.log")" -gt 1 ] &&
        [ -f "$here/devices-again.out" ]; then
        key=devices-again
    fi
    ;;
"kill-server")
    key=kill-server
    [ ! -f "$here/server.pid" ] || kill "$(cat "$here/server.pid")"
    ;;
"version") key=adb-version ;;
*) key=unexpected ;;
esac
[ -z "${ADB_SERVER_SOCKET-}${ANDROID_ADB_SERVER_PORT-}${ANDROID_ADB_SERVER_ADDRESS-}" ] ||
    key=unexpected
if [ -f "$here/$key.daemon" ]; then
    setsid sleep 60 </dev/null >/dev/null 2>&1 &
    printf '%s\n' "$!" >"$here/server.pid"
    readlink /proc/self/ns/pid >"$here/pidns"
fi
[ ! -f "$here/$key.hang" ] || hang "$here/$key.hang"
[ ! -f "$here/$key.delay" ] || sleep "$(cat "$here/$key.delay")"
[ ! -f "$here/$key.out" ] || cat "$here/$key.out"
[ ! -f "$here/$key.err" ] || cat "$here/$key.err" >&2
exit "$(cat "$here/$key.status" 2>/dev/null || echo 0)"
)sh";

// PATH as the launcher makes it absolute: its directory resolved, its name kept.
std::string resolved(const std::string& path)
{
    const fs::path p(path);
    return (fs::canonical(p.parent_path()) / p.filename()).string();
}

// The programs that the stand-in adb runs from PATH; the launcher runs none.
const Words tools = {"sleep", "cat", "grep"};

// One run's stand-ins, in a scratch directory.
struct Mirror {
    Scratch scratch;
    std::string adb = scratch.dir() + "/adb";
    std::string scrcpy = scratch.dir() + "/scrcpy";
    std::string serverFile = scratch.dir() + "/scrcpy-server";
    std::string gate = resolved(GATE_BINARY);
    std::string home = scratch.dir() + "/home";
    std::string launcher = LAUNCHER_BINARY;
    std::vector<ServerStep> server = answering(deviceBlock({}));
    Words extra;           // options and operands after the paths
    std::string redirect;  // of the launcher's own streams, in shell words
    bool session = false;  // the launcher in a session of its own
    Words environment = {
        "PATH=/usr/bin:/bin",
        "HOME=" + home,
        "DISPLAY=:5",
        "XAUTHORITY=" + home + "/.Xauthority",
        "ANDROID_SERIAL=OTHER0000",
        "ADB_TRACE=all",
        "ANDROID_ADB_SERVER_PORT=5038",
        "ADB_SERVER_SOCKET=tcp:localhost:5039",
        "ANDROID_ADB_SERVER_ADDRESS=127.0.0.2",
        "ADB=/usr/bin/adb",
        "QUORV_MIRROR_MODE=control",
        "SCRCPY_ICON_PATH=/tmp/icon.png",
    };

    Mirror()
    {
        fs::create_directory(home);
        writeFile(adb, standInAdb, fs::perms(0755));
        fs::copy_file(FAKE_SCRCPY_BINARY, scrcpy);
        writeFile(serverFile, "server file");
        answer("version", scrcpyVersion);
        answer("devices.out", deviceListing(usbDeviceLine(testSerial)));
        answer("unexpected.status", "99");
    }

    // A file beside the stand-ins: KEY.out or KEY.status for an adb answer,
    // "version" for scrcpy's.
    void answer(const std::string& file, const std::string& text) const
    {
        writeFile(scratch.dir() + "/" + file, text);
    }

    Words arguments() const
    {
        return join({"--adb", adb, "--scrcpy", scrcpy, "--server-file", serverFile, "--gate", gate},
                    extra);
    }

    // Runs from the scratch directory, where relative words point.
    ProgramRun run(const Words& args) const
    {
        StartHow how;
        how.session = session;
        return runProgram(dash, argv(args), environment, {}, how);
    }

    // The words that start the launcher with ARGS from the scratch directory.
    Words argv(const Words& args) const
    {
        return join({dash, "-c", "cd \"$0\" && exec \"$@\" " + redirect, scratch.dir(), launcher},
                    args);
    }

    // A directory of links to `tools` from /usr/bin, without those left out:
    // a PATH of its own.
    std::string toolDirectory(const Words& leftOut) const
    {
        const std::string dir = scratch.dir() + "/tools";
        fs::create_directory(dir);
        for (const std::string& tool : tools)
            if (std::find(leftOut.begin(), leftOut.end(), tool) == leftOut.end())
                fs::create_symlink("/usr/bin/" + tool, dir + "/" + tool);
        return dir;
    }

    // The launcher built with every time limit cut to a fraction of a second.
    void quickLimits() { launcher = QUICK_LAUNCHER_BINARY; }

    // A stand-in gate: a script that answers the launcher's question without
    // settings ("version") with the shell words VERSION and any other run
    // with OTHERWISE.
    void standInGate(const std::string& version, const std::string& otherwise)
    {
        gate = scratch.dir() + "/odd-gate";
        writeFile(gate,
                  "#!/bin/sh\nif [ \"$1\" = version ]; then " + version + "\nfi\n" + otherwise +
                      "\n",
                  fs::perms(0755));
    }

    ProgramRun run() const { return run(arguments()); }

    Words adbRuns() const
    {
        Words runs;
        std::istringstream log(readFile(scratch.dir() + "/adb.log"));
        for (std::string line; std::getline(log, line);)
            runs.push_back(line);
        return runs;
    }

    // Puts a recorder (tests/exec_recorder.cpp) in front of the gate, which
    // writes down each run of it: its words and its environment.
    void recordGate()
    {
        const std::string dir = scratch.dir() + "/recorded";
        fs::create_directory(dir);
        fs::copy_file(EXEC_RECORDER_BINARY, dir + "/quorv-adb");
        writeFile(dir + "/quorv-adb.target", fs::absolute(GATE_BINARY).string() + "\n");
        gate = resolved(dir + "/quorv-adb");
    }

    // The same in front of the stand-in adb and scrcpy, in their place: the
    // stand-ins, which find their files by their argv[0], find them still.
    void recordAdbAndScrcpy() const
    {
        for (const std::string& program : {adb, scrcpy}) {
            fs::rename(program, program + "-recorded");
            fs::copy_file(EXEC_RECORDER_BINARY, program);
            writeFile(program + ".target", program + "-recorded\n");
        }
    }

    // The runs that the recorder named NAME in DIR wrote down, in their
    // order: the words after the program's name, and its environment.
    static std::vector<std::pair<Words, Words>> recordedRuns(const std::string& dir,
                                                             const std::string& name)
    {
        std::vector<std::pair<Words, Words>> runs;
        std::istringstream log(readFile(dir + "/runs.log"));
        for (std::string line; std::getline(log, line);) {
            Words fields;
            std::istringstream parts(line);
            for (std::string field; std::getline(parts, field, '\x1f');)
                fields.push_back(field);
            if (fields.size() < 2 || fields[0] != name)
                continue;
            Words entries;
            std::istringstream file(readFile(dir + "/" + name + "-" + fields[1] + ".environment"));
            for (std::string entry; std::getline(file, entry, '\0');)
                entries.push_back(entry);
            runs.emplace_back(Words(fields.begin() + 2, fields.end()), entries);
        }
        return runs;
    }

    // The recorded gate's runs.
    std::vector<std::pair<Words, Words>> gateRuns() const
    {
        return recordedRuns(scratch.dir() + "/recorded", "quorv-adb");
    }

    // What of the caller's environment scrcpy gets, in its order.
    Words passedToScrcpy() const
    {
        return mirror::test::passedEntries(
            {{"HOME", home}, {"DISPLAY", ":5"}, {"XAUTHORITY", home + "/.Xauthority"}});
    }

    // The environment that scrcpy must get, in its order.
    Words scrcpyEnvironment(const std::string& mode) const
    {
        return join(
            passedToScrcpy(),
            mirror::test::settingEntries({gate, serverFile, adb, testSerial, testTransport, mode}));
    }
};

const Words startAndList = {"start-server", "devices -l"};

// What is left running of session `session` after up to LIMIT.
std::vector<pid_t> leftInSession(pid_t session, std::chrono::milliseconds limit)
{
    std::vector<pid_t> left;
    mirror::test::waitUntil(
        [&] {
            left = mirror::test::livingIn(&mirror::test::ProcessStat::session, session);
            return left.empty();
        },
        limit);
    return left;
}

// A listing of SIZE bytes: the test's device, then devices offline.
std::string listingOfSize(std::size_t size)
{
    std::string text = "List of devices attached\n" + usbDeviceLine(testSerial);
    while (text.size() < size)
        text += "X" + std::to_string(text.size()) + " offline usb:1 transport_id:1\n";
    text.resize(size - 1);
    return text + "\n";
}

// Whether the launcher's line says that this system gives it no user
// namespace, and so no network of its own.
bool refusesUserNamespace(const std::string& line)
{
    return line.find("needs a user namespace") != std::string::npos ||
           line.find("no user namespace of its own") != std::string::npos;
}

// Ends with one line of the launcher, holding `fragment`, after `before`.
void expectFailure(const ProgramRun& run, const Mirror& mirror, int status,
                   const std::string& fragment, const std::string& label,
                   const std::string& before = "")
{
    EXPECT_EQ(run.status, status) << label << ": " << run.err;
    EXPECT_EQ(run.out, "") << label;
    EXPECT_TRUE(run.err.starts_with(before + "quorv-mirror: ")) << label << ": " << run.err;
    const std::string line = run.err.substr(std::min(before.size(), run.err.size()));
    EXPECT_EQ(line.find('\n'), line.size() - 1) << label << ": not one line: " << run.err;
    EXPECT_NE(line.find(fragment), std::string::npos)
        << label << ": '" << fragment << "' not in: " << run.err;
    EXPECT_FALSE(mirror.scratch.record()) << label << ": scrcpy was started";
}

TEST(Launcher, PicksTheDeviceAsListed)
{
    REQUIRE_SERVER_PORT();
    struct Case {
        std::string label;
        std::string lines;
        Words serial;
        std::string chosen = testSerial;
        Words environment = {};
        bool bareTools = false;  // PATH: only what the stand-in adb runs
        std::string before = "";  // printed before the listing; "raw": LINES are all of it
    };
    const std::string longest(128, 'L');
    const std::vector<Case> cases = {
        {"the one USB device among others",
         tcpLine + usbDeviceLine("OTHER0000", "unauthorized") + usbDeviceLine(testSerial),
         {}},
        {"the given serial among two USB devices",
         usbDeviceLine("OTHER0000") + usbDeviceLine(testSerial),
         {"--serial", testSerial}},
        {"the given serial beside one it begins and one that begins it",
         usbDeviceLine(testSerial + "0") + usbDeviceLine("R5CT") + usbDeviceLine(testSerial),
         {"--serial", testSerial}},
        {"the given serial, in one word",
         usbDeviceLine(testSerial) + usbDeviceLine("OTHER0000"),
         {"--serial=" + testSerial}},
        {"the given serial of 128 characters",
         usbDeviceLine(longest),
         {"--serial", longest},
         longest},
        // awk compares words that look like numbers as numbers.
        {"serial 100 beside 0100",
         usbDeviceLine("0100") + usbDeviceLine("100"),
         {"--serial", "100"},
         "100"},
        {"the one device in state device, 0100, beside 100 unauthorized",
         usbDeviceLine("0100") + usbDeviceLine("100", "unauthorized"),
         {},
         "0100"},
        // Some awks read 0x10 as the number 16.
        {"serial 16 beside 0x10",
         usbDeviceLine("0x10") + usbDeviceLine("16"),
         {"--serial", "16"},
         "16"},
        {"a PATH without awk, env, sleep or readlink",
         usbDeviceLine(testSerial),
         {},
         testSerial,
         {},
         true},
        // The longest listing that scrcpy reads.
        {"a listing of 64 KiB less a byte", listingOfSize(65534), {}, testSerial, {}, false,
         "raw"},
        // As scrcpy skips them, the server's lines before the header.
        {"the server's lines before the header",
         usbDeviceLine(testSerial),
         {},
         testSerial,
         {},
         false,
         "* daemon not running; starting now at tcp:5037\n* daemon started successfully\n"},
        {"LD_PRELOAD naming a missing library, which env complains of",
         usbDeviceLine(testSerial),
         {},
         testSerial,
         {"LD_PRELOAD=/nonexistent/libquorv-missing.so"}},
    };
    for (const Case& c : cases) {
        Mirror mirror;
        mirror.server = answering(deviceBlock({.serial = '"' + c.chosen + '"'}));
        StandInServer server(mirror.server);
        mirror.answer("devices.out",
                      c.before == "raw" ? c.lines : c.before + deviceListing(c.lines));
        mirror.extra = c.serial;
        mirror.environment = join(mirror.environment, c.environment);
        if (c.bareTools)
            mirror.environment[0] = "PATH=" + mirror.toolDirectory({"sleep"});
        const ProgramRun run = mirror.run();
        EXPECT_EQ(run.status, 0) << c.label << ": " << run.err;
        const auto record = mirror.scratch.record();
        if (!record) {
            ADD_FAILURE() << c.label << ": scrcpy was not started";
            continue;
        }
        Words options = mirrorOptions("view");
        options[0] = "--serial=" + c.chosen;
        EXPECT_EQ(record->args, join({mirror.scrcpy}, options)) << c.label;
    }
}

TEST(Launcher, EveryFailedStepEndsInOneLineAndStartsNothing)
{
    REQUIRE_SERVER_PORT();
    struct Case {
        std::string label;
        std::function<void(Mirror&)> arrange;
        std::string fragment;
        std::string before = "";
    };
    const std::string refuses = "echo 'quorv-adb: request rejected' >&2; exit 1";
    const std::vector<Case> cases = {
        // 1. the tools and the server file
        {"adb not on PATH",
         [](Mirror& m) {
             m.adb = "adb";
             m.environment[0] = "PATH=" + m.toolDirectory({});
         },
         "adb not found on PATH: install the adb of Android SDK Platform-Tools (Debian's package "
         "adb cannot serve the gate), or name it with --adb PATH"},
        {"no adb at the path", [](Mirror& m) { m.adb += "-missing"; },
         "-missing: install the adb of Android SDK Platform-Tools"},
        {"adb a directory", [](Mirror& m) { m.adb = m.home; },
         " is a directory, not adb: name adb with --adb PATH"},
        {"adb not executable", [](Mirror& m) { fs::permissions(m.adb, fs::perms(0644)); },
         "adb is not an executable file: make it one (chmod +x), or name adb with --adb PATH"},
        {"no scrcpy", [](Mirror& m) { m.scrcpy += "-missing"; },
         "-missing: install scrcpy " QUORV_ADB_SCRCPY_RELEASE ", or name it with --scrcpy PATH"},
        {"no gate", [](Mirror& m) { m.gate = m.home + "/quorv-adb"; },
         "/home/quorv-adb: install the gate, or name it with --gate PATH"},
        // Files there and executable that no execve starts: each by its
        // errno, with the program and what to do.
        {"adb a text file with the run bit",
         [](Mirror& m) { writeFile(m.adb, "start-server\n", fs::perms(0755)); },
         "could not run " + std::string("{dir}") + "/adb: Exec format error (it is no program "
         "this machine runs: a text file without a #! line, or an executable cut short or built "
         "for another machine): name another with --adb PATH"},
        {"gate a text file with the run bit",
         [](Mirror& m) {
             m.gate = m.scratch.dir() + "/text-gate";
             writeFile(m.gate, "version\n", fs::perms(0755));
         },
         "/text-gate: Exec format error (it is no program this machine runs: "},
        {"gate a truncated executable",
         [](Mirror& m) {
             m.gate = m.scratch.dir() + "/cut-gate";
             std::ifstream whole(GATE_BINARY, std::ios::binary);
             std::string head(100, '\0');
             whole.read(head.data(), 100);
             writeFile(m.gate, head, fs::perms(0755));
         },
         "could not run " + std::string("{dir}") + "/cut-gate: Exec format error"},
        {"scrcpy a truncated executable",
         [](Mirror& m) {
             std::ifstream whole(FAKE_SCRCPY_BANNER_DIR "/fake-scrcpy-admitted", std::ios::binary);
             std::string head(100, '\0');
             whole.read(head.data(), 100);
             fs::remove(m.scrcpy);
             writeFile(m.scrcpy, head, fs::perms(0755));
         },
         "/scrcpy: Exec format error (it is no program this machine runs: a text file without a "
         "#! line, or an executable cut short or built for another machine): name another with "
         "--scrcpy PATH"},
        {"scrcpy a script whose interpreter is missing",
         [](Mirror& m) {
             fs::remove(m.scrcpy);
             writeFile(m.scrcpy, "#!/nonexistent/sh\n", fs::perms(0755));
         },
         "/scrcpy: No such file or directory (its #! interpreter or its dynamic loader is "
         "missing): name another with --scrcpy PATH"},
        {"the real adb in the gate's place", [](Mirror& m) { m.gate = m.adb; },
         "/adb is not the quorv-adb gate (without settings it does not refuse a request): name "
         "the gate with --gate PATH"},
        // Status 1 is not enough: the gate's refusal is its line.
        {"a program refusing without settings in other words",
         [](Mirror& m) {
             m.standInGate("echo 'adb: usage: unknown command version' >&2; exit 1", "");
         },
         "/odd-gate is not the quorv-adb gate (without settings it does not refuse a request)"},
        {"a program failing without settings, silent",
         [](Mirror& m) { m.standInGate("exit 1", ""); },
         "/odd-gate is not the quorv-adb gate (without settings it does not refuse a request)"},
        {"no server file at the path", [](Mirror& m) { m.serverFile += "-missing"; },
         "-missing: name scrcpy's server file of version " QUORV_ADB_SCRCPY_RELEASE
         " with --server-file PATH"},
        {"server file a directory", [](Mirror& m) { m.serverFile = m.home; },
         "/home is not a regular file: name scrcpy's server file with --server-file PATH"},
        {"no server file where scrcpy keeps it",
         [](Mirror& m) {
             fs::remove(m.serverFile);
             m.serverFile.clear();
         },
         "/share/scrcpy/scrcpy-server nor "},
        // 2. the adb server and its list
        {"adb server does not start",
         [](Mirror& m) {
             m.answer("start-server.out", "cannot bind listener: Address already in use\n");
             m.answer("start-server.status", "1");
         },
         "/adb start-server, status 1): if another program holds 127.0.0.1:5037, stop it (ss -ltnp "
         "'sport = :5037' shows it), and run quorv-mirror again",
         "cannot bind listener: Address already in use\n"},
        {"adb server does not answer",
         [](Mirror& m) {
             m.quickLimits();
             m.answer("start-server.hang", "");
         },
         "/adb start-server did not answer within " + inSeconds(quick.start) +
             ": stop the adb server ("},
        {"device list fails, adb's own line first",
         [](Mirror& m) {
             m.answer("devices.err", "error: protocol fault (couldn't read status)\n");
             m.answer("devices.status", "1");
         },
         "/adb devices -l failed (status 1): see adb's message above",
         "error: protocol fault (couldn't read status)\n"},
        {"device list does not answer",
         [](Mirror& m) {
             m.quickLimits();
             m.answer("devices.hang", "");
         },
         "/adb devices -l did not answer within " + inSeconds(quick.list) +
             ": stop the adb server ("},
        {"no device list", [](Mirror& m) { m.answer("devices.out", "Android Debug Bridge\n"); },
         "printed no device list for 'devices -l' (first line: 'Android Debug Bridge'): name "
         "the real adb with --adb PATH"},
        // scrcpy reads at most 64 KiB, and refuses a list that fills them.
        {"a device list of 64 KiB",
         [](Mirror& m) { m.answer("devices.out", listingOfSize(65535)); },
         "/adb devices -l printed 65535 bytes or more, and scrcpy reads no device list that long "
         "(\"does not fit in 64Kb\"): name the real adb with --adb PATH"},
        // scrcpy takes 10.0.0.7:5555 for --serial=10.0.0.7 too, and 3.3's
        // parser reads a tab after the state as part of it.
        {"a USB serial 10.0.0.7 beside 10.0.0.7:5555",
         [](Mirror& m) {
             m.answer("devices.out",
                      deviceListing(usbDeviceLine("10.0.0.7") +
                                    "10.0.0.7:5555 device product:p model:M transport_id:9\n"));
         },
         "device 10.0.0.7 is listed more than once to scrcpy, which takes 10.0.0.7:5555 for it "
         "too"},
        {"a tab between the state and the fields",
         [](Mirror& m) {
             m.answer("devices.out",
                      deviceListing(testSerial + " device\tusb:1-4 model:M transport_id:7\n"));
         },
         "adb lists device R5CT1234ABC in a line that a scrcpy client of 3.3's code reads "
         "otherwise"},
        // 3. the device
        {"no device at all", [](Mirror& m) { m.answer("devices.out", deviceListing("")); },
         "adb lists no device: plug the device in by USB and turn on USB debugging"},
        {"no USB device in state device",
         [](Mirror& m) {
             m.answer("devices.out",
                      deviceListing(usbDeviceLine(testSerial, "unauthorized") + tcpLine));
         },
         "no USB device in state device (listed: R5CT1234ABC (unauthorized, usb), "
         "192.168.1.20:5555 (device)): plug one in by USB"},
        {"several USB devices, no serial",
         [](Mirror& m) {
             m.answer("devices.out",
                      deviceListing(usbDeviceLine("OTHER0000") + usbDeviceLine(testSerial)));
         },
         "several USB devices are listed (OTHER0000, R5CT1234ABC): choose one with --serial "
         "SERIAL"},
        {"serial not listed",
         [](Mirror& m) {
             m.extra = {"--serial", "ABSENT000"};
         },
         "device ABSENT000 is not listed by adb (listed: R5CT1234ABC (device, usb)): check the "
         "serial"},
        // A serial is the whole word: neither a prefix of a listed one nor
        // one that a listed serial begins.
        {"serial a prefix of the listed one",
         [](Mirror& m) {
             m.extra = {"--serial", "R5CT"};
         },
         "device R5CT is not listed by adb (listed: R5CT1234ABC (device, usb)): check the "
         "serial"},
        {"serial that the listed one is a prefix of",
         [](Mirror& m) {
             m.answer("devices.out", deviceListing(usbDeviceLine("R5CT")));
             m.extra = {"--serial", testSerial};
         },
         "device R5CT1234ABC is not listed by adb (listed: R5CT (device, usb)): check the "
         "serial"},
        {"serial listed twice",
         [](Mirror& m) {
             m.answer("devices.out", deviceListing(usbDeviceLine(testSerial) +
                                                   usbDeviceLine(testSerial, "device", "9")));
         },
         "device R5CT1234ABC is listed more than once"},
        {"device unauthorized",
         [](Mirror& m) {
             m.answer("devices.out", deviceListing(usbDeviceLine(testSerial, "unauthorized")));
             m.extra = {"--serial", testSerial};
         },
         "device R5CT1234ABC is unauthorized: accept the USB debugging prompt on the device"},
        {"device offline",
         [](Mirror& m) {
             m.answer("devices.out", deviceListing(usbDeviceLine(testSerial, "offline")));
             m.extra = {"--serial", testSerial};
         },
         "device R5CT1234ABC is in state 'offline', not device: reconnect it"},
        {"device without permissions",
         [](Mirror& m) {
             m.answer("devices.out",
                      deviceListing(usbDeviceLine(
                          testSerial,
                          "no permissions (user in plugdev group; are your udev rules wrong?);")));
             m.extra = {"--serial", testSerial};
         },
         "device R5CT1234ABC is in state 'no permissions': this user may not open it; add a "
         "udev rule for it"},
        {"the one device without permissions, no serial given",
         [](Mirror& m) {
             m.answer("devices.out", deviceListing(usbDeviceLine(
                                         testSerial, "no permissions (missing udev rules?);")));
         },
         "device R5CT1234ABC is in state 'no permissions': this user may not open it; add a "
         "udev rule for it"},
        {"device not on USB",
         [](Mirror& m) {
             m.answer(
                 "devices.out",
                 deviceListing("R5CT1234ABC  device product:p model:M device:d transport_id:7\n"));
             m.extra = {"--serial", testSerial};
         },
         "device R5CT1234ABC is not attached by USB (no usb: field): the gate admits only a USB "
         "device; plug it in by USB"},
        {"device without transport id",
         [](Mirror& m) {
             m.answer("devices.out", deviceListing("R5CT1234ABC  device usb:1-4 product:p\n"));
         },
         "adb lists device R5CT1234ABC without a transport_id: name the adb of Android SDK "
         "Platform-Tools with --adb PATH"},
        // 4. the scrcpy client
        {"scrcpy of another version",
         [](Mirror& m) {
             m.answer("version", "scrcpy " QUORV_TEST_OTHER_RELEASE
                                 " <https://github.com/Genymobile/scrcpy>\n");
         },
         "/scrcpy is scrcpy " QUORV_TEST_OTHER_RELEASE
         "; the gate admits only the launch of scrcpy " QUORV_ADB_SCRCPY_RELEASE
         ": install scrcpy " QUORV_ADB_SCRCPY_RELEASE
         " (with its own server file), or name it with --scrcpy PATH"},
        {"scrcpy without a version", [](Mirror& m) { m.answer("version", "usage: x\n"); },
         "/scrcpy --version does not report a scrcpy version (first line: 'usage: x')"},
        {"scrcpy not answering --version",
         [](Mirror& m) {
             m.quickLimits();
             m.answer("hang", "");
         },
         "/scrcpy --version did not answer within " + inSeconds(quick.version) +
             ": name scrcpy " QUORV_ADB_SCRCPY_RELEASE " with --scrcpy PATH"},
        // 6. the gate's preflight
        {"device reconnected after the listing",
         [](Mirror& m) {
             m.server = answering(deviceBlock({.transportId = "8"}));
             m.answer("devices-again.out", deviceListing(usbDeviceLine(testSerial, "device", "8")));
         },
         "device R5CT1234ABC changed between the listing and the gate's check: it is now on "
         "transport_id 8, not 7 (unplugged and plugged in again?); run quorv-mirror again"},
        {"device gone after the listing",
         [](Mirror& m) {
             m.server = answering("");
             m.answer("devices-again.out", deviceListing(""));
         },
         "changed between the listing and the gate's check: it is no longer listed"},
        {"device listed twice after the listing",
         [](Mirror& m) {
             m.server = answering("");
             m.answer("devices-again.out", deviceListing(usbDeviceLine(testSerial) +
                                                         usbDeviceLine(testSerial, "device", "8")));
         },
         "changed between the listing and the gate's check: it is now listed more than once; "
         "run quorv-mirror again"},
        {"device no longer on USB after the listing",
         [](Mirror& m) {
             m.server = answering("");
             m.answer("devices-again.out",
                      deviceListing("R5CT1234ABC  device product:p model:M transport_id:7\n"));
         },
         "changed between the listing and the gate's check: it is no longer listed as attached "
         "by USB; run quorv-mirror again"},
        {"server confirming no device, adb listing it",
         [](Mirror& m) { m.server = answering(deviceBlock({.transportId = "8"})); },
         "the gate could not confirm device R5CT1234ABC on transport_id 7 with the adb server on "
         "127.0.0.1:5037, though adb lists it unchanged"},
        {"serial the gate refuses",
         [](Mirror& m) { m.answer("devices.out", deviceListing(usbDeviceLine("R5CT+1234"))); },
         "the gate rejects QUORV_MIRROR_SERIAL='R5CT+1234': it must be 1 to 128 of A-Z a-z 0-9 _ "
         ". -"},
        {"transport id 0",
         [](Mirror& m) {
             m.answer("devices.out", deviceListing(usbDeviceLine(testSerial, "device", "0")));
         },
         "the gate rejects QUORV_MIRROR_TRANSPORT='0': it must be a decimal number from 1 to "
         "9007199254740991"},
        {"transport id above 2^53 - 1",
         [](Mirror& m) {
             m.answer("devices.out",
                      deviceListing(usbDeviceLine(testSerial, "device", "9007199254740992")));
         },
         "the gate rejects QUORV_MIRROR_TRANSPORT='9007199254740992'"},
        {"a gate rejecting start-server whose settings keep their rules",
         [&](Mirror& m) { m.standInGate(refuses, refuses); },
         "/odd-gate rejects start-server though every setting keeps its rule: name quorv-adb of "
         "this release with --gate PATH"},
        {"a gate answering start-server otherwise",
         [&](Mirror& m) { m.standInGate(refuses, "echo odd >&2; exit 3"); },
         "/odd-gate answered start-server with status 3 ('odd'): name quorv-adb with --gate PATH"},
        // Status 0 is not enough: the gate confirms in silence.
        {"a gate answering start-server with status 0 and a line",
         [&](Mirror& m) { m.standInGate(refuses, "echo confirmed; exit 0"); },
         "/odd-gate answered start-server with status 0 ('confirmed'): name quorv-adb with "
         "--gate PATH"},
        // 7. scrcpy: a client whose line says the admitted release, built for
        // no machine the kernel runs.
        {"scrcpy that cannot be started",
         [](Mirror& m) {
             fs::remove(m.scrcpy);
             fs::copy_file(FAKE_SCRCPY_BANNER_DIR "/fake-scrcpy-admitted", m.scrcpy);
             std::fstream file(m.scrcpy, std::ios::in | std::ios::out | std::ios::binary);
             file.seekp(18);  // e_machine
             file.write("\xff\xff", 2);
         },
         "/scrcpy: Exec format error"},
    };
    for (const Case& c : cases) {
        Mirror mirror;
        c.arrange(mirror);
        StandInServer server(mirror.server);
        Words args = mirror.arguments();
        if (mirror.serverFile.empty())
            args.erase(args.begin() + 4, args.begin() + 6);
        std::string fragment = c.fragment;
        if (const std::size_t at = fragment.find("{dir}"); at != std::string::npos)
            fragment.replace(at, 5, mirror.scratch.dir());
        expectFailure(mirror.run(args), mirror, 1, fragment, c.label, c.before);
    }
}

// The steps in the order that the reference gives: the programs and the server
// file, the adb server and the device list, the device, scrcpy's version,
// the gate's confirmation. Each run has two steps that would fail: the line
// is the earlier one's.
TEST(Launcher, TakesItsStepsInTheReadmesOrder)
{
    REQUIRE_SERVER_PORT();
    struct Case {
        std::string label;
        std::function<void(Mirror&)> arrange;
        std::string fragment;
    };
    const auto otherScrcpy = [](Mirror& m) {
        m.answer("version",
                 "scrcpy " QUORV_TEST_OTHER_RELEASE " <https://github.com/Genymobile/scrcpy>\n");
    };
    const std::vector<Case> cases = {
        {"the server file, then the adb server",
         [](Mirror& m) {
             m.serverFile += "-missing";
             m.answer("start-server.status", "1");
         },
         "-missing: name scrcpy's server file of version " QUORV_ADB_SCRCPY_RELEASE
         " with --server-file PATH"},
        {"the adb server, then the device list",
         [](Mirror& m) {
             m.answer("start-server.status", "1");
             m.answer("devices.status", "1");
         },
         "the adb server did not start ("},
        {"the device, then scrcpy's version",
         [&](Mirror& m) {
             m.extra = {"--serial", "ABSENT000"};
             otherScrcpy(m);
         },
         "device ABSENT000 is not listed by adb"},
        {"several devices, then scrcpy's version",
         [&](Mirror& m) {
             m.answer("devices.out",
                      deviceListing(usbDeviceLine("OTHER0000") + usbDeviceLine(testSerial)));
             otherScrcpy(m);
         },
         "several USB devices are listed (OTHER0000, R5CT1234ABC)"},
        {"scrcpy's version, then the gate's confirmation",
         [&](Mirror& m) {
             otherScrcpy(m);
             m.server = answering("");
         },
         "/scrcpy is scrcpy " QUORV_TEST_OTHER_RELEASE
         "; the gate admits only the launch of scrcpy " QUORV_ADB_SCRCPY_RELEASE},
    };
    for (const Case& c : cases) {
        Mirror mirror;
        c.arrange(mirror);
        StandInServer server(mirror.server);
        expectFailure(mirror.run(), mirror, 1, c.fragment, c.label);
    }
}

// In a network of its own the launcher stays to scrcpy's end and ends with
// scrcpy's status, after the run's adb server is stopped: shown with a
// stand-in gate, which needs no adb server in the run's network.
TEST(Launcher, EndsARunInANetworkOfItsOwnWithScrcpysStatus)
{
    if (serverNetwork != Network::Private)
        GTEST_SKIP() << "no private network namespace to stand for the machine's";
    struct Case {
        std::string label;
        std::string scrcpy;  // its shell words
        int status;
    };
    const std::vector<Case> cases = {
        {"scrcpy ends with 0", "exit 0", 0},
        {"scrcpy ends with 2, the device gone", "exit 2", 2},
        {"scrcpy ends with 1", "exit 1", 1},
        {"scrcpy ends by SIGTERM", "kill -TERM $$", 128 + SIGTERM},
    };
    for (const Case& c : cases) {
        Mirror mirror;
        std::erase(mirror.environment, "DISPLAY=:5");
        mirror.extra = {"--private-network"};
        mirror.standInGate("echo 'quorv-adb: request rejected' >&2; exit 1", "exit 0");
        fs::remove(mirror.scrcpy);
        writeFile(mirror.scrcpy,
                  "#!/bin/sh\n[ \"$1\" != --version ] || { cat \"${0%/*}/version\"; exit 0; }\n"
                  "echo \"$*\" >\"${0%/*}/scrcpy-ran\"\n" +
                      c.scrcpy + "\n",
                  fs::perms(0755));
        const ProgramRun run = mirror.run();
        if (refusesUserNamespace(run.err))
            GTEST_SKIP() << "this system gives the launcher no network of its own: " << run.err;
        EXPECT_EQ(run.status, c.status) << c.label << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.label;
        EXPECT_TRUE(fs::exists(mirror.scratch.dir() + "/scrcpy-ran")) << c.label;
        EXPECT_EQ(mirror.adbRuns(), join(startAndList, {"kill-server"})) << c.label;
    }
}

// Each program the launcher runs, hanging in itself or leaving a child of its
// own holding its output, in the program's group or in one of its own: the
// launcher stops the program's whole group at its limit, and every process
// below it in its session, and ends there with the line of that program,
// the same either way. Run against the build with short limits, each row a
// test of its own, so that the rows wait out their limits side by side.
std::string hangingScript(const std::string& before, const std::string& word,
                          const std::string& hang)
{
    const std::string how = hang == "child"   ? "{ sleep 30 & wait; exit 0; }"
                            : hang == "group" ? "exec /bin/bash -c 'set -m; sleep 30 & wait'"
                                              : "exec sleep 30";
    return "#!/bin/sh\n" + before + "[ \"$1\" != " + word + " ] || " + how + "\n";
}

struct LimitCase {
    std::string name;
    std::function<void(Mirror&, const std::string&)> arrange;  // given how it hangs
    std::chrono::milliseconds limit;
    std::string before, after;  // of the line, around "within <limit>"
};

const std::vector<LimitCase> limitCases = {
    {"gate_without_settings",
     [](Mirror& m, const std::string& hang) {
         m.gate = m.scratch.dir() + "/hanging-gate";
         writeFile(m.gate, hangingScript("", "version", hang), fs::perms(0755));
     },
     quick.gate, "/hanging-gate version did not answer", ": name the gate with --gate PATH"},
    {"adb_start_server",
     [](Mirror& m, const std::string& hang) { m.answer("start-server.hang", hang); }, quick.start,
     "/adb start-server did not answer", ": stop the adb server ("},
    {"adb_devices", [](Mirror& m, const std::string& hang) { m.answer("devices.hang", hang); },
     quick.list, "/adb devices -l did not answer", ": stop the adb server ("},
    {"scrcpy_version",
     [](Mirror& m, const std::string& hang) {
         writeFile(m.scrcpy, hangingScript("", "--version", hang), fs::perms(0755));
     },
     quick.version, "/scrcpy --version did not answer",
     ": name scrcpy " QUORV_ADB_SCRCPY_RELEASE " with --scrcpy PATH"},
    {"gate_confirming_the_device",
     [](Mirror& m, const std::string& hang) {
         m.gate = m.scratch.dir() + "/hanging-gate";
         writeFile(m.gate,
                   hangingScript("[ \"$1\" != version ] || { echo 'quorv-adb: request "
                                 "rejected' >&2; exit 1; }\n",
                                 "start-server", hang),
                   fs::perms(0755));
     },
     quick.gate, "/hanging-gate did not answer start-server", ": name quorv-adb with --gate PATH"},
    {"adb_devices_after_the_gate_could_not_confirm",
     [](Mirror& m, const std::string& hang) {
         m.server = answering(deviceBlock({.transportId = "8"}));
         m.answer("devices-again.out", deviceListing(usbDeviceLine(testSerial)));
         m.answer("devices-again.hang", hang);
     },
     quick.diagnosis, "/adb devices -l then did not answer", ": stop the adb server ("},
    {"adb_version_naming_the_adb_of_a_server_that_cannot_serve_the_gate",
     [](Mirror& m, const std::string& hang) {
         m.server = {receive(33), send("FAIL0014unknown host service")};
         m.answer("adb-version.hang", hang);
     },
     quick.diagnosis, "",
     "(adb version tells no version), and Debian's adb cannot serve that list"},
};

void PrintTo(const LimitCase& c, std::ostream* out)
{
    *out << c.name;
}

class LauncherLimit : public testing::TestWithParam<std::tuple<LimitCase, std::string>> {};

TEST_P(LauncherLimit, EndsAtTheLimitOfEachProgramItRuns)
{
    REQUIRE_SERVER_PORT();
    const auto& [c, hang] = GetParam();
    Mirror mirror;
    mirror.quickLimits();
    mirror.session = true;
    c.arrange(mirror, hang);
    StandInServer server(mirror.server);
    const auto start = std::chrono::steady_clock::now();
    const ProgramRun run = mirror.run();
    const auto took = std::chrono::steady_clock::now() - start;
    const std::string fragment =
        c.before.empty() ? c.after : c.before + " within " + inSeconds(c.limit) + c.after;
    expectFailure(run, mirror, 1, fragment, c.name);
    // Ends at its limit (the steps before it add a little), not when the
    // child's 30 s are over.
    EXPECT_GE(took, c.limit) << c.name;
    EXPECT_LT(took, c.limit + std::chrono::seconds(5)) << c.name;
    // Nothing is left in its session, a child in a group of its own neither.
    const std::vector<pid_t> left = leftInSession(run.pid, std::chrono::seconds(2));
    EXPECT_EQ(left, std::vector<pid_t>{}) << c.name << ": left running in its session";
    for (const pid_t stray : left)
        ::kill(stray, SIGKILL);
}

std::string limitRowName(const testing::TestParamInfo<LauncherLimit::ParamType>& row)
{
    const LimitCase& c = std::get<0>(row.param);
    const std::string& hang = std::get<1>(row.param);
    return c.name + (hang.empty()      ? "_hanging"
                     : hang == "child" ? "_its_child_hanging"
                                       : "_its_child_in_a_group_of_its_own_hanging");
}

INSTANTIATE_TEST_SUITE_P(Launcher, LauncherLimit,
                         testing::Combine(testing::ValuesIn(limitCases),
                                          testing::Values("", "child", "group")),
                         limitRowName);

// scrcpy's version, read from its executable where it keeps its first line
// once, and from a run of scrcpy --version where that is in any doubt: then
// only the line of that run counts. Never a client of another version.
TEST(Launcher, LearnsScrcpysVersionWithoutStartingItWhereThatIsCertain)
{
    REQUIRE_SERVER_PORT();
    const std::string banner = " <https://github.com/Genymobile/scrcpy>\n";
    const std::string& a = admittedRelease;
    const std::string& o = otherRelease;
    struct Case {
        std::string label;
        std::string client;         // a stand-in beside FAKE_SCRCPY_BANNER_DIR, or "script"
        std::string version;        // what its --version prints
        bool versionRun;            // scrcpy --version is run
        std::string fragment = "";  // of the failure line; none for a run that passes
    };
    const std::vector<Case> cases = {
        {"the admitted line once", "fake-scrcpy-admitted", "scrcpy " + o + banner, false},
        {"another version's line once", "fake-scrcpy-other", "scrcpy " + a + banner, false,
         "/scrcpy is scrcpy " + o + "; the gate admits only the launch of scrcpy " + a},
        {a + ".1 once", "fake-scrcpy-near", "scrcpy " + a + banner, false,
         "/scrcpy is scrcpy " + a + ".1; the gate admits only the launch of scrcpy " + a},
        {"two lines of two versions: --version says " + a, "fake-scrcpy-twice",
         "scrcpy " + a + banner, true},
        {"two lines of two versions: --version says " + o, "fake-scrcpy-twice",
         "scrcpy " + o + banner, true, "/scrcpy is scrcpy " + o + "; the gate admits only"},
        {"no line in the executable", "fake-scrcpy", "scrcpy " + a + banner, true},
        {"a script", "script", "scrcpy " + a + banner, true},
        {"a script that prints " + a + "0", "script", "scrcpy " + a + "0" + banner, true,
         "/scrcpy is scrcpy " + a + "0; the gate admits only"},
        {"a script that prints " + a + "-rc1", "script", "scrcpy " + a + "-rc1" + banner, true,
         "/scrcpy --version does not report a scrcpy version (first line: 'scrcpy " + a +
             "-rc1 <"},
        // A version word is digits and dots: the format string is none.
        {"a format string's line in the executable", "fake-scrcpy-format",
         "scrcpy " + a + banner, true},
        {"a script that prints ' " + a + "'", "script", "scrcpy  " + a + banner, true,
         "/scrcpy --version does not report a scrcpy version (first line: 'scrcpy  " + a + " <"},
    };
    for (const Case& c : cases) {
        Mirror mirror;
        fs::remove(mirror.scrcpy);
        if (c.client == "script")
            writeFile(mirror.scrcpy,
                      "#!/bin/sh\n[ \"$1\" != --version ] || { echo --version "
                      ">>\"${0%/*}/version-runs\"; "
                      "cat \"${0%/*}/version\"; exit 0; }\nexit 9\n",
                      fs::perms(0755));
        else
            fs::copy_file(c.client == "fake-scrcpy" ? std::string(FAKE_SCRCPY_BINARY)
                                                    : FAKE_SCRCPY_BANNER_DIR "/" + c.client,
                          mirror.scrcpy);
        mirror.answer("version", c.version);
        StandInServer server(mirror.server);
        mirror.extra = {"--check"};
        const ProgramRun run = mirror.run();
        EXPECT_EQ(fs::exists(mirror.scratch.dir() + "/version-runs"), c.versionRun) << c.label;
        if (!c.fragment.empty()) {
            expectFailure(run, mirror, 1, c.fragment, c.label);
            continue;
        }
        EXPECT_EQ(run.status, 0) << c.label << ": " << run.err;
        EXPECT_NE(run.out.find(" " + mirror.scrcpy + " --serial="), std::string::npos)
            << c.label << ": " << run.out;
    }
}

TEST(Launcher, RefusesAWrongCommandLineWithStatusTwo)
{
    struct Case {
        Words args;
        std::string fragment;
    };
    const std::vector<Case> cases = {
        {{"--frobnicate"}, "'--frobnicate' is unknown to quorv-mirror (see quorv-mirror --help)"},
        {{"view", "control"}, "'control' is one word too many: one mode, then only scrcpy options"},
        {{"--", "view", "x"}, "'x' is one word too many"},
        {{"View"}, "unknown mode 'View': view or control"},
        {{"--serial"}, "option --serial needs a value"},
        {{"--serial="}, "option --serial needs a value"},
        {{"--adb", ""}, "option --adb needs a value"},
        {{"--version", "view"}, "--version takes no other word"},
        // The launcher's options that take no value, given one.
        {{"--check=1"}, "'--check=1': --check takes no value"},
        {{"--pause-on-error=1", "view"}, "'--pause-on-error=1': --pause-on-error takes no value"},
        {{"--help=x"}, "'--help=x': --help takes no value"},
        {{"--version=1"}, "'--version=1': --version takes no value"},
        {{"-hx"}, "'-hx': -h takes no value"},
        // A word with a control character, shown as --serial's is.
        {{"vi\new"}, "unknown mode (with a control character): view or control"},
        {{"--frob\nnicate"}, "(with a control character) is unknown to quorv-mirror"},
        {{"view", "--max-size=8\n00"}, "(with a control character) changes how scrcpy starts"},
        // Serials that the gate never admits, refused before anything runs.
        {{"--serial", "R5CT 1234"},
         "--serial 'R5CT 1234' can never pass the gate, which admits only a serial of 1 to 128 "
         "of A-Z a-z 0-9 _ . -: it holds a character outside them"},
        {{"--serial=R5CT|1234"}, "--serial 'R5CT|1234' can never pass the gate"},
        {{"--serial", "R5CT\t1234"}, "--serial (with a control character) can never pass"},
        {{"--serial", "R5CT\n1234"}, "--serial (with a control character) can never pass"},
        {{"--serial", std::string(129, 'L')}, "it is 129 characters long"},
    };
    for (const Case& c : cases) {
        Mirror mirror;
        const ProgramRun run = mirror.run(c.args);
        expectFailure(run, mirror, 2, c.fragment, c.args[0]);
        EXPECT_EQ(mirror.adbRuns(), Words{}) << c.args[0];
    }
}

// The scrcpy options that pass in mode view (in both modes, and beside the
// recording that the list holds), and those that pass only in mode control,
// as the tests of the option table give them.
const std::vector<Words> bothModes = [] {
    std::vector<Words> view = mirror::test::bothModes;
    view.insert(view.end(), mirror::test::recordOnly.begin(), mirror::test::recordOnly.end());
    return view;
}();
using mirror::test::controlOnly;
using mirror::test::names;

Words flat(const std::vector<Words>& options)
{
    Words words;
    for (const Words& option : options)
        words.insert(words.end(), option.begin(), option.end());
    return words;
}

// Each mode, the default one, and scrcpy's options after the mode passed on
// word for word. The gate runs twice: first without settings, with no
// environment at all, to show that it refuses without them; then for
// start-server with exactly scrcpy's, as scrcpy will run it.
TEST(Launcher, StartsScrcpyWithExactlyTheOptionsAndEnvironmentOfEachMode)
{
    REQUIRE_SERVER_PORT();
    const Words both = flat(bothModes);
    const Words control = join(both, flat(controlOnly));
    const struct {
        std::string label;
        Words given;  // after the paths
        std::string mode;
        Words added;  // scrcpy's options given, after the launcher's
    } cases[] = {
        {"view", {"view"}, "view", {}},
        {"control", {"control"}, "control", {}},
        {"no mode given: view", {}, "view", {}},
        {"view, with scrcpy's options", join({"view"}, both), "view", both},
        {"control, with scrcpy's options", join({"control"}, control), "control", control},
    };
    for (const auto& c : cases) {
        Mirror mirror;
        StandInServer server(mirror.server);
        mirror.recordGate();
        mirror.extra = c.given;
        const ProgramRun run = mirror.run();
        EXPECT_EQ(run.status, 0) << c.label << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.label;
        const auto record = mirror.scratch.record();
        ASSERT_TRUE(record) << c.label << ": scrcpy was not started";
        EXPECT_EQ(record->args, join(join({mirror.scrcpy}, mirrorOptions(c.mode)), c.added))
            << c.label;
        EXPECT_EQ(record->environment, mirror.scrcpyEnvironment(c.mode)) << c.label;
        EXPECT_EQ(record->pid, run.pid) << c.label << ": scrcpy is not the launcher's process";
        EXPECT_EQ(mirror.adbRuns(), startAndList) << c.label;
        const std::vector<std::pair<Words, Words>> gateRuns = {
            {{"version"}, {}},
            {{"start-server"}, mirror.scrcpyEnvironment(c.mode)},
        };
        EXPECT_EQ(mirror.gateRuns(), gateRuns) << c.label;
        // The launcher's look at whether the server serves the list, and
        // the gate's preflight, are the two questions the adb server gets.
        EXPECT_EQ(server.finish(), serverRequest + serverRequest) << c.label;
    }
}

// --check: the settings, then the command that it would run, every word of
// both in the shell's quoting, scrcpy's options after the launcher's; no
// scrcpy started. Once with a run as the user's first try would have it
// (recorded, ended by itself) and once with an option of scrcpy 4.1's client.
TEST(Launcher, CheckPrintsTheSettingsAndTheCommandAndStartsNothing)
{
    REQUIRE_SERVER_PORT();
    const std::string xauthority = "XAUTHORITY=/tmp/it's here";
    const struct {
        std::string label;
        Words given;  // after the paths
        std::string mode;
        Words shown;  // scrcpy's options given, as --check shows them
        bool quoted;  // XAUTHORITY is `xauthority`, which needs quoting
    } cases[] = {
        {"control, a setting to quote", {"--check", "control"}, "control", {}, true},
        {"a first try's options",
         {"--check", "view", "--record=my session.mkv", "--time-limit", "5", "-f"},
         "view",
         {"'--record=my session.mkv'", "--time-limit", "5", "-f"},
         false},
        {"an option of scrcpy 4.1's client",
         {"--check", "view", "--render-fit=letterbox"},
         "view",
         {"--render-fit=letterbox"},
         false},
        // As refusal lines show them: no escape sequence reaches the terminal.
        {"a window title with an escape sequence",
         {"--check", "view", "--window-title=\x1b]2;owned\x07\x1b[2J"},
         "view",
         {"(with a control character)"},
         false},
    };
    for (const auto& c : cases) {
        Mirror mirror;
        StandInServer server(mirror.server);
        if (c.quoted)
            mirror.environment[3] = xauthority;
        mirror.extra = c.given;
        const ProgramRun run = mirror.run();
        std::string settings = "settings:\n";
        std::string command = "command:\n  env -i";
        for (std::string entry : mirror.scrcpyEnvironment(c.mode)) {
            if (c.quoted && entry.starts_with("XAUTHORITY="))
                entry = "'XAUTHORITY=/tmp/it'\\''s here'";
            settings += "  " + entry + "\n";
            command += " " + entry;
        }
        for (const std::string& word : join(join({mirror.scrcpy}, mirrorOptions(c.mode)), c.shown))
            command += " " + word;
        EXPECT_EQ(run.status, 0) << c.label << ": " << run.err;
        EXPECT_EQ(run.err, "") << c.label;
        EXPECT_EQ(run.out, settings + command + "\n") << c.label;
        EXPECT_FALSE(mirror.scratch.record()) << c.label << ": scrcpy was started";
        EXPECT_EQ(mirror.adbRuns(), startAndList) << c.label;
        EXPECT_EQ(server.finish(), serverRequest + serverRequest) << c.label;
    }
    // After the mode, --check is one of scrcpy's words, which it refuses.
    Mirror after;
    StandInServer server(after.server);
    after.extra = {"view", "--render-fit=letterbox", "--check"};
    const ProgramRun run = after.run();
    EXPECT_EQ(run.status, 2) << "--check after the mode is scrcpy's: " << run.err;
}

TEST(Launcher, RefusesEveryOtherScrcpyOptionWithItsReason)
{
    using namespace mirror::test::reason;
    struct Case {
        Words args;
        std::string fragment;
    };
    const std::vector<Case> cases = {
        // the server's launch
        {{"view", "--max-size=800"}, "'--max-size=800' " + launch},
        {{"view", "-m", "800"}, "'-m' " + launch},
        {{"control", "-b8M"}, "'-b8M' " + launch},
        {{"view", "--video-codec=h265"}, "'--video-codec=h265' " + launch},
        {{"view", "--camera-facing=front"}, "'--camera-facing=front' " + launch},
        {{"view", "-V", "debug"}, "'-V debug' " + launch},
        {{"view", "--verbosity=verbose"}, "'--verbosity=verbose' " + launch},
        {{"control", "--stay-awake"}, "'--stay-awake' " + launch},
        {{"control", "-w"}, "'-w' " + launch},
        {{"control", "--show-touches"}, "'--show-touches' " + launch},
        {{"view", "--list-encoders"}, "'--list-encoders' " + launch},
        {{"view", "--no-video"}, "'--no-video' " + launch},
        // more of adb
        {{"view", "--tcpip"}, "'--tcpip' " + adb},
        {{"view", "--tcpip=192.168.1.20:5555"}, "'--tcpip=192.168.1.20:5555' " + adb},
        {{"view", "--kill-adb-on-close"}, "'--kill-adb-on-close' " + adb},
        {{"view", "-p", "27199"}, "'-p' " + adb},
        {{"view", "--port=27183:27199"}, "'--port=27183:27199' " + adb},
        // around adb
        {{"view", "--otg"}, "'--otg' " + around},
        {{"control", "--keyboard=aoa"}, "'--keyboard=aoa' " + around},
        {{"control", "--mouse", "aoa"}, "'--mouse aoa' " + around},
        {{"control", "--gamepad=aoa"}, "'--gamepad=aoa' " + around},
        // elsewhere than the forwarded port
        {{"view", "--tunnel-port=27190"}, "'--tunnel-port=27190' " + elsewhere},
        {{"view", "--tunnel-host", "10.0.0.1"}, "'--tunnel-host' " + elsewhere},
        // the device
        {{"view", "-s", "OTHER0000"}, "'-s' " + device},
        {{"view", "--serial=OTHER0000"}, "'--serial=OTHER0000' " + device},
        {{"view", "-d"}, "'-d' " + device},
        {{"view", "-e"}, "'-e' " + device},
        {{"view", "--select-usb"}, "'--select-usb' " + device},
        // what the launcher and the mode give
        {{"control", "--no-control"}, "'--no-control' belongs to the mode: give view for it"},
        {{"view", "-n"}, "'-n' belongs to the mode"},
        {{"view", "--no-audio"}, "'--no-audio' is given to every run by quorv-mirror already"},
        {{"view", "--force-adb-forward"}, "'--force-adb-forward' is given to every run"},
        {{"view", "--audio-buffer=50"},
         "'--audio-buffer=50' is about audio, which every run leaves off"},
        {{"view", "--help"},
         "'--help' is scrcpy's own and starts no run: give --help or "
         "--version before the mode"},
        {{"view", "-v"}, "'-v' is scrcpy's own"},
        {{"view", "--check"}, "'--check' is quorv-mirror's own option: give it before the mode"},
        {{"control", "--pause-on-error"},
         "'--pause-on-error' is quorv-mirror's own option: give it before the mode"},
        // input in mode view
        {{"view", "--turn-screen-off"}, "'--turn-screen-off' " + control},
        {{"view", "-S"}, "'-S' " + control},
        {{"view", "-K"}, "'-K' " + control},
        {{"view", "--keyboard=uhid"}, "'--keyboard' " + control},
        {{"view", "--start-app", "org.example"}, "'--start-app' " + control},
        // playback off without a recording
        {{"view", "--no-window"}, "'--no-window' " + beside},
        {{"control", "-N"}, "'-N' " + beside},
        {{"view", "--no-video-playback", "--fullscreen"}, "'--no-video-playback' " + beside},
        // values and spellings
        {{"control", "--keyboard=disabled"},
         "'--keyboard=disabled' is refused: quorv-mirror passes --keyboard only as sdk or uhid"},
        {{"view", "--pause-on-exit", "if-error"},
         "'if-error' is one word too many: --pause-on-exit takes its value only after '=', as "
         "in --pause-on-exit=if-error"},
        {{"view", "-fN"}, "'-fN': give each short option as a word of its own"},
        {{"view", "--fullscreen=yes"}, "'--fullscreen=yes': --fullscreen takes no value"},
        {{"view", "--record"}, "option --record needs a value"},
        {{"view", "--fullscr"}, "'--fullscr' is unknown to quorv-mirror"},
        {{"view", "-f", "--", "-f"}, "'--' is one word too many"},
        {{"view", "--fullscreen", "--otg"}, "'--otg' " + around},
        // before the mode
        {{"--fullscreen"},
         "'--fullscreen' is an option of scrcpy: give it after the mode, as in: quorv-mirror "
         "view --fullscreen"},
        {{"--max-size=800", "view"}, "'--max-size=800' " + launch},
    };
    for (const Case& c : cases) {
        Mirror mirror;
        mirror.extra = c.args;
        const ProgramRun run = mirror.run();
        std::string label;
        for (const std::string& word : c.args)
            label += (label.empty() ? "" : " ") + word;
        expectFailure(run, mirror, 2, c.fragment, label);
        EXPECT_TRUE(run.err.ends_with(" (see quorv-mirror --help)\n")) << label;
        EXPECT_EQ(mirror.adbRuns(), Words{}) << label;
    }
}

// The option names of --help's lines "  -f, --fullscreen ..." after `heading`,
// up to the next line that does not begin with two blanks.
std::set<std::string> helpNames(const std::string& help, const std::string& heading)
{
    std::set<std::string> found;
    std::istringstream lines(help.substr(help.find("\n" + heading + "\n") + heading.size() + 2));
    for (std::string line; std::getline(lines, line) && line.starts_with("  ");) {
        std::istringstream words(line.substr(2, line.find("  ", 2) - 2));
        for (std::string word; words >> word;) {
            if (!word.starts_with("-"))
                continue;
            word = word.substr(0, word.find_first_of(",["));
            found.insert(word);
        }
    }
    return found;
}

// Whether `text` holds `name` where no letter, digit, '-' or '\\' follows it.
bool mentions(const std::string& text, const std::string& name)
{
    for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
        const char next = text[at + name.size()];
        if (std::isalnum(static_cast<unsigned char>(next)) == 0 && next != '-' && next != '\\')
            return true;
    }
    return false;
}

// The lists of --help, of the tests above, of the manual, of the
// reference's "The launcher" and of both shell completions are one list.
TEST(Launcher, HelpManualReadmeAndCompletionsListTheOptionsThatPassByMode)
{
    Mirror mirror;
    const ProgramRun help = mirror.run({"--help"});
    std::set<std::string> view = helpNames(help.out, "In both modes:");
    view.merge(helpNames(help.out, "Only beside a recording (--record):"));
    std::set<std::string> control = view;
    control.merge(helpNames(help.out, "Only in mode control:"));
    EXPECT_EQ(view, names(bothModes));
    std::set<std::string> tested = names(bothModes);
    tested.merge(names(controlOnly));
    EXPECT_EQ(control, tested);
    const std::string manual = mirror::test::fileText(LAUNCHER_SOURCE_DIR "/quorv-mirror.1.in");
    const std::string use = mirror::test::referenceSection(
        mirror::test::fileText(LAUNCHER_SOURCE_DIR "/../docs/reference.md"), "The launcher");
    for (const std::string& name : control) {
        EXPECT_TRUE(mentions(manual, mirror::test::roff(name))) << name << " is not in the manual";
        EXPECT_TRUE(mentions(use, "`" + name))
            << name << " is not in docs/reference.md's \"The launcher\"";
    }
    for (const auto& [mode, expected] : {std::pair{"view", view}, std::pair{"control", control}}) {
        for (const std::string shell : {"bash", "zsh"}) {
            const auto offers =
                mirror::test::completionOffers(shell, LAUNCHER_SOURCE_DIR "/completions", mode);
            if (offers) {
                EXPECT_EQ(*offers, expected) << shell << ", " << mode;
            } else {
                ADD_FAILURE() << "no " << shell << " (Debian packages bash-completion and zsh)";
            }
        }
    }
}

// Without paths given, and with words that are not absolute.
TEST(Launcher, FindsItsProgramsAndMakesEveryPathAbsolute)
{
    REQUIRE_SERVER_PORT();
    struct Case {
        std::string label;
        std::function<Words(Mirror&)> arrange;      // yields the arguments
        std::string adb, scrcpy, gate, serverFile;  // relative to the scratch directory
    };
    const std::vector<Case> cases = {
        {"gate beside the launcher, programs on PATH, server file beside scrcpy",
         [](Mirror& m) {
             fs::create_directory(m.scratch.dir() + "/bin");
             fs::copy_file(LAUNCHER_BINARY, m.scratch.dir() + "/bin/quorv-mirror");
             fs::create_symlink(GATE_BINARY, m.scratch.dir() + "/bin/quorv-adb");
             m.environment[0] = "PATH=" + m.scratch.dir() + ":/usr/bin:/bin";
             m.launcher = m.scratch.dir() + "/bin/quorv-mirror";
             return Words{"--check"};
         },
         "adb", "scrcpy", "bin/quorv-adb", "scrcpy-server"},
        // Its argv[0] is then the bare name, and the working directory holds
        // a program of the gate's name that is not the gate.
        {"gate beside the launcher's executable, the launcher run by a link on PATH",
         [](Mirror& m) {
             const std::string dir = m.scratch.dir();
             fs::create_directory(dir + "/bin");
             fs::create_directory(dir + "/links");
             fs::copy_file(LAUNCHER_BINARY, dir + "/bin/quorv-mirror");
             fs::create_symlink(GATE_BINARY, dir + "/bin/quorv-adb");
             fs::create_symlink(dir + "/bin/quorv-mirror", dir + "/links/quorv-mirror");
             fs::copy_file(m.adb, dir + "/quorv-adb");
             m.environment[0] = "PATH=" + dir + "/links:" + dir + ":/usr/bin:/bin";
             m.launcher = "quorv-mirror";
             return Words{"--check"};
         },
         "adb", "scrcpy", "bin/quorv-adb", "scrcpy-server"},
        // As a shell does, the search goes on past a file it cannot execute.
        {"adb on PATH after an adb that is not executable",
         [](Mirror& m) {
             fs::create_directory(m.scratch.dir() + "/plain");
             writeFile(m.scratch.dir() + "/plain/adb", "#!/bin/sh\nexit 9\n", fs::perms(0644));
             m.environment[0] = "PATH=" + m.scratch.dir() + "/plain:" + m.scratch.dir() +
                                ":/usr/bin:/bin";
             return Words{"--check", "--adb", "adb", "--gate", m.gate, "--scrcpy", m.scrcpy,
                          "--server-file", m.serverFile};
         },
         "adb", "scrcpy", "", "scrcpy-server"},
        // Run from a build tree (build/dev/launcher/quorv-mirror), where the
        // gate is one directory up.
        {"the gate one directory up, in the build tree that holds the launcher",
         [](Mirror& m) {
             const std::string top = m.scratch.dir() + "/build";
             fs::create_directories(top + "/launcher");
             fs::permissions(top, fs::perms(0755));
             fs::copy_file(LAUNCHER_BINARY, top + "/launcher/quorv-mirror");
             fs::copy_file(GATE_BINARY, top + "/quorv-adb");
             writeFile(top + "/CMakeCache.txt", "");
             m.environment[0] = "PATH=" + m.scratch.dir() + ":/usr/bin:/bin";
             m.launcher = top + "/launcher/quorv-mirror";
             return Words{"--check"};
         },
         "adb", "scrcpy", "build/quorv-adb", "scrcpy-server"},
        {"server file where an installed scrcpy keeps it",
         [](Mirror& m) {
             const std::string prefix = m.scratch.dir() + "/usr";
             fs::create_directories(prefix + "/bin");
             fs::create_directories(prefix + "/share/scrcpy");
             fs::copy_file(m.scrcpy, prefix + "/bin/scrcpy");
             fs::copy_file(m.scratch.dir() + "/version", prefix + "/bin/version");
             writeFile(prefix + "/share/scrcpy/scrcpy-server", "server file");
             return Words{
                 "--check", "--adb", m.adb, "--gate", m.gate, "--scrcpy", prefix + "/bin/scrcpy"};
         },
         "adb", "usr/bin/scrcpy", "", "usr/share/scrcpy/scrcpy-server"},
        {"server file from SCRCPY_SERVER_PATH, relative words",
         [](Mirror& m) {
             fs::create_directory(m.scratch.dir() + "/lib");
             writeFile(m.scratch.dir() + "/lib/server", "server file");
             m.environment.push_back("SCRCPY_SERVER_PATH=lib/../lib/server");
             return Words{"--check", "--adb",    "./adb",        "--gate",
                          m.gate,    "--scrcpy", "lib/../scrcpy"};
         },
         "adb", "scrcpy", "", "lib/server"},
        {"--server-file over SCRCPY_SERVER_PATH",
         [](Mirror& m) {
             m.environment[0] = "PATH=" + m.scratch.dir() + ":/usr/bin:/bin";
             m.environment.push_back("SCRCPY_SERVER_PATH=/nowhere/server");
             return Words{"--check",  "--adb",  "adb",           "--gate",       m.gate,
                          "--scrcpy", m.scrcpy, "--server-file", "scrcpy-server"};
         },
         "adb", "scrcpy", "", "scrcpy-server"},
        {"relative words under a CDPATH that holds directories of the same names",
         [](Mirror& m) {
             fs::create_directory(m.scratch.dir() + "/lib");
             fs::create_directory(m.home + "/lib");
             m.environment.push_back("CDPATH=" + m.home);
             return Words{"--check",       "--adb",         "lib/../adb",
                          "--gate",        m.gate,          "--scrcpy",
                          "lib/../scrcpy", "--server-file", "lib/../scrcpy-server"};
         },
         "adb", "scrcpy", "", "scrcpy-server"},
    };
    for (const Case& c : cases) {
        Mirror mirror;
        StandInServer server(mirror.server);
        const ProgramRun run = mirror.run(c.arrange(mirror));
        const std::string dir = mirror.scratch.dir();
        EXPECT_EQ(run.status, 0) << c.label << ": " << run.err;
        const std::string gate = c.gate.empty() ? mirror.gate : dir + "/" + c.gate;
        for (const std::string& entry :
             {"ADB=" + gate, "SCRCPY_SERVER_PATH=" + dir + "/" + c.serverFile,
              "QUORV_MIRROR_ADB=" + dir + "/" + c.adb})
            EXPECT_NE(run.out.find("\n  " + entry + "\n"), std::string::npos)
                << c.label << ": no " << entry << " in:\n"
                << run.out;
        EXPECT_NE(run.out.find(" " + dir + "/" + c.scrcpy + " --serial="), std::string::npos)
            << c.label << ":\n"
            << run.out;
    }
}

TEST(Launcher, AFailedWriteOfItsOwnOutputEndsInOneLine)
{
    REQUIRE_SERVER_PORT();
    struct Case {
        std::string option, what;
    };
    const std::vector<Case> cases = {
        {"--help", "the help text"},
        {"--version", "the version"},
        {"--check", "the settings and the command"},
    };
    for (const Case& c : cases) {
        Mirror mirror;
        StandInServer server(mirror.server);
        mirror.redirect = ">/dev/full";
        const ProgramRun run = mirror.run(
            c.option == "--check" ? join(mirror.arguments(), {c.option}) : Words{c.option});
        EXPECT_EQ(run.status, 1) << c.option;
        EXPECT_EQ(run.err, "quorv-mirror: could not write " + c.what + " to standard output\n")
            << c.option;
    }
}

// In a child before exec: the dispositions and mask that a shell started by
// a terminal has, whatever the test process set for itself.
void defaultSignals()
{
    for (int sig = 1; sig < NSIG; ++sig)
        ::signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A run with a terminal on its standard input and both outputs in one pipe.
struct TerminalRun {
    int status = -1;
    std::string output;
    bool waited = false;  // still running a while after its prompt
};

// Runs `mirror` on a new terminal and types `keys` once `prompt` is out.
TerminalRun runOnTerminal(const Mirror& mirror, const Words& args, const std::string& prompt,
                          const std::string& keys)
{
    TerminalRun result;
    const int terminal = mirror::test::openTerminal();
    int output[2];
    if (terminal < 0 || ::pipe2(output, O_CLOEXEC) != 0)
        return result;
    const Words argv =
        join({dash, "-c", "cd \"$0\" && exec \"$@\"", mirror.scratch.dir(), mirror.launcher}, args);
    StartHow how;
    how.session = true;
    how.terminal = ::ptsname(terminal);
    const pid_t pid = startProgram(dash, argv, mirror.environment, -1, output[1], output[1], how);
    ::close(output[1]);
    const auto readSome = [&](int milliseconds) {
        pollfd ready{output[0], POLLIN, 0};
        if (::poll(&ready, 1, milliseconds) <= 0)
            return false;
        char buffer[512];
        const ssize_t n = ::read(output[0], buffer, sizeof buffer);
        if (n <= 0)
            return false;
        result.output.append(buffer, static_cast<std::size_t>(n));
        return true;
    };
    while (result.output.find(prompt) == std::string::npos && readSome(20000)) {
    }
    // It waits where it reads its terminal, still running.
    result.waited = mirror::test::waitUntil([pid] { return mirror::test::readingFrom(pid, 0); });
    int status = 0;
    result.waited = result.waited && ::waitpid(pid, &status, WNOHANG) == 0;
    if (result.waited) {
        [[maybe_unused]] const ssize_t typed = ::write(terminal, keys.data(), keys.size());
        while (readSome(20000)) {
        }
        ::waitpid(pid, &status, 0);
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    ::close(output[0]);
    ::close(terminal);
    return result;
}

// Every failure of the launcher's own waits, whatever step it comes from: the
// command line before the mode and after it, the paths, the adb runs.
TEST(Launcher, PausesAfterItsOwnFailureUntilEnterWithPauseOnError)
{
    const std::string prompt = "Press Enter to close.";
    const std::string usage = " (see quorv-mirror --help)\n";
    struct Case {
        std::string label;
        Words args;
        int status;
        std::string line;
        std::function<void(Mirror&)> arrange = [](Mirror&) {};
        Words adbRuns = {};
    };
    const std::vector<Case> cases = {
        {"a failed step",
         {"--pause-on-error", "--adb", "/nonexistent/adb"},
         1,
         "quorv-mirror: no adb at /nonexistent/adb: "},
        {"a wrong command line",
         {"--pause-on-error", "sideways"},
         2,
         "quorv-mirror: unknown mode 'sideways': view or control" + usage},
        {"an option of the launcher's with a value",
         {"--pause-on-error", "--check=1"},
         2,
         "quorv-mirror: '--check=1': --check takes no value" + usage},
        {"--version beside another word",
         {"--pause-on-error", "--version", "view"},
         2,
         "quorv-mirror: --version takes no other word" + usage},
        {"a scrcpy option that selects the device, before the mode",
         {"--pause-on-error", "-s"},
         2,
         "quorv-mirror: '-s' selects the device"},
        {"a launch option",
         {"--pause-on-error", "view", "--max-size=800"},
         2,
         "quorv-mirror: '--max-size=800' changes how scrcpy starts its server"},
        {"an option asking more of adb",
         {"--pause-on-error", "view", "--tcpip"},
         2,
         "quorv-mirror: '--tcpip' asks adb for more than the gate admits"},
        {"an option around adb",
         {"--pause-on-error", "control", "--otg"},
         2,
         "quorv-mirror: '--otg' reaches the device around adb"},
        {"an option every run has",
         {"--pause-on-error", "view", "--no-audio"},
         2,
         "quorv-mirror: '--no-audio' is given to every run"},
        {"a serial the gate never admits",
         {"--pause-on-error", "--serial", "R5CT 1234"},
         2,
         "quorv-mirror: --serial 'R5CT 1234' can never pass the gate"},
        {"no device listed",
         {"--pause-on-error"},
         1,
         "quorv-mirror: adb lists no device: ",
         [](Mirror& m) { m.answer("devices.out", deviceListing("")); },
         startAndList},
        {"the adb server not started",
         {"--pause-on-error"},
         1,
         "quorv-mirror: the adb server did not start (",
         [](Mirror& m) { m.answer("start-server.status", "1"); },
         {"start-server"}},
    };
    for (const Case& c : cases) {
        for (const std::string keys : {"\n", "\x04"}) {  // Enter, and the end of input
            const std::string label = c.label + (keys == "\n" ? ", Enter" : ", end of input");
            Mirror mirror;
            c.arrange(mirror);
            const Words args = c.adbRuns.empty() ? c.args : join(c.args, mirror.arguments());
            const TerminalRun run = runOnTerminal(mirror, args, prompt, keys);
            EXPECT_TRUE(run.waited) << label << ": did not wait: " << run.output;
            EXPECT_EQ(run.status, c.status) << label << ": " << run.output;
            EXPECT_TRUE(run.output.starts_with(c.line)) << label << ": " << run.output;
            EXPECT_NE(run.output.find("\n" + prompt), std::string::npos) << label;
            EXPECT_EQ(mirror.adbRuns(), c.adbRuns) << label;
        }
        // Without a terminal it does not wait, and the line is all it writes.
        Mirror mirror;
        c.arrange(mirror);
        const ProgramRun run =
            mirror.run(c.adbRuns.empty() ? c.args : join(c.args, mirror.arguments()));
        EXPECT_EQ(run.status, c.status) << c.label;
        EXPECT_TRUE(run.err.starts_with(c.line)) << c.label << ": " << run.err;
        EXPECT_EQ(run.err.find(prompt), std::string::npos) << c.label;
    }
}

// The processes of session `session` that have not ended.
std::vector<pid_t> living(pid_t session)
{
    return mirror::test::livingIn(&mirror::test::ProcessStat::session, session);
}

// Whether a program of session `session` runs `sleep`, as the stand-in adb
// does where it hangs.
bool sleeping(pid_t session)
{
    for (const pid_t pid : living(session)) {
        const auto stat = mirror::test::statOf(pid);
        if (stat && stat->command == "sleep")
            return true;
    }
    return false;
}

// Starts the launcher of MIRROR in a session of its own, its output dropped
// or sent where STREAMS (shell words) say; with TERMINAL (a pseudo-terminal's
// side), that is the session's terminal.
pid_t startInSession(const Mirror& mirror, const std::string& streams = ">/dev/null 2>&1",
                     const std::string& terminal = "")
{
    const Words argv = join(
        {dash, "-c", "cd \"$0\" && exec \"$@\" " + streams, mirror.scratch.dir(), mirror.launcher},
        mirror.arguments());
    StartHow how;
    how.session = true;
    how.terminal = terminal;
    return startProgram(dash, argv, mirror.environment, -1, -1, -1, how);
}

// Ctrl-C (to the terminal's foreground group, which the program the launcher
// runs is not in), SIGTERM or SIGHUP while a program is timed: the launcher
// ends by that signal at once, and takes the program's whole group with it,
// a child that holds its output too.
TEST(Launcher, AnInterruptLeavesNothingRunning)
{
    REQUIRE_SERVER_PORT();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const std::string hang : {"", "child"}) {
            const std::string label = std::string(::strsignal(signal)) +
                                      (hang.empty() ? ", adb hanging" : ", adb's child hanging");
            Mirror mirror;
            mirror.answer("start-server.hang", hang);
            const pid_t pid = startInSession(mirror);
            ASSERT_GT(pid, 0);
            EXPECT_TRUE(mirror::test::waitUntil([pid] { return sleeping(pid); }))
                << label << ": adb did not start its sleep";
            EXPECT_EQ(mirror.adbRuns(), Words{"start-server"}) << label;
            EXPECT_GE(living(pid).size(), hang.empty() ? 2U : 3U)
                << label << ": not the launcher and adb";
            ::kill(signal == SIGINT ? -pid : pid, signal);
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
                << label << ": " << status;
            const std::vector<pid_t> left = leftInSession(pid, std::chrono::seconds(5));
            EXPECT_EQ(left, std::vector<pid_t>{}) << label << ": left running after the signal";
            for (const pid_t stray : left)
                ::kill(stray, SIGKILL);
        }
    }
}

using mirror::test::running;

// The PID namespace that the stand-in adb's server found itself in, as
// /proc/PID/ns/pid reads ("pid:[N]"); empty when none was written down.
std::string runNamespace(const Mirror& mirror)
{
    std::string link = readFile(mirror.scratch.dir() + "/pidns");
    while (link.ends_with('\n'))
        link.pop_back();
    return link;
}

bool ownNamespace(const std::string& link)
{
    std::error_code ignored;
    return fs::read_symlink("/proc/self/ns/pid", ignored).string() == link;
}

// The processes of the PID namespace LINK that have not ended, as this
// test's /proc shows them; none for this test's own namespace, of which a
// run of its own network must hold nothing.
std::vector<pid_t> inNamespace(const std::string& link)
{
    if (link.empty() || ownNamespace(link))
        return {};
    return mirror::test::living([&link](const mirror::test::ProcessStat& stat) {
        std::error_code ignored;
        return fs::read_symlink("/proc/" + std::to_string(stat.pid) + "/ns/pid", ignored)
                   .string() == link;
    });
}

// The processes of LINK still there after up to a second.
std::vector<pid_t> leftInNamespace(const std::string& link)
{
    std::vector<pid_t> left;
    mirror::test::waitUntil(
        [&] {
            left = inNamespace(link);
            return left.empty();
        },
        std::chrono::seconds(1));
    return left;
}

// Starts MIRROR's launcher in a network of its own, in a session of its own
// (with TERMINAL as its terminal, when given), and waits until the run's adb
// server has started and its step HANGING (start-server or devices) hangs.
// Yields the launcher's pid and the run's PID namespace.
std::pair<pid_t, std::string> hangInANetworkOfItsOwn(Mirror& mirror, const std::string& hanging,
                                                     const std::string& label,
                                                     const std::string& terminal = "")
{
    std::erase(mirror.environment, "DISPLAY=:5");
    mirror.extra = {"--private-network"};
    mirror.answer("start-server.daemon", "");
    mirror.answer(hanging + ".hang", "");
    const pid_t pid = startInSession(mirror, ">/dev/null 2>&1", terminal);
    EXPECT_GT(pid, 0) << label;
    const std::string step = hanging == "devices" ? "devices -l" : hanging;
    EXPECT_TRUE(mirror::test::waitUntil([&] {
        return !mirror.adbRuns().empty() && mirror.adbRuns().back() == step && sleeping(pid);
    })) << label
        << ": adb did not start its sleep in " << step;
    const std::string run = runNamespace(mirror);
    EXPECT_FALSE(ownNamespace(run)) << label << ": the run has no PID namespace of its own";
    EXPECT_FALSE(inNamespace(run).empty()) << label << ": no server started";
    return {pid, run};
}

// With --private-network the same signals, while start-server or the listing
// runs, first end the run: its adb server (a daemon, out of the launcher's
// session) stopped with kill-server, then the launcher ends by the signal.
TEST(Launcher, AnInterruptInANetworkOfItsOwnStopsTheRunsServerFirst)
{
    if (serverNetwork != Network::Private)
        GTEST_SKIP() << "no private network namespace to stand for the machine's";
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        for (const std::string hanging : {"start-server", "devices"}) {
            const std::string label = std::string(::strsignal(signal)) + " in " + hanging;
            Mirror mirror;
            // Ctrl-C comes from the terminal, to its foreground group.
            const int terminal = mirror::test::openTerminal();
            ASSERT_GE(terminal, 0) << "no pseudo-terminal";
            const auto [pid, run] =
                hangInANetworkOfItsOwn(mirror, hanging, label, ::ptsname(terminal));
            if (signal == SIGINT)
                EXPECT_EQ(::write(terminal, "\x03", 1), 1) << label;
            else
                ::kill(pid, signal);
            int status = 0;
            ::waitpid(pid, &status, 0);
            ::close(terminal);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
                << label << ": " << status;
            EXPECT_EQ(mirror.adbRuns().back(), "kill-server") << label;
            const std::vector<pid_t> left = leftInNamespace(run);
            EXPECT_EQ(left, std::vector<pid_t>{}) << label << ": the run's server outlived it";
            EXPECT_EQ(living(pid), std::vector<pid_t>{}) << label;
            for (const pid_t stray : left)
                ::kill(stray, SIGKILL);
        }
    }
}

// SIGKILL, or SIGQUIT, which the launcher does not catch, while start-server
// or the listing runs: the launcher stops nothing itself, and the kernel
// ends every process of the run's PID namespace behind it, the run's
// server included.
TEST(Launcher, NothingOfARunInANetworkOfItsOwnOutlivesAKilledLauncher)
{
    if (serverNetwork != Network::Private)
        GTEST_SKIP() << "no private network namespace to stand for the machine's";
    for (const int signal : {SIGKILL, SIGQUIT}) {
        for (const std::string hanging : {"start-server", "devices"}) {
            const std::string label = std::string(::strsignal(signal)) + " in " + hanging;
            Mirror mirror;
            const auto [pid, run] = hangInANetworkOfItsOwn(mirror, hanging, label);
            ::kill(pid, signal);
            int status = 0;
            ::waitpid(pid, &status, 0);
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
                << label << ": " << status;
            const std::vector<pid_t> left = leftInNamespace(run);
            EXPECT_EQ(left, std::vector<pid_t>{}) << label << ": left within a second";
            EXPECT_EQ(leftInSession(pid, std::chrono::seconds(1)), std::vector<pid_t>{}) << label;
            for (const pid_t stray : left)
                ::kill(stray, SIGKILL);
        }
    }
}

// What keeps a run from a network of its own is said before anything starts:
// an adb server on the machine's 127.0.0.1:5037 (here the test's network),
// named by its account, or a display that a network of its own does not
// reach. A program there that is not an adb server keeps nothing from the
// run.
TEST(Launcher, RefusesANetworkOfItsOwnItCannotHave)
{
    REQUIRE_SERVER_PORT();
    struct Case {
        std::string label;
        std::optional<std::vector<ServerStep>> machineServer;
        std::string display;
        std::string line;  // empty: the run goes on to start the adb server
    };
    const std::string account = "(uid " + std::to_string(::geteuid()) + ") answers as an adb "
                                "server on this machine's 127.0.0.1:5037, and a device is held by "
                                "one adb server at a time: stop it (adb kill-server stops it only "
                                "if it is an adb server), then start the run again";
    const std::vector<Case> cases = {
        {"an adb server on the machine's port",
         std::vector<ServerStep>{receive(16), send("OKAY00040029")}, "", account},
        {"a program on the machine's port that is not an adb server",
         std::vector<ServerStep>{receive(16), pause(3000)}, "", ""},
        {"X over TCP", std::nullopt, "DISPLAY=screens.example:0",
         "the X display 'screens.example:0' is reached over TCP, which a run in a network of its "
         "own cannot reach"},
        {"no X server at all", std::nullopt, "DISPLAY=:58231",
         "the X display ':58231' has no X server: neither /tmp/.X11-unix/X58231 nor its "
         "abstract socket answers; start the X server, or set DISPLAY to a display that runs"},
    };
    for (const Case& c : cases) {
        Mirror mirror;
        std::erase(mirror.environment, "DISPLAY=:5");
        if (!c.display.empty())
            mirror.environment.push_back(c.display);
        std::optional<StandInServer> server;
        if (c.machineServer)
            server.emplace(*c.machineServer);
        mirror.extra = {"--private-network", "view"};
        const ProgramRun run = mirror.run();
        if (c.line.empty()) {
            if (refusesUserNamespace(run.err))
                GTEST_SKIP() << "this system gives this user no user namespace: " << run.err;
            const Words runs = mirror.adbRuns();
            EXPECT_EQ(Words(runs.begin(), runs.begin() + std::min<std::ptrdiff_t>(1, std::ssize(runs))),
                      Words{"start-server"})
                << c.label << ": " << run.err;
        } else {
            expectFailure(run, mirror, 1, c.line, c.label);
            EXPECT_EQ(mirror.adbRuns(), Words{}) << c.label << ": adb was run";
        }
        if (server) {
            EXPECT_EQ(server->finish(), "000chost:version") << c.label;
        }
    }
}

// An ordinary user (uid 65534) whom the system gives no user namespace: one
// line that names the setting, and nothing started. The limit is lowered to
// 0 in a user namespace of the test's own, which the launcher starts in.
TEST(Launcher, NamesTheSettingWhenAUserNamespaceIsRefused)
{
    if (serverNetwork != Network::Private)
        GTEST_SKIP() << "no private network namespace to stand for the machine's";
    if (!canBecome(ordinaryUser))
        GTEST_SKIP() << "cannot become uid 65534 here: only root can (the tests do not run as "
                        "root)";
    Mirror mirror;
    std::erase(mirror.environment, "DISPLAY=:5");
    mirror.extra = {"--private-network", "view"};
    // Uid 65534 runs them from the scratch directory, which it owns.
    mirror.launcher = copyProgram(mirror.launcher, mirror.scratch.dir());
    mirror.gate = copyProgram(mirror.gate, mirror.scratch.dir());
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(mirror.scratch.dir()))
        ASSERT_EQ(::lchown(entry.path().c_str(), ordinaryUser, ordinaryUser), 0);
    ASSERT_EQ(::chown(mirror.scratch.dir().c_str(), ordinaryUser, ordinaryUser), 0);
    const std::string out = mirror.scratch.dir() + "/out";
    const std::string err = mirror.scratch.dir() + "/err";
    const Words argv = join({dash, "-c", "cd \"$0\" && exec \"$@\" >\"$0/out\" 2>\"$0/err\"",
                             mirror.scratch.dir(), mirror.launcher},
                            mirror.arguments());
    std::vector<char*> argPointers = pointers(argv);
    std::vector<char*> envPointers = pointers(mirror.environment);
    const pid_t pid = ::fork();
    if (pid == 0) {
        defaultSignals();
        if (::setgroups(0, nullptr) != 0 || ::setgid(ordinaryUser) != 0 ||
            ::setuid(ordinaryUser) != 0)
            ::_exit(120);
        ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
        if (::unshare(CLONE_NEWUSER) != 0)
            ::_exit(121);
        const int limit = ::open("/proc/sys/user/max_user_namespaces", O_WRONLY | O_CLOEXEC);
        if (limit < 0 || ::write(limit, "0\n", 2) != 2)
            ::_exit(122);
        ::close(limit);
        ::execve(dash.c_str(), argPointers.data(), envPointers.data());
        ::_exit(127);
    }
    ASSERT_GT(pid, 0);
    const int status = waitForExit(pid);
    if (status == 120)
        GTEST_SKIP() << "cannot become uid 65534 here (not root)";
    if (status == 121)
        GTEST_SKIP() << "this system gives uid 65534 no user namespace to lower the limit in";
    if (status == 122)
        GTEST_SKIP() << "user.max_user_namespaces cannot be lowered in a user namespace here";
    EXPECT_EQ(status, 1);
    EXPECT_EQ(readFile(err),
              "quorv-mirror: --private-network needs a user namespace, and user namespaces are "
              "turned off (user.max_user_namespaces is 0): an administrator can allow them with "
              "sysctl -w user.max_user_namespaces=10000\n");
    EXPECT_EQ(readFile(out), "");
    EXPECT_EQ(mirror.adbRuns(), Words{}) << "adb was run";
    EXPECT_FALSE(mirror.scratch.record()) << "scrcpy was started";
}

// A server that answers the gate's request with FAIL, as Debian's adb
// servers do, can confirm no device: right after start-server, before any
// device is listed, one line names it, its adb and that adb's version.
TEST(Launcher, NamesAServerThatCannotServeTheGateBeforeTheDevicesAreListed)
{
    REQUIRE_SERVER_PORT();
    struct Case {
        std::string label;
        std::string version;  // what adb version prints
        std::string named;
        std::string status = "0";
    };
    const std::vector<Case> cases = {
        {"Debian 12's adb",
         "Android Debug Bridge version 1.0.41\nVersion 29.0.6-debian\nInstalled as "
         "/usr/lib/android-sdk/platform-tools/adb\n",
         "Version 29.0.6-debian"},
        {"an adb without a Version line", "Android Debug Bridge version 1.0.41\n",
         "Android Debug Bridge version 1.0.41"},
        {"a version line with an escape", "Version 1\x1b[2J\n", "(with a control character)"},
        {"adb version failing", "", "adb version tells no version", "1"},
    };
    for (const Case& c : cases) {
        for (const Words& extra : {Words{"--check"}, Words{"view"}}) {
            const std::string label = c.label + ", " + extra[0];
            Mirror mirror;
            mirror.server = {receive(33), send("FAIL0014unknown host service")};
            StandInServer server(mirror.server);
            mirror.answer("devices.out", deviceListing(""));
            mirror.answer("adb-version.out", c.version);
            mirror.answer("adb-version.status", c.status);
            mirror.extra = extra;
            const ProgramRun run = mirror.run();
            EXPECT_EQ(run.status, 1) << label;
            EXPECT_EQ(run.out, "") << label;
            EXPECT_EQ(run.err,
                      "quorv-mirror: the adb server on 127.0.0.1:5037 does not serve the device "
                      "list that the gate reads (host:track-devices-proto-text), so the gate can "
                      "confirm no device: it is the server of " +
                          mirror.adb + " (" + c.named +
                          "), and Debian's adb cannot serve that list; install the adb of Android "
                          "SDK Platform-Tools and name it with --adb PATH (its start-server "
                          "replaces a server of another version)\n")
                << label;
            EXPECT_EQ(mirror.adbRuns(), (Words{"start-server", "version"})) << label;
            EXPECT_EQ(server.finish(), serverRequest) << label;
            EXPECT_FALSE(mirror.scratch.record()) << label;
        }
    }
}

// The launcher's lines on standard error with the timings made T.
Words stepLines(const std::string& err)
{
    static const std::regex timing("[0-9]+\\.[0-9][0-9] s");
    Words lines;
    std::istringstream text(std::regex_replace(err, timing, "T s"));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

// --verbose: a line as each program starts and one as it ends, with its
// time and status. Without it, one line for a program still running after
// 2 s, which says what the launcher waits for.
TEST(Launcher, SaysEachStepWithVerboseAndWhatItWaitsForWithout)
{
    REQUIRE_SERVER_PORT();
    for (const std::string last : {"--check", "view"}) {
        Mirror mirror;
        StandInServer server(mirror.server);
        mirror.extra = {"-v", last};
        const ProgramRun run = mirror.run();
        EXPECT_EQ(run.status, 0) << last << ": " << run.err;
        const std::string& adb = mirror.adb;
        const std::string& gate = mirror.gate;
        const std::string& scrcpy = mirror.scrcpy;
        Words expected = {
            "quorv-mirror: running " + gate + " version",
            "quorv-mirror: " + gate + " version: ended after T s, status 1",
            "quorv-mirror: running " + adb + " start-server",
            "quorv-mirror: " + adb + " start-server: ended after T s, status 0",
            "quorv-mirror: asking the adb server on 127.0.0.1:5037 for the device list that the "
            "gate reads (host:track-devices-proto-text)",
            "quorv-mirror: the adb server serves it, after T s",
            "quorv-mirror: running " + adb + " devices -l",
            "quorv-mirror: " + adb + " devices -l: ended after T s, status 0",
            "quorv-mirror: running " + scrcpy + " --version",
            "quorv-mirror: " + scrcpy + " --version: ended after T s, status 0",
            "quorv-mirror: running " + gate + " start-server",
            "quorv-mirror: " + gate + " start-server: ended after T s, status 0",
        };
        if (last == "view") {
            std::string command = "quorv-mirror: running " + scrcpy;
            for (const std::string& word : mirrorOptions("view"))
                command += " " + word;
            expected.push_back(command);
        }
        EXPECT_EQ(stepLines(run.err), expected) << last;
    }

    for (const bool verbose : {false, true}) {
        Mirror mirror;
        StandInServer server(mirror.server);
        mirror.answer("start-server.delay", "2.5");
        mirror.extra = {verbose ? "--verbose" : "--check"};
        const ProgramRun run = mirror.run();
        EXPECT_EQ(run.status, 0) << verbose << ": " << run.err;
        const std::string waiting = "quorv-mirror: waiting for the adb server to start (" +
                                    mirror.adb + " start-server, at most 60 seconds)\n";
        if (verbose)
            EXPECT_EQ(run.err.find("waiting"), std::string::npos) << run.err;
        else
            EXPECT_EQ(run.err, waiting);
    }
}

const std::string waitingLine =
    "quorv-mirror: waiting for a device: plug the device in by USB and allow USB debugging\n";

// Lists LINES, in one change, as adb's server changes its list.
void list(const Mirror& mirror, const std::string& lines)
{
    mirror.answer("devices.next", deviceListing(lines));
    fs::rename(mirror.scratch.dir() + "/devices.next", mirror.scratch.dir() + "/devices.out");
}

// The launcher of MIRROR with --wait and MORE, started with no device listed
// in a session of its own, once it has said that it waits.
pid_t startWaiting(Mirror& mirror, const Words& more)
{
    list(mirror, "");
    mirror.extra = join({"--wait"}, more);
    const pid_t pid = startInSession(mirror, ">\"$0/out\" 2>\"$0/err\"");
    mirror::test::waitUntil([&] { return !readFile(mirror.scratch.dir() + "/err").empty(); });
    return pid;
}

// Whether the launcher of MIRROR has listed the devices TIMES times.
bool listed(const Mirror& mirror, long times)
{
    const Words runs = mirror.adbRuns();
    return std::count(runs.begin(), runs.end(), "devices -l") >= times;
}

// Started with no device, quorv-mirror --wait view says once that it
// waits, and what it sees listed meanwhile; given the device, it runs. An
// interrupt while it waits ends it by that signal with nothing of it left.
TEST(Launcher, WaitsForTheDeviceAndEndsOnAnInterruptWhileItWaits)
{
    REQUIRE_SERVER_PORT();
    {
        Mirror mirror;
        StandInServer server(mirror.server);
        const pid_t pid = startWaiting(mirror, {"view"});
        ASSERT_GT(pid, 0);
        list(mirror, usbDeviceLine(testSerial, "unauthorized"));
        EXPECT_TRUE(mirror::test::waitUntil([&] {
            return readFile(mirror.scratch.dir() + "/err").find("still waiting") !=
                   std::string::npos;
        })) << "the device listed unauthorized was not seen";
        EXPECT_FALSE(mirror.scratch.record()) << "scrcpy was started before the device was";
        list(mirror, usbDeviceLine(testSerial));
        EXPECT_EQ(waitForExit(pid), 0);
        EXPECT_EQ(readFile(mirror.scratch.dir() + "/err"),
                  waitingLine +
                      "quorv-mirror: still waiting: device R5CT1234ABC is unauthorized: accept "
                      "the USB debugging prompt on the device\n");
        const auto record = mirror.scratch.record();
        ASSERT_TRUE(record) << "scrcpy was not started";
        EXPECT_EQ(record->args, join({mirror.scrcpy}, mirrorOptions("view")));
        const Words runs = mirror.adbRuns();
        EXPECT_GE(runs.size(), 4U);
        EXPECT_EQ(runs.front(), "start-server");
        EXPECT_EQ(std::count(runs.begin(), runs.end(), "devices -l"),
                  static_cast<std::ptrdiff_t>(runs.size()) - 1);
    }
    {
        Mirror mirror;
        const pid_t pid = startWaiting(mirror, {"view"});
        ASSERT_GT(pid, 0);
        // It looks again, and says no more.
        EXPECT_TRUE(mirror::test::waitUntil([&] { return listed(mirror, 2); }));
        EXPECT_EQ(readFile(mirror.scratch.dir() + "/err"), waitingLine);
        ::kill(-pid, SIGINT);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
        EXPECT_EQ(living(pid), std::vector<pid_t>{});
        EXPECT_FALSE(mirror.scratch.record()) << "scrcpy was started";
    }
}

// The same interrupt while a run in a network of its own waits: the run's
// adb server is stopped first.
TEST(Launcher, AnInterruptWhileARunInANetworkOfItsOwnWaitsStopsItsServer)
{
    if (serverNetwork != Network::Private)
        GTEST_SKIP() << "no private network namespace to stand for the machine's";
    Mirror mirror;
    std::erase(mirror.environment, "DISPLAY=:5");
    mirror.answer("start-server.daemon", "");
    const pid_t pid = startWaiting(mirror, {"--private-network", "view"});
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(mirror::test::waitUntil([&] { return listed(mirror, 2); }));
    EXPECT_EQ(readFile(mirror.scratch.dir() + "/err"), waitingLine);
    const std::string run = runNamespace(mirror);
    EXPECT_FALSE(ownNamespace(run)) << "the run has no PID namespace of its own";
    EXPECT_FALSE(inNamespace(run).empty()) << "no server started";
    // To the launcher alone: one sent to its whole group reaches the run
    // twice, once from the launcher outside it.
    ::kill(pid, SIGINT);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
    EXPECT_EQ(mirror.adbRuns().back(), "kill-server");
    const std::vector<pid_t> left = leftInNamespace(run);
    EXPECT_EQ(left, std::vector<pid_t>{}) << "the run's server outlived it";
    EXPECT_EQ(living(pid), std::vector<pid_t>{});
    EXPECT_FALSE(mirror.scratch.record()) << "scrcpy was started";
    for (const pid_t stray : left)
        ::kill(stray, SIGKILL);
}

// A shared run and, where the test has a network to stand for the
// machine's, a run in a network of its own: whether it is that, and its
// label.
std::vector<std::pair<bool, std::string>> runKinds()
{
    std::vector<std::pair<bool, std::string>> kinds = {{false, "a shared run"}};
    if (serverNetwork == Network::Private)
        kinds.emplace_back(true, "a network of its own");
    else
        std::cout << "no private network namespace: a network of its own is not tried\n";
    return kinds;
}

// The file whose line the launcher read is the file that runs: a stand-in
// gate renames a client of another version over scrcpy's path while it
// answers start-server, after the read and before the start, and the client
// read is the one that starts. In a shared run, and in a network of its own.
TEST(Launcher, StartsTheScrcpyFileWhoseVersionItRead)
{
    for (const auto& [own, label] : runKinds()) {
        Mirror mirror;
        const std::string dir = mirror.scratch.dir();
        fs::remove(mirror.scrcpy);
        fs::copy_file(FAKE_SCRCPY_BANNER_DIR "/fake-scrcpy-admitted", mirror.scrcpy);
        fs::copy_file(FAKE_SCRCPY_BANNER_DIR "/fake-scrcpy-other", dir + "/other");
        mirror.gate = dir + "/swapping-gate";
        writeFile(mirror.gate,
                  "#!/bin/sh\n[ \"$1\" != version ] || { echo 'quorv-adb: request rejected' >&2; "
                  "exit 1; }\nmv \"${0%/*}/other\" \"${0%/*}/scrcpy\"\n",
                  fs::perms(0755));
        if (own) {
            std::erase(mirror.environment, "DISPLAY=:5");
            mirror.extra = {"--private-network"};
        }
        const ProgramRun run = mirror.run();
        EXPECT_EQ(run.status, 0) << label << ": " << run.err;
        EXPECT_FALSE(fs::exists(dir + "/other")) << label << ": the gate did not swap the client";
        const std::string record = readFile(dir + "/record");
        EXPECT_NE(record.find("banner=scrcpy " QUORV_ADB_SCRCPY_RELEASE " <"), std::string::npos)
            << label << ": not the client read: " << record;
    }
}

// Every program that the launcher starts gets an environment built from
// nothing: adb, scrcpy --version and scrcpy each what the table gives it,
// whatever the caller's holds. A preload, a library path, CDPATH, adb's own
// variables and another device's serial stay behind.
TEST(Launcher, StartsEveryProgramWithAnEnvironmentOfItsOwn)
{
    REQUIRE_SERVER_PORT();
    Mirror mirror;
    StandInServer server(mirror.server);
    const std::string dir = mirror.scratch.dir();
    const Words keys = {"ADB_VENDOR_KEYS=" + mirror.home + "/keys",
                        "ANDROID_VENDOR_KEYS=" + mirror.home + "/more-keys"};
    mirror.environment =
        join(join(mirror.environment, keys),
             {"LD_PRELOAD=/nonexistent/libquorv-missing.so", "LD_LIBRARY_PATH=" + dir,
              "CDPATH=" + mirror.home, "ADB_LIBUSB=0", "TMPDIR=" + dir});
    mirror.recordAdbAndScrcpy();
    const ProgramRun run = mirror.run();
    EXPECT_EQ(run.status, 0) << run.err;
    const Words adb = join({"HOME=" + mirror.home, "PATH=/usr/bin:/bin", "TMPDIR=" + dir}, keys);
    const std::vector<std::pair<Words, Words>> adbRuns = {{{"start-server"}, adb},
                                                          {{"devices", "-l"}, adb}};
    EXPECT_EQ(Mirror::recordedRuns(dir, "adb"), adbRuns);
    const std::vector<std::pair<Words, Words>> scrcpyRuns = {
        {{"--version"}, mirror.passedToScrcpy()},
        {mirrorOptions("view"), mirror.scrcpyEnvironment("view")},
    };
    EXPECT_EQ(Mirror::recordedRuns(dir, "scrcpy"), scrcpyRuns);
}

// Runs MIRROR's launcher as Mirror::run does, from a caller that ignores
// IGNORED and blocks BLOCKED.
ProgramRun runWithSignals(const Mirror& mirror, const std::vector<int>& ignored,
                          const std::vector<int>& blocked)
{
    const Words argv = mirror.argv(mirror.arguments());
    std::vector<char*> argPointers = pointers(argv);
    std::vector<char*> envPointers = pointers(mirror.environment);
    const std::string out = mirror.scratch.dir() + "/launcher.out";
    const std::string err = mirror.scratch.dir() + "/launcher.err";
    sigset_t mask;
    sigemptyset(&mask);
    for (const int signal : blocked)
        sigaddset(&mask, signal);
    ProgramRun run;
    run.pid = ::fork();
    if (run.pid == 0) {
        defaultSignals();
        for (const int signal : ignored)
            ::signal(signal, SIG_IGN);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (outFd < 0 || errFd < 0 || ::dup2(outFd, 1) != 1 || ::dup2(errFd, 2) != 2)
            ::_exit(126);
        ::execve(dash.c_str(), argPointers.data(), envPointers.data());
        ::_exit(127);
    }
    run.status = waitForExit(run.pid);
    run.out = readFile(out);
    run.err = readFile(err);
    return run;
}

// A caller that ignores SIGCHLD (and SIGPIPE, SIGXFSZ, SIGUSR1) and blocks
// SIGINT, SIGUSR1 and SIGTERM: scrcpy starts with no signal blocked and none
// ignored but the SIGHUP that the caller ignored, as nohup does, in a
// shared run, where the launcher becomes scrcpy, as in a network of its own.
TEST(Launcher, StartsScrcpyWithASignalStateOfItsOwn)
{
    REQUIRE_SERVER_PORT();
    for (const auto& [own, label] : runKinds()) {
        Mirror mirror;
        std::optional<StandInServer> server;
        if (own) {
            // The gate of a run of its own asks the run's server, which the
            // test's network does not reach: a stand-in answers in its place.
            mirror.gate = mirror.scratch.dir() + "/gate";
            writeFile(mirror.gate,
                      "#!/bin/sh\n[ \"$1\" != version ] || { echo 'quorv-adb: request "
                      "rejected' >&2; exit 1; }\n",
                      fs::perms(0755));
            std::erase(mirror.environment, "DISPLAY=:5");
            mirror.extra = {"--private-network"};
        } else {
            server.emplace(mirror.server);
        }
        const ProgramRun run = runWithSignals(mirror, {SIGHUP, SIGCHLD, SIGPIPE, SIGXFSZ, SIGUSR1},
                                              {SIGINT, SIGUSR1, SIGTERM});
        EXPECT_EQ(run.status, 0) << label << ": " << run.err;
        const auto record = mirror.scratch.record();
        ASSERT_TRUE(record) << label << ": scrcpy was not started";
        EXPECT_EQ(record->ignoredSignals, std::vector<int>{SIGHUP}) << label;
        EXPECT_EQ(record->blockedSignals, std::vector<int>{}) << label;
    }
}

TEST(Launcher, AnswersHelpAndVersion)
{
    Mirror mirror;
    const ProgramRun version = mirror.run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, mirror::test::versionText);
    for (const std::string word : {"-h", "--help"}) {
        const ProgramRun help = mirror.run({word});
        EXPECT_EQ(help.status, 0) << word;
        EXPECT_TRUE(help.out.starts_with(mirror::test::usageLine)) << word;
        EXPECT_EQ(help.err, "") << word;
    }
    EXPECT_EQ(mirror.adbRuns(), Words{});
}

}  // namespace
