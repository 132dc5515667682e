// SPDX-License-Identifier: Apache-2.0
// Test support: the private network for the adb server port, a scripted
// stand-in adb server, and runs of the built gate with a recording adb.

#pragma once

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <spawn.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------
// The network that holds 127.0.0.1:5037 for this test process.

enum class Network {
    Private,      // a network namespace of our own
    Shared,       // the machine's, with the port free and held by a lock
    Unavailable,  // no namespace, and the port is taken
};

// Set up once by the test main, before any test runs.
Network prepareNetwork();
extern Network serverNetwork;

#define REQUIRE_SERVER_PORT()                                                              \
    do {                                                                                   \
        if (serverNetwork == Network::Unavailable)                                         \
            GTEST_SKIP() << "no private network namespace, and 127.0.0.1:5037 is taken "   \
                            "(by a real adb server?): skipping the adb server tests";      \
    } while (false)

// ---------------------------------------------------------------------------
// Stand-in adb server on 127.0.0.1:5037, acting out a script on every
// connection it accepts and recording every byte it receives.

struct ServerStep {
    enum Kind { Receive, Send, Pause, Close, Reset };
    Kind kind;
    std::string bytes;
    std::size_t count = 0;
    int milliseconds = 0;
};

constexpr std::uint16_t adbServerPort = 5037;
// 127.0.0.1:PORT (by default the adb server's), as numbers.
sockaddr_in serverAddress(std::uint16_t port = adbServerPort);
// A socket listening on 127.0.0.1:PORT, or -1.
int listenOnLoopback(std::uint16_t port, int backlog);
// A socket listening on 127.0.0.1:5037, or -1.
int listenOnServerPort(int backlog);
// A connection accepted within a short wait, or -1: servers poll this
// between looks at their stop flag.
int acceptClient(int listener);

ServerStep receive(std::size_t count);
ServerStep send(std::string_view bytes);
ServerStep pause(int milliseconds);
ServerStep closeNow();
ServerStep resetNow();

// The whole reply "OKAY", four hexadecimal digits of the length, payload.
std::string reply(std::string_view payload);
// Read the request, then answer with `payload` as the one message.
std::vector<ServerStep> answering(std::string_view payload);

class StandInServer {
public:
    explicit StandInServer(std::vector<ServerStep> script);
    ~StandInServer();
    StandInServer(const StandInServer&) = delete;
    StandInServer& operator=(const StandInServer&) = delete;

    bool listening() const { return listener_ >= 0; }
    // Stops accepting, lets the current connection drain, and yields all
    // the bytes received over every connection.
    std::string finish();
    int connections() const { return connections_; }

private:
    void serve();
    bool readable(int fd);
    void actOut(int fd);
    void drain(int fd);

    std::vector<ServerStep> script_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;
    std::string received_;
    std::thread thread_;
    bool finished_ = false;
};

// A listener whose accept queue is full, so that a connect never completes.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    bool ready() const { return ready_; }

private:
    int listener_ = -1;
    std::vector<int> fillers_;
    bool ready_ = false;
};

// ---------------------------------------------------------------------------
// Device-list text of the adb server's block form.

struct Device {
    std::string serial = "\"R5CT1234ABC\"";
    std::string transportId = "7";
    std::string connectionType = "USB";
    std::string state = "DEVICE";
};

// One block, in the layout that the adb server prints.
std::string deviceBlock(const Device& device);

// ---------------------------------------------------------------------------
// Words of the exchange and of scrcpy's requests, as every test spells them.

inline const std::string serverRequest = "001dhost:track-devices-proto-text";
inline const std::string rejectedLine = "quorv-adb: request rejected\n";
inline const std::string changedLine = "quorv-adb: transport changed\n";
inline const std::string notExecutedLine = "quorv-adb: could not execute ADB\n";

inline const std::string testSocketName = "localabstract:scrcpy_0123abcd";
// The scrcpy release whose launch this build admits, and another one.
inline const std::string admittedRelease = QUORV_ADB_SCRCPY_RELEASE;
inline const std::string otherRelease = QUORV_TEST_OTHER_RELEASE;
// The server launch up to its scid word; the option words follow it.
inline const std::vector<std::string> launchPrefix = {
    "shell", "CLASSPATH=/data/local/tmp/scrcpy-server.jar", "app_process", "/",
    "com.genymobile.scrcpy.Server", QUORV_ADB_SCRCPY_RELEASE, "scid=0123abcd",
};

// The launch's option words, as the gate hands them to adb: the five of
// every mode, then "control=false" in mode view.
std::vector<std::string> launchOptions(const std::string& mode);

std::vector<std::string> join(std::vector<std::string> front,
                              const std::vector<std::string>& back);

double secondsSince(std::chrono::steady_clock::time_point start);

// ---------------------------------------------------------------------------
// Files of a test's scratch directory.

void writeFile(const std::string& path, const std::string& text,
               std::filesystem::perms mode = std::filesystem::perms(0644));
// The whole file, or empty text where it cannot be read.
std::string readFile(const std::string& path);

// ---------------------------------------------------------------------------
// Runs of a program with a given argument vector, environment and input.

struct ProgramRun {
    int status = -1;  // the exit status, or 128 + signal
    std::string out;
    std::string err;
    pid_t pid = -1;
};

// The words as the null-terminated vector that exec and spawn take; it
// points into `words`, which must outlive it.
std::vector<char*> pointers(const std::vector<std::string>& words);

// Spawn attributes for a program that starts with every signal at its
// default disposition and none blocked, whatever the test process has set.
void startWithDefaultSignals(posix_spawnattr_t& attributes);

// How a started program begins beyond its streams: in a session of its
// own, with the terminal at a path (such as a pseudo-terminal's side) as its
// standard input and so as the session's controlling terminal, and in a
// working directory (empty: the test's).
struct StartHow {
    bool session = false;
    std::string terminal;
    std::string directory;
};

// Starts `path` with default signals and no descriptor of the test's but
// `in`, `out` and `err` as its standard streams (-1: the test's own); -1
// where it cannot be started.
pid_t startProgram(const std::string& path, const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, int in, int out, int err,
                   const StartHow& how = {});
// Waits for `pid`: its exit status, or 128 + signal; -1 for no such child.
int waitForExit(pid_t pid);

// ---------------------------------------------------------------------------
// Runs as another user. The build tree may lie in a directory that only its
// owner may enter (a clone in /root, or under mktemp -d), so a test that runs
// a built program as another user runs a copy of it from a scratch directory
// that user may enter.

// The ordinary user that the tests run programs as.
constexpr uid_t ordinaryUser = 65534;

// Whether this process may become uid and gid `id`, tried in a child: root
// may; an ordinary user, root only of the user namespace that maps itself
// (prepareNetwork), may not.
bool canBecome(uid_t id);
// Whether uid and gid `id` may execute `path`: each directory on the way
// searchable and the file executable. False where this process cannot
// become `id`.
bool executableBy(uid_t id, const std::string& path);
// A copy of the program at `path` in `dir`, under its own name, mode 0755.
std::string copyProgram(const std::string& path, const std::string& dir);

// `argv` empty starts the program without even a program name.
ProgramRun runProgram(const std::string& path, const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment, std::string_view input = {},
                      const StartHow& how = {});

// What the recording stand-in adb wrote down about its process.
struct AdbRecord {
    pid_t pid = -1;
    std::vector<std::string> args;
    std::vector<std::string> environment;
    std::vector<int> descriptors;
    std::vector<int> ignoredSignals;
    std::vector<int> blockedSignals;
    std::string input;
};

// A scratch directory with the recording adb's record file in it.
class Scratch {
public:
    Scratch();
    ~Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    const std::string& dir() const { return dir_; }
    std::string recordPath() const { return dir_ + "/record"; }
    // The record, or nothing when adb was not run.
    std::optional<AdbRecord> record() const;

private:
    std::string dir_;
};

// The selected device of the gate tests, and the environment that selects
// it with the recording adb.
inline const std::string testSerial = "R5CT1234ABC";
inline const std::string testTransport = "7";
inline const std::string testServerPath = "/opt/scrcpy/scrcpy-server";

// The options that quorv-mirror gives scrcpy in `mode` for the test device.
std::vector<std::string> mirrorOptions(const std::string& mode);

// A line of `adb devices -l` for a device on USB, and the whole listing
// around such lines.
std::string usbDeviceLine(const std::string& serial, const std::string& state = "device",
                          const std::string& transport = testTransport);
std::string deviceListing(const std::string& lines);

struct GateEnvironment {
    std::string adb = FAKE_ADB_BINARY;
    std::string server = testServerPath;
    std::string serial = testSerial;
    std::string transport = testTransport;
    std::string mode = "view";
    std::vector<std::string> extra;  // entries placed before the settings

    std::vector<std::string> entries(const Scratch& scratch, int adbStatus = 0) const;
};

// Runs the built gate with `request` (the words after the program name).
ProgramRun runGate(const std::vector<std::string>& request, const std::vector<std::string>& env,
                   std::string_view input = {});

std::vector<std::string> serverArgs(std::vector<std::string> words);

// A refusal: the one line, status 1, nothing on standard output, adb not run.
void expectRefusal(const ProgramRun& run, const Scratch& scratch, const std::string& line,
                   const std::string& label);

// The three accepted shapes, the last for the test device; and an
// admission of `request`: status 0 and, but for start-server, adb run.
inline const std::vector<std::vector<std::string>> everyShape = {
    {"start-server"},
    {"devices", "-l"},
    {"-s", testSerial, "forward", "tcp:27183", testSocketName},
};
void expectAdmission(const ProgramRun& run, const Scratch& scratch,
                     const std::vector<std::string>& request, const std::string& label);
