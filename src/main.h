// SPDX-License-Identifier: Apache-2.0
// quorv-adb: a gate that stands in for adb during one scrcpy mirroring run.
//
// The routines of the gate, declared here so that the tests can call them
// directly; the entry itself lives in main.cpp.

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The five settings, read once from the environment and used unchanged.
struct Settings {
    std::string adbPath;
    std::string serverPath;
    std::string serial;
    std::string transportId;
    std::string mode;
};

// A whole-value pattern: a fixed prefix followed by minCount to maxCount
// characters of one ASCII class, and nothing else.
struct Pattern {
    std::string_view prefix;
    bool (*member)(unsigned char);
    std::size_t minCount;
    std::size_t maxCount;
};

bool matches(const Pattern& pattern, std::string_view value);

extern const Pattern serialPattern;
extern const Pattern scidPattern;
extern const Pattern socketPattern;
extern const Pattern digitsPattern;

bool number(std::string_view text, std::uint64_t low, std::uint64_t high);
bool port(std::string_view text);

std::optional<std::vector<std::string>> selectedArgs(std::span<const std::string> words,
                                                     std::string_view serverPath,
                                                     std::string_view mode);

// The payload length that an 8-byte reply header announces, or nothing when
// the header is not "OKAY" and four hexadecimal digits.
constexpr std::size_t replyHeaderSize = 8;
std::optional<std::size_t> replyLength(std::string_view header);

bool matchesUSB(std::string_view text, std::string_view serial, std::string_view transportId);

// The exchange of usbSelected over `fd`, a connected non-blocking socket
// that the caller closes: the request, the first message of the reply and
// its judgement, all by `deadline`.
bool exchange(int fd, std::chrono::steady_clock::time_point deadline, std::string_view serial,
              std::string_view transportId);
bool usbSelected(std::string_view serial, std::string_view transportId);

// The value of the first environment entry named `name`, or empty text.
std::string environmentValue(std::string_view name);

int reject(std::string_view message);
int runAdb(std::string_view adbPath, const std::vector<std::string>& args);
int run(const std::vector<std::string>& request);
