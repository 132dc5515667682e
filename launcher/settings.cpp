// SPDX-License-Identifier: Apache-2.0
#include "settings.h"

#include "words.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace mirror {

namespace {

constexpr std::size_t longestSerial = 128;
constexpr std::uint64_t largestTransport = 9007199254740991;  // 2^53 - 1

bool serialCharacter(char c)
{
    // Explicit ranges keep the test independent of the locale, and bytes outside ASCII fail it.
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

bool absolutePath(std::string_view path)
{
    return path.starts_with("/");
}

// In the gate's order: the setting, its value, its rule and what it asks.
// The fifth, the mode, is one of the launcher's two words by construction.
struct Rule {
    std::string_view variable;
    // A pointer to member, so that the constant table can be applied to whichever Settings
    // rejectedSetting is given.
    std::string Settings::*value;
    bool (*keeps)(std::string_view);
    std::string_view asks;
};

const std::array<Rule, 4> rules = {{
    {"QUORV_MIRROR_ADB", &Settings::adb, absolutePath, "an absolute path"},
    {"SCRCPY_SERVER_PATH", &Settings::serverFile, absolutePath, "an absolute path"},
    {"QUORV_MIRROR_SERIAL", &Settings::serial, isSerial,
     "1 to 128 of A-Z a-z 0-9 _ . - (this device's serial cannot pass the gate)"},
    {"QUORV_MIRROR_TRANSPORT", &Settings::transport, isTransport,
     "a decimal number from 1 to 9007199254740991 (restart the adb server with 'adb "
     "kill-server' and run again)"},
}};

}  // namespace

std::string_view modeWord(Mode mode)
{
    return mode == Mode::control ? "control" : "view";
}

bool isSerial(std::string_view serial)
{
    // The test for empty is needed because all_of holds for an empty range.
    return !serial.empty() && serial.size() <= longestSerial &&
           std::all_of(serial.begin(), serial.end(), serialCharacter);
}

bool isTransport(std::string_view transport)
{
    if (transport.empty() || !std::all_of(transport.begin(), transport.end(),
                                          [](char c) { return c >= '0' && c <= '9'; })) {
        return false;
    }
    // Leading zeros don't count towards the length: "0007" becomes "7". For "000"
    // find_first_not_of gives npos, which min turns into the size, so substr yields an empty view
    // instead of throwing, and zero is refused below.
    const std::string_view digits =
        transport.substr(std::min(transport.find_first_not_of('0'), transport.size()));
    // Sixteen digits come to at most 9999999999999999, which fits 64 bits, so the sum below cannot
    // overflow. The limit itself has 16 digits, so 9007199254740992 gets past this line and is
    // refused only by the last comparison.
    if (digits.empty() || digits.size() > 16) {
        return false;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value <= largestTransport;
}

std::string serialRefusal(std::string_view serial)
{
    // Expects a serial that isSerial has refused, as it does not check again. Length comes first:
    // 129 characters with a space among them are reported as too long.
    const std::string why = serial.size() > longestSerial
                                ? "it is " + std::to_string(serial.size()) + " characters long"
                                : "it holds a character outside them";
    return "--serial " + shown(serial) +
           " can never pass the gate, which admits only a serial of 1 to 128 of A-Z a-z 0-9 _ "
           ". -: " +
           why;
}

std::optional<std::string> rejectedSetting(const Settings& settings)
{
    for (const Rule& rule : rules) {
        const std::string& value = settings.*rule.value;
        // Stops at the first broken rule, so the order of the table decides which setting is named
        // when several are wrong.
        if (!rule.keeps(value)) {
            return "the gate rejects " + std::string(rule.variable) + "=" + shown(value) +
                   ": it must be " + std::string(rule.asks);
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> variable(std::span<const std::string> environment,
                                         std::string_view name)
{
    for (const std::string& entry : environment) {
        // The size test makes sure that there is a character after the name to look at, and the
        // '=' keeps HOME from matching "HOMEDIR=/x". "HOME=" does match, as set to an empty value.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
            // The view points into the caller's entry, so it is valid only while that string lives
            // unchanged.
            return std::string_view(entry).substr(name.size() + 1);
        }
    }
    return std::nullopt;
}

std::vector<std::string> passedOn(std::span<const std::string> caller, bool Passed::*to)
{
    std::vector<std::string> entries;
    for (const Passed& passed : passedVariables) {
        // TO picks the column of the table, adb or scrcpy, so one loop serves both kinds of
        // program.
        if (passed.*to) {
            if (const auto value = variable(caller, passed.name)) {
                entries.push_back(std::string(passed.name) + "=" + std::string(*value));
            }
        }
    }
    return entries;
}

std::vector<std::string> scrcpyEnvironment(const Settings& settings,
                                           std::span<const std::string> caller)
{
    // The names added below are not in passedVariables, so none appears twice, and a caller's own
    // ADB or SCRCPY_SERVER_PATH cannot take the place of the launcher's. The values are written as
    // they stand; rejectedSetting is what checks them.
    std::vector<std::string> entries = passedOn(caller, &Passed::scrcpy);
    entries.push_back("ADB=" + settings.gate);
    entries.push_back("SCRCPY_SERVER_PATH=" + settings.serverFile);
    entries.push_back("QUORV_MIRROR_ADB=" + settings.adb);
    entries.push_back("QUORV_MIRROR_SERIAL=" + settings.serial);
    entries.push_back("QUORV_MIRROR_TRANSPORT=" + settings.transport);
    entries.push_back("QUORV_MIRROR_MODE=" + std::string(modeWord(settings.mode)));
    return entries;
}

}  // namespace mirror
