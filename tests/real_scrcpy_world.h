// SPDX-License-Identifier: Apache-2.0
// The world of a real scrcpy client's runs, beyond the computer: Xvfb as the
// display, H.264 frames made with FFmpeg, the device's side of the forwarded
// port answering as scrcpy's server does, and a scratch directory with a
// stand-in adb. The real client's tests (real_scrcpy_test.cpp) and the
// benchmark of the wait for its first frame (bench/first_frame.cpp) run in it.

#pragma once

#include "harness.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using Words = std::vector<std::string>;

inline const std::string deviceName = "quorv test device";
constexpr std::size_t deviceNameSize = 64;  // as scrcpy's server sends it, padded with zeros
constexpr std::uint16_t forwardedPort = 27183;
constexpr std::uint32_t frameWidth = 320;
constexpr std::uint32_t frameHeight = 240;

// ---------------------------------------------------------------------------
// Processes

// Starts `argv` with its input from /dev/null and its output in two files,
// with default signal dispositions, an empty mask and only the three streams;
// in `dir` if it is given. -1 when it cannot be started.
pid_t spawn(const Words& argv, const Words& environment, const std::string& out,
            const std::string& err, const std::string& dir = "");
// The exit status of a waitpid status, or 128 + signal.
int statusOf(int wait);
// Whether the process `pid` has ended, reaping it. The caller is the
// subreaper of everything it starts, so once scrcpy has ended, every process
// of the run that is still running is the caller's child; a process that is
// not has ended and been reaped by its parent.
bool ended(pid_t pid);
// The caller's own child processes, but `except`.
std::vector<pid_t> childrenBut(pid_t except);
// Stops `pid` with `signal`, then SIGKILL if it has not ended in `grace`.
void stop(pid_t pid, int signal, std::chrono::milliseconds grace);
// The program `name` in /usr/bin, /bin or /usr/local/bin, or empty text.
std::string onPath(const std::string& name);

// ---------------------------------------------------------------------------
// Xvfb on a display of its own. Its lock file (/tmp/.XN-lock) keeps the
// number from any other X server on the machine, in whatever network; it
// listens only on the abstract socket, which is the network namespace's own,
// and leaves no socket file behind in /tmp/.X11-unix. With `socketFile` it
// listens on its socket file /tmp/.X11-unix/XN too, which it removes when it
// ends: the one way in for a client in a network namespace of its own.

class Display {
public:
    // Xvfb's output goes to xvfb.out and xvfb.err in `dir`; name() is empty
    // when it did not start.
    explicit Display(const std::string& dir, bool socketFile = false);
    ~Display();
    Display(const Display&) = delete;
    Display& operator=(const Display&) = delete;

    const std::string& name() const { return name_; }
    pid_t pid() const { return pid_; }

    // Whether a window with this title is mapped and viewable.
    bool shows(const std::string& title) const;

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

// Ten frames of FFmpeg's test picture; the encoder's files go to `dir`.
std::vector<Packet> makeFrames(const std::string& dir);
// What the server of scrcpy `release` (3.3.4 or 4.1) writes on the first
// socket after the dummy byte: the device name in 64 bytes, the video codec
// header, the frame size, and every packet behind its header of PTS and
// flags and size. Nothing for a release whose stream is not known here.
std::optional<std::string> videoStream(const std::vector<Packet>& packets,
                                       std::string_view release);
// The release that the scrcpy client `client` was built from, as
// scripts/build-scrcpy writes it in the client's prefix: PREFIX/source-release
// for PREFIX/bin/scrcpy. Empty text without that file. A relabelled client's
// --version says 5.1 whatever its code is, and the stream is its code's.
std::string sourceRelease(const std::string& client);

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
// than that thread, so scrcpy never meets the race there. It stays open
// until it is told to stop or scrcpy closes a socket, and then closes
// everything, `ended` included, which ends the stand-in's shell as the end of
// the server ends adb's shell. With `socketFile` it listens on that unix
// socket file in place of the forwarded port, for the relay of a run in a
// network of its own (run_network_server.cpp).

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
               std::string recording = {}, const std::string& socketFile = {});
    ~DeviceSide() { finish(); }
    DeviceSide(const DeviceSide&) = delete;
    DeviceSide& operator=(const DeviceSide&) = delete;

    bool served() const { return served_; }
    void stop() { stopping_ = true; }
    DeviceReport finish();

private:
    // Waits for `fd` to be readable, or the stop; false on the stop.
    bool await(int fd);
    int accept();
    bool sendAll(int fd, std::string_view bytes);
    // The first socket, connected once the launch has reached adb; scrcpy
    // may give up a connection before (when the gate refuses its launch).
    int firstSocket();
    // Bytes left unread make close(2) reset the connection, which scrcpy
    // would report as an error rather than as the device going away.
    static void closeDrained(int fd);
    void serve();
    // Whether the recording's file is there (or none is asked for); false
    // on the stop.
    bool recorderReady();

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
// A run's scratch directory: in bin/ the stand-in adb, which writes one line
// per run to bin/runs.log and answers the launcher's own runs and the gate's
// handovers, and the two FIFOs between its launch and the device side; the
// server file, the HOME of the run, and the run's output. The launch runs
// until the device side ends, as the server's process on a device does.
struct Stage {
    // `recorded`: by name (quorv-adb, scrcpy), the programs that bin/ holds
    // a copy of `recorder` for (tests/exec_recorder.cpp), which writes each
    // run to runs.log too and becomes the program. The benchmarks record
    // nothing and run the programs themselves.
    explicit Stage(const std::map<std::string, std::string>& recorded = {},
                   const std::string& recorder = {});
    ~Stage();
    Stage(const Stage&) = delete;
    Stage& operator=(const Stage&) = delete;

    Scratch scratch;
    std::string dir = std::filesystem::canonical(scratch.dir()).string();
    std::string bin = dir + "/bin";
    std::string home = dir + "/home";
    std::string serverFile = dir + "/scrcpy-server";
    int launched = -1;
    int ended = -1;  // the device side's to close
};

