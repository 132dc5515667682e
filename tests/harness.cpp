// SPDX-License-Identifier: Apache-2.0
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <utility>

// Runs programs with chosen arguments, environment and streams, plays a scripted adb server on
// loopback and reads back what the fake adb recorded. A test builds its entries from
// GateEnvironment and a Scratch directory, runs the gate through runGate, runProgram and
// startProgram, and then compares the collected output, the exit status and the record.
// StandInServer plays its script on a thread of its own, which shares the received bytes with the
// test under a mutex and ends through finish(). prepareNetwork decides whether the fixed server
// port can be used at all, so it belongs before anything that listens there.
extern char** environ;

// Starts out as Unavailable, so the port does not count as usable until the outcome of
// prepareNetwork() has been stored here.
Network serverNetwork = Network::Unavailable;

// Port and address are stored in network byte order, hence the conversions. Loopback keeps both
// listeners and fillers off every outside interface.
sockaddr_in serverAddress(std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

namespace {

bool bringLoopbackUp()
{
    // The socket carries no traffic. It merely gives the ioctl calls below a descriptor to work
    // on.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    // The structure is zeroed and the last byte is left alone, so the name stays terminated.
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The present flags are read first, so that setting IFF_UP keeps the others. If reading fails,
    // the && below skips the write.
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    ::close(fd);
    return up;
}

// The stream buffers the text, so it takes the flush to bring a refusal by the kernel to light.
// Without it, a failed write would look like a success.
bool writeProcFile(const char* path, const std::string& text)
{
    std::ofstream file(path);
    file << text;
    return static_cast<bool>(file.flush());
}

// Without root, a user namespace of our own brings the right to make a
// network namespace; our own ids are mapped so that files stay ours.
bool enterUserAndNetworkNamespace()
{
    // Read before unshare: in the new user namespace, ids without a mapping show up as the
    // overflow id, and the maps below would then name the wrong user.
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return false;
    // Without privileges, the kernel accepts a gid_map only after setgroups has been denied, so
    // this write has to come first.
    writeProcFile("/proc/self/setgroups", "deny");
    // Each map holds one line: id inside, id outside, count. For uid 1000 it reads "0 1000 1", so
    // the process appears as root inside while its files still belong to 1000 outside.
    return writeProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           writeProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// Tries to bind the server port and lets go of it again. SO_REUSEADDR is left unset, so a listener
// that is already there makes the bind fail.
bool portFree()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = serverAddress();
    const bool free =
        fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0)
        ::close(fd);
    return free;
}

}  // namespace

Network prepareNetwork()
{
    // The plain unshare needs privileges; the user namespace is tried only if it fails. This has
    // to run while the process has a single thread, because unshare refuses a new user namespace
    // otherwise, and threads started later inherit the network.
    if ((::unshare(CLONE_NEWNET) == 0 || enterUserAndNetworkNamespace()) && bringLoopbackUp())
        return Network::Private;
    // Tests of several processes would share the one port: take turns.
    const int lock = ::open("/tmp/quorv-adb-tests.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0)
        return Network::Unavailable;
    return portFree() ? Network::Shared : Network::Unavailable;
}

// ---------------------------------------------------------------------------

ServerStep receive(std::size_t count)
{
    // The fields are kind, bytes, count and milliseconds, in this order. Each of these helpers
    // fills in the one that its step reads and leaves the rest empty or 0.
    return {ServerStep::Receive, {}, count, 0};
}

ServerStep send(std::string_view bytes)
{
    return {ServerStep::Send, std::string(bytes), 0, 0};
}

ServerStep pause(int milliseconds)
{
    return {ServerStep::Pause, {}, 0, milliseconds};
}

ServerStep closeNow()
{
    return {ServerStep::Close, {}, 0, 0};
}

ServerStep resetNow()
{
    return {ServerStep::Reset, {}, 0, 0};
}

// Frames a payload as the adb server does: "OKAY", four hex digits of length, then the bytes. A
// payload of 300 bytes gives "OKAY012c" and the text. More than 65535 bytes would need a fifth
// digit, so payloads must stay below that.
std::string reply(std::string_view payload)
{
    char length[8];
    std::snprintf(length, sizeof length, "%04zx", payload.size());
    return "OKAY" + std::string(length) + std::string(payload);
}

// Waits for 33 bytes before it replies. Whatever a client sends beyond them is collected by
// drain(), so a longer request still shows up in finish().
std::vector<ServerStep> answering(std::string_view payload)
{
    return {receive(33), send(reply(payload))};
}

int listenOnLoopback(std::uint16_t port, int backlog)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets a test bind the port again while closed connections of an earlier one linger in
    // TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = serverAddress(port);
    // A failed socket call ends up here as well, since bind rejects the descriptor -1. Callers see
    // -1 for every failure.
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int listenOnServerPort(int backlog)
{
    return listenOnLoopback(adbServerPort, backlog);
}

StandInServer::StandInServer(std::vector<ServerStep> script) : script_(std::move(script))
{
    // Listening starts in the constructor and not on the thread, so a client may connect as soon
    // as the object exists. The kernel queues it until serve() accepts.
    listener_ = listenOnServerPort(16);
    // If the port could not be had, no thread is started, and finish() then returns an empty
    // string.
    if (listener_ >= 0)
        thread_ = std::thread([this] { serve(); });
}

// Ends the thread even if the test returned early from a failed ASSERT. Destroying a joinable
// std::thread would terminate the whole test program.
StandInServer::~StandInServer()
{
    finish();
}

std::string StandInServer::finish()
{
    // Makes a second call harmless: the destructor calls finish() again after a test has already
    // done so, and the listener must not be closed twice.
    if (!finished_) {
        finished_ = true;
        // Must be set before the join, because the thread's loops leave when they see it. The
        // listener is closed after the join, since serve() still polls it until then.
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        if (listener_ >= 0)
            ::close(listener_);
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

// Waits at most 20 ms, so that serve() gets to look at stopping_ between clients. A blocking
// accept would hold up finish() for good.
int acceptClient(int listener)
{
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0)
        return -1;
    return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Serves one client at a time: a second one waits in the listen queue until the script has been
// played to the first. Each connection gets the script from its beginning.
void StandInServer::serve()
{
    while (!stopping_) {
        const int fd = acceptClient(listener_);
        if (fd < 0)
            continue;
        ++connections_;
        // Turns off the collecting of small segments, so that separate Send steps go out as they
        // are played and pauses between them are felt by the client.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        actOut(fd);
    }
}

// Once the test is done, the rest of the script is not played: a pause or
// a receive ends as soon as finish() is called.
bool StandInServer::readable(int fd)
{
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        // True also covers a closed connection and a poll error; the recv that follows finds out
        // which. Data that has already arrived is reported even after stopping_ is set, because
        // poll is asked first.
        if (::poll(&ready, 1, 20) != 0)
            return true;
        if (stopping_)
            return false;
    }
}

void StandInServer::actOut(int fd)
{
    // Close and Reset leave the function at once, so steps behind them are not played. A script
    // without either goes on to drain().
    for (const ServerStep& step : script_) {
        switch (step.kind) {
        case ServerStep::Receive: {
            std::string bytes(step.count, '\0');
            std::size_t got = 0;
            // TCP may deliver a request in pieces, so reading goes on until the count is reached,
            // the client closes or the test ends. Whatever has arrived by then is recorded, even
            // if it is less than the step asked for.
            while (got < step.count && readable(fd)) {
                const ssize_t n = ::recv(fd, bytes.data() + got, step.count - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            const std::lock_guard<std::mutex> lock(mutex_);
            received_.append(bytes, 0, got);
            break;
        }
        // The client may have gone already. MSG_NOSIGNAL turns that into a failed send, which the
        // script ignores, in place of a SIGPIPE.
        case ServerStep::Send:
            ::send(fd, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL);
            break;
        case ServerStep::Pause: {
            // Sleeps in slices of 5 ms rather than in one go, so that a long pause does not delay
            // finish().
            const auto end =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(step.milliseconds);
            while (!stopping_ && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            break;
        }
        case ServerStep::Close:
            ::close(fd);
            return;
        case ServerStep::Reset: {
            // Lingering switched on with a time of 0 makes close() drop the connection with a
            // reset, which the client sees as an error and not as an orderly end.
            const linger abort{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
            ::close(fd);
            return;
        }
        }
    }
    // Keeps the connection open behind the script, so that the client decides when to close and
    // any surplus bytes are recorded.
    drain(fd);
    ::close(fd);
}

// Records whatever else the client sends, until it closes or we stop.
void StandInServer::drain(int fd)
{
    // An upper bound for a client that neither closes nor falls silent, because stopping_ is
    // checked only when nothing is waiting to be read.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < giveUp) {
        pollfd ready{fd, POLLIN, 0};
        const int result = ::poll(&ready, 1, 20);
        // Nothing arrived for 20 ms. Leaving only at such a moment means that bytes already
        // received are recorded before the thread ends.
        if (result == 0) {
            if (stopping_)
                return;
            continue;
        }
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        const std::lock_guard<std::mutex> lock(mutex_);
        received_.append(buffer, static_cast<std::size_t>(n));
    }
}

FullListener::FullListener()
{
    // With a backlog of 0, Linux keeps a single finished connection waiting. As nobody accepts
    // here, the first filler takes that place and the second is left hanging.
    listener_ = listenOnServerPort(0);
    if (listener_ < 0)
        return;
    const sockaddr_in address = serverAddress();
    // Fill the accept queue; once a filler no longer connects at once, the
    // queue is full and later SYNs are dropped.
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, so that connect returns at once and the poll below can limit the wait. A
        // blocking connect to a full queue would keep the test for minutes.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        fillers_.push_back(fd);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            continue;
        pollfd ready{fd, POLLOUT, 0};
        // A result of 0 means that the handshake has not finished within 200 ms, which on loopback
        // shows that the queue is full. Any other result goes on to the next filler, up to eight.
        if (::poll(&ready, 1, 200) == 0) {
            ready_ = true;
            return;
        }
    }
}

FullListener::~FullListener()
{
    for (int fd : fillers_)
        ::close(fd);
    if (listener_ >= 0)
        ::close(listener_);
}

// ---------------------------------------------------------------------------

std::string deviceBlock(const Device& device)
{
    // The values of the device are pasted in as given. The fixed text fields carry quotes and
    // these do not, so a caller who needs quotes has to supply them.
    return "device {\n"
           "  serial: " + device.serial + "\n"
           "  state: " + device.state + "\n"
           "  bus_address: \"usb:1-4\"\n"
           "  product: \"panther\"\n"
           "  model: \"Pixel_7\"\n"
           "  device: \"panther\"\n"
           "  connection_type: " + device.connectionType + "\n"
           "  negotiated_speed: 480000000\n"
           "  max_speed: 5000000000\n"
           "  transport_id: " + device.transportId + "\n"
           "}\n";
}

// ---------------------------------------------------------------------------

void writeFile(const std::string& path, const std::string& text, std::filesystem::perms mode)
{
    // The temporary stream is closed at the end of the statement. Setting the mode afterwards
    // allows one that forbids writing, and the umask has no say in it.
    std::ofstream(path, std::ios::binary) << text;
    std::filesystem::permissions(path, mode);
}

// A file that is missing or can't be read gives an empty string, the same as an empty file.
std::string readFile(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Ignored and blocked signals are inherited through exec, and the test process ignores SIGPIPE.
// The flags at the end are what makes posix_spawn heed the two sets. The caller must destroy the
// attributes.
void startWithDefaultSignals(posix_spawnattr_t& attributes)
{
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
}

// The pointers lead into the words themselves, so the list must outlive the result and stay
// unchanged. The closing null pointer is how exec finds the end.
std::vector<char*> pointers(const std::vector<std::string>& words)
{
    std::vector<char*> result;
    for (const std::string& word : words)
        result.push_back(const_cast<char*>(word.c_str()));
    result.push_back(nullptr);
    return result;
}

namespace {

// Both pipes are watched at once. Reading one to its end first could leave the program stuck on
// the other when that is full, and neither side would move.
void readBoth(int outFd, int errFd, ProgramRun& run)
{
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    int open = 2;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (open > 0 && std::chrono::steady_clock::now() < giveUp) {
        if (::poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buffer[4096];
            // End of file and errors are treated alike: the stream is closed and its entry set to
            // -1, which poll skips from then on.
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    // Something is left to close here only when the 60 seconds ran out before both streams had
    // ended.
    for (const pollfd& fd : fds)
        if (fd.fd >= 0)
            ::close(fd.fd);
}

}  // namespace

pid_t startProgram(const std::string& path, const std::vector<std::string>& argv,
                   const std::vector<std::string>& environment, int in, int out, int err,
                   const StartHow& how)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A negative descriptor means that the program keeps the test's own stream. The copies made by
    // dup2 lack the close-on-exec flag, so they survive although the originals have it.
    for (const auto& [given, stream] : {std::pair{in, STDIN_FILENO}, std::pair{out, STDOUT_FILENO},
                                        std::pair{err, STDERR_FILENO}})
        if (given >= 0)
            posix_spawn_file_actions_adddup2(&actions, given, stream);
    // After the new session, which the file actions follow: opened without
    // O_NOCTTY, the terminal becomes the session's.
    if (!how.terminal.empty())
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, how.terminal.c_str(), O_RDWR, 0);
    // Takes effect in the child alone, so the test keeps its own directory. It comes after the
    // terminal has been opened, so a relative terminal path is still resolved from the test's
    // directory.
    if (!how.directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, how.directory.c_str());
    // Only the three streams: whatever else adb holds, the gate opened.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    // The gate starts with default dispositions and an empty mask, so that
    // whatever adb inherits is the gate's doing.
    posix_spawnattr_t attributes;
    startWithDefaultSignals(attributes);
    // Setting flags replaces the earlier ones, so the two for the signals have to be repeated here
    // or they would be lost.
    if (how.session)
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK |
                                                  POSIX_SPAWN_SETSID);
    // Kept in named variables because the arrays must exist until posix_spawn returns.
    std::vector<char*> args = pointers(argv);
    std::vector<char*> env = pointers(environment);
    pid_t pid = -1;
    // posix_spawn returns an error number and may leave pid undefined, so it is put back to -1,
    // the value by which the callers recognise a failed start.
    if (::posix_spawn(&pid, path.c_str(), &actions, &attributes, args.data(), env.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return pid;
}

int waitForExit(pid_t pid)
{
    int status = 0;
    // A pid of -1 would make waitpid take any child at all, so a failed start is turned away
    // first. Normal ends give 0 to 255; SIGKILL, for example, gives 128 + 9 = 137.
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

namespace {

// Runs `probe` in a child that has become uid and gid `id`, with no
// supplementary groups: whether it could, and the probe held.
bool asUser(uid_t id, const std::function<bool()>& probe)
{
    // Giving up an identity can't be undone, so it happens in a child. If fork fails, waitForExit
    // turns the -1 away and the answer is false.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The uid goes last: once it is given up, the process no longer has the right to change
        // its groups.
        const bool became =
            ::setgroups(0, nullptr) == 0 && ::setgid(id) == 0 && ::setuid(id) == 0;
        ::_exit(became && probe() ? 0 : 1);
    }
    return waitForExit(pid) == 0;
}

}  // namespace

// With a probe that is always true, the answer depends only on whether the change of identity
// worked.
bool canBecome(uid_t id)
{
    return asUser(id, [] { return true; });
}

bool executableBy(uid_t id, const std::string& path)
{
    // access checks against the real ids, which setuid and setgid change too when root calls them.
    // It also fails if a directory on the way can't be searched.
    return asUser(id, [&path] { return ::access(path.c_str(), X_OK) == 0; });
}

std::string copyProgram(const std::string& path, const std::string& dir)
{
    // Keeps the program's file name and replaces an earlier copy in the same directory.
    const std::string copy = dir + "/" + std::filesystem::path(path).filename().string();
    std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(copy, std::filesystem::perms(0755));
    return copy;
}

ProgramRun runProgram(const std::string& path, const std::vector<std::string>& argv,
                      const std::vector<std::string>& environment, std::string_view input,
                      const StartHow& how)
{
    ProgramRun run;
    int in[2], out[2], err[2];
    // Close-on-exec on all six ends: if the program inherited the write end of its own input, it
    // would never see that input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0)
        return run;
    // The program's ends are closed here directly afterwards. While the test still held the write
    // ends of the output pipes, readBoth would not see their end.
    run.pid = startProgram(path, argv, environment, in[0], out[1], err[1], how);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (run.pid < 0) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    // SIGPIPE is ignored in the test process: a gate that never reads its
    // input makes this write fail, not the test.
    std::size_t written = 0;
    // A write to a pipe may take only part of the bytes, so the rest is offered again. Closing the
    // pipe afterwards is what tells the program that its input is complete.
    while (written < input.size()) {
        const ssize_t n = ::write(in[1], input.data() + written, input.size() - written);
        if (n <= 0)
            break;
        written += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
    // Reading comes before waiting, since a program blocked on a full output pipe would never
    // exit.
    readBoth(out[0], err[0], run);
    run.status = waitForExit(run.pid);
    return run;
}

Scratch::Scratch()
{
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X
    // characters.
    char pattern[] = "/tmp/quorv-adb-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    dir_ = made != nullptr ? made : "";
}

Scratch::~Scratch()
{
    // Taking an error code keeps remove_all from throwing out of a destructor. If the directory
    // could not be made, the path is empty and nothing is removed.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::optional<AdbRecord> Scratch::record() const
{
    std::ifstream file(recordPath(), std::ios::binary);
    // No file means that the fake adb has not run, which is what expectRefusal checks. An empty
    // record would be a different result.
    if (!file)
        return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    AdbRecord record;
    std::string item;
    // Items end with a zero byte, which can occur neither in an argument nor in an environment
    // entry, so line feeds inside values survive.
    while (std::getline(text, item, '\0')) {
        // Cuts at the first "=" only: "env=ODD=a=b" becomes the key "env" and the value "ODD=a=b".
        // Repeated keys are appended, so arguments and entries keep their recorded order.
        const std::size_t cut = item.find('=');
        const std::string key = item.substr(0, cut);
        const std::string value = cut == std::string::npos ? "" : item.substr(cut + 1);
        if (key == "pid")
            record.pid = std::stoi(value);
        else if (key == "arg")
            record.args.push_back(value);
        else if (key == "env")
            record.environment.push_back(value);
        else if (key == "fd")
            record.descriptors.push_back(std::stoi(value));
        else if (key == "ignored")
            record.ignoredSignals.push_back(std::stoi(value));
        else if (key == "blocked")
            record.blockedSignals.push_back(std::stoi(value));
        else if (key == "stdin")
            record.input = value;
    }
    return record;
}

std::vector<std::string> GateEnvironment::entries(const Scratch& scratch, int adbStatus) const
{
    // The test's own entries come first, so one that repeats a setting's name stands before the
    // good value. Tests also count on exactly seven entries behind them.
    std::vector<std::string> result = extra;
    result.push_back("FAKE_ADB_RECORD=" + scratch.recordPath());
    result.push_back("FAKE_ADB_STATUS=" + std::to_string(adbStatus));
    result.push_back("QUORV_MIRROR_ADB=" + adb);
    result.push_back("SCRCPY_SERVER_PATH=" + server);
    result.push_back("QUORV_MIRROR_SERIAL=" + serial);
    result.push_back("QUORV_MIRROR_TRANSPORT=" + transport);
    result.push_back("QUORV_MIRROR_MODE=" + mode);
    return result;
}

ProgramRun runGate(const std::vector<std::string>& request, const std::vector<std::string>& env,
                   std::string_view input)
{
    // The program's name has to go first, since the request proper starts at argv[1].
    std::vector<std::string> argv = {GATE_BINARY};
    argv.insert(argv.end(), request.begin(), request.end());
    return runProgram(GATE_BINARY, argv, env, input);
}

std::vector<std::string> serverArgs(std::vector<std::string> words)
{
    return join({"-H", "127.0.0.1", "-P", "5037"}, words);
}

// The order counts, because tests compare it with what adb received. "view" adds control=false at
// the end; any other mode gives the first five options alone.
std::vector<std::string> launchOptions(const std::string& mode)
{
    std::vector<std::string> options = {"log_level=info", "audio=false", "tunnel_forward=true",
                                        "clipboard_autosync=false", "power_on=false"};
    if (mode == "view")
        options.emplace_back("control=false");
    return options;
}

// The command-line counterpart of launchOptions(): the same choices as scrcpy's own switches, with
// the serial in front.
std::vector<std::string> mirrorOptions(const std::string& mode)
{
    std::vector<std::string> options = {"--serial=" + testSerial, "--force-adb-forward",
                                        "--no-audio", "--no-clipboard-autosync", "--no-power-on"};
    if (mode == "view")
        options.emplace_back("--no-control");
    return options;
}

std::string usbDeviceLine(const std::string& serial, const std::string& state,
                          const std::string& transport)
{
    return serial + "            " + state +
           " usb:1-4 product:panther model:Pixel_7 device:panther transport_id:" + transport + "\n";
}

std::string deviceListing(const std::string& lines)
{
    // The added line feed leaves an empty line at the end of the listing, behind the devices.
    return "List of devices attached\n" + lines + "\n";
}

std::vector<std::string> join(std::vector<std::string> front,
                              const std::vector<std::string>& back)
{
    // front is the function's own copy, so temporaries and shared constants can both be passed
    // without being changed.
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

// The steady clock does not jump when the system time is set, so a measured duration can't turn
// negative.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void expectRefusal(const ProgramRun& run, const Scratch& scratch, const std::string& line,
                   const std::string& label)
{
    // The error output must equal the line exactly, so any extra message fails too. The checks are
    // EXPECT and not ASSERT, so one failure still shows the others.
    EXPECT_EQ(run.status, 1) << label;
    EXPECT_EQ(run.err, line) << label;
    EXPECT_EQ(run.out, "") << label;
    EXPECT_FALSE(scratch.record()) << label << ": adb was run";
}

void expectAdmission(const ProgramRun& run, const Scratch& scratch,
                     const std::vector<std::string>& request, const std::string& label)
{
    // "start-server" is answered by the gate itself, so neither a record nor adb's message may
    // appear. For every other request, both must. The fake adb has to be set to status 0 for this
    // check.
    const bool handedOver = request != std::vector<std::string>{"start-server"};
    EXPECT_EQ(run.status, 0) << label << ": " << run.err;
    EXPECT_EQ(run.err, handedOver ? "adb diagnostics\n" : "") << label;
    EXPECT_EQ(scratch.record().has_value(), handedOver) << label;
}
