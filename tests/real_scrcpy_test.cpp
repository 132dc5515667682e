// SPDX-License-Identifier: Apache-2.0
// A real scrcpy client, started through quorv-mirror (or run directly with
// the gate as its adb), against stand-ins of everything beyond the computer:
// the adb server on 127.0.0.1:5037, an adb that answers the gate's
// handovers, and the device's side of the forwarded port, which answers as
// scrcpy's server does. Xvfb is the display. Everything runs in the test's
// own network namespace and is stopped by its process id.
//
// Each row of the table below is one run: the mode, the scrcpy options given
// to quorv-mirror after the mode, and what must happen. The clients come
// from QUORV_TEST_SCRCPY (a client that says it is 5.1) and
// QUORV_TEST_SCRCPY_OTHER (a client of its own version); scripts/build-scrcpy
// builds both from scrcpy's source.

#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Words = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string buildHint =
    "to run it, build the clients from scrcpy's source of tag v3.3.4 with `scripts/build-scrcpy "
    "scrcpy-3.3.4.tar.gz build/scrcpy` and set QUORV_TEST_SCRCPY and "
    "QUORV_TEST_SCRCPY_OTHER to the two clients it names (docs/assurance.md says where the "
    "source is)";

// Generous: on a loaded machine one request's stand-in adb has taken 2 to 4
// s. Well below CTest's timeout of a test (120 s), so that a run that hangs
// fails with its own message.
constexpr auto runBound = std::chrono::seconds(60);
// How long the processes of a run may outlive scrcpy, such as its forward's
// removal; one still running after that is a leak, and fails the row.
constexpr auto leftoverGrace = std::chrono::seconds(2);

const std::string deviceName = "quorv test device";
constexpr std::size_t deviceNameSize = 64;  // as scrcpy's server sends it, padded with zeros
constexpr std::uint16_t forwardedPort = 27183;
constexpr std::uint32_t frameWidth = 320;
constexpr std::uint32_t frameHeight = 240;

// ---------------------------------------------------------------------------
// The table

enum class Client { Admitted, Other };  // QUORV_TEST_SCRCPY or QUORV_TEST_SCRCPY_OTHER
enum class Start { Launcher, Gate };    // through quorv-mirror, or scrcpy with ADB=gate
enum class Ending { DeviceCloses, UserQuits, ScrcpyEnds };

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
    std::string recording;  // the file that --record writes, in the run's directory
};

Words selectedPin()
{
    return serverArgs({"-t", testTransport});
}

const Words launchHead = {"shell", "CLASSPATH=/data/local/tmp/scrcpy-server.jar", "app_process",
                          "/", "com.genymobile.scrcpy.Server"};

// The launch as scrcpy words it for the launcher's options.
Words askedLaunch(const std::string& mode)
{
    Words words = join(launchHead, {"{version}", "scid={scid}", "log_level=info", "audio=false",
                                    "tunnel_forward=true"});
    if (mode == "view")
        words.push_back("control=false");
    return join(words, {"clipboard_autosync=false", "power_on=false"});
}

// The launch as the gate hands it to adb: its own order of the options.
Words admittedLaunch(const std::string& mode)
{
    Words words =
        join(launchHead, {"5.1", "scid={scid}", "log_level=info", "audio=false",
                          "tunnel_forward=true", "clipboard_autosync=false", "power_on=false"});
    if (mode == "view")
        words.push_back("control=false");
    return words;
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
// device side closes, else 0 (the user quits, or --time-limit ends it).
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

// A recorded run that its time limit ends, with status 0 and a recording.
Row recorded(std::string name, std::string mode, Words options, std::string file)
{
    Row row = mirroring(std::move(name), mode, std::move(options), Ending::ScrcpyEnds);
    row.window.clear();
    row.recording = file;
    row.check = [file](const Outcome& outcome) {
        const std::string path = outcome.dir + "/" + file;
        EXPECT_TRUE(fs::is_regular_file(path) && fs::file_size(path) > 0)
            << "no recording at " << path;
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
    row.served = false;
    row.errorHas = {"quorv-mirror: " + line};
    row.check = [](const Outcome& outcome) {
        EXPECT_EQ(outcome.out, "");
        EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
        EXPECT_FALSE(fs::exists(outcome.dir + "/bin/runs.log")) << "adb, the gate or scrcpy ran";
    };
    return row;
}

// The runs. A row for a scrcpy option that leaves the six requests as they
// are is one call, with a check where the option leaves a trace, e.g.
//   Row row = mirroring("record_mp4", "view", {"--record={dir}/run.mp4",
//                       "--time-limit=5"}, Ending::ScrcpyEnds);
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
    stopped.errorHas = {
        "is scrcpy {version}; the gate admits only the launch of scrcpy 5.1: install scrcpy 5.1"};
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
        table.push_back(recorded(mode + "_recording_options", mode,
                                 {"--record={dir}/session.mp4", "--record-format=mp4",
                                  "--record-orientation=90", "--time-limit=2"},
                                 "session.mp4"));
        table.push_back(recorded(mode + "_recording_only", mode,
                                 {"-r", "{dir}/only.mkv", "-N", "--no-video-playback",
                                  "--no-window", "--time-limit", "2"},
                                 "only.mkv"));
    }
    // A recorded, full-screen view session that ends by itself, as a first
    // try would have it.
    table.push_back(recorded("view_recorded_full_screen_for_5_s", "view",
                             {"--record=session.mkv", "--time-limit=5", "--fullscreen"},
                             "session.mkv"));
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

// Starts `argv` with its input from /dev/null and its output in two files,
// with default signal dispositions, an empty mask and only the three streams.
pid_t spawn(const Words& argv, const Words& environment, const std::string& out,
            const std::string& err, const std::string& dir = "")
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!dir.empty())
        posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    startWithDefaultSignals(attributes);
    std::vector<char*> args = pointers(argv);
    std::vector<char*> env = pointers(environment);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0].c_str(), &actions, &attributes, args.data(), env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

int statusOf(int wait)
{
    return WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
}

// Whether the process `pid` has ended, reaping it. The test is the
// subreaper of everything it starts, so once scrcpy has ended, every process
// of the run that is still running is the test's child; a process that is
// not has ended and been reaped by its parent.
bool ended(pid_t pid)
{
    return ::waitpid(pid, nullptr, WNOHANG) != 0;
}

// The test's own child processes, but `except`.
std::vector<pid_t> childrenBut(pid_t except)
{
    std::vector<pid_t> children;
    for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream list(task.path() / "children");
        for (pid_t child = 0; list >> child;)
            if (child != except)
                children.push_back(child);
    }
    return children;
}

// Stops `pid` with `signal`, then SIGKILL if it has not ended in `grace`.
void stop(pid_t pid, int signal, std::chrono::milliseconds grace)
{
    if (pid <= 0 || ended(pid))
        return;
    ::kill(pid, signal);
    const auto giveUp = Clock::now() + grace;
    while (!ended(pid)) {
        if (Clock::now() > giveUp) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string onPath(const std::string& name)
{
    for (const std::string dir : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return "";
}

// ---------------------------------------------------------------------------
// Xvfb on a display of its own. Its lock file (/tmp/.XN-lock) keeps the
// number from any other X server on the machine, in whatever network; it
// listens only on the abstract socket, which is the test's network's own,
// and leaves no socket file behind in /tmp/.X11-unix.

// Whether an X server listens on display `number` in this network.
bool listens(int number)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(number);
    name.copy(address.sun_path, name.size());
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    ::close(fd);
    return connected;
}

class Display {
public:
    explicit Display(const std::string& dir)
    {
        const auto giveUp = Clock::now() + std::chrono::seconds(30);
        // Past the numbers that desktops take; a number whose lock another
        // server holds makes Xvfb end at once.
        for (int number = 64; number < 512 && name_.empty() && Clock::now() < giveUp; ++number) {
            pid_ = spawn({onPath("Xvfb"), ":" + std::to_string(number), "-nolisten", "tcp",
                          "-nolisten", "unix", "-screen", "0", "1024x768x24"},
                         {}, dir + "/xvfb.out", dir + "/xvfb.err");
            while (pid_ > 0 && Clock::now() < giveUp) {
                if (listens(number)) {
                    name_ = ":" + std::to_string(number);
                    break;
                }
                if (ended(pid_)) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
    }
    ~Display() { stop(pid_, SIGTERM, std::chrono::seconds(5)); }
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

    // Whether a window with this title is mapped and viewable.
    bool shows(const std::string& title) const
    {
        const ProgramRun run =
            runProgram(onPath("xwininfo"), {"xwininfo", "-display", name_, "-name", title}, {});
        return run.status == 0 && run.out.find("Map State: IsViewable") != std::string::npos;
    }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// ---------------------------------------------------------------------------
// H.264 frames, made with FFmpeg's encoder and cut into the packets that
// scrcpy's server sends: the configuration (SPS and PPS), then one packet per
// frame.

struct Packet {
    std::string bytes;
    bool config = false;
    bool key = false;
};

std::vector<Packet> makeFrames(const std::string& dir)
{
    const std::string file = dir + "/frames.h264";
    const std::string size = std::to_string(frameWidth) + "x" + std::to_string(frameHeight);
    Words ffmpeg = {onPath("ffmpeg")};
    std::istringstream words(
        "-nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=" + size +
        ":rate=30 -frames:v 10 -pix_fmt yuv420p -c:v libx264 "
        "-profile:v baseline -preset ultrafast -bf 0 -threads 1 -f h264 -y");
    for (std::string word; words >> word;)
        ffmpeg.push_back(word);
    ffmpeg.push_back(file);
    const ProgramRun encode = runProgram(ffmpeg[0], ffmpeg, {});
    EXPECT_EQ(encode.status, 0) << encode.err;
    const std::string stream = readFile(file);
    // NAL units, each from its start code to the next one.
    std::vector<std::size_t> starts;
    for (std::size_t at = stream.find(std::string("\0\0\1", 3)); at != std::string::npos;
         at = stream.find(std::string("\0\0\1", 3), at + 3))
        starts.push_back(at > 0 && stream[at - 1] == '\0' ? at - 1 : at);
    std::vector<Packet> packets;
    std::string pending;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : stream.size();
        const std::string unit = stream.substr(starts[i], end - starts[i]);
        const std::size_t header = unit.find('\1') + 1;
        const int type = header < unit.size() ? unit[header] & 0x1f : 0;
        pending += unit;
        if (type == 7)  // SPS: the PPS joins it in the configuration
            continue;
        if (type == 8) {
            packets.push_back({pending, true, false});
            pending.clear();
        } else if (type == 1 || type == 5) {  // one slice per frame
            packets.push_back({pending, false, type == 5});
            pending.clear();
        }
    }
    return packets;
}

void putBigEndian(std::string& out, std::uint64_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// What scrcpy's server writes on the first socket after the dummy byte: the
// device name in 64 bytes, the video codec header, and every packet behind
// its header of PTS and flags and size.
std::string videoStream(const std::vector<Packet>& packets)
{
    std::string out = deviceName;
    out.resize(deviceNameSize, '\0');
    out += "h264";
    putBigEndian(out, frameWidth, 4);
    putBigEndian(out, frameHeight, 4);
    std::uint64_t pts = 0;
    for (const Packet& packet : packets) {
        std::uint64_t flags = 0;
        if (packet.config) {
            flags = std::uint64_t{1} << 63;
        } else {
            flags = pts | (packet.key ? std::uint64_t{1} << 62 : 0);
            pts += 33333;
        }
        putBigEndian(out, flags, 8);
        putBigEndian(out, packet.bytes.size(), 4);
        out += packet.bytes;
    }
    return out;
}

// ---------------------------------------------------------------------------
// The device's side of the forwarded port, as scrcpy's server in tunnel
// forward mode: it accepts the video socket, and only once the launch has
// reached adb (the stand-in's shell writes to `launched`) sends the dummy
// byte; in mode control it then accepts the control socket; then it sends the
// device name and the rest of the stream. With a recording, the rest waits
// until scrcpy's recorder has created its file: scrcpy 3.3.4's recorder
// makes its output context on a thread of its own, and a codec header that
// the demuxer reads before that makes the client crash (a NULL context in
// avformat_new_stream). A real device's encoder takes far longer to start
// than that thread, so scrcpy never meets the race there. It stays open until the test says stop or scrcpy closes a socket,
// and then closes everything, `ended` included, which ends the stand-in's
// shell as the end of the server ends adb's shell.

struct DeviceReport {
    int connections = 0;
    bool launched = false;
    bool served = false;         // dummy byte and the whole stream sent
    bool controlOpened = false;  // the control socket was connected
    bool scrcpyClosed = false;   // scrcpy closed a socket before the test said stop
    bool listening = false;
};

class DeviceSide {
public:
    DeviceSide(std::string stream, bool control, int launched, int ended,
               std::string recording = {})
        : stream_(std::move(stream)),
          recording_(std::move(recording)),
          control_(control),
          launched_(launched),
          ended_(ended)
    {
        listener_ = listenOnLoopback(forwardedPort, 4);
        report_.listening = listener_ >= 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~DeviceSide() { finish(); }
    DeviceSide(const DeviceSide&) = delete;
    DeviceSide& operator=(const DeviceSide&) = delete;

    bool served() const { return served_; }
    void stop() { stopping_ = true; }
    DeviceReport finish()
    {
        stop();
        if (thread_.joinable())
            thread_.join();
        return report_;
    }

private:
    // Waits for `fd` to be readable, or the stop; false on the stop.
    bool await(int fd)
    {
        while (!stopping_) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 20) > 0)
                return true;
        }
        return false;
    }

    int accept()
    {
        if (!await(listener_))
            return -1;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            ++report_.connections;
        return fd;
    }

    bool sendAll(int fd, std::string_view bytes)
    {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // The first socket, connected once the launch has reached adb; scrcpy
    // may give up a connection before (when the gate refuses its launch).
    int firstSocket()
    {
        int fd = accept();
        while (fd >= 0 && !report_.launched) {
            pollfd ready[2] = {{launched_, POLLIN, 0}, {fd, POLLIN, 0}};
            if (::poll(ready, 2, 20) <= 0) {
                if (stopping_)
                    break;
                continue;
            }
            if (ready[0].revents != 0) {
                char buffer[64];
                report_.launched = ::read(launched_, buffer, sizeof buffer) > 0;
            } else {
                ::close(fd);
                fd = accept();
            }
        }
        if (fd >= 0 && !report_.launched) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Bytes left unread make close(2) reset the connection, which scrcpy
    // would report as an error rather than as the device going away.
    static void closeDrained(int fd)
    {
        char buffer[4096];
        while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
        ::close(fd);
    }

    void serve()
    {
        const int video = report_.listening ? firstSocket() : -1;
        int control = -1;
        if (video >= 0 && sendAll(video, std::string(1, '\0'))) {
            if (control_)
                control = accept();
            report_.controlOpened = control >= 0;
            const std::string_view stream = stream_;
            const std::string_view name = stream.substr(0, deviceNameSize);
            report_.served = (!control_ || control >= 0) && sendAll(video, name) &&
                             recorderReady() && sendAll(video, stream.substr(name.size()));
            served_ = report_.served;
        }
        // scrcpy never writes to the video socket; control messages are read
        // and dropped. End of either is scrcpy closing.
        while (!stopping_ && video >= 0) {
            pollfd ready[2] = {{video, POLLIN, 0}, {control, POLLIN, 0}};
            if (::poll(ready, control >= 0 ? 2 : 1, 20) <= 0)
                continue;
            bool closed = false;
            for (const pollfd& socket : ready) {
                if (socket.fd < 0 || socket.revents == 0)
                    continue;
                char buffer[4096];
                closed = closed || ::recv(socket.fd, buffer, sizeof buffer, 0) <= 0;
            }
            if (closed) {
                report_.scrcpyClosed = true;
                break;
            }
        }
        for (int fd : {video, control, listener_})
            if (fd >= 0)
                closeDrained(fd);
        ::close(ended_);
    }

    // Whether the recording's file is there (or none is asked for); false
    // on the stop.
    bool recorderReady()
    {
        while (!recording_.empty() && !fs::exists(recording_)) {
            if (stopping_)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::string stream_;
    std::string recording_;
    bool control_;
    int launched_;
    int ended_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> served_{false};
    DeviceReport report_;  // the thread's own until it is joined
    std::thread thread_;
};

// ---------------------------------------------------------------------------
// The stand-ins beside the run, in the scratch directory's bin/: adb, and
// recorders in front of the gate and of scrcpy. All three write one line per
// run to bin/runs.log.

// adb for the launcher's own runs and for the gate's handovers. The launch
// runs until the device side ends, as the server's process on a device does.
const std::string standInAdb = R"sh(#!/bin/sh
here=${0%/*}
line=$(printf '%s\037' adb "$$" "$@")
printf '%s\n' "$line" >>"$here/runs.log"
if [ "$#" -ge 4 ] && [ "$1 $2 $3 $4" = "-H 127.0.0.1 -P 5037" ]; then shift 4; fi
if [ "$#" -ge 2 ] && [ "$1" = -t ]; then shift 2; fi
case $1 in
start-server | forward) ;;
devices) cat "$here/devices.out" ;;
push) printf '%s: 1 file pushed, 0 skipped.\n' "$2" ;;
shell)
    exec 3<"$here/ended"
    printf '%s\n' "$$" >"$here/launched"
    read -r _ <&3
    ;;
*) exit 99 ;;
esac
)sh";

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

// A run's scratch directory: the stand-ins in bin/ with the two FIFOs
// between the stand-in adb's launch and the device side, the server file,
// the HOME of the run, and the run's output.
struct Stage {
    explicit Stage(const std::string& client)
    {
        fs::create_directory(bin);
        fs::create_directory(home);
        writeFile(serverFile, "server file");
        writeFile(bin + "/adb", standInAdb, fs::perms(0755));
        writeFile(bin + "/devices.out",
                  "List of devices attached\n" + testSerial +
                      "            device usb:1-4 product:panther model:Pixel_7 device:panther "
                      "transport_id:" +
                      testTransport + "\n\n");
        for (const auto& [name, target] :
             {std::pair{"quorv-adb", std::string(GATE_BINARY)}, std::pair{"scrcpy", client}}) {
            fs::copy_file(EXEC_RECORDER_BINARY, bin + "/" + name);
            writeFile(bin + "/" + name + ".target", fs::absolute(target).string() + "\n");
        }
        // Each held open for both directions, so that neither end's open waits.
        if (::mkfifo((bin + "/launched").c_str(), 0600) == 0)
            launched = ::open((bin + "/launched").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (::mkfifo((bin + "/ended").c_str(), 0600) == 0)
            ended = ::open((bin + "/ended").c_str(), O_RDWR | O_CLOEXEC);
    }
    ~Stage()
    {
        if (launched >= 0)
            ::close(launched);
    }
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    Scratch scratch;
    std::string dir = fs::canonical(scratch.dir()).string();
    std::string bin = dir + "/bin";
    std::string home = dir + "/home";
    std::string serverFile = dir + "/scrcpy-server";
    int launched = -1;
    int ended = -1;  // the device side's to close
};

// The options that quorv-mirror gives scrcpy in each mode.
Words launcherOptions(const std::string& mode)
{
    Words options = {"--serial=" + testSerial, "--force-adb-forward", "--no-audio",
                     "--no-clipboard-autosync", "--no-power-on"};
    if (mode == "view")
        options.push_back("--no-control");
    return options;
}

struct Command {
    Words argv;
    Words environment;
};

// quorv-mirror with the stand-ins; or scrcpy as quorv-mirror would start it,
// with the same options and settings.
Command command(const Row& row, const Stage& stage, const std::string& display,
                const Words& options)
{
    const std::string gate = stage.bin + "/quorv-adb";
    const std::string adb = stage.bin + "/adb";
    const std::string scrcpy = stage.bin + "/scrcpy";
    const Words environment = {"HOME=" + stage.home, "DISPLAY=" + display};
    if (row.start == Start::Launcher)
        return {join({LAUNCHER_BINARY, "--adb", adb, "--scrcpy", scrcpy,
                      "--server-file", stage.serverFile, "--gate", gate, row.mode},
                     options),
                join({"PATH=/usr/bin:/bin"}, environment)};
    Words given = launcherOptions(row.mode);
    for (const std::string& option : row.dropped)
        std::erase(given, option);
    return {join(join({scrcpy}, given), options),
            join(environment,
                 {"ADB=" + gate, "SCRCPY_SERVER_PATH=" + stage.serverFile,
                  "QUORV_MIRROR_ADB=" + adb, "QUORV_MIRROR_SERIAL=" + testSerial,
                  "QUORV_MIRROR_TRANSPORT=" + testTransport, "QUORV_MIRROR_MODE=" + row.mode})};
}

// What a run did.
struct Ran {
    int status = -1;  // -1: it did not end within the bound
    std::vector<Recorded> runs;
    std::vector<std::string> left;  // processes of the run still running after the grace
};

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
        if (!signalled && device.served() && Clock::now() >= nextLook) {
            signalled = row.window.empty() || display.shows(row.window);
            if (signalled && row.ending == Ending::DeviceCloses)
                device.stop();
            else if (signalled)
                ::kill(pid, SIGTERM);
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
    int count = row.start == Start::Launcher && row.scrcpyStarts ? 1 : 0;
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

class Run : public testing::TestWithParam<Row> {};

TEST_P(Run, Row)
{
    const Row& row = GetParam();
    const char* admitted = std::getenv("QUORV_TEST_SCRCPY");
    const char* other = std::getenv("QUORV_TEST_SCRCPY_OTHER");
    if (admitted == nullptr || *admitted == '\0')
        GTEST_SKIP() << "QUORV_TEST_SCRCPY is not set: " << buildHint;
    if (row.client == Client::Other && (other == nullptr || *other == '\0'))
        GTEST_SKIP() << "QUORV_TEST_SCRCPY_OTHER is not set: " << buildHint;
    if (serverNetwork != Network::Private)
        GTEST_SKIP() << "no private network namespace: the forwarded port and the display of "
                        "the real client's runs need one";
    for (const std::string tool : {"Xvfb", "xwininfo", "ffmpeg"})
        ASSERT_NE(onPath(tool), "") << tool << " is not installed: scripts/require xvfb "
                                    << "x11-utils ffmpeg (scripts/test does when "
                                    << "QUORV_TEST_SCRCPY is set)";
    // Whatever scrcpy leaves behind becomes ours, to be waited for and reaped.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    const std::string client = row.client == Client::Admitted ? admitted : other;
    const Stage stage(client);
    ASSERT_GE(stage.launched, 0);
    ASSERT_GE(stage.ended, 0);
    std::map<std::string, std::string> values = {
        {"{version}", versionOf(client)}, {"{server}", stage.serverFile}, {"{dir}", stage.dir}};
    const Words options = replaced(row.options, values);

    StandInServer server(answering(deviceBlock({})));
    ASSERT_TRUE(server.listening());
    const Display display(stage.dir);
    ASSERT_NE(display.name(), "") << "Xvfb did not start: " << readFile(stage.dir + "/xvfb.err");
    DeviceSide device(videoStream(makeFrames(stage.dir)), row.mode == "control", stage.launched,
                      stage.ended, row.recording.empty() ? "" : stage.dir + "/" + row.recording);
    const Ran ran = run(row, stage, command(row, stage, display.name(), options), display, device);
    const DeviceReport report = device.finish();

    const Outcome outcome{stage.dir, readFile(stage.dir + "/out"), readFile(stage.dir + "/err")};
    std::string log = readFile(stage.bin + "/runs.log");
    std::replace(log.begin(), log.end(), '\x1f', ' ');
    const std::string output = "\nthe run's standard output:\n" + outcome.out +
                               "\nits standard error:\n" + outcome.err +
                               "\nthe runs of adb, the gate and scrcpy:\n" + log;
    EXPECT_NE(ran.status, -1) << "the run did not end within " << runBound.count() << " s";
    EXPECT_EQ(ran.status, row.status) << output;
    EXPECT_EQ(ran.left, std::vector<std::string>{})
        << "processes still running " << leftoverGrace.count() << " s after scrcpy ended"
        << output;

    // scrcpy's mirroring run with exactly the launcher's options and the
    // row's, and every request of it through the gate.
    const auto mirroring = mirroringRun(ran.runs);
    EXPECT_EQ(mirroring != ran.runs.end(), row.scrcpyStarts) << output;
    if (mirroring != ran.runs.end() && row.start == Start::Launcher) {
        EXPECT_EQ(mirroring->words, join(launcherOptions(row.mode), options)) << output;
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
    EXPECT_EQ(server.finish(), serverQueries(row)) << output;
    EXPECT_EQ(refusalsIn(outcome.err), row.refusals) << output;
    for (const std::string& fragment : replaced(row.errorHas, values))
        EXPECT_NE(outcome.err.find(fragment), std::string::npos)
            << "'" << fragment << "' not in" << output;

    // The device side: connected to after the launch, it answered, and the
    // run ended the way the row says.
    EXPECT_TRUE(report.listening) << "127.0.0.1:" << forwardedPort << " was taken";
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
