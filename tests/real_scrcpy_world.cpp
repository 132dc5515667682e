// SPDX-License-Identifier: Apache-2.0
#include "real_scrcpy_world.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Whether an X server listens on display `number` in this network.
bool listens(int number)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The leading NUL puts the name in Linux's abstract namespace, which belongs to the network
    // namespace and needs no socket file. Such names are delimited by length, so connect() gets
    // the exact size: for display 64 the name is 19 bytes, NUL included.
    const std::string name = std::string(1, '\0') + "/tmp/.X11-unix/X" + std::to_string(number);
    name.copy(address.sun_path, name.size());
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    ::close(fd);
    return connected;
}

// A socket listening on the socket file PATH, which every user may connect
// to, or -1.
int listenOnFile(const std::string& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and the last byte is left out of the copy, so the path stays
    // terminated; a longer one is cut off.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    // bind() creates the file with a mode the umask may have narrowed. The chmod comes before
    // listen(), so no client can connect before the file has its final mode.
    if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(fd, 4) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// ---------------------------------------------------------------------------
// Files and processes

pid_t spawn(const Words& argv, const Words& environment, const std::string& out,
            const std::string& err, const std::string& dir)
{
    // Returns -1 without starting anything if one of the three files cannot be opened. The
    // descriptors are close-on-exec, so programs started meanwhile by other threads do not inherit
    // them past their exec.
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int output = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int errors = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    StartHow how;
    how.directory = dir;
    pid_t pid = -1;
    if (in >= 0 && output >= 0 && errors >= 0)
        pid = startProgram(argv[0], argv, environment, in, output, errors, how);
    for (const int fd : {in, output, errors})
        if (fd >= 0)
            ::close(fd);
    return pid;
}

// Takes the status that waitpid() stored for a finished child and maps it as a shell does: exit
// code 3 gives 3, death by SIGKILL (9) gives 137.
int statusOf(int wait)
{
    return WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
}

// waitpid() returns 0 only while the child still runs. Otherwise this call reaps it and drops its
// status, or fails because it was reaped before or is no child; both count as ended. After true
// the pid must not be signalled, since the system may reuse it.
bool ended(pid_t pid)
{
    return ::waitpid(pid, nullptr, WNOHANG) != 0;
}

// The kernel lists children under the thread that created them, so every thread of this process
// has to be read.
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

void stop(pid_t pid, int signal, std::chrono::milliseconds grace)
{
    // Zero and negative pids would make kill() address whole process groups. The ended() test also
    // reaps a child that is already gone, so no signal goes to a stale pid.
    if (pid <= 0 || ended(pid))
        return;
    ::kill(pid, signal);
    const auto giveUp = Clock::now() + grace;
    while (!ended(pid)) {
        // SIGKILL cannot be caught, so the blocking wait after it returns and leaves no zombie.
        if (Clock::now() > giveUp) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Looks in three fixed directories, in this order, and not in PATH. Gives an empty string if none
// has an executable of that name.
std::string onPath(const std::string& name)
{
    for (const std::string dir : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (::access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return "";
}

// ---------------------------------------------------------------------------
// Xvfb

Display::Display(const std::string& dir, bool socketFile)
{
    // One deadline covers all the display numbers tried, not 30 seconds for each.
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    // Past the numbers that desktops take; a number whose lock another
    // server holds makes Xvfb end at once.
    for (int number = 64; number < 512 && name_.empty() && Clock::now() < giveUp; ++number) {
        Words xvfb = {onPath("Xvfb"), ":" + std::to_string(number), "-nolisten", "tcp"};
        // Without the socket file, listens() can still reach the server, since it connects to the
        // abstract name.
        if (!socketFile)
            xvfb.insert(xvfb.end(), {"-nolisten", "unix"});
        pid_ = spawn(join(xvfb, {"-screen", "0", "1024x768x24"}), {}, dir + "/xvfb.out",
                     dir + "/xvfb.err");
        while (pid_ > 0 && Clock::now() < giveUp) {
            if (listens(number)) {
                name_ = ":" + std::to_string(number);
                break;
            }
            // An ended server has been reaped here, so pid_ goes back to -1 and the next number is
            // tried. On a timeout name_ stays empty but pid_ is kept, so that the destructor still
            // stops the server.
            if (ended(pid_)) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

Display::~Display()
{
    stop(pid_, SIGTERM, std::chrono::seconds(5));
}

bool Display::shows(const std::string& title) const
{
    const ProgramRun run =
        runProgram(onPath("xwininfo"), {"xwininfo", "-display", name_, "-name", title}, {});
    // xwininfo fails when no window has the title. IsViewable means that the window and all its
    // ancestors are mapped, so a window that exists but is hidden does not count.
    return run.status == 0 && run.out.find("Map State: IsViewable") != std::string::npos;
}

// ---------------------------------------------------------------------------
// H.264 frames

std::vector<Packet> makeFrames(const std::string& dir)
{
    const std::string file = dir + "/frames.h264";
    const std::string size = std::to_string(frameWidth) + "x" + std::to_string(frameHeight);
    Words ffmpeg = {onPath("ffmpeg")};
    // The options hold no spaces of their own, so splitting at whitespace is enough. Without
    // B-frames the packets come in display order, which lets videoStream() simply count the
    // timestamps up.
    std::istringstream words(
        "-nostdin -hide_banner -loglevel error -f lavfi -i testsrc=size=" + size +
        ":rate=30 -frames:v 10 -pix_fmt yuv420p -c:v libx264 "
        "-profile:v baseline -preset ultrafast -bf 0 -threads 1 -f h264 -y");
    for (std::string word; words >> word;)
        ffmpeg.push_back(word);
    // Added apart from the split words, so that a directory with a space in its name stays one
    // argument.
    ffmpeg.push_back(file);
    const ProgramRun encode = runProgram(ffmpeg[0], ffmpeg, {});
    EXPECT_EQ(encode.status, 0) << encode.err;
    const std::string stream = readFile(file);
    // NAL units, each from its start code to the next one.
    std::vector<std::size_t> starts;
    // The length is given because a plain literal would end at its first NUL. Start codes have
    // three or four bytes: with 00 00 00 01 at offset 0 the search hits at 1, and the zero before
    // it moves the start back to 0.
    for (std::size_t at = stream.find(std::string("\0\0\1", 3)); at != std::string::npos;
         at = stream.find(std::string("\0\0\1", 3), at + 3))
        starts.push_back(at > 0 && stream[at - 1] == '\0' ? at - 1 : at);
    std::vector<Packet> packets;
    std::string pending;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : stream.size();
        const std::string unit = stream.substr(starts[i], end - starts[i]);
        // Only zeros precede the first 1 byte of a unit, so the header byte follows it. Its low
        // five bits are the type: 0x67 gives 7, 0x65 gives 5. A start code with nothing after it
        // gives 0.
        const std::size_t header = unit.find('\1') + 1;
        const int type = header < unit.size() ? unit[header] & 0x1f : 0;
        // Units of other types stay in pending and so lead the next packet, keeping every byte in
        // stream order.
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

namespace {

// Writes the low `bytes` bytes of value, highest first: 640 in 4 bytes becomes 00 00 02 80. Higher
// bits are dropped.
void putBigEndian(std::string& out, std::uint64_t value, int bytes)
{
    for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// How the video stream of scrcpy's server differs by release
// (server/.../device/Streamer.java, app/src/demuxer.c). 3.3.4 sends the frame
// size right after the codec id; 4.1 sends it in a session packet, a 12-byte
// header whose first bit is set (its last bit of the first four bytes would
// say the client resized the window), and moved the flags of the packets'
// headers one bit down to make room for that first bit.
struct StreamFormat {
    std::string_view release;
    bool sessionPacket;
    int configBit;
    int keyFrameBit;
};

// The same bit means different things: a first header byte of 0x40 marks a key frame in 3.3.4 but
// a configuration in 4.1. That is why videoStream() takes only an exact release match and returns
// nothing for others.
constexpr StreamFormat streamFormats[] = {
    {"3.3.4", false, 63, 62},
    {"4.1", true, 62, 61},
};

}  // namespace

std::optional<std::string> videoStream(const std::vector<Packet>& packets, std::string_view release)
{
    const auto format = std::find_if(std::begin(streamFormats), std::end(streamFormats),
                                     [&](const StreamFormat& f) { return f.release == release; });
    if (format == std::end(streamFormats))
        return std::nullopt;
    std::string out = deviceName;
    // Pads the name with NULs to a fixed width; DeviceSide::serve() splits the stream at this same
    // width.
    out.resize(deviceNameSize, '\0');
    out += "h264";
    if (format->sessionPacket)
        putBigEndian(out, 0x80000000, 4);
    putBigEndian(out, frameWidth, 4);
    putBigEndian(out, frameHeight, 4);
    // Microseconds, stepping by about 1/30 second. Configuration packets carry no time and do not
    // advance it, so for 3.3.4 a configuration, a key frame and a frame get 1<<63, 1<<62 and
    // 33333.
    std::uint64_t pts = 0;
    for (const Packet& packet : packets) {
        std::uint64_t flags = 0;
        if (packet.config) {
            flags = std::uint64_t{1} << format->configBit;
        } else {
            flags = pts | (packet.key ? std::uint64_t{1} << format->keyFrameBit : 0);
            pts += 33333;
        }
        putBigEndian(out, flags, 8);
        putBigEndian(out, packet.bytes.size(), 4);
        out += packet.bytes;
    }
    return out;
}

std::string sourceRelease(const std::string& client)
{
    std::error_code error;
    // Resolves symbolic links first, so a link to /x/bin/scrcpy reads /x/source-release. A missing
    // client or file gives an empty string, for which videoStream() has no format.
    const fs::path real = fs::canonical(client, error);
    std::string release;
    if (error)
        return release;
    std::ifstream file(real.parent_path().parent_path() / "source-release");
    file >> release;
    return release;
}

// ---------------------------------------------------------------------------
// The device's side of the forwarded port

DeviceSide::DeviceSide(std::string stream, bool control, int launched, int ended,
                       std::string recording, const std::string& socketFile)
    : stream_(std::move(stream)), recording_(std::move(recording)), control_(control),
      launched_(launched), ended_(ended)
{
    // The socket listens before the constructor returns, so a client may connect at once. The
    // thread starts last, as serve() reads the report and the members set before it.
    listener_ = socketFile.empty() ? listenOnLoopback(forwardedPort, 4) : listenOnFile(socketFile);
    report_.listening = listener_ >= 0;
    thread_ = std::thread([this] { serve(); });
}

DeviceReport DeviceSide::finish()
{
    // The thread fills report_ without a lock, so it is joined before the report is copied out. A
    // second call finds nothing to join and returns the same report.
    stop();
    if (thread_.joinable())
        thread_.join();
    return report_;
}

bool DeviceSide::await(int fd)
{
    // The short poll timeout lets the thread notice stopping_ within about 20 ms. A hangup or
    // error also counts as ready and shows in the call that follows.
    while (!stopping_) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 20) > 0)
            return true;
    }
    return false;
}

int DeviceSide::accept()
{
    if (!await(listener_))
        return -1;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    // Counts every accepted connection, including those firstSocket() drops before the launch.
    if (fd >= 0)
        ++report_.connections;
    return fd;
}

bool DeviceSide::sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // send() may take only part of the bytes. MSG_NOSIGNAL turns a closed peer into a false
        // return instead of a SIGPIPE that would end the whole process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Holds a connection until the launch is reported. If the client gives up first, its socket
// becomes readable and the next connection is awaited. A launch written meanwhile stays in the
// pipe, so it is not lost. Returns -1 when stopped or when accepting fails.
int DeviceSide::firstSocket()
{
    int fd = accept();
    while (fd >= 0 && !report_.launched) {
        pollfd ready[2] = {{launched_, POLLIN, 0}, {fd, POLLIN, 0}};
        if (::poll(ready, 2, 20) <= 0) {
            if (stopping_)
                break;
            continue;
        }
        // The launch is looked at first, so a connection that becomes readable in the same poll is
        // kept.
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

void DeviceSide::closeDrained(int fd)
{
    char buffer[4096];
    // Closing a TCP socket with unread input resets the connection, which can destroy data the
    // peer has not read yet. On the listener recv() fails at once, so it is just closed.
    while (::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
}

void DeviceSide::serve()
{
    const int video = report_.listening ? firstSocket() : -1;
    int control = -1;
    // The single zero byte tells the client that a server answers behind the forwarded port. It
    // must precede the wait for the control connection, which scrcpy opens only after reading it.
    if (video >= 0 && sendAll(video, std::string(1, '\0'))) {
        if (control_)
            control = accept();
        report_.controlOpened = control >= 0;
        const std::string_view stream = stream_;
        const std::string_view name = stream.substr(0, deviceNameSize);
        // The order matters: the device name lets the client go on and start its recording, and
        // the video follows only once that file exists. Any failed step skips the rest and leaves
        // served false.
        report_.served = (!control_ || control >= 0) && sendAll(video, name) && recorderReady() &&
                         sendAll(video, stream.substr(name.size()));
        served_ = report_.served;
    }
    // scrcpy never writes to the video socket; control messages are read
    // and dropped. End of either is scrcpy closing.
    while (!stopping_ && video >= 0) {
        // Without a control socket only the first entry is polled; the second keeps fd -1 and is
        // skipped below.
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
            // Stays false when the loop ends through stopping_, which tells a client's own exit
            // from a stop by the test.
            report_.scrcpyClosed = true;
            break;
        }
    }
    // Reached on every path, also after a failed start, so ended_ is closed too and whoever waits
    // for the device side is released.
    for (int fd : {video, control, listener_})
        if (fd >= 0)
            closeDrained(fd);
    ::close(ended_);
}

bool DeviceSide::recorderReady()
{
    // Checks only that the file exists, not that anything is in it. With no recording named there
    // is no wait.
    while (!recording_.empty() && !fs::exists(recording_)) {
        if (stopping_)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---------------------------------------------------------------------------
// The stand-ins

namespace {

// adb for the launcher's own runs and for the gate's handovers.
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
start-server)
    # In a network of its own the run starts its own server, as adb does,
    # and start-server returns once it listens.
    if [ -x "$here/run-network-server" ]; then
        "$here/run-network-server" "$here" >"$here/run-server.out" 2>&1 &
        printf '%s\n' "$!" >"$here/run-server.pid"
        while [ ! -e "$here/run-server.ready" ]; do
            kill -0 "$!" 2>/dev/null || exit 1
            sleep 0.02
        done
    fi
    ;;
kill-server)
    # Waits, as adb's does, until the server has gone.
    pid=$(cat "$here/run-server.pid" 2>/dev/null) || exit 0
    kill "$pid"
    while [ -e "$here/run-server.pid" ]; do sleep 0.02; done
    ;;
forward) ;;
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

}  // namespace

Stage::Stage(const std::map<std::string, std::string>& recorded, const std::string& recorder)
{
    fs::create_directory(bin);
    fs::create_directory(home);
    writeFile(serverFile, "server file");
    writeFile(bin + "/adb", standInAdb, fs::perms(0755));
    writeFile(bin + "/devices.out", deviceListing(usbDeviceLine(testSerial)));
    // Each name becomes a copy of the recorder, with the program it stands for in a .target file
    // beside it. The path is made absolute so that it holds from any working directory. The copy
    // throws if the name is already in bin, as adb is.
    for (const auto& [name, target] : recorded) {
        fs::copy_file(recorder, bin + "/" + name);
        writeFile(bin + "/" + name + ".target", fs::absolute(target).string() + "\n");
    }
    // Each held open for both directions, so that neither end's open waits.
    if (::mkfifo((bin + "/launched").c_str(), 0600) == 0)
        launched = ::open((bin + "/launched").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (::mkfifo((bin + "/ended").c_str(), 0600) == 0)
        ended = ::open((bin + "/ended").c_str(), O_RDWR | O_CLOEXEC);
}

Stage::~Stage()
{
    // Only launched is closed here: a DeviceSide given ended closes it when serve() finishes, and
    // a second close could hit a reused number.
    if (launched >= 0)
        ::close(launched);
}
