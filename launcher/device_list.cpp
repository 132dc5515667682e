// SPDX-License-Identifier: Apache-2.0
#include "device_list.h"

#include "words.h"

#include <algorithm>
#include <set>
#include <span>

namespace mirror {

namespace {

// adb's names of a device's state, as scrcpy knows them.
constexpr std::string_view stateWords[] = {
    "device", "unauthorized", "offline",     "bootloader", "host",     "recovery",
    "rescue", "sideload",     "authorizing", "connecting", "detached",
};

// What the adb server prints as it starts, among the devices.
constexpr std::string_view serverNotes[] = {"*", "adb server"};

constexpr std::string_view modelField = "model:";
constexpr std::string_view usbField = "usb:";
constexpr std::string_view transportField = "transport_id:";

bool blank(char c)
{
    return c == ' ' || c == '\t';
}

bool isStateWord(std::string_view word)
{
    return std::find(std::begin(stateWords), std::end(stateWords), word) != std::end(stateWords);
}

struct Word {
    std::size_t start = 0;
    std::string_view text;
};

// LINE cut at its blanks and tabs.
std::vector<Word> wordsOf(std::string_view line)
{
    std::vector<Word> found;
    std::size_t at = 0;
    while (at < line.size()) {
        if (blank(line[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < line.size() && !blank(line[end])) {
            ++end;
        }
        found.push_back({at, line.substr(at, end - at)});
        at = end;
    }
    return found;
}

std::string_view withoutEnd(std::string_view text, bool (*drop)(char))
{
    while (!text.empty() && drop(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The fields after the state: the first model, whether attached by USB,
// the last transport id.
void readFields(std::span<const Word> fields, Device& device)
{
    for (const Word& field : fields) {
        if (field.text.starts_with(modelField) && !device.model) {
            device.model = field.text.substr(modelField.size());
        }
        device.usb = device.usb || field.text.starts_with(usbField);
        if (field.text.starts_with(transportField)) {
            device.transportId = field.text.substr(transportField.size());
        }
    }
}

struct Reading {
    std::string_view serial;
    std::string_view state;
};

// LINE as scrcpy 3.3's parser reads it: the serial up to the first blank or
// tab, then, past the blanks and tabs after it, the state up to the next
// blank (a tab stays in it). Nothing when the line starts with a blank or
// holds no state.
std::optional<Reading> readingOf33(std::string_view line)
{
    const std::size_t serialEnd = std::min(line.find_first_of(" \t"), line.size());
    const std::size_t stateStart = std::min(line.find_first_not_of(" \t", serialEnd), line.size());
    const std::string_view state = line.substr(stateStart, line.find(' ', stateStart) - stateStart);
    if (serialEnd == 0 || state.empty()) {
        return std::nullopt;
    }
    return Reading{line.substr(0, serialEnd), state};
}

// A line read backwards from its last state word, the serial before it
// (scrcpy 4.1); else forwards, the serial and the state its first two
// words (scrcpy 3.3), "no permissions" read as one state.
std::optional<Device> deviceOf(std::string_view line)
{
    for (const std::string_view note : serverNotes) {
        if (line.starts_with(note)) {
            return std::nullopt;
        }
    }
    const std::vector<Word> words = wordsOf(line);
    const auto last = std::find_if(words.rbegin(), words.rend(),
                                   [](const Word& word) { return isStateWord(word.text); });
    Device device;
    std::size_t fields = 2;
    if (last != words.rend()) {
        const Word& state = *last;
        device.serial = withoutEnd(line.substr(0, state.start), blank);
        device.state = state.text;
        fields = static_cast<std::size_t>(words.rend() - last);
        const std::optional<Reading> older = readingOf33(line);
        device.sameIn33 = older && older->serial == device.serial && older->state == device.state;
    } else {
        if (words.size() < 2 || words[0].start != 0) {
            return std::nullopt;
        }
        device.serial = words[0].text;
        device.state = words[1].text;
        if (device.state == "no" && words.size() > 2 && words[2].text.starts_with("permissions")) {
            device.state = "no permissions";
        }
    }
    if (device.serial.empty()) {
        return std::nullopt;
    }
    readFields(std::span(words).subspan(fields), device);
    return device;
}

std::string described(const Device& device)
{
    return plain(device.serial) + " (" + plain(device.state) + (device.usb ? ", usb" : "") + ")";
}

// ITEMS as SHOW words each, joined by ", ".
template <typename Item, typename Show>
std::string joined(const std::vector<Item>& items, Show show)
{
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        text += (i == 0 ? "" : ", ") + show(items[i]);
    }
    return text;
}

// The serials of the USB devices in state device, each once, in order.
std::vector<std::string> candidates(const std::vector<Device>& devices)
{
    std::vector<std::string> serials;
    std::set<std::string_view> seen;
    for (const Device& device : devices) {
        if (device.state == "device" && device.usb && seen.insert(device.serial).second) {
            serials.push_back(device.serial);
        }
    }
    return serials;
}

// What keeps the one listed device from the run, in the order asked.
struct Rule {
    Verdict verdict;
    bool (*fails)(const Device&);
};

constexpr Rule rules[] = {
    {Verdict::unauthorized, [](const Device& d) { return d.state == "unauthorized"; }},
    {Verdict::state, [](const Device& d) { return d.state != "device"; }},
    {Verdict::notusb, [](const Device& d) { return !d.usb; }},
    {Verdict::notransport, [](const Device& d) { return d.transportId.empty(); }},
    {Verdict::misread, [](const Device& d) { return !d.sameIn33; }},
};

Pick judged(const Device& device)
{
    Pick result{Verdict::ok,  device.serial,       device.transportId,
                device.state, plain(device.state), ""};
    for (const Rule& rule : rules) {
        if (rule.fails(device)) {
            result.verdict = rule.verdict;
            break;
        }
    }
    return result;
}

}  // namespace

bool isListing(std::string_view output)
{
    output = output.substr(0, output.find('\0'));
    for (;;) {
        if (output.starts_with(listingHeader)) {
            return true;
        }
        const std::size_t end = output.find('\n');
        if (end == std::string_view::npos) {
            return false;
        }
        output.remove_prefix(end + 1);
    }
}

bool takes(std::string_view wanted, std::string_view listed)
{
    const std::size_t colon = listed.find(':');
    if (colon != std::string_view::npos && wanted.find(':') == std::string_view::npos) {
        return listed.substr(0, colon) == wanted;
    }
    return listed == wanted;
}

std::vector<Device> devices(std::string_view listing)
{
    listing = listing.substr(0, listing.find('\0'));
    std::vector<Device> found;
    bool headed = false;
    while (!listing.empty()) {
        const std::size_t end = listing.find('\n');
        const std::string_view line = listing.substr(0, end);
        listing.remove_prefix(end == std::string_view::npos ? listing.size() : end + 1);
        if (!headed) {
            headed = line.starts_with(listingHeader);
            continue;
        }
        if (std::optional<Device> device =
                deviceOf(withoutEnd(line, [](char c) { return c == '\r'; }))) {
            found.push_back(std::move(*device));
        }
    }
    return found;
}

Pick pick(std::string_view listing, std::string_view wanted)
{
    const std::vector<Device> all = devices(listing);
    std::string serial(wanted);
    if (serial.empty() && all.size() == 1) {
        serial = all[0].serial;
    }
    if (serial.empty()) {
        const std::vector<std::string> serials = candidates(all);
        if (serials.empty()) {
            return {Verdict::none, "", "", "", joined(all, described), ""};
        }
        if (serials.size() > 1) {
            return {Verdict::several, "", "", "", joined(serials, plain), ""};
        }
        serial = serials[0];
    }
    const auto same = [&serial](const Device& device) { return takes(serial, device.serial); };
    const auto count = std::count_if(all.begin(), all.end(), same);
    if (count != 1) {
        Pick refused{count == 0 ? Verdict::missing : Verdict::twice, serial, "", "",
                     joined(all, described), ""};
        const auto other = std::find_if(all.begin(), all.end(), [&](const Device& device) {
            return same(device) && device.serial != serial;
        });
        if (count > 1 && other != all.end()) {
            refused.alsoTaken = other->serial;
        }
        return refused;
    }
    return judged(*std::find_if(all.begin(), all.end(), same));
}

std::string refusal(const Pick& pick, std::string_view launcher)
{
    const std::string who = plain(pick.serial);
    const std::string listedText = pick.note.empty() ? "nothing" : pick.note;
    switch (pick.verdict) {
    case Verdict::ok:
        return "";
    case Verdict::none:
        if (pick.note.empty()) {
            return "adb lists no device: plug the device in by USB and turn on USB debugging in "
                   "its developer options";
        }
        return "no USB device in state device (listed: " + listedText +
               "): plug one in by USB and accept its debugging prompt, or choose one with "
               "--serial SERIAL";
    case Verdict::several:
        return "several USB devices are listed (" + pick.note +
               "): choose one with --serial SERIAL";
    case Verdict::missing:
        return "device " + who + " is not listed by adb (listed: " + listedText +
               "): check the serial given with --serial, and that the device is plugged in";
    case Verdict::twice:
        if (!pick.alsoTaken.empty()) {
            const std::string other = plain(pick.alsoTaken);
            return "device " + who + " is listed more than once to scrcpy, which takes " + other +
                   " for it too and refuses a serial that names several devices (\"Multiple ADB "
                   "devices with serial " +
                   who + "\"): disconnect " + other + " (adb disconnect " + other +
                   "), then run " + std::string(launcher) + " again";
        }
        return "device " + who +
               " is listed more than once: unplug the other device with the same serial, or "
               "stop it being listed";
    case Verdict::unauthorized:
        return "device " + who +
               " is unauthorized: accept the USB debugging prompt on the device, then run " +
               std::string(launcher) + " again";
    case Verdict::state:
        if (pick.state == "no permissions") {
            return "device " + who +
                   " is in state 'no permissions': this user may not open it; add a udev rule "
                   "for it (or join the plugdev group), then plug it in again";
        }
        return "device " + who + " is in state " + shown(pick.state) +
               ", not device: reconnect it (unplug it and plug it in again) and wait until adb "
               "lists it as device";
    case Verdict::notusb:
        return "device " + who +
               " is not attached by USB (no usb: field): the gate admits only a USB device; plug "
               "it in by USB";
    case Verdict::misread:
        return "adb lists device " + who +
               " in a line that a scrcpy client of 3.3's code reads otherwise (a tab after the "
               "state?) and refuses (\"Device could not be connected\"): name the adb of Android "
               "SDK Platform-Tools with --adb PATH";
    case Verdict::notransport:
        return "adb lists device " + who +
               " without a transport_id: name the adb of Android SDK Platform-Tools with --adb "
               "PATH";
    }
    return "could not read adb's device list";
}

}  // namespace mirror
