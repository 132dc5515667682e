// SPDX-License-Identifier: Apache-2.0
// The launcher's reading of the scrcpy options after the mode, over any
// words, held to a plain model of what may pass: the option words of each
// mode and the values they take, written here apart from the launcher's
// table, so that a wrong rule in either is a finding.
//
// Input: the first byte picks the mode (odd: control, even: view); the rest
// is the words, separated by NUL bytes.

#include "fuzz_support.h"
#include "scrcpy_options.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

// How a word that may pass takes its value: none; any value; one of a few
// words ("sdk|uhid"); only after '='. A word that needs a recording passes
// only beside --record or -r.
enum class Takes { nothing, anyValue, oneOf, afterEquals };

struct Passing {
    std::string_view word;
    Takes takes;
    std::string_view values;
    bool control;
    bool needsRecording;
};

constexpr Passing passing[] = {
    {"--fullscreen", Takes::nothing, {}, false, false},
    {"-f", Takes::nothing, {}, false, false},
    {"--window-title", Takes::anyValue, {}, false, false},
    {"--window-x", Takes::anyValue, {}, false, false},
    {"--window-y", Takes::anyValue, {}, false, false},
    {"--window-width", Takes::anyValue, {}, false, false},
    {"--window-height", Takes::anyValue, {}, false, false},
    {"--window-borderless", Takes::nothing, {}, false, false},
    {"--always-on-top", Takes::nothing, {}, false, false},
    {"--no-window-aspect-ratio-lock", Takes::nothing, {}, false, false},
    {"--no-mipmaps", Takes::nothing, {}, false, false},
    {"--disable-screensaver", Takes::nothing, {}, false, false},
    {"--render-driver", Takes::anyValue, {}, false, false},
    {"--render-fit", Takes::anyValue, {}, false, false},
    {"--background-color", Takes::anyValue, {}, false, false},
    {"--display-orientation", Takes::anyValue, {}, false, false},
    {"--orientation", Takes::anyValue, {}, false, false},
    {"--record", Takes::anyValue, {}, false, false},
    {"-r", Takes::anyValue, {}, false, false},
    {"--record-format", Takes::anyValue, {}, false, false},
    {"--record-orientation", Takes::anyValue, {}, false, false},
    {"--time-limit", Takes::anyValue, {}, false, false},
    {"--print-fps", Takes::nothing, {}, false, false},
    {"--no-terminal-title", Takes::nothing, {}, false, false},
    {"--shortcut-mod", Takes::anyValue, {}, false, false},
    {"--video-buffer", Takes::anyValue, {}, false, false},
    {"--verbosity", Takes::oneOf, "info", false, false},
    {"-V", Takes::oneOf, "info", false, false},
    {"--pause-on-exit", Takes::afterEquals, {}, false, false},
    {"--no-playback", Takes::nothing, {}, false, true},
    {"-N", Takes::nothing, {}, false, true},
    {"--no-video-playback", Takes::nothing, {}, false, true},
    {"--no-window", Takes::nothing, {}, false, true},
    {"--turn-screen-off", Takes::nothing, {}, true, false},
    {"-S", Takes::nothing, {}, true, false},
    {"--start-app", Takes::anyValue, {}, true, false},
    {"--keyboard", Takes::oneOf, "sdk|uhid", true, false},
    {"-K", Takes::nothing, {}, true, false},
    {"--mouse", Takes::oneOf, "sdk|uhid", true, false},
    {"-M", Takes::nothing, {}, true, false},
    {"--gamepad", Takes::oneOf, "uhid", true, false},
    {"-G", Takes::nothing, {}, true, false},
    {"--prefer-text", Takes::nothing, {}, true, false},
    {"--raw-key-events", Takes::nothing, {}, true, false},
    {"--no-key-repeat", Takes::nothing, {}, true, false},
    {"--legacy-paste", Takes::nothing, {}, true, false},
    {"--mouse-bind", Takes::anyValue, {}, true, false},
    {"--no-mouse-hover", Takes::nothing, {}, true, false},
};

const Passing* find(std::string_view word)
{
    for (const Passing& option : passing) {
        if (option.word == word)
            return &option;
    }
    return nullptr;
}

bool oneOf(std::string_view value, std::string_view values)
{
    if (values == "sdk|uhid")
        return value == "sdk" || value == "uhid";
    return value == values;
}

// Whether every word passes: each one an option word of the mode, whole or
// with its value glued on ("--name=V", or "-xV" for a letter), or the value
// of the option before it.
bool modelPasses(bool control, const std::vector<std::string>& words)
{
    bool recording = false;
    bool needsRecording = false;
    for (std::size_t at = 0; at < words.size(); ++at) {
        const std::string_view word = words[at];
        const bool isLong = word.starts_with("--");
        const std::size_t cut = isLong ? word.find('=') : 2;
        const Passing* option = find(word.substr(0, cut));
        if (option == nullptr || (option->control && !control))
            return false;
        std::optional<std::string_view> value;
        if (cut < word.size())
            value = word.substr(isLong ? cut + 1 : cut);
        switch (option->takes) {
        case Takes::nothing:
            if (value)
                return false;
            break;
        case Takes::afterEquals:
            // A bare one: the next word must be no value for it.
            if (!value && at + 1 < words.size() && !words[at + 1].starts_with("-"))
                return false;
            break;
        case Takes::anyValue:
        case Takes::oneOf:
            if (!value) {
                if (at + 1 == words.size())
                    return false;
                value = words[++at];
            }
            if (option->takes == Takes::oneOf && !oneOf(*value, option->values))
                return false;
            break;
        }
        recording = recording || option->word == "--record" || option->word == "-r";
        needsRecording = needsRecording || option->needsRecording;
    }
    return recording || !needsRecording;
}

bool printableLine(std::string_view line)
{
    return !line.empty() &&
           std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

std::size_t total(const std::vector<std::string>& words)
{
    std::size_t size = 0;
    for (const std::string& word : words)
        size += word.size();
    return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const bool control = (data[0] & 1) != 0;
    const mirror::Mode mode = control ? mirror::Mode::control : mirror::Mode::view;
    const std::vector<std::string_view> fields =
        splitAtZeros(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
    const std::vector<std::string> words(fields.begin(), fields.end());

    const std::optional<std::string> refusal = mirror::refusedAfterMode(mode, words);
    check(refusal.has_value() != modelPasses(control, words));
    check(mirror::refusedAfterMode(mode, words) == refusal);
    // What passes in view passes in control.
    if (!control && !refusal)
        check(!mirror::refusedAfterMode(mirror::Mode::control, words));
    if (refusal) {
        // One line, every byte of it printable, and no longer than the words
        // it names and a reason.
        check(printableLine(*refusal));
        check(refusal->size() <= 2 * total(words) + 300);
    }

    for (const std::string& word : words) {
        if (!word.starts_with("-"))
            continue;
        const std::string line = mirror::refusedBeforeMode(word);
        check(printableLine(line));
        check(line.size() <= 2 * word.size() + 300);
        // A command that it suggests is one that passes, but for the value
        // that the option's next word would be.
        const std::string suggestion = "'" + word +
                                       "' is an option of scrcpy: give it after the mode, as in: "
                                       "quorv-mirror ";
        if (!line.starts_with(suggestion))
            continue;
        check(line.ends_with(" " + word));
        const std::string_view command = std::string_view(line).substr(suggestion.size());
        const bool inControl = command.starts_with("control ");
        check(inControl || command.starts_with("view "));
        std::vector<std::string> after;
        if (command.find(" --record FILE ") != std::string_view::npos)
            after = {"--record", "FILE"};
        after.push_back(word);
        if (const Passing* option = find(word)) {
            if (option->takes == Takes::anyValue)
                after.emplace_back("x");
            if (option->takes == Takes::oneOf)
                after.emplace_back(option->values.substr(0, option->values.find('|')));
        }
        check(modelPasses(inControl, after));
    }
    return 0;
}
