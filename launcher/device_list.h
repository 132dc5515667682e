// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: the device list of `adb devices -l`, read as scrcpy reads
// it, and the choice of the one device of a run.
//
// The list is a header line, then one line per device: the serial, blanks,
// the state, then key:value fields such as usb:1-4 model:M transport_id:N.

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mirror {

inline constexpr std::string_view listingHeader = "List of devices attached";

// scrcpy reads the listing into 64 KiB with room for its zero byte, and
// refuses one that fills them ("does not fit in 64Kb"): a listing of this
// many bytes or more is none that scrcpy reads.
inline constexpr std::size_t listingLimit = 65535;

// Whether OUTPUT, what `adb devices -l` printed, holds the header: a line
// that starts with it, before its first zero byte. The lines before it (the
// server's "* daemon started successfully") are skipped, as scrcpy skips
// them.
bool isListing(std::string_view output);

struct Device {
    std::string serial;
    // "device", "unauthorized", "offline"...; "no permissions" for a device
    // that this user may not open.
    std::string state;
    // The value of the first model: field after the state, if any.
    std::optional<std::string> model;
    // A usb: field: attached by USB.
    bool usb = false;
    // The value of the last transport_id: field; empty when there is none.
    std::string transportId;
    // Whether scrcpy 3.3's parser reads the line as the same serial in the
    // same state. It cuts the serial at the first blank or tab and the
    // state at the next blank, so that a tab after the state ("device\t
    // usb:1-4") makes the fields part of the state, and the client refuses
    // the device that 4.1 reads.
    bool sameIn33 = true;
};

// The devices of LISTING in their order, as scrcpy's parser reads them:
// the text up to its first zero byte; every line before the first one that
// starts with the header skipped; each later line without the carriage
// returns at its end. A line that starts with '*' or "adb server" (the
// server's notes as it starts) is no device. Words are cut at blanks and
// tabs.
//
// As scrcpy 4.1 reads a line: the state is its last word that is one of
// adb's state words (device, unauthorized, offline, bootloader, host,
// recovery, rescue, sideload, authorizing, connecting, detached); the
// serial is all before it but the blanks that end it, so that a serial may
// hold blanks; the fields are the words after it. With nothing before the
// state word, the line is no device.
//
// Where 3.3.4 and 4.1 differ, this follows 4.1, save in one thing: 4.1
// reads no device in a line with none of those words, and the launcher
// still reads one there as 3.3 read it, so that its refusal can name the
// state (such a line never holds a device in state device): the serial is
// its first word, at the line's start, and the state its second ("no"
// followed by "permissions..." is the state "no permissions"); the fields
// are the words after. A line of fewer words is no device.
std::vector<Device> devices(std::string_view listing);

// Whether scrcpy, asked for WANTED, takes the device listed as LISTED: the
// same bytes, or, for a listed IP:PORT and a wanted serial without ':', the
// part before the ':' ("10.0.0.7" takes "10.0.0.7:5555" too).
bool takes(std::string_view wanted, std::string_view listed);

// The launcher's judgement of the listed devices.
enum class Verdict {
    ok,            // the serial is the one USB device in state device
    missing,       // the serial is not listed
    twice,         // the serial is listed more than once
    unauthorized,  // the serial waits for the prompt on the device
    state,         // the serial is in another state than device
    notusb,        // the serial is not attached by USB
    notransport,   // the serial has no transport_id field
    misread,       // scrcpy 3.3's parser reads the line otherwise
    none,          // no serial given, and no USB device in state device
    several,       // no serial given, and several USB devices in state device
};

struct Pick {
    Verdict verdict = Verdict::none;
    // The device judged: the one wanted, or the one candidate; empty for
    // none and several.
    std::string serial;
    // Its transport id and its state when it is listed once, else empty.
    std::string transportId;
    std::string state;
    // What a message says beside the verdict, made to stand in one line
    // (each serial and state in it as a refusal shows a word): for missing,
    // twice and none the listed devices, each "SERIAL (STATE)" or
    // "SERIAL (STATE, usb)", joined by ", " (empty when none is listed); for
    // several the candidates' serials; otherwise the state.
    std::string note;
    // For twice: a listed serial other than the one judged that scrcpy
    // takes for it (10.0.0.7:5555 for 10.0.0.7); empty when none is.
    std::string alsoTaken;
};

// The verdict on LISTING for WANTED, the serial asked for; an empty WANTED
// asks for the one USB device in state device. Without WANTED, one device
// listed alone is judged as if it were named, so that its state gets its
// own advice, and one serial listed twice is not several devices to choose
// from. The serial chosen is then looked for as scrcpy looks for the one
// it is given (takes()): a listed serial that scrcpy takes for it besides
// the device itself makes it listed twice, as scrcpy then refuses
// "Multiple (2) ADB devices with serial ...".
Pick pick(std::string_view listing, std::string_view wanted);

// Why the run cannot use the device PICK judged, for the line
// "LAUNCHER: " + refusal; empty for ok. LAUNCHER names the launcher in the
// advice to run it again.
std::string refusal(const Pick& pick, std::string_view launcher);

}  // namespace mirror
