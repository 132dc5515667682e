// SPDX-License-Identifier: Apache-2.0
// The built gate, run as scrcpy runs it, with the recording stand-in adb.

#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

// Puts "-s" and the configured test serial in front of the words, the form in which scrcpy
// addresses a single device. The result is a new list, so the shared tables that are passed in
// stay as they were.
Words selected(const Words& words)
{
    return join({"-s", testSerial}, words);
}

// Works on its own copy of the entries, so the caller's list keeps the variable. The "=" is part
// of the compared prefix: without it, a name that merely begins another variable's name would
// remove that one too.
Words without(Words entries, const std::string& name)
{
    std::erase_if(entries, [&](const std::string& e) { return e.starts_with(name + "="); });
    return entries;
}

TEST(Gate, EndsWithAdbsStatus)
{
    // An exit status has eight bits, so 255 is the highest that can come through. 1 is also the
    // gate's own refusal status; 3 and 255 can't be mistaken for it.
    for (int status : {0, 1, 3, 255}) {
        Scratch scratch;
        const ProgramRun run = runGate({"devices", "-l"}, GateEnvironment{}.entries(scratch, status));
        EXPECT_EQ(run.status, status);
    }
}

TEST(Gate, PassesTheEnvironmentOnOnceByName)
{
    // Entries without "=" define no variable: they are dropped and claim no
    // name, so adb sees what getenv would ("HOME" then "HOME=/root" is HOME).
    Scratch scratch;
    // What adb should see, in order: LANG=C, DUP=first, ODD=a=b, HOME=/root and =nameless, then
    // the seven entries that entries() adds. ODD stays whole because a name ends at the first "=".
    GateEnvironment settings;
    settings.extra = {"LANG=C", "", "HOME", "DUP=first", "ODD=a=b", "HOME=/root",
                      "DUP=second", "=nameless", "=again", "LANG"};
    Words env = settings.entries(scratch);
    // Pushed after entries() has run, so it follows the working QUORV_MIRROR_ADB entry. Were the
    // last one to win, the handover would fail and the status below would not be 0.
    env.push_back("QUORV_MIRROR_ADB=/nonexistent/adb");  // a later duplicate is never read
    const ProgramRun run = runGate({"devices", "-l"}, env);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto record = scratch.record();
    ASSERT_TRUE(record);
    Words expected = env;
    // "=again" goes because "=nameless" has already claimed the empty name, and "DUP=second"
    // because of "DUP=first". The bare words go because they have no "=".
    for (const char* left : {"", "HOME", "DUP=second", "=again", "LANG"})
        std::erase(expected, left);
    // Takes off the QUORV_MIRROR_ADB duplicate. This relies on it still being last, which holds
    // because none of the erased strings equals it.
    expected.pop_back();
    EXPECT_EQ(record->environment, expected);
}

TEST(Gate, PassesAVastEnvironmentOnWhole)
{
    // Thousands of entries, half of them repeating a name, and values of
    // bytes that are not UTF-8: adb sees each name once, in order.
    Scratch scratch;
    GateEnvironment settings;
    Words expected;
    for (int i = 0; i < 4000; ++i) {
        // The literal ends right after \xfe, so the digits come from to_string at run time.
        // Written inside the literal, they would be read as more of the hex escape.
        const std::string entry = "V" + std::to_string(i) + "=\xff\xfe" + std::to_string(i);
        settings.extra.push_back(entry);
        // Follows its first entry directly, so V0 comes as "V0=" with its bytes and then as
        // "V0=again". The second must vanish without disturbing the order of the entries around
        // it.
        settings.extra.push_back("V" + std::to_string(i) + "=again");
        expected.push_back(entry);
    }
    // Four bytes of "BIG=", 131064 of value and the zero byte make 131069, three short of the
    // 131072 that Linux accepts for a single string with 4 KiB pages.
    settings.extra.push_back("BIG=" + std::string(128 * 1024 - 8, 'b'));
    expected.push_back(settings.extra.back());
    const Words env = settings.entries(scratch);
    // The 7 is the number of entries that GateEnvironment::entries() appends behind extra. It has
    // to change whenever a setting is added or removed there, or this range starts at the wrong
    // entry.
    expected.insert(expected.end(), env.end() - 7, env.end());
    EXPECT_EQ(runGate({"devices", "-l"}, env).status, 0);
    const auto record = scratch.record();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->environment, expected);
}

TEST(Gate, ReadsASettingFromItsFirstEntryOnly)
{
    // An entry without "=" is no entry of the variable: the setting is read
    // from the first real one, as scrcpy read it.
    Scratch scratch;
    Words env = GateEnvironment{}.entries(scratch);
    // Placed at the very front, so a lookup that matched the name without requiring "=" would stop
    // at these two and miss the real settings further back.
    env.insert(env.begin(), {"QUORV_MIRROR_ADB", "QUORV_MIRROR_MODE"});
    EXPECT_EQ(runGate({"devices", "-l"}, env).status, 0);
    const auto record = scratch.record();
    ASSERT_TRUE(record);
    // The first recorded argument is the name under which adb was started. It shows that the path
    // came from the real entry.
    EXPECT_EQ(record->args.front(), FAKE_ADB_BINARY);

    Scratch refused;
    env = GateEnvironment{}.entries(refused);
    // The good entry is still in the list, further back. A refusal therefore shows that the gate
    // judges the first real entry and does not go on to a later one that would pass.
    env.insert(env.begin(), "QUORV_MIRROR_ADB=relative/adb");
    expectRefusal(runGate({"devices", "-l"}, env), refused, rejectedLine, "first entry relative");
}

TEST(Gate, ReportsAFailedHandover)
{
    Scratch scratch;
    // A script that would run if its mode allowed it. Without any execute bit, execve fails even
    // for root, so the case holds under every user.
    const std::string plainFile = scratch.dir() + "/not-executable";
    // The temporary stream is destroyed at the end of the statement, which writes the text and
    // closes the file before its mode is changed and the gate is run.
    std::ofstream(plainFile) << "#!/bin/sh\nexit 0\n";
    ::chmod(plainFile.c_str(), 0644);
    // Executable itself, but its first line names an interpreter that does not exist. The kernel
    // finds that out during execve, which then fails although the file is there.
    const std::string script = scratch.dir() + "/no-interpreter";
    std::ofstream(script) << "#!/nonexistent/interpreter\n";
    ::chmod(script.c_str(), 0755);
    // All four paths are absolute, so they pass as settings and fail at the execution itself. That
    // is why notExecutedLine is expected here and not rejectedLine.
    for (const std::string& adb :
         {scratch.dir() + "/missing", std::string("/"), plainFile, script}) {
        GateEnvironment settings;
        settings.adb = adb;
        const ProgramRun run = runGate({"devices", "-l"}, settings.entries(scratch));
        expectRefusal(run, scratch, notExecutedLine, adb);
    }
}

TEST(Gate, RefusesEveryRequestWhenASettingIsBad)
{
    REQUIRE_SERVER_PORT();
    struct Bad {
        const char* name;
        // Points to the member of GateEnvironment that the row spoils, so that one loop can
        // overwrite any of the five settings. A null pointer marks the row that leaves them all
        // good.
        std::string GateEnvironment::*field;
        // The longest value here is 131008 characters. With "QUORV_MIRROR_SERIAL=" and the zero
        // byte the entry takes 131029 bytes, still under the 131072 for one string, so the system
        // passes it on and the gate has to refuse it.
        std::string value;
    };
    // The first row changes nothing: the same set-up admits every shape.
    const Bad cases[] = {
        {"every setting good", nullptr, ""},
        {"adb empty", &GateEnvironment::adb, ""},
        {"adb relative", &GateEnvironment::adb, "bin/adb"},
        {"server empty", &GateEnvironment::server, ""},
        {"server relative", &GateEnvironment::server, "scrcpy-server"},
        {"serial empty", &GateEnvironment::serial, ""},
        {"serial of 129 characters", &GateEnvironment::serial, std::string(129, 'a')},
        {"serial of host and port", &GateEnvironment::serial, "192.168.1.20:5555"},
        {"serial with a blank", &GateEnvironment::serial, "R5CT 1234"},
        {"transport zero", &GateEnvironment::transport, "0"},
        {"transport above 2^53 - 1", &GateEnvironment::transport, "9007199254740992"},
        {"transport with a sign", &GateEnvironment::transport, "+7"},
        {"transport with a line feed", &GateEnvironment::transport, "7\n"},
        {"transport empty", &GateEnvironment::transport, ""},
        {"mode View", &GateEnvironment::mode, "View"},
        {"mode CONTROL", &GateEnvironment::mode, "CONTROL"},
        {"mode with a blank", &GateEnvironment::mode, "view "},
        {"mode empty", &GateEnvironment::mode, ""},
        {"huge value", &GateEnvironment::serial, std::string(128 * 1024 - 64, 'a')},
        {"not UTF-8", &GateEnvironment::mode, "vi\xff\xfe"},
    };
    // Stays up for all rows. The good row needs its answers, and the bytes collected over the
    // whole test show at the end whether a refused request got as far as asking.
    StandInServer server(answering(deviceBlock({})));
    for (const Bad& c : cases) {
        for (const Words& request : everyShape) {
            // A fresh directory for each run: a record left by an admitted request would otherwise
            // make the next refusal look as if adb had been run.
            Scratch scratch;
            GateEnvironment settings;
            if (c.field == nullptr) {
                expectAdmission(runGate(request, settings.entries(scratch)), scratch, request,
                                c.name);
                continue;
            }
            // Overwrites one setting and leaves the other four good, so a refusal can be put down
            // to this value alone.
            settings.*c.field = c.value;
            expectRefusal(runGate(request, settings.entries(scratch)), scratch, rejectedLine,
                          c.name);
        }
    }
    const char* names[] = {"QUORV_MIRROR_ADB", "SCRCPY_SERVER_PATH", "QUORV_MIRROR_SERIAL",
                           "QUORV_MIRROR_TRANSPORT", "QUORV_MIRROR_MODE"};
    // An unset variable is a case of its own beside the empty values above: the entry is missing
    // altogether, so a lookup finds nothing instead of "".
    for (const char* name : names) {
        Scratch scratch;
        const ProgramRun run =
            runGate({"devices", "-l"}, without(GateEnvironment{}.entries(scratch), name));
        expectRefusal(run, scratch, rejectedLine, std::string(name) + " unset");
    }
    // Only the good settings' start-server and forward asked.
    EXPECT_EQ(server.finish(), serverRequest + serverRequest);
}

TEST(Gate, RefusesEveryOtherShapeWithoutAskingTheServer)
{
    REQUIRE_SERVER_PORT();
    // The longest word that the system passes: 128 KiB with its zero byte.
    const std::string huge(128 * 1024 - 1, 'x');
    // Several rows differ from an accepted request in one detail: a capital "-S", a blank behind
    // the serial, "-L" for "-l", or a word too many. They pin the comparison of words as exact.
    const Words cases[] = {
        {},
        {""},
        {"start-server", "now"},
        {"devices"},
        {"devices", "-L"},
        {"devices", "-l", "-l"},
        {"kill-server"},
        {"shell", "id"},
        {"-s", testSerial},
        {"-S", testSerial, "forward", "tcp:27183", testSocketName},
        {"-s", testSerial + " ", "forward", "tcp:27183", testSocketName},
        {"-s", "other", "forward", "tcp:27183", testSocketName},
        {"-t", "7", "forward", "tcp:27183", testSocketName},
        selected({"shell", "id"}),
        selected({"forward", "tcp:27183", "tcp:27183"}),
        selected({"forward", "--no-rebind", "tcp:27183", testSocketName}),
        selected({"push", "/etc/passwd", "/data/local/tmp/scrcpy-server.jar"}),
        selected(join(launchPrefix, {"log_level=info"})),
        selected(join(launchPrefix, launchOptions("control"))),
        {huge},
        {"-s", huge, huge},
        selected({huge, huge, huge}),
        {"\xff\xfe", "\x80"},
    };
    // A server that would answer properly is listening, so a request that slipped through would be
    // counted instead of failing for want of a server.
    StandInServer server(answering(deviceBlock({})));
    for (const Words& request : cases) {
        Scratch scratch;
        // The empty request has no first word to read, so it gets a label of its own. Cutting at
        // 20 characters keeps the 131071-character words out of the failure messages.
        const std::string label = request.empty() ? "(empty)" : request[0].substr(0, 20);
        expectRefusal(runGate(request, GateEnvironment{}.entries(scratch)), scratch, rejectedLine,
                      label);
    }
    // Counts connections and not received bytes, which also catches a connection over which
    // nothing was sent. It has to stand before the accepted shapes, since some of those do
    // connect.
    EXPECT_EQ(server.connections(), 0);
    // The same set-up admits the accepted shapes.
    for (const Words& request : everyShape) {
        Scratch scratch;
        expectAdmission(runGate(request, GateEnvironment{}.entries(scratch)), scratch, request,
                        request[0]);
    }
}

TEST(Gate, RefusesAProcessWithoutAProgramName)
{
    Scratch scratch;
    // Calls runProgram directly because runGate puts the program's name in front. With an empty
    // list, the argument array holds nothing but its closing null pointer.
    const ProgramRun run = runProgram(GATE_BINARY, {}, GateEnvironment{}.entries(scratch));
    expectRefusal(run, scratch, rejectedLine, "no argv[0]");
    Scratch named;
    // The same route with a name in place: its success shows that the refusal above came from the
    // missing name and not from this way of starting the gate.
    const Words argv = {GATE_BINARY, "devices", "-l"};
    expectAdmission(runProgram(GATE_BINARY, argv, GateEnvironment{}.entries(named)), named,
                    {"devices", "-l"}, "a program name and a request");
}

TEST(Gate, AnswersStartServerItself)
{
    REQUIRE_SERVER_PORT();
    {
        // The inner block ends the server's life. Its port has to be free again before the next
        // server binds it, and unused for the last case.
        StandInServer server(answering(deviceBlock({})));
        Scratch scratch;
        const ProgramRun run = runGate({"start-server"}, GateEnvironment{}.entries(scratch));
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        EXPECT_FALSE(scratch.record());
        // finish() returns all that the gate sent, drained bytes included. Equality therefore
        // means one request, with nothing behind it and no second connection that sent anything.
        EXPECT_EQ(server.finish(), serverRequest);
    }
    {
        StandInServer server(answering(deviceBlock({.state = "OFFLINE"})));
        Scratch scratch;
        expectRefusal(runGate({"start-server"}, GateEnvironment{}.entries(scratch)), scratch,
                      changedLine, "offline");
    }
    // Both servers are gone by now, so nothing of this test listens on the port. The gate must
    // report that with the same line as a device in the wrong state.
    Scratch scratch;
    expectRefusal(runGate({"start-server"}, GateEnvironment{}.entries(scratch)), scratch, changedLine,
                  "no server");
}

// A request and the words that adb must receive for it. Mode and transport id come last with
// defaults, so a row names them only where it departs from them.
struct Admitted {
    const char* name;
    Words request;
    Words adbWords;  // behind the server words
    std::string mode = "view";
    std::string transport = testTransport;
};

// adb runs as the gate's own process, with the request's words, the gate's
// streams and the signal state that the gate was started with: default
// dispositions and an empty mask, whatever the gate did on the way.
TEST(Gate, HandsAdmittedRequestsToAdbAsItsOwnProcess)
{
    REQUIRE_SERVER_PORT();
    // Reversed options must be accepted, yet adb must get them in the order of launchOptions().
    // The expected words below are therefore built from the unshuffled list.
    Words shuffled = launchOptions("control");
    std::reverse(shuffled.begin(), shuffled.end());
    // What adb gets for a plain forward request: "--no-rebind" is added by the gate and does not
    // occur in the request.
    const Words forward = {"forward", "--no-rebind", "tcp:27183", testSocketName};
    const Admitted cases[] = {
        {"devices -l", {"devices", "-l"}, {"devices", "-l"}},
        {"push",
         selected({"push", testServerPath, "/data/local/tmp/scrcpy-server.jar"}),
         {"-t", testTransport, "push", testServerPath, "/data/local/tmp/scrcpy-server.jar"}},
        {"forward", selected({"forward", "tcp:27183", testSocketName}),
         join({"-t", testTransport}, forward)},
        {"forward removal",
         selected({"forward", "--remove", "tcp:027199"}),
         {"-t", testTransport, "forward", "--remove", "tcp:027199"}},
        {"launch in mode control", selected(join(launchPrefix, shuffled)),
         join({"-t", testTransport}, join(launchPrefix, launchOptions("control"))), "control"},
        {"launch in mode view", selected(join(launchPrefix, join({"control=false"}, shuffled))),
         join({"-t", testTransport}, join(launchPrefix, launchOptions("view")))},
        // The transport id's bounds, and its digits pinned as written.
        {"the lowest transport id", selected({"forward", "tcp:27183", testSocketName}),
         join({"-t", "1"}, forward), "control", "1"},
        {"the highest transport id", selected({"forward", "tcp:27183", testSocketName}),
         join({"-t", "9007199254740991"}, forward), "view", "9007199254740991"},
        {"leading zeros of the transport id", selected({"forward", "tcp:27183", testSocketName}),
         join({"-t", "007"}, forward), "view", "007"},
    };
    for (const Admitted& c : cases) {
        // The server reports the same id as the setting, character for character. With "007" on
        // both sides, the words expected for adb contain "007" as well, not 7.
        StandInServer server(answering(deviceBlock({.transportId = c.transport})));
        Scratch scratch;
        GateEnvironment settings;
        settings.mode = c.mode;
        settings.transport = c.transport;
        // The input goes into the gate's standard input and must turn up in adb's record, which
        // shows that the gate has not read any of it on the way.
        const ProgramRun run = runGate(c.request, settings.entries(scratch, 0), "input for adb");
        EXPECT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(run.out, "adb output\n") << c.name;
        EXPECT_EQ(run.err, "adb diagnostics\n") << c.name;
        const auto record = scratch.record();
        ASSERT_TRUE(record) << c.name;
        EXPECT_EQ(record->args, join({FAKE_ADB_BINARY}, serverArgs(c.adbWords))) << c.name;
        // exec keeps the process id, while an adb started as a child would have another one.
        EXPECT_EQ(record->pid, run.pid) << c.name;
        EXPECT_EQ(record->input, "input for adb") << c.name;
        // startProgram closes everything above 2 in the gate, so a further number here would be a
        // descriptor that the gate opened, such as its connection to the server, and left open
        // across exec.
        EXPECT_EQ(record->descriptors, (std::vector<int>{0, 1, 2})) << c.name;
        // An ignored signal stays ignored across exec, unlike one with a handler. A gate that
        // ignores SIGPIPE for its own writes has to undo that before the handover.
        EXPECT_EQ(record->ignoredSignals, std::vector<int>{}) << c.name;
        EXPECT_EQ(record->blockedSignals, std::vector<int>{}) << c.name;
        // The rows that begin with "-s" concern one device and ask the server exactly once.
        // "devices -l" reaches adb without any question.
        EXPECT_EQ(server.finish(), c.request[0] == "-s" ? serverRequest : "") << c.name;
    }
}

// The exit status (or 128 + signal) of `argv` run with `errFd` as its
// standard error, default signal dispositions (the test process ignores
// SIGPIPE) and an empty environment.
int statusWritingTo(int errFd, const Words& argv)
{
    // The two -1 leave standard input and output as the test has them. A death by signal comes
    // back as 128 plus its number, 141 for SIGPIPE, so it can't pass for status 1.
    return waitForExit(startProgram(argv[0], argv, {}, -1, -1, errFd));
}

TEST(Gate, EndsWithStatusOneWhateverBecomesOfTheRefusalLine)
{
    // A pipe whose reader has gone would raise SIGPIPE, a file under a size
    // limit of 0 SIGXFSZ: neither may end the gate in place of its status.
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    ::close(pipeFds[0]);
    // The read end is already closed, so the write has no reader from the start. "bogus" with an
    // empty environment is refused, which makes the gate write its line.
    EXPECT_EQ(statusWritingTo(pipeFds[1], {GATE_BINARY, "bogus"}), 1) << "reader gone";
    ::close(pipeFds[1]);

    Scratch scratch;
    const std::string errPath = scratch.dir() + "/stderr";
    const int file = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(file, 0);
    // prlimit sets the limit on itself and then executes the gate in the same process, so the
    // status that comes back is the gate's.
    EXPECT_EQ(statusWritingTo(file, {"/usr/bin/prlimit", "--fsize=0", "--", GATE_BINARY, "bogus"}),
              1)
        << "file size limit 0";
    ::close(file);
}

}  // namespace
