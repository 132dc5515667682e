// SPDX-License-Identifier: Apache-2.0
// The gate handing over to the real adb client (Debian's adb), with a
// stand-in adb server that speaks enough of the server's protocol for that
// client: what arrives at the server is what the device would be asked.

#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Words = std::vector<std::string>;

const std::string realAdb = "/usr/bin/adb";
const std::string features = "shell_v2,cmd";
const std::string launchOutput = "[server] INFO: Device: Google Pixel 7\n";

// The server's version as the client expects it: "1.0.41" is 41, sent as
// "0029". Any other answer makes the client kill the server and start one.
std::optional<std::string> clientVersion()
{
    const ProgramRun run = runProgram(realAdb, {realAdb, "version"}, {});
    const std::string marker = "Android Debug Bridge version 1.0.";
    const std::size_t at = run.out.find(marker);
    if (run.status != 0 || at == std::string::npos)
        return std::nullopt;
    const int version = std::atoi(run.out.c_str() + at + marker.size());
    if (version <= 0 || version > 0xffff)
        return std::nullopt;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04x", static_cast<unsigned>(version));
    return std::string(hex);
}

std::string littleEndian(std::uint32_t value)
{
    std::string bytes;
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    return bytes;
}

std::uint32_t fromLittleEndian(std::string_view bytes)
{
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[static_cast<std::size_t>(i)]);
    return value;
}

// Exactly `count` bytes, or nothing once the peer has closed or gone quiet.
std::optional<std::string> take(int fd, std::size_t count)
{
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, 10000) <= 0)
            return std::nullopt;
        const ssize_t n = ::recv(fd, bytes.data() + got, count - got, 0);
        if (n <= 0)
            return std::nullopt;
        got += static_cast<std::size_t>(n);
    }
    return bytes;
}

void put(int fd, std::string_view bytes)
{
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// What the server does once it has answered a service.
enum class Then { Close, NextService, AwaitClose, Shell, Sync };

struct Answer {
    std::string prefix;
    std::string suffix;
    std::string bytes;
    Then then;
};

// Listens on 127.0.0.1:5037 and records, for each connection in the order
// accepted, every service asked for and every shell and sync request.
class ClientFacingServer {
public:
    explicit ClientFacingServer(const std::string& version)
        : answers_{
              {"host:version", "", "OKAY0004" + version, Then::Close},
              {"host:track-devices-proto-text", "", reply(deviceBlock({})), Then::AwaitClose},
              {"host:transport-id:", "", "OKAY", Then::NextService},
              {"host-transport-id:", ":features", reply(features), Then::Close},
              {"host:devices-l", "", reply(usbDeviceLine(testSerial)), Then::Close},
              {"host:forward:", "", "OKAYOKAY", Then::Close},
              {"host:killforward:", "", "OKAYOKAY", Then::Close},
              {"shell,v2,", "", "OKAY", Then::Shell},
              {"sync:", "", "OKAY", Then::Sync},
          }
    {
        listener_ = listenOnServerPort(16);
        if (listener_ >= 0)
            acceptor_ = std::thread([this] { serve(); });
    }

    ~ClientFacingServer() { finish(); }
    ClientFacingServer(const ClientFacingServer&) = delete;
    ClientFacingServer& operator=(const ClientFacingServer&) = delete;

    bool listening() const { return listener_ >= 0; }

    // Stops listening, waits for the open connections to end, and yields
    // what each of them carried.
    std::vector<Words> finish()
    {
        stopping_ = true;
        if (acceptor_.joinable())
            acceptor_.join();
        for (std::thread& thread : conversers_)
            thread.join();
        conversers_.clear();
        if (listener_ >= 0)
            ::close(listener_);
        listener_ = -1;
        const std::lock_guard<std::mutex> lock(mutex_);
        return conversations_;
    }

private:
    void serve()
    {
        while (!stopping_) {
            const int fd = acceptClient(listener_);
            if (fd < 0)
                continue;
            std::size_t index = 0;
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                index = conversations_.size();
                conversations_.emplace_back();
            }
            conversers_.emplace_back([this, fd, index] {
                converse(fd, index);
                ::close(fd);
            });
        }
    }

    void note(std::size_t index, std::string item)
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        conversations_[index].push_back(std::move(item));
    }

    const Answer* answerFor(std::string_view service) const
    {
        for (const Answer& answer : answers_)
            if (service.starts_with(answer.prefix) && service.ends_with(answer.suffix))
                return &answer;
        return nullptr;
    }

    void converse(int fd, std::size_t index)
    {
        for (;;) {
            const std::optional<std::string> length = take(fd, 4);
            if (!length)
                return;
            const std::optional<std::string> service = take(fd, std::stoul(*length, nullptr, 16));
            if (!service)
                return;
            note(index, *service);
            const Answer* answer = answerFor(*service);
            if (answer == nullptr) {
                put(fd, "FAIL0007unknown");
                return;
            }
            put(fd, answer->bytes);
            switch (answer->then) {
            case Then::Close:
                return;
            case Then::NextService:
                continue;
            case Then::AwaitClose:
                while (take(fd, 1)) {
                }
                return;
            case Then::Shell:
                return shell(fd, index);
            case Then::Sync:
                return sync(fd, index);
            }
        }
    }

    // Shell protocol v2: packets of an id byte, a 32-bit length and data.
    // The client's input is taken up to its end before the output and the
    // exit status go back, so that the record never depends on timing.
    void shell(int fd, std::size_t index)
    {
        constexpr char stdinId = 0, stdoutId = 1, exitId = 3, closeStdinId = 4;
        for (;;) {
            const std::optional<std::string> header = take(fd, 5);
            if (!header)
                return;
            const std::optional<std::string> data =
                take(fd, fromLittleEndian(std::string_view(*header).substr(1)));
            if (!data)
                return;
            if ((*header)[0] == stdinId)
                note(index, "stdin " + *data);
            else if ((*header)[0] == closeStdinId)
                break;
            else
                note(index, "packet " + std::to_string((*header)[0]));
        }
        note(index, "stdin closed");
        put(fd, std::string(1, stdoutId) +
                    littleEndian(static_cast<std::uint32_t>(launchOutput.size())) + launchOutput);
        // Like the device, close after the exit status: the client waits for that.
        put(fd, std::string(1, exitId) + littleEndian(1) + std::string(1, '\0'));
    }

    // The file-sync protocol: requests of a 4-letter id and a 32-bit length.
    // A STAT of all zeros says the file is not there yet.
    void sync(int fd, std::size_t index)
    {
        for (;;) {
            const std::optional<std::string> header = take(fd, 8);
            if (!header)
                return;
            const std::string id = header->substr(0, 4);
            const std::uint32_t length = fromLittleEndian(std::string_view(*header).substr(4));
            if (id == "DONE" || id == "QUIT") {
                note(index, id);
                if (id == "QUIT")
                    return;
                put(fd, "OKAY" + littleEndian(0));
                continue;
            }
            const std::optional<std::string> data = take(fd, length);
            if (!data)
                return;
            note(index, id + " " + *data);
            if (id == "STAT")
                put(fd, "STAT" + std::string(12, '\0'));
            else if (id != "SEND" && id != "DATA")
                return;
        }
    }

    const std::vector<Answer> answers_;
    int listener_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> conversers_;
    std::mutex mutex_;
    std::vector<Words> conversations_;
};

// The sockets listening in this network, from the kernel's table.
std::vector<std::string> listeners()
{
    std::vector<std::string> found;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line);
        while (std::getline(file, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A")
                found.push_back(local);
        }
    }
    return found;
}

std::string joined(const Words& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

struct Carried {
    const char* name;
    Words request;
    std::string input;
    std::vector<Words> adbConversations;  // after the gate's own query
    std::string out;
    bool wholeOut;  // else `out` is one part of the output
};

TEST(RealAdb, CarriesEachAdmittedRequestToTheServer)
{
    if (serverNetwork != Network::Private)
        GTEST_SKIP() << "the real adb client runs only in a private network namespace, "
                        "away from any adb server of the machine";
    if (::access(realAdb.c_str(), X_OK) != 0)
        GTEST_SKIP() << realAdb << " is missing (Debian package adb): skipping the real adb tests";
    const std::optional<std::string> version = clientVersion();
    ASSERT_TRUE(version) << "could not read the version of " << realAdb;

    // adb keeps its keys under $HOME and writes a started server's log to
    // $TMPDIR: both point into the scratch directory.
    const Scratch scratch;
    const std::string home = scratch.dir() + "/home";
    const std::string tmp = scratch.dir() + "/tmp";
    const std::string serverFile = scratch.dir() + "/scrcpy-server";
    std::filesystem::create_directory(home);
    std::filesystem::create_directory(tmp);
    const std::string serverBytes = "scrcpy server bytes";
    std::ofstream(serverFile) << serverBytes;
    ::chmod(serverFile.c_str(), 0644);

    const std::string remoteFile = "/data/local/tmp/scrcpy-server.jar";
    const Words& launch = launchPrefix;
    const Words given = {"power_on=false", "control=false", "audio=false",
                         "tunnel_forward=true", "log_level=info", "clipboard_autosync=false"};
    const Words canonical = launchOptions("view");
    Words launchRequest = {"-s", testSerial};
    launchRequest.insert(launchRequest.end(), launch.begin(), launch.end());
    launchRequest.insert(launchRequest.end(), given.begin(), given.end());
    Words launchCommand(launch.begin() + 1, launch.end());
    launchCommand.insert(launchCommand.end(), canonical.begin(), canonical.end());

    const std::string pinned = "host:transport-id:" + testTransport;
    const std::string featuresQuery = "host-transport-id:" + testTransport + ":features";
    const Carried cases[] = {
        {"devices -l", {"devices", "-l"}, "",
         {{"host:version"}, {"host:devices-l"}},
         deviceListing(usbDeviceLine(testSerial)), true},
        {"forward", {"-s", testSerial, "forward", "tcp:27183", testSocketName}, "",
         {{"host:version"}, {pinned, "host:forward:norebind:tcp:27183;" + testSocketName}}, "", true},
        {"forward removal", {"-s", testSerial, "forward", "--remove", "tcp:27183"}, "",
         {{"host:version"}, {pinned, "host:killforward:tcp:27183"}}, "", true},
        {"launch", launchRequest, "input from scrcpy\n",
         {{"host:version"},
          {featuresQuery},
          {pinned, "shell,v2,raw:" + joined(launchCommand), "stdin input from scrcpy\n",
           "stdin closed"}},
         launchOutput, true},
        {"push", {"-s", testSerial, "push", serverFile, remoteFile}, "",
         {{"host:version"},
          {featuresQuery},
          {pinned, "sync:", "STAT " + remoteFile, "SEND " + remoteFile + ",33188",
           "DATA " + serverBytes, "DONE", "QUIT"}},
         "1 file pushed", false},
    };
    for (const Carried& c : cases) {
        ClientFacingServer server(*version);
        ASSERT_TRUE(server.listening()) << c.name;
        GateEnvironment settings;
        settings.adb = realAdb;
        settings.server = serverFile;
        settings.extra = {"HOME=" + home, "TMPDIR=" + tmp};
        const ProgramRun run = runGate(c.request, settings.entries(scratch), c.input);
        EXPECT_EQ(run.status, 0) << c.name;
        EXPECT_EQ(run.err, "") << c.name;
        if (c.wholeOut)
            EXPECT_EQ(run.out, c.out) << c.name;
        else
            EXPECT_NE(run.out.find(c.out), std::string::npos) << c.name << ": " << run.out;
        std::vector<Words> expected = c.adbConversations;
        if (c.request[0] == "-s")
            expected.insert(expected.begin(), {"host:track-devices-proto-text"});
        EXPECT_EQ(server.finish(), expected) << c.name;
        // A server that the client had started would listen, or have left
        // its log behind.
        EXPECT_EQ(listeners(), Words{}) << c.name;
        EXPECT_TRUE(std::filesystem::is_empty(tmp)) << c.name;
    }
}

}  // namespace
