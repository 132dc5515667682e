// SPDX-License-Identifier: Apache-2.0
// The launcher's reading of `adb devices -l` and its choice of the device,
// over any bytes, held to a plain reading of its own: each verdict must
// agree with what the lines say about the serial judged.
//
// Input: the first byte's low three bits pick the wanted serial (0: none;
// 1 to 4: one of `wanted`; 5 to 7: the input's next bytes up to a line
// feed), its bit 3 puts the header before the rest; the rest is the
// listing.

#include "device_list.h"
#include "fuzz_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view wanted[] = {"R5CT1234ABC", "0100", "device", "a b"};

constexpr std::string_view states[] = {"device",      "unauthorized", "offline", "bootloader",
                                       "host",        "recovery",     "rescue",  "sideload",
                                       "authorizing", "connecting",   "detached"};

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isState(std::string_view word)
{
    return std::find(std::begin(states), std::end(states), word) != std::end(states);
}

std::vector<std::string_view> split(std::string_view text)
{
    std::vector<std::string_view> words;
    std::string_view word;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || isBlank(text[i])) {
            if (!word.empty()) {
                words.push_back(word);
            }
            word = {};
        } else {
            word = text.substr(i - word.size(), word.size() + 1);
        }
    }
    return words;
}

// The lines after the header, as scrcpy has them.
std::vector<std::string_view> deviceLines(std::string_view text)
{
    text = text.substr(0, text.find('\0'));
    std::vector<std::string_view> lines;
    bool headed = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!headed) {
            headed = line.starts_with(mirror::listingHeader);
            continue;
        }
        while (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
    }
    return lines;
}

// When LINE lists SERIAL: its state and the words after it. SERIAL and
// blanks start the line, then the state: the last state word of the line,
// or, when the line has none, the second word, SERIAL being the first. The
// blanks that end what stands before the state are no part of the serial,
// so a SERIAL that ends in a blank or a tab is never listed.
std::optional<std::vector<std::string_view>> listing(std::string_view line, std::string_view serial)
{
    if (serial.empty() || isBlank(serial.back()) || line.starts_with('*') ||
        line.starts_with("adb server") || !line.starts_with(serial) ||
        line.size() == serial.size() || !isBlank(line[serial.size()])) {
        return std::nullopt;
    }
    const std::vector<std::string_view> after = split(line.substr(serial.size()));
    if (after.empty()) {
        return std::nullopt;
    }
    const std::vector<std::string_view> all = split(line);
    if (std::any_of(all.begin(), all.end(), isState)) {
        if (!isState(after[0]) || std::any_of(after.begin() + 1, after.end(), isState)) {
            return std::nullopt;
        }
    } else if (std::any_of(serial.begin(), serial.end(), isBlank)) {
        return std::nullopt;
    }
    return after;
}

// Whether scrcpy, given GIVEN, takes a device listed as LISTED: the same
// serial, or an IP:PORT whose first ':' follows GIVEN, when GIVEN has none.
bool scrcpyTakes(std::string_view given, std::string_view listed)
{
    return listed == given ||
           (given.find(':') == std::string_view::npos && listed.size() > given.size() &&
            listed.starts_with(given) && listed[given.size()] == ':');
}

// The serial that LINE lists, read as plainly as can be: all before its
// last state word, the blanks at its end left out; with no state word, its
// first word, at the line's start.
std::string_view listedSerial(std::string_view line)
{
    std::size_t stateStart = std::string_view::npos;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (isBlank(line[i]) || (i > 0 && !isBlank(line[i - 1]))) {
            continue;
        }
        std::size_t end = i;
        while (end < line.size() && !isBlank(line[end])) {
            ++end;
        }
        if (isState(line.substr(i, end - i))) {
            stateStart = i;
        }
    }
    if (stateStart == std::string_view::npos) {
        return line.substr(0, std::min(line.find_first_of(" \t"), line.size()));
    }
    std::string_view serial = line.substr(0, stateStart);
    while (!serial.empty() && isBlank(serial.back())) {
        serial.remove_suffix(1);
    }
    return serial;
}

// When LINE lists a serial that scrcpy takes for GIVEN: its state and the
// words after it.
std::optional<std::vector<std::string_view>> taken(std::string_view line, std::string_view given)
{
    if (const auto words = listing(line, given)) {
        return words;
    }
    const std::string_view listed = listedSerial(line);
    return listed != given && scrcpyTakes(given, listed) ? listing(line, listed) : std::nullopt;
}

// Whether scrcpy 3.3's parser reads LINE as SERIAL in STATE: the serial up
// to the first blank or tab, then, past those, the state up to a blank.
bool alikeIn33(std::string_view line, std::string_view serial, std::string_view state)
{
    if (!line.starts_with(serial) || serial.empty() || line.size() == serial.size() ||
        !isBlank(line[serial.size()]) ||
        std::any_of(serial.begin(), serial.end(), isBlank)) {
        return false;
    }
    std::string_view rest = line.substr(serial.size());
    while (!rest.empty() && isBlank(rest.front())) {
        rest.remove_prefix(1);
    }
    return rest.substr(0, rest.find(' ')) == state;
}

bool hasUsb(const std::vector<std::string_view>& words)
{
    return std::any_of(words.begin() + 1, words.end(),
                       [](std::string_view w) { return w.starts_with("usb:"); });
}

std::string_view transportOf(const std::vector<std::string_view>& words)
{
    std::string_view found;
    for (auto w = words.begin() + 1; w != words.end(); ++w) {
        if (w->starts_with("transport_id:")) {
            found = w->substr(13);
        }
    }
    return found;
}

// Whether LINE lists DEVICE as it was read.
bool agrees(std::string_view line, const mirror::Device& device)
{
    const std::optional<std::vector<std::string_view>> words = listing(line, device.serial);
    if (!words) {
        return false;
    }
    const std::string_view read = device.state;
    const std::string_view state = read == "no permissions" ? "no" : read;
    return (*words)[0] == state && hasUsb(*words) == device.usb &&
           transportOf(*words) == device.transportId;
}

bool printable(std::string_view line)
{
    return std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c <= 0x7e; });
}

void judge(std::string_view text, std::string_view asked)
{
    const mirror::Pick pick = mirror::pick(text, asked);
    const std::string line = mirror::refusal(pick, "quorv-mirror");
    check(line.empty() == (pick.verdict == mirror::Verdict::ok));
    check(printable(line) && printable(pick.note));

    using mirror::Verdict;
    const std::vector<mirror::Device> all = mirror::devices(text);
    const std::vector<std::string_view> lines = deviceLines(text);
    check(all.size() <= lines.size());
    if (all.size() <= 64) {
        for (const mirror::Device& device : all) {
            check(std::any_of(lines.begin(), lines.end(),
                              [&device](std::string_view each) { return agrees(each, device); }));
        }
    }
    // The choice without a serial, over the devices read.
    std::vector<std::string_view> candidates;
    for (const mirror::Device& device : all) {
        if (device.state == "device" && device.usb &&
            std::find(candidates.begin(), candidates.end(), device.serial) == candidates.end()) {
            candidates.push_back(device.serial);
        }
    }
    const bool chosen = asked.empty() && all.size() != 1;
    check((pick.verdict == Verdict::none) == (chosen && candidates.empty()));
    check((pick.verdict == Verdict::several) == (chosen && candidates.size() > 1));
    if (pick.verdict == Verdict::none || pick.verdict == Verdict::several) {
        check(pick.serial.empty());
        return;
    }
    if (chosen) {
        check(pick.serial == candidates[0]);
    }
    check(asked.empty() ? !pick.serial.empty() : scrcpyTakes(asked, pick.serial));
    std::vector<std::vector<std::string_view>> found;
    std::vector<std::string_view> foundLines;
    for (const std::string_view each : deviceLines(text)) {
        if (auto words = taken(each, pick.serial)) {
            found.push_back(*words);
            foundLines.push_back(each);
        }
    }
    if (pick.verdict == Verdict::missing) {
        check(found.empty());
        return;
    }
    if (pick.verdict == Verdict::twice) {
        check(found.size() >= 2);
        return;
    }
    check(found.size() == 1);
    const std::vector<std::string_view>& words = found[0];
    const bool device = words[0] == "device";
    const bool alike = alikeIn33(foundLines[0], pick.serial, words[0]);
    switch (pick.verdict) {
    case Verdict::ok:
        check(device && hasUsb(words) && !transportOf(words).empty() &&
              transportOf(words) == pick.transportId && alike);
        // Chosen alone, it is also the device when named.
        check(mirror::pick(text, pick.serial).verdict == Verdict::ok);
        break;
    case Verdict::unauthorized:
        check(words[0] == "unauthorized");
        break;
    case Verdict::state:
        check(!device && words[0] != "unauthorized");
        break;
    case Verdict::notusb:
        check(device && !hasUsb(words));
        break;
    case Verdict::notransport:
        check(device && hasUsb(words) && transportOf(words).empty());
        break;
    case Verdict::misread:
        check(device && hasUsb(words) && !transportOf(words).empty() && !alike);
        break;
    default:
        check(false);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) {
        return 0;
    }
    const unsigned mode = data[0];
    std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string_view asked;
    const unsigned pickBits = mode & 7U;
    if (pickBits >= 1 && pickBits <= 4) {
        asked = wanted[pickBits - 1];
    } else if (pickBits >= 5) {
        const std::size_t cut = std::min(rest.find('\n'), rest.size());
        asked = rest.substr(0, cut);
        rest.remove_prefix(std::min(cut + 1, rest.size()));
    }
    std::string text;
    if ((mode & 8U) != 0) {
        text = std::string(mirror::listingHeader) + "\n";
    }
    text.append(rest);
    judge(text, asked);
    return 0;
}
