// SPDX-License-Identifier: Apache-2.0
// A real scrcpy client, started through quorv-mirror (or run directly with
// the gate as its adb), against stand-ins of everything beyond the computer:
// the adb server on 127.0.0.1:5037, an adb that answers the gate's
// handovers, and the device's side of the forwarded port, which answers as
// scrcpy's server does. Xvfb is the display. Everything runs in the test's
// own network namespace and is stopped by its process id.
//
// The runs with --private-network go one network further: the stand-in adb's
// start-server starts a stand-in server in the run's network
// (run_network_server.cpp), which relays the forwarded port to the device
// side through a socket file, and Xvfb is reached through its socket file.
// They run as root and as uid 65534, which a user namespace maps to itself.
//
// Each row of the table below is one run: the mode, the scrcpy options given
// to quorv-mirror after the mode, and what must happen. The clients come
// from QUORV_TEST_SCRCPY (a client that says it is of the release that the
// build admits) and QUORV_TEST_SCRCPY_OTHER (a client of another release);
// scripts/build-scrcpy builds both from scrcpy's source, of 4.1 or 3.3.4,
// and writes down which release that was: the device side speaks that
// release's stream.

#include "harness.h"
#include "launcher/facts.h"
#include "real_scrcpy_world.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string buildHint =
    "to run it, build the clients from scrcpy's source of tag v4.1 (or v3.3.4) with "
    "`scripts/build-scrcpy scrcpy-4.1.tar.gz build/scrcpy` (Debian's source of SDL 3 beside "
    "it, or named with --sdl) and set QUORV_TEST_SCRCPY and QUORV_TEST_SCRCPY_OTHER to the two "
    "clients it names (docs/assurance.md says where the sources are)";

// Generous: on a loaded machine one request's stand-in adb has taken 2 to 4
// s. Well below CTest's timeout of a test (120 s), so that a run that hangs
// fails with its own message.
constexpr auto runBound = std::chrono::seconds(60);
// How long the processes of a run may outlive scrcpy, such as its forward's
// removal; one still running after that is a leak, and fails the row.
constexpr auto leftoverGrace = std::chrono::seconds(2);

// ---------------------------------------------------------------------------
// The table

enum class Client { Admitted, Other };  // QUORV_TEST_SCRCPY or QUORV_TEST_SCRCPY_OTHER
enum class Start { Launcher, Gate };    // through quorv-mirror, or scrcpy with ADB=gate
// The device side closes; the user quits (SIGTERM to the run) or
// interrupts it (SIGINT); or scrcpy ends by itself.
enum class Ending { DeviceCloses, UserQuits, Interrupt, ScrcpyEnds };
enum class Who { Root, User };  // the run as root, or as uid 65534

// The adb server's port and the ports that scrcpy forwards (27183 and the
// rest of its default range), looked at from the test's network.
std::vector<std::uint16_t> runPorts()
{
    std::vector<std::uint16_t> ports = {adbServerPort};
    for (std::uint16_t port = 27183; port <= 27199; ++port)
        ports.push_back(port);
    return ports;
}

// One request of scrcpy's: the words the gate got after its program name,
// and the words adb got from the gate, if the gate handed the request over.
// In both, {scid} stands for the run's scid and {version} for the client's
// version; {server} is the server file and {dir} the run's scratch directory.
struct Request {
    Words asked;
    std::optional<Words> adb;
    bool operator==(const Request&) const = default;
};

// What a row's own check gets to look at.
struct Outcome {
    std::string dir;
    std::string out;
    std::string err;
};

struct Row {
    std::string name;  // CTest's name for the run is RealScrcpy/Run.Row/NAME
    std::string mode = "view";
    Words options;  // scrcpy options, after the mode on quorv-mirror's command line
    Words dropped;  // the launcher's options that a run with the gate leaves out
    Client client = Client::Admitted;
    Start start = Start::Launcher;
    // When scrcpy shows `window` (if it is not empty) and the device side has
    // answered, the test ends the run: the device side closes, or the user
    // quits (SIGTERM); or scrcpy ends by itself.
    Ending ending = Ending::DeviceCloses;
    std::string window = deviceName;
    int status = 2;            // the run's: scrcpy's once the launcher has become it
    bool scrcpyStarts = true;  // the mirroring run starts (not only scrcpy --version)
    bool served = true;        // the device side answered scrcpy's connection
    std::vector<Request> requests;
    int refusals = 0;                           // refusal lines of the gate on standard error
    Words errorHas;                             // fragments of the run's standard error
    std::function<void(const Outcome&)> check;  // anything else, after the run
    std::string recording;    // the file that --record writes, in the run's directory
    bool ownNetwork = false;  // --private-network
    Who who = Who::Root;
    bool checkOnly = false;  // --check
    // The launcher gets past its command line and starts the adb server.
    bool serverStarts = true;
    // The ports of runPorts() that a program in the test's network reaches
    // while the device side is serving, when the row looks.
    std::optional<std::vector<std::uint16_t>> reached;
    // The scrcpy release that brought the row's options. A client built from
    // an older one has none of them: the row is skipped, or with
    // `olderStops` it becomes the run in which scrcpy stops on the first.
    std::string since;
    bool olderStops = false;
};

Words selectedPin()
{
    return serverArgs({"-t", testTransport});
}

const Words launchHead(launchPrefix.begin(), launchPrefix.begin() + 5);

// The launch as scrcpy words it for the launcher's options: control=false,
// in mode view, right after tunnel_forward=true.
Words askedLaunch(const std::string& mode)
{
    Words options = launchOptions(mode);
    const auto control = std::find(options.begin(), options.end(), "control=false");
    if (control != options.end())
        std::rotate(options.begin() + 3, control, control + 1);
    return join(join(launchHead, {"{version}", "scid={scid}"}), options);
}

// The launch as the gate hands it to adb: its own order of the options.
Words admittedLaunch(const std::string& mode)
{
    return join(join(launchHead, {admittedRelease, "scid={scid}"}), launchOptions(mode));
}

// scrcpy's six requests, in its order, with the launch admitted or refused.
std::vector<Request> sixRequests(const std::string& mode, bool launchAdmitted = true)
{
    const Words serial = {"-s", testSerial};
    const Words push = {"push", "{server}", "/data/local/tmp/scrcpy-server.jar"};
    const Words forward = {"forward", "tcp:27183", "localabstract:scrcpy_{scid}"};
    const Words remove = {"forward", "--remove", "tcp:27183"};
    std::optional<Words> launch;
    if (launchAdmitted)
        launch = join(selectedPin(), admittedLaunch(mode));
    return {
        {{"start-server"}, std::nullopt},
        {{"devices", "-l"}, serverArgs({"devices", "-l"})},
        {join(serial, push), join(selectedPin(), push)},
        {join(serial, forward), join(selectedPin(), {"forward", "--no-rebind", "tcp:27183",
                                                     "localabstract:scrcpy_{scid}"})},
        {join(serial, askedLaunch(mode)), launch},
        {join(serial, remove), join(selectedPin(), remove)},
    };
}

// A mirroring run through quorv-mirror, with `options` after the mode: the
// six requests admitted, the device's frames in scrcpy's window, and the run
// ended as `ending` says. Its status is 2 ("Device disconnected") when the
// device side closes, else 0 (the user quits).
Row mirroring(std::string name, std::string mode, Words options = {},
              Ending ending = Ending::DeviceCloses)
{
    Row row;
    row.name = std::move(name);
    row.mode = mode;
    row.options = std::move(options);
    row.ending = ending;
    row.status = ending == Ending::DeviceCloses ? 2 : 0;
    row.requests = sixRequests(mode);
    return row;
}

// A mirroring run in a network of its own: the same six requests, nothing
// of the run reached from outside, and nothing of it left.
Row ownNetwork(std::string name, std::string mode, Who who, Ending ending = Ending::DeviceCloses,
               Words options = {})
{
    Row row = mirroring(std::move(name), std::move(mode), std::move(options), ending);
    row.ownNetwork = true;
    row.who = who;
    row.reached = std::vector<std::uint16_t>{};
    return row;
}

// Run directly with the gate, a client of another version: only its launch
// is refused, and scrcpy gives up.
Row otherVersionDirect(std::string name, std::string mode)
{
    Row row;
    row.name = std::move(name);
    row.mode = mode;
    row.client = Client::Other;
    row.start = Start::Gate;
    row.ending = Ending::ScrcpyEnds;
    row.window.clear();
    row.status = 1;
    row.served = false;
    row.requests = sixRequests(mode, false);
    row.refusals = 1;
    row.errorHas = {"quorv-adb: request rejected\n", "ERROR: Server connection failed"};
    return row;
}

// Run directly with the gate, with scrcpy options beyond the launcher's
// that ask adb for more than the six requests: the rows of the guarantee
// table in docs/security.md that a real client shows.
Row beyondTheSix(std::string name, std::string mode, Words options)
{
    Row row;
    row.name = std::move(name);
    row.mode = std::move(mode);
    row.options = std::move(options);
    row.start = Start::Gate;
    return row;
}

// No row gives the client --time-limit. scrcpy 3.3.4 (and 4.1, whose code
// is the same) starts the thread of its time limit before it sets that
// thread's deadline and callbacks (sc_timeout_start, app/src/util/timeout.c).
// A thread that runs before its creator goes on reads a deadline of 0 and
// ends the run at once, or calls a null callback: scrcpy ends by SIGSEGV
// (status 139, its buffered output lost, no recording written), with the
// core's stack in run_timeout. The new thread runs first where it shares its
// creator's CPU: under the whole suite's load in about 1 run in 20 that gave
// --time-limit (3 of some 55), and in 7 runs of 7 with scrcpy pinned to one
// CPU. No world around the client changes that, so the rows end the other
// ways; the launcher's own tests show that --time-limit passes.
bool givesTimeLimit(const Words& options)
{
    return std::any_of(options.begin(), options.end(), [](const std::string& word) {
        return word == "--time-limit" || word.starts_with("--time-limit=");
    });
}

// A recorded run, with a recording: ended by the device side once scrcpy
// has read the whole stream (status 2), or by the user once the window shows
// the first frame (status 0).
Row recorded(std::string name, std::string mode, Words options, std::string file,
             Ending ending = Ending::DeviceCloses)
{
    Row row = mirroring(std::move(name), mode, std::move(options), ending);
    if (ending == Ending::DeviceCloses)
        row.window.clear();
    row.recording = file;
    row.check = [file](const Outcome& outcome) {
        const std::string path = outcome.dir + "/" + file;
        EXPECT_TRUE(fs::is_regular_file(path) && fs::file_size(path) > 0)
            << "no recording at " << path << "\nthe run's standard output:\n"
            << outcome.out << "\nits standard error:\n"
            << outcome.err;
    };
    return row;
}

// A run that the launcher refuses for a scrcpy option, with status 2 and its
// line, before it runs anything.
Row refusedByTheLauncher(std::string name, std::string mode, Words options, std::string line)
{
    Row row;
    row.name = std::move(name);
    row.mode = std::move(mode);
    row.options = std::move(options);
    row.ending = Ending::ScrcpyEnds;
    row.window.clear();
    row.status = 2;
    row.scrcpyStarts = false;
    row.serverStarts = false;
    row.served = false;
    row.errorHas = {"quorv-mirror: " + line};
    row.check = [](const Outcome& outcome) {
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_FALSE(fs::exists(outcome.dir + "/bin/runs.log")) << "adb, the gate or scrcpy ran";
    };
    return row;
}

// Whether scrcpy release `a` came before `b`: their numbers compared in turn.
bool releasedBefore(std::string_view a, std::string_view b)
{
    const auto numbers = [](std::string_view release) {
        std::vector<int> parts;
        for (std::size_t at = 0; at <= release.size();) {
            std::size_t end = release.find('.', at);
            end = end == std::string_view::npos ? release.size() : end;
            int part = 0;
            std::from_chars(release.data() + at, release.data() + end, part);
            parts.push_back(part);
            at = end + 1;
        }
        return parts;
    };
    return numbers(a) < numbers(b);
}

// The row as a client of an older release than the row's options runs it:
// quorv-mirror passes the options, and scrcpy stops on the first with
// getopt's line before it asks adb for anything.
Row stoppedOnItsFirstOption(Row row)
{
    row.ending = Ending::ScrcpyEnds;
    row.window.clear();
    row.status = 1;
    row.served = false;
    row.requests.clear();
    row.errorHas = {"unrecognized option '" + row.options.front() + "'"};
    row.check = nullptr;
    return row;
}

// The runs. A row for a scrcpy option that leaves the six requests as they
// are is one call, with a check where the option leaves a trace, e.g.
//   Row row = mirroring("record_mp4", "view", {"--record={dir}/run.mp4"});
//   row.check = [](const Outcome& run) { ... run.dir + "/run.mp4" ... };
// and for --window-title=T, row.window = "T": the title to wait for.
std::vector<Row> rows()
{
    std::vector<Row> table = {
        mirroring("view", "view"),
        mirroring("control", "control"),
        mirroring("view_user_quits", "view", {}, Ending::UserQuits),
        mirroring("control_user_quits", "control", {}, Ending::UserQuits),
        otherVersionDirect("other_version_with_the_gate_view", "view"),
        otherVersionDirect("other_version_with_the_gate_control", "control"),
    };
    // --tcpip: its first request, the device's address, is refused, and
    // scrcpy gives up before the push.
    Row tcpip = beyondTheSix("tcpip_refused_with_the_gate", "control", {"--tcpip"});
    tcpip.ending = Ending::ScrcpyEnds;
    tcpip.window.clear();
    tcpip.status = 1;
    tcpip.served = false;
    tcpip.requests = {sixRequests("control")[0],
                      sixRequests("control")[1],
                      {{"-s", testSerial, "shell", "ip", "route"}, std::nullopt}};
    tcpip.refusals = 1;
    tcpip.errorHas = {"quorv-adb: request rejected\n", "ERROR: Device IP not found"};
    table.push_back(tcpip);
    // Without --force-adb-forward: the reverse tunnel is refused, scrcpy
    // falls back to a forward, and the run goes on.
    Row reverse = beyondTheSix("reverse_refused_run_goes_on", "control", {});
    reverse.dropped = {"--force-adb-forward"};
    reverse.requests = sixRequests("control");
    reverse.requests.insert(
        reverse.requests.begin() + 3,
        {{"-s", testSerial, "reverse", "localabstract:scrcpy_{scid}", "tcp:27183"}, std::nullopt});
    reverse.refusals = 1;
    reverse.errorHas = {"quorv-adb: request rejected\n",
                        "ERROR: \"adb reverse\" returned with value 1",
                        "WARN: 'adb reverse' failed, fallback to 'adb forward'"};
    table.push_back(reverse);
    // --kill-adb-on-close: the run is whole, then its kill-server is
    // refused, and scrcpy discards the refusal line.
    Row kill = beyondTheSix("kill_adb_on_close_refused_unseen", "view", {"--kill-adb-on-close"});
    kill.requests = sixRequests("view");
    kill.requests.push_back({{"kill-server"}, std::nullopt});
    table.push_back(kill);
    Row stopped;
    stopped.name = "other_version_stopped_by_the_launcher";
    stopped.client = Client::Other;
    stopped.ending = Ending::ScrcpyEnds;
    stopped.window.clear();
    stopped.status = 1;
    stopped.scrcpyStarts = false;
    stopped.served = false;
    stopped.errorHas = {"is scrcpy {version}; the gate admits only the launch of scrcpy " +
                        admittedRelease + ": install scrcpy " + admittedRelease};
    table.push_back(stopped);

    // The scrcpy options that pass, group by group, in each mode they pass
    // in: the six requests as without them, and their effect where it shows.
    for (const std::string mode : {"view", "control"}) {
        Row window = mirroring(mode + "_window_options", mode);
        window.options = {"--window-title=quorv support desk",
                          "--window-x=10",
                          "--window-y",
                          "20",
                          "--window-width=300",
                          "--window-height=200",
                          "--window-borderless",
                          "--always-on-top",
                          "-f"};
        window.window = "quorv support desk";
        table.push_back(window);
        Row rendering = mirroring(mode + "_rendering_options", mode);
        rendering.options = {"--no-mipmaps",
                             "--disable-screensaver",
                             "--render-driver=software",
                             "--display-orientation=flip90",
                             "--orientation",
                             "180"};
        table.push_back(rendering);
        Row other = mirroring(mode + "_other_options", mode);
        other.options = {"--print-fps", "--shortcut-mod=lctrl,lalt", "--video-buffer=50", "-V",
                         "info",        "--pause-on-exit=if-error"};
        table.push_back(other);
        table.push_back(recorded(
            mode + "_recording_options", mode,
            {"--record={dir}/session.mp4", "--record-format=mp4", "--record-orientation=90"},
            "session.mp4"));
        // 4.1's own: how the picture fits the window, the colour around
        // it, a window of any shape, no terminal title.
        Row newer = mirroring(mode + "_options_of_4_1", mode);
        newer.options = {"--render-fit=letterbox", "--background-color=#204080",
                         "--no-window-aspect-ratio-lock", "--no-terminal-title"};
        newer.since = "4.1";
        table.push_back(newer);
        table.push_back(recorded(
            mode + "_recording_only", mode,
            {"-r", "{dir}/only.mkv", "-N", "--no-video-playback", "--no-window"}, "only.mkv"));
    }
    // A recorded, full-screen view session that the user ends, as a first
    // try would have it.
    table.push_back(recorded("view_recorded_full_screen", "view",
                             {"--record=session.mkv", "--fullscreen"}, "session.mkv",
                             Ending::UserQuits));
    // quorv-mirror passes an option of 4.1 to whatever client there is; one
    // built from 3.3.4 stops on it.
    Row stops = mirroring("option_of_4_1_older_client_stops", "view", {"--no-terminal-title"});
    stops.since = "4.1";
    stops.olderStops = true;
    table.push_back(stops);
    Row uhid = mirroring("control_input_uhid", "control");
    uhid.options = {"-S", "--start-app=org.example.app", "-K", "--mouse", "uhid", "--gamepad=uhid"};
    table.push_back(uhid);
    Row sdk = mirroring("control_input_sdk", "control");
    sdk.options = {"--keyboard",
                   "sdk",
                   "--mouse=sdk",
                   "--prefer-text",
                   "--no-key-repeat",
                   "--legacy-paste",
                   "--mouse-bind=bhsn:++++",
                   "--no-mouse-hover"};
    table.push_back(sdk);
    Row keys = mirroring("control_input_raw_keys", "control");
    keys.options = {"--raw-key-events", "--keyboard=sdk", "-M", "-G"};
    table.push_back(keys);

    // One scrcpy option of each refused group: the launcher's line, and
    // nothing started.
    const std::string launch = "changes how scrcpy starts its server on the device";
    const std::vector<Row> refused = {
        refusedByTheLauncher("refused_launch_max_size", "view", {"--max-size=800"},
                             "'--max-size=800' " + launch),
        refusedByTheLauncher("refused_launch_stay_awake", "control", {"--stay-awake"},
                             "'--stay-awake' " + launch),
        refusedByTheLauncher("refused_more_of_adb_tcpip", "view", {"--tcpip"},
                             "'--tcpip' asks adb for more than the gate admits"),
        refusedByTheLauncher("refused_around_adb_otg", "view", {"--otg"},
                             "'--otg' reaches the device around adb and the gate"),
        refusedByTheLauncher("refused_around_adb_aoa", "control", {"--keyboard=aoa"},
                             "'--keyboard=aoa' reaches the device around adb and the gate"),
        refusedByTheLauncher("refused_elsewhere_tunnel_port", "view", {"--tunnel-port=27190"},
                             "'--tunnel-port=27190' makes scrcpy connect elsewhere than the "
                             "port forwarded through the gate"),
        refusedByTheLauncher("refused_device_selection", "view", {"-s", "OTHER0000"},
                             "'-s' selects the device, which quorv-mirror does"),
        refusedByTheLauncher("refused_input_in_view", "view", {"--turn-screen-off"},
                             "'--turn-screen-off' needs mode control"),
        refusedByTheLauncher("refused_no_window_without_recording", "view", {"--no-window"},
                             "'--no-window' passes only beside a recording"),
        refusedByTheLauncher("refused_unknown", "view", {"--fullscr"},
                             "'--fullscr' is unknown to quorv-mirror"),
    };
    table.insert(table.end(), refused.begin(), refused.end());

    // A network of its own, as root and as an ordinary user, ended each way.
    for (const Who who : {Who::Root, Who::User}) {
        const std::string as = who == Who::Root ? "_as_root" : "_as_user";
        table.push_back(ownNetwork("own_network_view" + as, "view", who));
        table.push_back(ownNetwork("own_network_control" + as, "control", who));
        table.push_back(
            ownNetwork("own_network_user_quits" + as, "control", who, Ending::UserQuits));
        table.push_back(ownNetwork("own_network_interrupted" + as, "view", who, Ending::Interrupt));
        // The recording lands in the run's directory, written by the run's user.
        // Its stream passes a relay, out of the test's sight: the user ends
        // it once the window shows the first frame, which the recorder has.
        Row recording = ownNetwork("own_network_recording" + as, "view", who, Ending::UserQuits,
                                   {"--record={dir}/own.mkv"});
        const Row recordingRow = recorded("", "view", {}, "own.mkv", Ending::UserQuits);
        recording.recording = recordingRow.recording;
        recording.check = recordingRow.check;
        table.push_back(recording);
        // --check enters the network, confirms the device there, stops the
        // run's server, and says so in its report.
        Row check = ownNetwork("own_network_check" + as, "control", who, Ending::ScrcpyEnds);
        check.checkOnly = true;
        check.window.clear();
        check.status = 0;
        check.scrcpyStarts = false;
        check.served = false;
        check.requests.clear();
        check.reached.reset();
        check.check = [](const Outcome& outcome) {
            EXPECT_TRUE(outcome.out.starts_with("settings:\n")) << outcome.out;
            EXPECT_TRUE(outcome.out.ends_with(
                "\nnetwork: its own (--private-network), out of other users' reach\n"))
                << outcome.out;
        };
        table.push_back(check);
    }
    // The hole that --private-network closes: in the shared network a
    // program of any user reaches the run's server and its forwarded port.
    Row shared = mirroring("shared_network_port_reached", "view");
    shared.reached = std::vector<std::uint16_t>{adbServerPort, forwardedPort};
    table.push_back(shared);
    return table;
}

// ---------------------------------------------------------------------------
// Files and processes

std::string replaced(std::string text, const std::map<std::string, std::string>& values)
{
    for (const auto& [key, value] : values)
        for (std::size_t at = text.find(key); at != std::string::npos;
             at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    return text;
}

Words replaced(Words words, const std::map<std::string, std::string>& values)
{
    for (std::string& word : words)
        word = replaced(word, values);
    return words;
}

struct Recorded {
    std::string name;  // adb, quorv-adb or scrcpy
    pid_t pid = -1;
    Words words;  // after the program name
};

std::vector<Recorded> readRuns(const std::string& path)
{
    std::vector<Recorded> runs;
    std::istringstream log(readFile(path));
    for (std::string line; std::getline(log, line);) {
        Words fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, '\x1f');)
            fields.push_back(field);
        if (fields.size() >= 2)
            runs.push_back(
                {fields[0], std::stoi(fields[1]), Words(fields.begin() + 2, fields.end())});
    }
    return runs;
}

// The client's own version: the second word of `scrcpy --version`.
std::string versionOf(const std::string& client)
{
    const ProgramRun run = runProgram(client, {client, "--version"}, {});
    std::istringstream words(run.out);
    std::string scrcpy, version;
    words >> scrcpy >> version;
    return version;
}

struct Command {
    Words argv;
    Words environment;
};

// The words that start a program as uid 65534.
const Words asTheUser = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};

// quorv-mirror with the stand-ins; or scrcpy as quorv-mirror would start it,
// with the same options and settings.
Command command(const Row& row, const Stage& stage, const std::string& launcher,
                const std::string& display, const Words& options)
{
    const std::string gate = stage.bin + "/quorv-adb";
    const std::string adb = stage.bin + "/adb";
    const std::string scrcpy = stage.bin + "/scrcpy";
    // The caller's, which is scrcpy's head too.
    const Words environment =
        mirror::test::passedEntries({{"HOME", stage.home}, {"DISPLAY", display}});
    if (row.start == Start::Launcher) {
        Words own;
        if (row.who == Who::User)
            own = asTheUser;
        own.push_back(launcher);
        if (row.ownNetwork)
            own.push_back("--private-network");
        if (row.checkOnly)
            own.push_back("--check");
        return {join(join(own, {"--adb", adb, "--scrcpy", scrcpy, "--server-file", stage.serverFile,
                                "--gate", gate, row.mode}),
                     options),
                join({"PATH=/usr/bin:/bin"}, environment)};
    }
    Words given = mirrorOptions(row.mode);
    for (const std::string& option : row.dropped)
        std::erase(given, option);
    return {join(join({scrcpy}, given), options),
            join(environment, mirror::test::settingEntries({gate, stage.serverFile, adb, testSerial,
                                                            testTransport, row.mode}))};
}

// What a run did.
struct Ran {
    int status = -1;  // -1: it did not end within the bound
    std::vector<Recorded> runs;
    std::vector<std::string> left;  // processes of the run still running after the grace
    std::optional<std::vector<std::uint16_t>> reached;  // once the device side served
};

// Whether scrcpy has read everything that the device side sent: no byte
// waits in the receive queue of scrcpy's end of a connection to the
// forwarded port, as /proc/net/tcp of the test's network lists them
// ("sl local rem st tx_queue:rx_queue ...", addresses and queues in hex).
bool streamRead()
{
    std::istringstream table(readFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    char port[5];
    std::snprintf(port, sizeof port, "%04X", forwardedPort);
    bool connected = false;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        if (!(fields >> slot >> local >> remote >> state >> queues))
            continue;
        // scrcpy's end: established, its peer the forwarded port.
        if (state != "01" || !remote.ends_with(std::string(":") + port))
            continue;
        connected = true;
        if (queues.substr(queues.find(':') + 1) != "00000000")
            return false;
    }
    return connected;
}

// The ports of runPorts() that take a connection in the test's network.
std::vector<std::uint16_t> reachedPorts()
{
    std::vector<std::uint16_t> reached;
    for (const std::uint16_t port : runPorts()) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = serverAddress(port);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            reached.push_back(port);
        ::close(fd);
    }
    return reached;
}

// "PID: COMMAND LINE" of a running process, for a message.
std::string named(pid_t pid)
{
    std::string line = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    if (!line.empty())
        line.pop_back();  // the last argument's zero byte
    std::replace(line.begin(), line.end(), '\0', ' ');
    return std::to_string(pid) + ": " + line;
}

// Starts the run and, once the row's moment has come, gives the row's
// signal; then waits, within the bound, for every process of the run to end.
// scrcpy is the started process itself once the launcher has become it.
Ran run(const Row& row, const Stage& stage, const Command& command, const Display& display,
        DeviceSide& device)
{
    Ran ran;
    const auto deadline = Clock::now() + runBound;
    // From the scratch directory, where a relative file name of a row lands.
    const pid_t pid =
        spawn(command.argv, command.environment, stage.dir + "/out", stage.dir + "/err", stage.dir);
    bool signalled = row.ending == Ending::ScrcpyEnds;
    auto nextLook = Clock::now();
    while (pid > 0 && Clock::now() < deadline) {
        int wait = 0;
        if (::waitpid(pid, &wait, WNOHANG) == pid) {
            ran.status = statusOf(wait);
            break;
        }
        if (row.reached && !ran.reached && device.served())
            ran.reached = reachedPorts();
        if (!signalled && device.served() && Clock::now() >= nextLook) {
            // A recording without a window is ended once scrcpy has read the
            // whole stream, so that the recorder has every packet to write.
            signalled = row.window.empty() ? row.recording.empty() || streamRead()
                                           : display.shows(row.window);
            if (signalled && row.ending == Ending::DeviceCloses)
                device.stop();
            else if (signalled)
                ::kill(pid, row.ending == Ending::Interrupt ? SIGINT : SIGTERM);
            nextLook = Clock::now() + std::chrono::milliseconds(100);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop(pid, SIGKILL, std::chrono::seconds(1));
    device.finish();

    // adb runs may outlive scrcpy (its forward's removal may), but they must
    // end by themselves, within the grace. Every process of the run that is
    // still running is now the test's child, and the log is whole once they
    // have all ended.
    const auto graceEnds = Clock::now() + leftoverGrace;
    std::vector<pid_t> left;
    for (;;) {
        left = childrenBut(display.pid());
        std::erase_if(left, ended);
        if (left.empty() || Clock::now() > graceEnds)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t leftover : left) {
        ran.left.push_back(named(leftover));
        stop(leftover, SIGKILL, std::chrono::seconds(1));
    }
    ran.runs = readRuns(stage.bin + "/runs.log");
    return ran;
}

// scrcpy's mirroring run: the first run of scrcpy other than the launcher's
// look at its version.
std::vector<Recorded>::const_iterator mirroringRun(const std::vector<Recorded>& runs)
{
    return std::find_if(runs.begin(), runs.end(), [](const Recorded& run) {
        return run.name == "scrcpy" && run.words != Words{"--version"};
    });
}

// Every run of the gate from `from` on, with what adb got from it: the run
// of adb in the same process, into which the gate turned.
std::vector<Request> requestsFrom(std::vector<Recorded>::const_iterator from,
                                  std::vector<Recorded>::const_iterator end)
{
    std::vector<Request> requests;
    for (auto gate = from; gate != end; ++gate) {
        if (gate->name != "quorv-adb")
            continue;
        Request request{gate->words, std::nullopt};
        const auto adb = std::find_if(gate, end, [&](const Recorded& run) {
            return run.name == "adb" && run.pid == gate->pid;
        });
        if (adb != end)
            request.adb = adb->words;
        requests.push_back(request);
    }
    return requests;
}

// The scid of the run, from its forward's socket name.
std::string scidOf(const std::vector<Request>& requests)
{
    for (const Request& request : requests)
        for (const std::string& word : request.asked)
            if (word.starts_with("localabstract:scrcpy_"))
                return word.substr(word.find('_') + 1);
    return "(no forward)";
}

std::vector<Request> replaced(std::vector<Request> requests,
                              const std::map<std::string, std::string>& values)
{
    for (Request& request : requests) {
        request.asked = replaced(request.asked, values);
        if (request.adb)
            request.adb = replaced(*request.adb, values);
    }
    return requests;
}

// The gate asks the adb server before it answers start-server and before it
// hands over a request for the device; the launcher's own start-server
// through the gate comes before scrcpy's.
std::string serverQueries(const Row& row)
{
    // The launcher's look at whether the server serves the list, right
    // after start-server, then the gate's preflight before scrcpy starts.
    int count = row.start == Start::Launcher && row.serverStarts
                    ? 1 + (row.scrcpyStarts || row.checkOnly)
                    : 0;
    for (const Request& request : row.requests)
        count += request.asked[0] == "start-server" || (request.asked[0] == "-s" && request.adb);
    std::string queries;
    for (int i = 0; i < count; ++i)
        queries += serverRequest;
    return queries;
}

int refusalsIn(const std::string& err)
{
    int refusals = 0;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        refusals += line.starts_with("quorv-adb: ");
    return refusals;
}

void PrintTo(const Request& request, std::ostream* out)
{
    *out << "\n  asked:";
    for (const std::string& word : request.asked)
        *out << ' ' << word;
    *out << "\n  adb:  ";
    if (!request.adb)
        *out << " (not run)";
    else
        for (const std::string& word : *request.adb)
            *out << ' ' << word;
}

// CTest names each run after its row: RealScrcpy/Run.Row/NAME.
void PrintTo(const Row& row, std::ostream* out)
{
    *out << row.name;
}

// The programs of a run as uid 65534, where that user reaches them: the build
// tree may lie in a directory that only its owner may enter. The launcher and
// the gate that bin/quorv-adb becomes are copies in the stage's programs/; so
// is the client that bin/scrcpy becomes, but only where it is out of reach,
// since a copy leaves its installed files behind (its icon).
struct UsersPrograms {
    std::string launcher;
    std::string client;
};

UsersPrograms reachableByTheUser(const Stage& stage, const std::string& client)
{
    const std::string dir = stage.dir + "/programs";
    fs::create_directory(dir);
    writeFile(stage.bin + "/quorv-adb.target", copyProgram(GATE_BINARY, dir) + "\n");
    UsersPrograms programs{copyProgram(LAUNCHER_BINARY, dir), client};
    if (!executableBy(ordinaryUser, client)) {
        programs.client = copyProgram(client, dir);
        writeFile(stage.bin + "/scrcpy.target", programs.client + "\n");
    }
    return programs;
}

// Whether uid 65534 can run `client`: a copy still looks for its libraries
// where its rpath names them (SDL 3 beside the clients that scripts/build-scrcpy
// builds), which may be out of that user's reach too.
bool runsAsTheUser(const std::string& client)
{
    const Words argv = join(asTheUser, {client, "--version"});
    return runProgram(argv[0], argv, {"PATH=/usr/bin:/bin"}).status == 0;
}

// Gives DIR and everything in it to uid 65534, for a run as that user.
bool ownedByNobody(const std::string& dir)
{
    bool all = ::chown(dir.c_str(), ordinaryUser, ordinaryUser) == 0;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir))
        all = ::lchown(entry.path().c_str(), ordinaryUser, ordinaryUser) == 0 && all;
    return all;
}

// A run in a network of its own takes the X socket directory only where it
// is root's or the user's. Where the tests run as an ordinary user, in the
// user namespace that maps that user alone (prepareNetwork), the machine's
// /tmp/.X11-unix of root's has an owner not mapped there, which the launcher
// rightly cannot tell from any other account; a directory of another user's
// is no better, as root or not. The test process then takes a mount
// namespace of its own, with a /tmp/.X11-unix of its own for Xvfb and the
// run, before it starts a thread. Where there is no such directory yet, Xvfb
// makes it, the tests' own. Returns why a row cannot have one, or nothing.
std::optional<std::string> x11DirectoryRefusal()
{
    const std::string dir = "/tmp/.X11-unix";
    struct stat directory {};
    if (::stat(dir.c_str(), &directory) != 0) {
        if (errno == ENOENT)
            return std::nullopt;
        return "stat " + dir + ": " + std::strerror(errno);
    }
    if (directory.st_uid == 0 || directory.st_uid == ::geteuid())
        return std::nullopt;
    const std::string failed = dir + " is uid " + std::to_string(directory.st_uid) +
                               "'s as the tests see it, and a mount namespace with one of their "
                               "own failed: ";
    if (::unshare(CLONE_NEWNS) != 0)
        return failed + "unshare CLONE_NEWNS: " + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed + "making / private: " + std::strerror(errno);
    if (::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
        return failed + "mount tmpfs on " + dir + ": " + std::strerror(errno);
    return std::nullopt;
}

class Run : public testing::TestWithParam<Row> {};

TEST_P(Run, Row)
{
    ASSERT_FALSE(givesTimeLimit(GetParam().options))
        << "a row gives the client --time-limit, whose own race ends scrcpy now and then "
           "(givesTimeLimit)";
    const char* admitted = std::getenv("QUORV_TEST_SCRCPY");
    const char* other = std::getenv("QUORV_TEST_SCRCPY_OTHER");
    if (admitted == nullptr || *admitted == '\0')
        GTEST_SKIP() << "QUORV_TEST_SCRCPY is not set: " << buildHint;
    if (GetParam().client == Client::Other && (other == nullptr || *other == '\0'))
        GTEST_SKIP() << "QUORV_TEST_SCRCPY_OTHER is not set: " << buildHint;
    const std::string client = GetParam().client == Client::Admitted ? admitted : other;
    // The device side speaks the stream of the release the client's code
    // is, whatever its --version says.
    const std::string release = sourceRelease(client);
    const bool older =
        !GetParam().since.empty() && !release.empty() && releasedBefore(release, GetParam().since);
    if (older && !GetParam().olderStops)
        GTEST_SKIP() << "the row's options came with scrcpy " << GetParam().since << ", and "
                     << client << " was built from " << release << ": it runs with a client of "
                     << GetParam().since << " or later";
    const Row row = older ? stoppedOnItsFirstOption(GetParam()) : GetParam();
    if (serverNetwork != Network::Private)
        GTEST_SKIP() << "no private network namespace: the forwarded port and the display of "
                        "the real client's runs need one";
    if (row.who == Who::User && !canBecome(ordinaryUser))
        GTEST_SKIP() << "cannot run as uid 65534 here: only root can become it (the tests do "
                        "not run as root)";
    if (row.ownNetwork) {
        if (const std::optional<std::string> refusal = x11DirectoryRefusal())
            GTEST_SKIP() << "a run in a network of its own needs an X socket directory of root's "
                            "or this user's: "
                         << *refusal;
    }
    for (const std::string tool : {"Xvfb", "xwininfo", "ffmpeg"})
        ASSERT_NE(onPath(tool), "") << tool << " is not installed: scripts/require xvfb "
                                    << "x11-utils ffmpeg (scripts/test does when "
                                    << "QUORV_TEST_SCRCPY is set)";
    // Whatever scrcpy leaves behind becomes ours, to be waited for and reaped.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    const Stage stage({{"quorv-adb", GATE_BINARY}, {"scrcpy", client}}, EXEC_RECORDER_BINARY);
    ASSERT_GE(stage.launched, 0);
    ASSERT_GE(stage.ended, 0);
    std::map<std::string, std::string> values = {
        {"{version}", versionOf(client)}, {"{server}", stage.serverFile}, {"{dir}", stage.dir}};
    const Words options = replaced(row.options, values);

    // In a network of its own the run has its own server; the test's
    // network, the machine's to the run, has none.
    std::optional<StandInServer> server;
    if (row.ownNetwork)
        fs::copy_file(RUN_NETWORK_SERVER_BINARY, stage.bin + "/run-network-server");
    else
        server.emplace(answering(deviceBlock({})));
    ASSERT_TRUE(!server || server->listening());
    std::string launcher = LAUNCHER_BINARY;
    if (row.who == Who::User) {
        const UsersPrograms programs = reachableByTheUser(stage, client);
        launcher = programs.launcher;
        ASSERT_TRUE(ownedByNobody(stage.dir)) << "could not give " << stage.dir << " to uid 65534";
        if (!runsAsTheUser(programs.client))
            GTEST_SKIP() << "uid 65534 cannot run " << programs.client << " (its libraries are "
                         << "out of that user's reach?): build the clients where every user "
                         << "reaches them";
    }
    const Display display(stage.dir, row.ownNetwork);
    ASSERT_NE(display.name(), "") << "Xvfb did not start: " << readFile(stage.dir + "/xvfb.err");
    const std::optional<std::string> stream = videoStream(makeFrames(stage.dir), release);
    ASSERT_TRUE(stream) << client << " was built from scrcpy '" << release
                        << "' (its source-release beside bin/), and the device side speaks the "
                           "streams of scrcpy 3.3.4 and 4.1 alone: "
                        << buildHint;
    DeviceSide device(*stream, row.mode == "control", stage.launched, stage.ended,
                      row.recording.empty() ? "" : stage.dir + "/" + row.recording,
                      row.ownNetwork ? stage.bin + "/device.sock" : "");
    const Ran ran =
        run(row, stage, command(row, stage, launcher, display.name(), options), display, device);
    const DeviceReport report = device.finish();
    const std::string err = readFile(stage.dir + "/err");
    if (row.who == Who::User && err.find("setpriv: ") != std::string::npos) {
        GTEST_SKIP() << "cannot run as uid 65534 here (not root?): " << err;
    }
    if (row.who == Who::User && err.find("needs a user namespace") != std::string::npos) {
        GTEST_SKIP() << "this system gives an ordinary user no user namespace: " << err;
    }

    const Outcome outcome{stage.dir, readFile(stage.dir + "/out"), readFile(stage.dir + "/err")};
    std::string log = readFile(stage.bin + "/runs.log");
    std::replace(log.begin(), log.end(), '\x1f', ' ');
    const std::string output = "\nthe run's standard output:\n" + outcome.out +
                               "\nits standard error:\n" + outcome.err +
                               "\nthe runs of adb, the gate and scrcpy:\n" + log;
    EXPECT_NE(ran.status, -1) << "the run did not end within " << runBound.count() << " s";
    EXPECT_EQ(ran.status, row.status) << output;
    EXPECT_EQ(ran.left, std::vector<std::string>{})
        << "processes still running " << leftoverGrace.count() << " s after scrcpy ended" << output;

    // scrcpy's mirroring run with exactly the launcher's options and the
    // row's, and every request of it through the gate.
    const auto mirroring = mirroringRun(ran.runs);
    EXPECT_EQ(mirroring != ran.runs.end(), row.scrcpyStarts) << output;
    if (mirroring != ran.runs.end() && row.start == Start::Launcher) {
        EXPECT_EQ(mirroring->words, join(mirrorOptions(row.mode), options)) << output;
    }
    const std::vector<Request> requests = requestsFrom(mirroring, ran.runs.end());
    values["{scid}"] = scidOf(requests);
    EXPECT_EQ(requests, replaced(row.requests, values)) << output;
    const std::string& scid = values["{scid}"];
    // A run that got as far as its forward named its socket with the scid.
    const bool forwards =
        std::any_of(row.requests.begin(), row.requests.end(), [](const Request& r) {
            return std::any_of(r.asked.begin(), r.asked.end(), [](const std::string& word) {
                return word.find("{scid}") != std::string::npos;
            });
        });
    if (forwards) {
        EXPECT_TRUE(scid.size() == 8 &&
                    scid.find_first_not_of("0123456789abcdef") == std::string::npos)
            << "scid " << scid;
    }
    const std::string queries = server ? server->finish() : readFile(stage.bin + "/run-server.log");
    EXPECT_EQ(queries, serverQueries(row)) << output;
    if (row.ownNetwork) {
        EXPECT_FALSE(fs::exists(stage.bin + "/run-server.pid"))
            << "the run's server was not stopped";
    }
    if (row.who == Who::User) {
        // The log of the runs was begun by the launcher's first run.
        struct stat runs {};
        EXPECT_EQ(::stat((stage.bin + "/runs.log").c_str(), &runs), 0);
        EXPECT_EQ(runs.st_uid, 65534U) << "the run was not uid 65534's";
    }
    if (row.reached) {
        EXPECT_EQ(ran.reached, row.reached) << "the ports reached from outside during the run";
    }
    EXPECT_EQ(refusalsIn(outcome.err), row.refusals) << output;
    for (const std::string& fragment : replaced(row.errorHas, values))
        EXPECT_NE(outcome.err.find(fragment), std::string::npos)
            << "'" << fragment << "' not in" << output;

    // The device side: connected to after the launch, it answered, and the
    // run ended the way the row says.
    EXPECT_TRUE(report.listening) << "the device side's socket was taken";
    EXPECT_EQ(report.served, row.served) << output;
    if (row.served) {
        EXPECT_TRUE(report.launched);
        EXPECT_EQ(report.connections, row.mode == "control" ? 2 : 1) << output;
        EXPECT_EQ(report.controlOpened, row.mode == "control");
        EXPECT_EQ(report.scrcpyClosed, row.ending != Ending::DeviceCloses) << output;
    }
    if (row.check)
        row.check(outcome);
}

INSTANTIATE_TEST_SUITE_P(RealScrcpy, Run, testing::ValuesIn(rows()));

}  // namespace
