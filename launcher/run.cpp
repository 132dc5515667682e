// SPDX-License-Identifier: Apache-2.0
#include "run.h"

#include "command_line.h"
#include "constants.h"
#include "descriptor.h"
#include "device_list.h"
#include "output.h"
#include "paths.h"
#include "private_network.h"
#include "say.h"
#include "scrcpy_options.h"
#include "scrcpy_version.h"
#include "server_probe.h"
#include "settings.h"
#include "start_state.h"
#include "timed_run.h"
#include "words.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

namespace mirror {

namespace {

using Words = std::vector<std::string>;
using Failure = std::optional<std::string>;

constexpr std::string_view rejected = "quorv-adb: request rejected";
constexpr std::string_view changed = "quorv-adb: transport changed";

std::string firstLine(std::string_view text)
{
    return std::string(text.substr(0, text.find('\n')));
}

// A limit as its line says it: "20 seconds", or "0.3 seconds" for the
// tests' build.
std::string seconds(std::chrono::milliseconds limit)
{
    const auto count = limit.count();
    std::string text = std::to_string(count / 1000);
    if (count % 1000 != 0) {
        std::string fraction = std::to_string(1000 + count % 1000).substr(1);
        while (fraction.ends_with('0')) {
            fraction.pop_back();
        }
        text += "." + fraction;
    }
    return text + " seconds";
}

struct Run {
    CommandLine line;
    Words caller;  // the launcher's own environment
    Words adbEnvironment;
    std::optional<std::string_view> search;
    std::string adb, scrcpy, gate, serverFile, serial, transport;
    std::string listing;
    Settings settings;
    Words environment;  // scrcpy's
    // The scrcpy client whose version was read from the file itself: the
    // file that then runs. Not open when its --version told.
    Descriptor client;
    // In a network of its own: how the run's adb server is stopped, once it
    // may have started, and the launcher's signal mask from before.
    std::optional<ServerStop> stop;
    sigset_t entryMask{};
};

// What a program said within its time, its line feeds at the end left out.
struct Said {
    int status = 0;
    std::string text;
    bool late = false;
    int unstarted = 0;     // the errno that kept it from starting, else 0
    std::size_t size = 0;  // the bytes of its output kept, line feeds and all
};

// What keeps a file that is there and executable from starting, by the
// errno of its execve.
struct Unstartable {
    int error;
    std::string_view why;
};

constexpr Unstartable unstartable[] = {
    {ENOEXEC, "it is no program this machine runs: a text file without a #! line, or an "
              "executable cut short or built for another machine"},
    {EACCES, "execution is denied: on the file, its #! interpreter, or the file system it is on "
             "(noexec)"},
    {ENOENT, "its #! interpreter or its dynamic loader is missing"},
};

// Why PROGRAM, named with OPTION, could not be started, by the errno of its
// start; nothing when it started.
Failure notStarted(const Said& said, const std::string& program, std::string_view option)
{
    if (said.unstarted == 0) {
        return std::nullopt;
    }
    std::string line = "could not run " + program + ": " + ::strerror(said.unstarted);
    for (const Unstartable& each : unstartable) {
        if (each.error == said.unstarted) {
            line += " (" + std::string(each.why) + ")";
        }
    }
    return line + ": name another with " + std::string(option) + " PATH";
}

// The end of a run in a network of its own before scrcpy runs: its adb
// server stopped and nothing of it left, then the interrupts let in again.
void endPrivateRun(Run& run)
{
    if (run.stop) {
        stopPrivateRun(*run.stop);
        run.stop.reset();
        ::sigprocmask(SIG_SETMASK, &run.entryMask, nullptr);
    }
}

// Without --verbose, a program still running after this long has a line
// that says what the launcher waits for.
constexpr std::chrono::seconds patience{2};

std::string tookSince(std::chrono::steady_clock::time_point start)
{
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%.2f s", took.count());
    return std::string(
        text, static_cast<std::size_t>(std::clamp(length, 0, static_cast<int>(sizeof text) - 1)));
}

// A command as a person may read it back, each word as a shell takes it.
std::string commandLine(const Words& words)
{
    std::string line;
    for (const std::string& word : words) {
        if (!line.empty()) {
            line += ' ';
        }
        line += reported(word);
    }
    return line;
}

// An interrupt while a program runs ends the launcher by it, after the end
// of a run in a network of its own. PURPOSE says what the program is run
// for ("the adb server to start").
Said within(Run& run, std::chrono::milliseconds limit, const std::string& program, Words arguments,
            const Words& environment, Streams streams, std::string_view purpose,
            std::size_t keep = outputCap)
{
    arguments.insert(arguments.begin(), program);
    const std::string command = commandLine(arguments);
    Notice notice;
    if (run.line.verbose) {
        say("running " + command);
    } else {
        notice = {patience, std::string(me) + ": waiting for " + std::string(purpose) + " (" +
                                command + ", at most " + seconds(limit) + ")\n"};
    }
    const auto start = std::chrono::steady_clock::now();
    Outcome ran = runLimited(arguments, environment, streams, limit, notice, keep);
    if (run.line.verbose) {
        say(command + (ran.late ? ": stopped at its limit after " : ": ended after ") +
            tookSince(start) + ", status " + std::to_string(ran.status));
    }
    if (ran.interrupted != 0) {
        endPrivateRun(run);
        endRunBy(ran.interrupted);
    }
    const std::size_t size = ran.output.size();
    while (ran.output.ends_with('\n')) {
        ran.output.pop_back();
    }
    return {ran.status, std::move(ran.output), ran.late, ran.unstarted, size};
}

// 1. The tools and the server file.
Failure findPrograms(Run& run)
{
    Found adb = findProgram("adb", run.line.adb, "--adb", adbHint, run.search);
    if (adb.failure) {
        return adb.failure;
    }
    Found scrcpy = findProgram("scrcpy", run.line.scrcpy, "--scrcpy",
                               "install scrcpy " + std::string(admittedScrcpy), run.search);
    if (scrcpy.failure) {
        return scrcpy.failure;
    }
    Found gate = run.line.gate.empty() ? defaultGate(run.search)
                                       : findProgram("quorv-adb", run.line.gate, "--gate",
                                                     "install the gate", run.search);
    if (gate.failure) {
        return gate.failure;
    }
    run.adb = std::move(adb.path);
    run.scrcpy = std::move(scrcpy.path);
    run.gate = std::move(gate.path);
    return std::nullopt;
}

// Without its settings the gate refuses every request, and only the gate
// answers so: the real adb in its place would leave every request unchecked.
Failure gateRefusesWithoutSettings(Run& run)
{
    const Said said = within(run, limits.gate, run.gate, {"version"}, {}, Streams::outputAndErrors,
                             "the gate's answer without its settings");
    if (Failure unstarted = notStarted(said, run.gate, "--gate")) {
        return unstarted;
    }
    if (said.late) {
        return run.gate + " version did not answer within " + seconds(limits.gate) +
               ": name the gate with --gate PATH";
    }
    if (said.status != 1 || said.text != rejected) {
        return run.gate + " is not the quorv-adb gate (without settings it does not refuse a "
                          "request): name the gate with --gate PATH";
    }
    return std::nullopt;
}

Failure findServerFile(Run& run)
{
    if (!run.line.serverFile.empty()) {
        run.serverFile = absolute(run.line.serverFile);
    } else if (const auto given = variable(run.caller, "SCRCPY_SERVER_PATH");
               given && !given->empty()) {
        run.serverFile = absolute(*given);
    } else {
        Found found = defaultServerFile(run.scrcpy);
        if (found.failure) {
            return found.failure;
        }
        run.serverFile = std::move(found.path);
    }
    return notServerFile(run.serverFile);
}

// With --private-network, the run's network of its own, entered before the
// adb server starts. The interrupts are held from here on, so that none
// can end the launcher between two of its runs and leave the server: each
// run of a program, and the end of the run, takes them.
Failure enterNetwork(Run& run)
{
    if (!run.line.privateNetwork) {
        return std::nullopt;
    }
    if (opensWindow(run.line.scrcpyOptions)) {
        const auto value = [&run](std::string_view name) {
            return variable(run.caller, name).value_or("");
        };
        if (Failure unreachable = unreachableDisplay(value("DISPLAY"), value("WAYLAND_DISPLAY"),
                                                     value("XDG_RUNTIME_DIR"))) {
            return unreachable;
        }
    }
    if (Failure held = machineServerHeld()) {
        return held;
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    for (const int signal : interrupts) {
        sigaddset(&blocked, signal);
    }
    ::sigprocmask(SIG_BLOCK, &blocked, &run.entryMask);
    if (Failure refused = enterPrivateNetwork()) {
        ::sigprocmask(SIG_SETMASK, &run.entryMask, nullptr);
        return refused;
    }
    run.stop = ServerStop{{run.adb, "kill-server"}, run.adbEnvironment};
    return std::nullopt;
}

// 2. The adb server, started by the trusted side: the gate never starts one.
Failure startServer(Run& run)
{
    const Said said = within(run, limits.start, run.adb, {"start-server"}, run.adbEnvironment,
                             Streams::outputAndErrors, "the adb server to start");
    if (!said.late && said.status == 0) {
        return std::nullopt;
    }
    if (Failure unstarted = notStarted(said, run.adb, "--adb")) {
        return unstarted;
    }
    // adb's own lines come first: they say what it found.
    if (!said.text.empty()) {
        tell(said.text + "\n");
    }
    if (said.late) {
        return run.adb + " start-server did not answer within " + seconds(limits.start) +
               ": stop the adb server (" + run.adb +
               " kill-server), or the program holding 127.0.0.1:" + std::string(serverPort) +
               ", and run " + std::string(me) + " again";
    }
    return "the adb server did not start (" + run.adb + " start-server, status " +
           std::to_string(said.status) +
           "): if another program holds 127.0.0.1:" + std::string(serverPort) +
           ", stop it (ss -ltnp 'sport = :" + std::string(serverPort) + "' shows it), and run " +
           std::string(me) + " again";
}

// The server that the gate asks: the machine's, or the run's own.
std::string serverName(const Run& run)
{
    return std::string(run.stop ? "the run's own " : "") + "127.0.0.1:" + std::string(serverPort);
}

// The line of adb version that names its release ("Version 34.0.5-debian"),
// else its first line.
std::string adbVersion(Run& run)
{
    const Said said = within(run, limits.diagnosis, run.adb, {"version"}, run.adbEnvironment,
                             Streams::outputDroppingErrors, "adb's version");
    std::string_view line;
    for (std::string_view rest = said.text; !rest.empty();) {
        const std::string_view next = rest.substr(0, rest.find('\n'));
        if (line.empty() || next.starts_with("Version ")) {
            line = next;
        }
        if (next.starts_with("Version ")) {
            break;
        }
        rest.remove_prefix(std::min(rest.size(), next.size() + 1));
    }
    if (said.late || said.status != 0 || line.empty()) {
        return "adb version tells no version";
    }
    return plain(line);
}

// 2b. Whether the server serves the device list that the gate reads, before
// the devices are listed: a server that does not can confirm no device, and
// that is the cause to name whatever adb lists.
Failure askServer(Run& run)
{
    const auto start = std::chrono::steady_clock::now();
    if (run.line.verbose) {
        say("asking the adb server on " + serverName(run) +
            " for the device list that the gate reads (host:track-devices-proto-text)");
    }
    const Served served = deviceListServed(limits.probe);
    if (run.line.verbose) {
        say(std::string("the adb server ") +
            (served == Served::yes  ? "serves it"
             : served == Served::no ? "does not serve it"
                                    : "gave no answer that says") +
            ", after " + tookSince(start));
    }
    if (served != Served::no) {
        return std::nullopt;
    }
    return "the adb server on " + serverName(run) +
           " does not serve the device list that the gate reads "
           "(host:track-devices-proto-text), so the gate can confirm no device: it is the "
           "server of " +
           run.adb + " (" + adbVersion(run) +
           "), and Debian's adb cannot serve that list; install the adb of Android SDK "
           "Platform-Tools and name it with --adb PATH (its start-server replaces a server of "
           "another version)";
}

Failure listDevices(Run& run)
{
    const Said said = within(run, limits.list, run.adb, {"devices", "-l"}, run.adbEnvironment,
                             Streams::output, "adb's device list", listingLimit);
    if (said.late) {
        return run.adb + " devices -l did not answer within " + seconds(limits.list) +
               ": stop the adb server (" + run.adb + " kill-server) and run " + std::string(me) +
               " again";
    }
    if (said.status != 0) {
        return run.adb + " devices -l failed (status " + std::to_string(said.status) +
               "): see adb's message above";
    }
    if (said.size >= listingLimit) {
        return run.adb + " devices -l printed " + std::to_string(listingLimit) +
               " bytes or more, and scrcpy reads no device list that long (\"does not fit in "
               "64Kb\"): name the real adb with --adb PATH";
    }
    if (!isListing(said.text)) {
        return run.adb + " printed no device list for 'devices -l' (first line: " +
               shown(firstLine(said.text)) + "): name the real adb with --adb PATH";
    }
    run.listing = said.text;
    return std::nullopt;
}

// Whether a run that waits for its device waits on past VERDICT: not for an
// adb that lists no transport id, which no device plugged in will mend.
bool waitsOn(Verdict verdict)
{
    return verdict != Verdict::notransport;
}

// 3. The device; with --wait, the one to be listed next: the listing looked
// at again every second, its changes said, until the device is there.
Failure chooseDevice(Run& run)
{
    constexpr std::chrono::seconds every{1};
    std::string said;
    for (;;) {
        const Pick chosen = pick(run.listing, run.line.serial);
        if (chosen.verdict == Verdict::ok) {
            run.serial = chosen.serial;
            run.transport = chosen.transportId;
            return std::nullopt;
        }
        if (!run.line.wait || !waitsOn(chosen.verdict)) {
            return refusal(chosen, me);
        }
        if (said.empty()) {
            say("waiting for " +
                (run.line.serial.empty() ? std::string("a device") : "device " + run.line.serial) +
                ": plug the device in by USB and allow USB debugging");
            said = "waiting";
        }
        // A device listed, but not yet usable, is said once in each state,
        // without the advice to run the launcher again: it goes on by itself.
        const std::string runAgain = ", then run " + std::string(me) + " again";
        std::string why = refusal(chosen, me);
        if (why.ends_with(runAgain)) {
            why.resize(why.size() - runAgain.size());
        }
        if (chosen.verdict != Verdict::none && chosen.verdict != Verdict::missing && why != said) {
            said = why;
            say("still waiting: " + said);
        }
        if (const int signal = awaitInterrupt(every)) {
            endPrivateRun(run);
            endRunBy(signal);
        }
        if (Failure failure = listDevices(run)) {
            return failure;
        }
    }
}

// 4. The scrcpy client: by the line it prints, read from its executable
// where that is certain, else from a run of scrcpy --version. The file is
// opened once, and the file read is the file that runs: a client renamed
// over the path later is not the one started. A script, which has no such
// line, runs by its path, as its --version did.
Failure checkScrcpy(Run& run)
{
    run.client.reset(::open(run.scrcpy.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    std::optional<std::string> version;
    if (run.client.open()) {
        version = bannerVersionOfFile(run.client.get());
    }
    if (!version) {
        run.client.reset();
        const Said said = within(run, limits.version, run.scrcpy, {"--version"},
                                 passedOn(run.caller, &Passed::scrcpy),
                                 Streams::outputDroppingErrors, "scrcpy's version");
        if (Failure unstarted = notStarted(said, run.scrcpy, "--scrcpy")) {
            return unstarted;
        }
        if (said.late) {
            return run.scrcpy + " --version did not answer within " + seconds(limits.version) +
                   ": name scrcpy " + std::string(admittedScrcpy) + " with --scrcpy PATH";
        }
        version = reportedVersion(firstLine(said.text));
        if (!version) {
            return run.scrcpy + " --version does not report a scrcpy version (first line: " +
                   shown(firstLine(said.text)) + "): name scrcpy " + std::string(admittedScrcpy) +
                   " with --scrcpy PATH";
        }
    }
    if (*version != admittedScrcpy) {
        return run.scrcpy + " is scrcpy " + *version +
               "; the gate admits only the launch of scrcpy " + std::string(admittedScrcpy) +
               ": install scrcpy " + std::string(admittedScrcpy) +
               " (with its own server file), or name it with --scrcpy PATH";
    }
    return std::nullopt;
}

// Why the gate could not confirm the device that adb listed.
std::string explainChanged(Run& run)
{
    const Said said = within(run, limits.diagnosis, run.adb, {"devices", "-l"}, run.adbEnvironment,
                             Streams::outputDroppingErrors, "adb's device list");
    if (said.late) {
        return "the gate could not confirm device " + run.serial + ", and " + run.adb +
               " devices -l then did not answer within " + seconds(limits.diagnosis) +
               ": stop the adb server (" + run.adb + " kill-server) and run " + std::string(me) +
               " again";
    }
    const Pick now = pick(said.text, run.serial);
    if (now.verdict != Verdict::ok || now.transportId != run.transport) {
        std::string detail;
        if (now.verdict == Verdict::ok) {
            detail = "it is now on transport_id " + now.transportId + ", not " + run.transport +
                     " (unplugged and plugged in again?)";
        } else if (now.verdict == Verdict::missing) {
            detail = "it is no longer listed";
        } else if (now.verdict == Verdict::twice) {
            detail = "it is now listed more than once";
        } else if (now.verdict == Verdict::notusb) {
            detail = "it is no longer listed as attached by USB";
        } else if (now.verdict == Verdict::notransport) {
            detail = "it is now listed without a transport_id";
        } else if (now.verdict == Verdict::misread) {
            detail = "adb now lists it in a line that a scrcpy client of 3.3's code reads "
                     "otherwise";
        } else {
            detail = "adb now lists it as " + now.note;
        }
        return "device " + run.serial +
               " changed between the listing and the gate's check: " + detail + "; run " +
               std::string(me) + " again";
    }
    return "the gate could not confirm device " + run.serial + " on transport_id " + run.transport +
           " with the adb server on " + serverName(run) +
           ", though adb lists it unchanged: is it adb's server that listens there (ss -ltnp "
           "'sport = :" +
           std::string(serverPort) + "')?";
}

// 5. scrcpy's environment, from nothing.
Failure buildEnvironment(Run& run)
{
    run.settings = {run.gate, run.serverFile, run.adb, run.serial, run.transport, run.line.mode};
    run.environment = scrcpyEnvironment(run.settings, run.caller);
    return std::nullopt;
}

// 6. The gate confirms the device, with exactly scrcpy's environment.
Failure confirm(Run& run)
{
    const Said said = within(run, limits.gate, run.gate, {"start-server"}, run.environment,
                             Streams::outputAndErrors, "the gate to confirm the device");
    if (said.late) {
        return "the gate at " + run.gate + " did not answer start-server within " +
               seconds(limits.gate) + ": name quorv-adb with --gate PATH";
    }
    if (said.status == 0 && said.text.empty()) {
        return std::nullopt;
    }
    if (said.status == 1 && said.text == changed) {
        return explainChanged(run);
    }
    if (said.status == 1 && said.text == rejected) {
        return rejectedSetting(run.settings)
            .value_or("the gate at " + run.gate +
                      " rejects start-server though every setting keeps its rule: name quorv-adb "
                      "of this release with --gate PATH");
    }
    return "the gate at " + run.gate + " answered start-server with status " +
           std::to_string(said.status) + " (" + shown(firstLine(said.text)) +
           "): name quorv-adb with --gate PATH";
}

// In a network of its own the launcher stays: scrcpy as its child, and the
// end of the run when scrcpy has ended.
int superviseScrcpy(Run& run, const Words& arguments, const Words& environment)
{
    const Ending ending = supervise(arguments, environment, *run.stop, run.client.get());
    run.stop.reset();
    ::sigprocmask(SIG_SETMASK, &run.entryMask, nullptr);
    if (!ending.failure.empty()) {
        return end(ending.status, ending.failure, run.line.pauseOnError);
    }
    return ending.status;
}

// 7. scrcpy, with exactly the options of the mode and those added after it.
// Nothing waits behind it, and no process group is killed: scrcpy may remove
// its forward after it has exited.
int startScrcpy(Run& run, Words environment)
{
    Words arguments = {run.scrcpy,   "--serial=" + run.serial,  "--force-adb-forward",
                       "--no-audio", "--no-clipboard-autosync", "--no-power-on"};
    if (run.line.mode == Mode::view) {
        arguments.emplace_back("--no-control");
    }
    arguments.insert(arguments.end(), run.line.scrcpyOptions.begin(), run.line.scrcpyOptions.end());
    if (run.line.check) {
        const bool ownNetwork = run.stop.has_value();
        endPrivateRun(run);
        if (!put(checkReport(environment, arguments, ownNetwork))) {
            return fail("could not write the settings and the command to standard output",
                        run.line.pauseOnError);
        }
        return 0;
    }
    if (run.line.verbose) {
        say("running " + commandLine(arguments));
    }
    if (run.stop) {
        return superviseScrcpy(run, arguments, environment);
    }
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(environment);
    becomeClean();
    if (run.client.open()) {
        ::fexecve(run.client.get(), argv.data(), envp.data());
    } else {
        ::execve(run.scrcpy.c_str(), argv.data(), envp.data());
    }
    return fail("could not start " + run.scrcpy + ": " + ::strerror(errno), run.line.pauseOnError);
}

// The steps of a run up to scrcpy's start, in their order.
using Step = Failure (*)(Run&);
constexpr std::array<Step, 11> steps = {findPrograms,   gateRefusesWithoutSettings,
                                        findServerFile, enterNetwork,
                                        startServer,    askServer,
                                        listDevices,    chooseDevice,
                                        checkScrcpy,    buildEnvironment,
                                        confirm};

}  // namespace

int run(std::span<const std::string> words, std::span<const std::string> environment)
{
    Run run;
    run.line = readCommandLine(words);
    const bool pause = run.line.pauseOnError;
    if (run.line.refusal) {
        return usageError(*run.line.refusal, pause);
    }
    if (run.line.asked == Asked::help) {
        return put(helpText()) ? 0
                               : fail("could not write the help text to standard output", pause);
    }
    if (run.line.asked == Asked::version) {
        return put(versionText()) ? 0
                                  : fail("could not write the version to standard output", pause);
    }
    run.caller.assign(environment.begin(), environment.end());
    run.adbEnvironment = passedOn(run.caller, &Passed::adb);
    run.search = variable(run.caller, "PATH");
    for (const Step step : steps) {
        if (const Failure failure = step(run)) {
            endPrivateRun(run);
            return fail(*failure, pause);
        }
    }
    return startScrcpy(run, run.environment);
}

}  // namespace mirror
