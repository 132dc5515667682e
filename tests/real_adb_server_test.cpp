// SPDX-License-Identifier: Apache-2.0
// The gate in front of the adb server that Debian 12 ships (package adb,
// 1.0.41). That server does not know "host:track-devices-proto-text", so no
// device it lists can ever be confirmed: the gate must refuse, and adb must
// not run.

#include "harness.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string realAdb = "/usr/bin/adb";

// A connection to 127.0.0.1:5037, or -1.
int connectToServer()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = serverAddress();
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// The server's first answer to `request`: what arrives until it closes the
// connection, or 64 bytes, or 5 seconds.
std::string firstAnswer(const std::string& request)
{
    const int fd = connectToServer();
    if (fd < 0)
        return "(no connection)";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (answer.size() < 64 && std::chrono::steady_clock::now() < giveUp) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 100) <= 0)
            continue;
        char buffer[64];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer - answer.size(), 0);
        if (n <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer;
}

// The real adb server in the foreground ("nodaemon"), so that its process
// id is the one spawned here, with its home and temporary files in the
// scratch directory and its output in a log there. Ended by that id.
class RealServer {
public:
    explicit RealServer(const std::string& dir) : log_(dir + "/server.log")
    {
        const std::string home = dir + "/home";
        const std::string tmp = dir + "/tmp";
        std::filesystem::create_directory(home);
        std::filesystem::create_directory(tmp);
        const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        const int out = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (in >= 0 && out >= 0)
            pid_ = startProgram(realAdb, {"adb", "nodaemon", "server"},
                                {"HOME=" + home, "TMPDIR=" + tmp}, in, out, out);
        for (int fd : {in, out})
            if (fd >= 0)
                ::close(fd);
    }

    ~RealServer()
    {
        if (pid_ <= 0)
            return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

    RealServer(const RealServer&) = delete;
    RealServer& operator=(const RealServer&) = delete;

    bool running() const
    {
        return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
    }

    // It takes a moment to make its key and bind the port.
    bool awaitListening() const
    {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (running() && std::chrono::steady_clock::now() < giveUp) {
            const int fd = connectToServer();
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::string log() const
    {
        std::ifstream file(log_);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

private:
    std::string log_;
    pid_t pid_ = -1;
};

// Why the real adb server cannot run here, or nothing.
std::optional<std::string> noRealServer()
{
    if (serverNetwork != Network::Private)
        return "the real adb server runs only in a private network namespace, away from the "
               "machine's port 5037";
    if (::access(realAdb.c_str(), X_OK) != 0)
        return realAdb + " is missing (Debian package adb): skipping the real adb server test";
    return std::nullopt;
}

TEST(RealAdbServer, DebianServerConfirmsNoDevice)
{
    if (const std::optional<std::string> why = noRealServer())
        GTEST_SKIP() << *why;

    const Scratch scratch;
    const RealServer server(scratch.dir());
    ASSERT_TRUE(server.awaitListening()) << "the adb server did not listen:\n" << server.log();

    // Why nothing confirms: this server does not serve the device list the
    // gate asks for.
    const std::string answer = firstAnswer(serverRequest);
    EXPECT_TRUE(answer.starts_with("FAIL")) << answer;
    EXPECT_NE(answer.find("unknown host service"), std::string::npos) << answer;

    const struct {
        const char* name;
        std::vector<std::string> request;
    } cases[] = {
        {"start-server", {"start-server"}},
        {"forward", {"-s", testSerial, "forward", "tcp:27183", testSocketName}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove(scratch.recordPath());
        const ProgramRun run = runGate(c.request, GateEnvironment{}.entries(scratch));
        expectRefusal(run, scratch, changedLine, c.name);
        EXPECT_TRUE(server.running()) << c.name << ": the adb server has gone";
    }
}

// The launcher with that adb and no device: one line names the adb server
// as the cause, with the adb and its version, before any device is listed.
// Once in front of a server already running, and once in a network of the
// run's own, where the launcher starts that server itself and stops it.
TEST(RealAdbServer, LauncherNamesDebiansServerAsTheCauseBeforeAnyDevice)
{
    if (const std::optional<std::string> why = noRealServer())
        GTEST_SKIP() << *why;
    const std::string version = [] {
        const ProgramRun run = runProgram(realAdb, {"adb", "version"}, {});
        const std::size_t at = run.out.find("\nVersion ");
        return at == std::string::npos ? std::string()
                                       : run.out.substr(at + 1, run.out.find('\n', at + 1) - at - 1);
    }();
    ASSERT_NE(version, "") << "adb version names no version";
    for (const bool ownNetwork : {false, true}) {
        const std::string label = ownNetwork ? "in a network of its own" : "beside a server";
        const Scratch scratch;
        const std::string home = scratch.dir() + "/home";
        std::filesystem::create_directory(home);
        std::optional<RealServer> server;
        if (!ownNetwork) {
            server.emplace(scratch.dir());
            ASSERT_TRUE(server->awaitListening()) << "the adb server did not listen:\n"
                                                  << server->log();
        }
        writeFile(scratch.dir() + "/scrcpy-server", "server file");
        std::vector<std::string> args = {"quorv-mirror", "--check", "--adb", realAdb,
                                         "--scrcpy", FAKE_SCRCPY_BINARY, "--server-file",
                                         scratch.dir() + "/scrcpy-server", "--gate", GATE_BINARY};
        if (ownNetwork)
            args.insert(args.begin() + 1, "--private-network");
        const ProgramRun run = runProgram(
            LAUNCHER_BINARY, args,
            {"PATH=/usr/bin:/bin", "HOME=" + home,
             "TMPDIR=" + scratch.dir()});
        EXPECT_EQ(run.status, 1) << label << ": " << run.err;
        EXPECT_EQ(run.out, "") << label;
        const std::string where = ownNetwork ? "the run's own 127.0.0.1:5037" : "127.0.0.1:5037";
        EXPECT_EQ(run.err, "quorv-mirror: the adb server on " + where +
                               " does not serve the device list that the gate reads "
                               "(host:track-devices-proto-text), so the gate can confirm no "
                               "device: it is the server of " +
                               realAdb + " (" + version +
                               "), and Debian's adb cannot serve that list; install the adb of "
                               "Android SDK Platform-Tools and name it with --adb PATH (its "
                               "start-server replaces a server of another version)\n")
            << label;
        if (server) {
            EXPECT_TRUE(server->running()) << label << ": the adb server has gone";
        }
    }
}

}  // namespace
