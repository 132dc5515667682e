// SPDX-License-Identifier: Apache-2.0
// The whole judgement of one request, with the server query and the handover
// replaced by recorders, held against a model of the accepted shapes and
// settings, and the table of the admitted words in fuzz_reference.h.
//
// Input: the first byte holds the flags: bit 0 is what usbSelected answers,
// bits 1 to 5 leave the settings unset in the order of `variables`, bit 6
// repeats each entry with another value behind the first, bit 7 writes an
// unset setting as a bare name without "=", which defines no variable (a
// repeat behind it is then the setting's value). The rest is fields separated by
// NUL bytes: the five setting values, then the request words.
//
// The environment is a table of our own rather than setenv's, whose
// replaced strings glibc keeps for good.

#include "fuzz_reference.h"
#include "fuzz_support.h"
#include "main.h"
#include "process_unix.h"

#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace {

using Words = std::vector<std::string>;

constexpr std::array<std::string_view, 5> variables = {
    "QUORV_MIRROR_ADB", "SCRCPY_SERVER_PATH", "QUORV_MIRROR_SERIAL",
    "QUORV_MIRROR_TRANSPORT", "QUORV_MIRROR_MODE",
};

const Words serverArgs = {"-H", "127.0.0.1", "-P", "5037"};

struct Recording {
    bool usbAnswer = false;
    std::vector<std::pair<std::string, std::string>> queries;
    std::vector<AdbCommand> commands;
};

Recording recording;

// The refusal lines arrive on a pipe that stands in for standard error
// while run() runs; sanitizer reports keep the real one, but libFuzzer's own
// lines about a crash inside run() end up in the pipe (the crash file is
// written all the same).
int savedStderr = -1;
int pipeRead = -1;
int pipeWrite = -1;

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

bool isSerialChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || isDigit(c) || c == '_' ||
           c == '.' || c == '-';
}

bool validTransport(std::string_view text)
{
    if (text.empty() || !std::all_of(text.begin(), text.end(), isDigit))
        return false;
    while (text.size() > 1 && text.front() == '0')
        text.remove_prefix(1);
    if (text.size() > 16)
        return false;
    std::uint64_t value = 0;
    for (char c : text)
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    return value >= 1 && value <= 9007199254740991;
}

bool validSettings(const Settings& s)
{
    return s.adbPath.starts_with('/') && s.serverPath.starts_with('/') && !s.serial.empty() &&
           s.serial.size() <= 128 && std::all_of(s.serial.begin(), s.serial.end(), isSerialChar) &&
           validTransport(s.transportId) && (s.mode == "view" || s.mode == "control");
}

struct Outcome {
    int status = 1;
    std::string_view line = "quorv-adb: request rejected\n";
    bool asked = false;
    std::optional<Words> adbArgs;
};

Words joined(Words front, const Words& back)
{
    front.insert(front.end(), back.begin(), back.end());
    return front;
}

Outcome expectedOutcome(const Settings& s, const Words& request, bool usbAnswer)
{
    Outcome outcome;
    if (!validSettings(s))
        return outcome;
    std::optional<Words> words;
    if (request == Words{"start-server"}) {
        outcome.asked = true;
        if (usbAnswer) {
            outcome.status = 0;
            outcome.line = "";
        } else {
            outcome.line = "quorv-adb: transport changed\n";
        }
        return outcome;
    }
    if (request == Words{"devices", "-l"}) {
        words = request;
    } else if (request.size() >= 3 && request[0] == "-s" && request[1] == s.serial) {
        const Words rest(request.begin() + 2, request.end());
        const std::optional<Words> selected = reference::selectedArgs(rest, s.serverPath, s.mode);
        if (!selected)
            return outcome;
        outcome.asked = true;
        if (!usbAnswer) {
            outcome.line = "quorv-adb: transport changed\n";
            return outcome;
        }
        words = joined({"-t", s.transportId}, *selected);
    } else {
        return outcome;
    }
    outcome.line = "quorv-adb: could not execute ADB\n";
    outcome.adbArgs = joined(joined({s.adbPath}, serverArgs), *words);
    return outcome;
}

std::string drainPipe()
{
    std::string text;
    std::array<char, 256> buffer{};
    for (;;) {
        const ssize_t count = ::read(pipeRead, buffer.data(), buffer.size());
        if (count <= 0)
            return text;
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
}

}  // namespace

bool usbSelected(std::string_view serial, std::string_view transportId)
{
    recording.queries.emplace_back(serial, transportId);
    return recording.usbAnswer;
}

int execute(const AdbCommand& command)
{
    recording.commands.push_back(command);
    return ENOENT;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC | O_NONBLOCK) != 0)
        std::abort();
    pipeRead = fds[0];
    pipeWrite = fds[1];
    savedStderr = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (savedStderr < 0)
        std::abort();
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(savedStderr)));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const unsigned flags = data[0];
    const std::vector<std::string_view> fields =
        splitAtZeros(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));

    std::vector<std::string> entries;
    for (std::size_t i = 0; i < variables.size(); ++i) {
        if (((flags >> (i + 1)) & 1U) == 0 && i < fields.size()) {
            entries.push_back(std::string(variables[i]) + "=" + std::string(fields[i]));
        } else if ((flags & 0x80U) != 0) {
            entries.emplace_back(variables[i]);
        }
    }
    // Only the first entry of a name counts.
    if ((flags & 0x40U) != 0) {
        for (std::size_t i = 0, count = entries.size(); i < count; ++i)
            entries.push_back(entries[i].substr(0, entries[i].find('=')) + "=/decoy");
    }
    std::vector<char*> environment;
    for (std::string& entry : entries)
        environment.push_back(entry.data());
    environment.push_back(nullptr);
    // As getenv reads them: the first entry that starts with the name and "=".
    std::array<std::string, variables.size()> values;
    for (std::size_t i = 0; i < variables.size(); ++i) {
        const std::string prefix = std::string(variables[i]) + "=";
        const auto first = std::find_if(entries.begin(), entries.end(), [&](const std::string& e) {
            return e.starts_with(prefix);
        });
        if (first != entries.end())
            values[i] = first->substr(prefix.size());
    }
    const Settings settings{values[0], values[1], values[2], values[3], values[4]};
    Words request;
    for (std::size_t i = variables.size(); i < fields.size(); ++i)
        request.emplace_back(fields[i]);

    recording = Recording{};
    recording.usbAnswer = (flags & 1U) != 0;
    char** const savedEnvironment = environ;
    environ = environment.data();
    ::dup2(pipeWrite, STDERR_FILENO);
    const int status = run(request);
    ::dup2(savedStderr, STDERR_FILENO);
    environ = savedEnvironment;
    const std::string written = drainPipe();

    const Outcome expected = expectedOutcome(settings, request, recording.usbAnswer);
    check(status == expected.status);
    check(written == expected.line);
    check(recording.queries.size() == (expected.asked ? 1U : 0U));
    for (const auto& [serial, transportId] : recording.queries)
        check(serial == settings.serial && transportId == settings.transportId);
    check(recording.commands.size() == (expected.adbArgs ? 1U : 0U));
    for (const AdbCommand& command : recording.commands)
        check(command.path == settings.adbPath && command.args == *expected.adbArgs);
    return 0;
}
