// SPDX-License-Identifier: Apache-2.0
#include "command_line.h"

#include "settings.h"
#include "words.h"

namespace mirror {

namespace {

// The option that WORD names, and the value attached to it with '=' when it
// takes one. A value given to an option that takes none is for
// refusedBeforeMode to refuse, with the options of scrcpy's.
struct Named {
    const OwnOption* option = nullptr;
    std::optional<std::string_view> attached;
};

Named named(std::string_view word)
{
    for (const OwnOption& option : ownOptionTable) {
        if (word == option.name || (!option.letter.empty() && word == option.letter)) {
            return {&option, std::nullopt};
        }
        if (option.takesValue && word.starts_with(option.name) &&
            word.size() > option.name.size() && word[option.name.size()] == '=') {
            return {&option, word.substr(option.name.size() + 1)};
        }
    }
    return {};
}

std::string* valueOf(CommandLine& line, Own what)
{
    switch (what) {
    case Own::serial:
        return &line.serial;
    case Own::adb:
        return &line.adb;
    case Own::scrcpy:
        return &line.scrcpy;
    case Own::serverFile:
        return &line.serverFile;
    case Own::gate:
        return &line.gate;
    default:
        return nullptr;
    }
}

// The option's switch, for an option that takes no value.
bool* flagOf(CommandLine& line, Own what)
{
    switch (what) {
    case Own::check:
        return &line.check;
    case Own::pauseOnError:
        return &line.pauseOnError;
    case Own::privateNetwork:
        return &line.privateNetwork;
    case Own::wait:
        return &line.wait;
    case Own::verbose:
        return &line.verbose;
    default:
        return nullptr;
    }
}

std::optional<Mode> modeNamed(std::string_view word)
{
    if (word == "view") {
        return Mode::view;
    }
    if (word == "control") {
        return Mode::control;
    }
    return std::nullopt;
}

// The mode at WORDS[AT], after "--" or as the first word that is no option:
// yields the index of the first word after it (AT itself when there is
// none), or nothing once LINE holds a refusal.
std::optional<std::size_t> readMode(CommandLine& line, std::span<const std::string> words,
                                    std::size_t at)
{
    if (at == words.size()) {
        return at;
    }
    const std::optional<Mode> mode = modeNamed(words[at]);
    if (!mode) {
        line.refusal = "unknown mode " + shown(words[at]) + ": view or control";
        return std::nullopt;
    }
    line.mode = *mode;
    return at + 1;
}

// The launcher's option at WORDS[AT]: yields the index of the word after it
// (and after its value), or nothing once LINE holds a refusal or the help or
// version asked for.
std::optional<std::size_t> readOption(CommandLine& line, std::span<const std::string> words,
                                      std::size_t at)
{
    const std::string& word = words[at];
    const Named found = named(word);
    if (found.option == nullptr) {
        line.refusal = refusedBeforeMode(word);
        return std::nullopt;
    }
    const OwnOption& option = *found.option;
    switch (option.what) {
    case Own::help:
        line.asked = Asked::help;
        return std::nullopt;
    case Own::version:
        if (words.size() != 1) {
            line.refusal = "--version takes no other word";
        } else {
            line.asked = Asked::version;
        }
        return std::nullopt;
    default:
        break;
    }
    if (bool* flag = flagOf(line, option.what)) {
        *flag = true;
        return at + 1;
    }
    std::string* value = valueOf(line, option.what);
    if (found.attached) {
        *value = *found.attached;
    } else if (at + 1 < words.size()) {
        *value = words[++at];
    } else {
        value->clear();
    }
    if (value->empty()) {
        line.refusal = "option " + std::string(option.name) + " needs a value";
        return std::nullopt;
    }
    return at + 1;
}

// Reads the launcher's own options up to the mode; yields the index of the
// first word after the mode, or nothing once LINE holds a refusal or the
// help or version asked for.
std::optional<std::size_t> readOwn(CommandLine& line, std::span<const std::string> words)
{
    std::optional<std::size_t> at = 0;
    while (at && *at < words.size()) {
        const std::string& word = words[*at];
        if (word == "--") {
            return readMode(line, words, *at + 1);
        }
        if (!word.starts_with("-")) {
            return readMode(line, words, *at);
        }
        at = readOption(line, words, *at);
    }
    return at;
}

}  // namespace

std::span<const OwnOption> ownOptions()
{
    return ownOptionTable;
}

CommandLine readCommandLine(std::span<const std::string> words)
{
    CommandLine line;
    const std::optional<std::size_t> after = readOwn(line, words);
    if (!after) {
        return line;
    }
    line.scrcpyOptions.assign(words.begin() + static_cast<std::ptrdiff_t>(*after), words.end());
    line.refusal = refusedAfterMode(line.mode, line.scrcpyOptions);
    if (!line.refusal && !line.serial.empty() && !isSerial(line.serial)) {
        line.refusal = serialRefusal(line.serial);
    }
    return line;
}

}  // namespace mirror
