// SPDX-License-Identifier: Apache-2.0
// What a person waits for: from the start of a run to scrcpy's window
// mapping on its first frame (scrcpy creates its window hidden and shows it
// once the first frame is decoded), with a real client in the world of the
// real client's tests (tests/real_scrcpy_world.h): Xvfb, the stand-in adb
// server on 127.0.0.1:5037, the stand-in adb, and the device side streaming
// H.264, all in a network namespace of the process's own.
//
//   quorv-first-frame ROUNDS LAUNCHER GATE CLIENT
//
// Starts of the same view run, by turns (A B C, B C A, C A B, ...), after
// two rounds that are not counted:
//   gate        CLIENT itself, with GATE as its adb and the settings that
//               quorv-mirror would give it, set here by hand;
//   launcher    LAUNCHER view, which checks everything and becomes CLIENT;
//   gate-again  the first once more: the noise between two runs alike.
// Each run is timed from just before it is spawned to the MapNotify of the
// top-level window titled with the device's name, as read from the X
// connection. Then the device side closes, scrcpy ends, and every process
// of the run is waited for before the next run starts. Prints the fastest,
// median and slowest run of each start in milliseconds, then one line
// "ratio R NOISE" with the launcher's median over the gate's, and
// gate-again's over the gate's.

#include "harness.h"
#include "map_watch.h"
#include "real_scrcpy_world.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto mapBound = std::chrono::seconds(60);
constexpr auto endBound = std::chrono::seconds(20);
constexpr int uncountedRounds = 2;

enum class Start { Gate, Launcher };

struct Way {
    const char* name;
    Start start;
};

constexpr Way ways[] = {
    {"gate", Start::Gate}, {"launcher", Start::Launcher}, {"gate-again", Start::Gate}};
constexpr int wayCount = sizeof ways / sizeof ways[0];

struct Programs {
    std::string launcher;
    std::string gate;
    std::string client;
};

struct Command {
    Words argv;
    Words environment;
};

Command command(Start start, const Programs& programs, const Stage& stage,
                const std::string& display)
{
    const std::string adb = stage.bin + "/adb";
    const Words environment = {"HOME=" + stage.home, "DISPLAY=" + display};
    if (start == Start::Launcher)
        return {{programs.launcher, "--adb", adb, "--scrcpy", programs.client, "--server-file",
                 stage.serverFile, "--gate", programs.gate, "view"},
                join({"PATH=/usr/bin:/bin"}, environment)};
    return {
        join({programs.client}, mirrorOptions("view")),
        join(environment, {"ADB=" + programs.gate, "SCRCPY_SERVER_PATH=" + stage.serverFile,
                           "QUORV_MIRROR_ADB=" + adb, "QUORV_MIRROR_SERIAL=" + testSerial,
                           "QUORV_MIRROR_TRANSPORT=" + testTransport, "QUORV_MIRROR_MODE=view"})};
}

// One run: milliseconds to the first frame's window, or nothing.
std::optional<double> timeOne(Start start, const Programs& programs, const std::string& stream,
                              const Display& display, MapWatch& watch)
{
    const Stage stage;
    DeviceSide device(stream, false, stage.launched, stage.ended);
    const Command run = command(start, programs, stage, display.name());
    watch.forget();  // nothing of an earlier run's windows is read as this one's
    const auto started = Clock::now();
    const pid_t pid =
        spawn(run.argv, run.environment, stage.dir + "/out", stage.dir + "/err", stage.dir);
    const auto running = [pid] { return ::waitpid(pid, nullptr, WNOHANG) == 0; };
    const std::optional<Clock::time_point> mapped =
        pid > 0 ? watch.await(deviceName, running, mapBound) : std::nullopt;

    // The device goes away: scrcpy ends, and so must every process of the run.
    device.stop();
    const auto giveUp = Clock::now() + endBound;
    while (pid > 0 && !ended(pid) && Clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop(pid, SIGKILL, std::chrono::seconds(1));
    device.finish();
    for (std::vector<pid_t> left = childrenBut(display.pid()); !left.empty();
         left = childrenBut(display.pid())) {
        std::erase_if(left, ended);
        if (Clock::now() > giveUp) {
            for (pid_t leftover : left)
                stop(leftover, SIGKILL, std::chrono::seconds(1));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!mapped) {
        std::fprintf(stderr, "quorv-first-frame: no window of the frames; the run said:\n%s%s\n",
                     readFile(stage.dir + "/out").c_str(), readFile(stage.dir + "/err").c_str());
        return std::nullopt;
    }
    return std::chrono::duration<double, std::milli>(*mapped - started).count();
}

void report(const char* name, std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    std::printf("  %-10s %9.1f %9.1f %9.1f\n", name, times.front(), times[times.size() / 2],
                times.back());
}

double median(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv)
{
    const int rounds = argc == 5 ? std::atoi(argv[1]) : 0;
    if (rounds < 2) {
        std::fprintf(stderr, "usage: quorv-first-frame ROUNDS LAUNCHER GATE CLIENT\n");
        return 2;
    }
    const Programs programs{argv[2], argv[3], argv[4]};
    // The network first, while this is the only thread.
    if (prepareNetwork() != Network::Private) {
        std::fprintf(stderr, "quorv-first-frame: no network namespace of its own\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    // What a run leaves behind becomes this process's, to be waited for.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    for (const std::string tool : {"Xvfb", "ffmpeg"})
        if (onPath(tool).empty()) {
            std::fprintf(stderr, "quorv-first-frame: %s is not installed\n", tool.c_str());
            return 2;
        }

    StandInServer server(answering(deviceBlock({})));
    const Scratch world;
    const Display display(world.dir());
    const std::vector<Packet> frames = makeFrames(world.dir());
    MapWatch watch(display.name());
    if (!server.listening() || display.name().empty() || !watch.connected() || frames.empty()) {
        std::fprintf(stderr, "quorv-first-frame: the stand-in server, Xvfb or the frames did "
                             "not come up\n");
        return 1;
    }
    const std::optional<std::string> stream = videoStream(frames, sourceRelease(programs.client));
    if (!stream) {
        std::fprintf(stderr,
                     "quorv-first-frame: %s was not built by scripts/build-scrcpy from scrcpy "
                     "3.3.4 or 4.1, the releases whose stream the device side speaks\n",
                     programs.client.c_str());
        return 2;
    }

    std::vector<double> times[wayCount];
    for (int round = -uncountedRounds; round < rounds; ++round) {
        for (int place = 0; place < wayCount; ++place) {
            const int which = (place + round + uncountedRounds) % wayCount;
            const std::optional<double> took =
                timeOne(ways[which].start, programs, *stream, display, watch);
            if (!took)
                return 1;
            if (round >= 0)
                times[which].push_back(*took);
        }
    }
    std::printf("  %-10s %9s %9s %9s   (milliseconds, %d rounds)\n", "", "fastest", "median",
                "slowest", rounds);
    for (int which = 0; which < wayCount; ++which)
        report(ways[which].name, times[which]);
    std::printf("ratio %.3f %.3f\n", median(times[1]) / median(times[0]),
                median(times[2]) / median(times[0]));
    return 0;
}
