// SPDX-License-Identifier: Apache-2.0
#include "scrcpy_options.h"

#include "own_options.h"
#include "words.h"

#include <algorithm>
#include <cstddef>

namespace mirror {

namespace {

// Holds one table of scrcpy's options and answers from it whether the words of a command line may
// be handed on, what to say when they may not, and what --help prints. A word goes through
// readOption, which splits it and looks up its row; a row of group passes is then judged by
// argument, mode and need of a recording, while another is worded by refusedOption and refusal.
// refusedAfterMode walks the words after the mode, and refusedBeforeMode explains a single word
// found ahead of it, reusing that walk. The functions share only constant tables, so a changed row
// alters parsing, refusals and help together.
constexpr std::string_view me = "quorv-mirror";

// Why an option is refused, or that it passes. Each group but passes has
// one reason, the words after the option in its refusal line.
enum class Group {
    // Has no entry in reasons. Callers test for this group before they build a refusal; a refusal
    // built with it would come out as "is unknown to quorv-mirror".
    passes,
    launch,
    adb,
    around,
    elsewhere,
    device,
    fixed,
    mode,
    audio,
    own,
    push,
    removed,
    // No row of the table carries this group: launcherGroup yields it for names found among the
    // launcher's own options.
    launcher,
};

struct Reason {
    Group group;
    std::string_view text;
};

// Each text follows the quoted word directly, so it starts with a verb and has no full stop:
// "'--otg' reaches the device around adb and the gate". A new group needs an entry here, since
// refusal calls a word whose group it cannot find unknown.
constexpr Reason reasons[] = {
    {Group::launch, "changes how scrcpy starts its server on the device, which the gate admits in "
                    "one form only"},
    {Group::adb, "asks adb for more than the gate admits"},
    {Group::around, "reaches the device around adb and the gate"},
    {Group::elsewhere, "makes scrcpy connect elsewhere than the port forwarded through the gate"},
    {Group::device,
     "selects the device, which quorv-mirror does: give --serial SERIAL before the mode"},
    {Group::fixed, "is given to every run by quorv-mirror already"},
    {Group::mode, "belongs to the mode: give view for it"},
    {Group::audio, "is about audio, which every run leaves off (quorv-mirror gives --no-audio)"},
    {Group::own, "is scrcpy's own and starts no run: give --help or --version before the mode"},
    {Group::push, "only says where a file dropped on the window is pushed, and the gate refuses "
                  "that push anyway"},
    // The row's note, what took its place, follows.
    {Group::removed, "was removed from scrcpy, replaced by"},
    {Group::launcher, "is quorv-mirror's own option: give it before the mode"},
};

// Where a passing row may be used: both means view and control, control means that
// refusedAfterMode refuses it in mode view.
enum class Modes { both, control };

// A row that needs a recording passes only beside --record: without one it
// turns the video off, and video=false would join the server's launch.
enum class Needs { nothing, record };

// One option of scrcpy. VALUE is how --help names its value; when it is
// words in lower case joined by '|', only those pass. NOTE is the --help
// line of a row that passes, what replaced a removed one, and otherwise
// what the option does to the run (for the reader of this table).
struct Row {
    // Without the leading "--". Empty for an option that has a letter only (-K, -M, -G), which
    // longRow has to skip.
    std::string_view name;
    // Without the leading '-'; 0 when the option has no short form.
    char letter;
    // Must agree with scrcpy's own declaration, because it decides whether the next word is a
    // value. Were it wrong, the walk would take a value for an option, or skip an option as if it
    // were a value.
    Argument argument;
    Group group;
    Modes modes;
    Needs needs;
    // Empty for an option without a value. The case of the letters matters: "sdk|uhid" is enforced
    // as a list, "FILE" is a mere placeholder, so a placeholder written in lower case would refuse
    // nearly all values. The check is made for required arguments, not for optional ones.
    std::string_view value;
    std::string_view note;
};

// The argument kind follows from VALUE: empty gives none, anything else gives required. An option
// with an optional value cannot be written this way, which is why pause-on-exit spells out its
// whole row.
constexpr Row passes(std::string_view name, char letter, std::string_view value, Modes modes,
                     Needs needs, std::string_view help)
{
    const Argument argument = value.empty() ? Argument::none : Argument::required;
    return {name, letter, argument, Group::passes, modes, needs, value, help};
}

constexpr Row passes(std::string_view name, char letter, std::string_view value, Modes modes,
                     std::string_view help)
{
    return passes(name, letter, value, modes, Needs::nothing, help);
}

// Modes, needs and value get neutral fillers, which nothing consults for a refused row: the walk
// stops at its group, and helpSection skips it.
constexpr Row refused(std::string_view name, char letter, Argument argument, Group group,
                      std::string_view note)
{
    return {name, letter, argument, group, Modes::both, Needs::nothing, {}, note};
}

constexpr Modes both = Modes::both;
constexpr Modes control = Modes::control;
constexpr Needs record = Needs::record;
constexpr Argument none = Argument::none;
constexpr Argument required = Argument::required;
constexpr Argument optional = Argument::optional;

// scrcpy's options, as app/src/cli.c of 3.3.4 and 4.1 declare them: the
// rows that pass in the order of --help, then the refused ones by group.
// Each leaves the run's requests to adb as they are without it, or is
// refused for the reason of its group.
constexpr Row rows[] = {
    passes("fullscreen", 'f', {}, both, "start with the window in full screen"),
    passes("window-title", 0, "TEXT", both, "the title of the window"),
    passes("window-x", 0, "X", both, "the left edge of the window, in pixels"),
    passes("window-y", 0, "Y", both, "the top edge of the window, in pixels"),
    passes("window-width", 0, "WIDTH", both, "the width of the window, in pixels"),
    passes("window-height", 0, "HEIGHT", both, "the height of the window, in pixels"),
    passes("window-borderless", 0, {}, both, "a window without decorations"),
    passes("always-on-top", 0, {}, both, "keep the window above the others"),
    passes("no-window-aspect-ratio-lock", 0, {}, both,
           "let the window take any shape, not the picture's"),
    passes("no-mipmaps", 0, {}, both, "scale the picture down without mipmaps"),
    passes("disable-screensaver", 0, {}, both, "keep the screensaver off while it runs"),
    passes("render-driver", 0, "NAME", both, "the SDL render driver (opengl, software...)"),
    passes("render-fit", 0, "FIT", both, "how the picture fits the window (letterbox...)"),
    passes("background-color", 0, "COLOR", both, "the colour around the picture (#RRGGBB)"),
    passes("display-orientation", 0, "ANGLE", both, "turn or flip the picture in the window"),
    passes("orientation", 0, "ANGLE", both, "the same, for the window and the recording"),
    passes("record", 'r', "FILE", both, "record the video to FILE (.mp4, .mkv...)"),
    passes("record-format", 0, "FORMAT", both, "the recording format, where FILE does not say"),
    passes("record-orientation", 0, "ANGLE", both, "turn the recording (0, 90, 180, 270)"),
    passes("time-limit", 0, "SECONDS", both, "end the run after SECONDS, with status 0"),
    passes("print-fps", 0, {}, both, "print the frame rate on the terminal"),
    passes("no-terminal-title", 0, {}, both, "leave the title of the terminal as it is"),
    passes("shortcut-mod", 0, "KEYS", both, "the keys of the shortcuts (lalt,lsuper...)"),
    passes("video-buffer", 0, "MS", both, "show the picture MS milliseconds late"),
    passes("verbosity", 'V', "info", both, "messages at level info, as the launch has it"),
    {"pause-on-exit", 0, optional, Group::passes, both, Needs::nothing, "WHEN",
     "wait for Enter at the end (true, if-error...)"},
    passes("no-playback", 'N', {}, both, record, "record only, showing nothing"),
    passes("no-video-playback", 0, {}, both, record, "record only, showing no video"),
    passes("no-window", 0, {}, both, record, "record only, opening no window"),
    passes("turn-screen-off", 'S', {}, control, "turn the screen of the device off"),
    passes("start-app", 0, "NAME", control, "start the app NAME on the device"),
    passes("keyboard", 0, "sdk|uhid", control, "keys as Android key events or a HID keyboard"),
    passes({}, 'K', {}, control, "the same as --keyboard=uhid"),
    passes("mouse", 0, "sdk|uhid", control, "the mouse as Android events or a HID mouse"),
    passes({}, 'M', {}, control, "the same as --mouse=uhid"),
    passes("gamepad", 0, "uhid", control, "gamepads as HID gamepads"),
    passes({}, 'G', {}, control, "the same as --gamepad=uhid"),
    passes("prefer-text", 0, {}, control, "send letters as text, not as key events"),
    passes("raw-key-events", 0, {}, control, "send letters as key events, never as text"),
    passes("no-key-repeat", 0, {}, control, "do not repeat a key held down"),
    passes("legacy-paste", 0, {}, control, "paste by typing the text of the clipboard"),
    passes("mouse-bind", 0, "BINDINGS", control, "what each mouse button does"),
    passes("no-mouse-hover", 0, {}, control, "no mouse moves without a button down"),

    refused("max-size", 'm', required, Group::launch, "max_size=N"),
    refused("video-bit-rate", 'b', required, Group::launch, "video_bit_rate=N"),
    refused("max-fps", 0, required, Group::launch, "max_fps=N"),
    refused("angle", 0, required, Group::launch, "angle=N"),
    refused("crop", 0, required, Group::launch, "crop=..."),
    refused("capture-orientation", 0, required, Group::launch, "capture_orientation=..."),
    refused("video-codec", 0, required, Group::launch, "video_codec=..."),
    refused("video-codec-options", 0, required, Group::launch, "video_codec_options=..."),
    refused("video-encoder", 0, required, Group::launch, "video_encoder=..."),
    refused("video-source", 0, required, Group::launch, "video_source=camera"),
    refused("camera-ar", 0, required, Group::launch, "camera_ar=..."),
    refused("camera-facing", 0, required, Group::launch, "camera_facing=..."),
    refused("camera-fps", 0, required, Group::launch, "camera_fps=N"),
    refused("camera-high-speed", 0, none, Group::launch, "camera_high_speed=true"),
    refused("camera-id", 0, required, Group::launch, "camera_id=..."),
    refused("camera-size", 0, required, Group::launch, "camera_size=WxH"),
    refused("camera-torch", 0, none, Group::launch, "camera_torch=true"),
    refused("camera-zoom", 0, required, Group::launch, "camera_zoom=Z"),
    refused("audio-codec", 0, required, Group::launch, "audio_codec=..."),
    refused("audio-codec-options", 0, required, Group::launch, "audio_codec_options=..."),
    refused("audio-bit-rate", 0, required, Group::launch, "audio_bit_rate=N"),
    refused("audio-encoder", 0, required, Group::launch, "audio_encoder=..."),
    refused("audio-dup", 0, none, Group::launch, "audio_dup=true"),
    refused("display-id", 0, required, Group::launch, "display_id=N"),
    refused("new-display", 0, optional, Group::launch, "new_display=..."),
    refused("display-ime-policy", 0, required, Group::launch, "display_ime_policy=..."),
    refused("no-vd-destroy-content", 0, none, Group::launch, "vd_destroy_content=false"),
    refused("no-vd-system-decorations", 0, none, Group::launch, "vd_system_decorations=false"),
    refused("flex-display", 'x', none, Group::launch, "flex_display=true"),
    refused("min-size-alignment", 0, required, Group::launch, "min_size_alignment=N"),
    refused("ignore-video-encoder-constraints", 0, none, Group::launch,
            "ignore_video_encoder_constraints=true"),
    refused("keep-active", 0, none, Group::launch, "keep_active=true"),
    refused("screen-off-timeout", 0, required, Group::launch, "screen_off_timeout=..."),
    refused("no-cleanup", 0, none, Group::launch, "cleanup=false"),
    refused("no-downsize-on-error", 0, none, Group::launch, "downsize_on_error=false"),
    refused("v4l2-sink", 0, required, Group::launch, "downsize_on_error=false"),
    refused("v4l2-buffer", 0, required, Group::launch, "needs --v4l2-sink"),
    refused("no-video", 0, none, Group::launch, "video=false"),
    refused("list-apps", 0, none, Group::launch, "list_apps=true: lists, mirrors nothing"),
    refused("list-cameras", 0, none, Group::launch, "list_cameras=true: lists, mirrors nothing"),
    refused("list-camera-sizes", 0, none, Group::launch,
            "list_camera_sizes=true: lists, mirrors nothing"),
    refused("list-displays", 0, none, Group::launch, "list_displays=true: lists, mirrors nothing"),
    refused("list-encoders", 0, none, Group::launch, "list_encoders=true: lists, mirrors nothing"),
    refused("stay-awake", 'w', none, Group::launch, "stay_awake=true"),
    refused("show-touches", 't', none, Group::launch, "show_touches=true"),
    refused("power-off-on-close", 0, none, Group::launch, "power_off_on_close=true"),
    refused("kill-adb-on-close", 0, none, Group::adb, "adb kill-server at the end"),
    refused("tcpip", 0, optional, Group::adb, "adb shell ip route, adb tcpip, adb connect..."),
    refused("port", 'p', required, Group::adb, "a forward of another port"),
    refused("otg", 0, none, Group::around, "opens the device with libusb: no adb at all"),
    refused("tunnel-host", 0, required, Group::elsewhere, "another host than 127.0.0.1"),
    refused("tunnel-port", 0, required, Group::elsewhere, "another port than the forwarded one"),
    refused("serial", 's', required, Group::device, "adb -s SERIAL"),
    refused("select-usb", 'd', none, Group::device, "the one device on USB"),
    refused("select-tcpip", 'e', none, Group::device, "the one device over TCP/IP"),
    refused("force-adb-forward", 0, none, Group::fixed, "a forward, never adb reverse"),
    refused("no-audio", 0, none, Group::fixed, "audio=false"),
    refused("no-clipboard-autosync", 0, none, Group::fixed, "clipboard_autosync=false"),
    refused("no-power-on", 0, none, Group::fixed, "power_on=false"),
    refused("no-control", 'n', none, Group::mode, "control=false, the launch of mode view"),
    refused("audio-buffer", 0, required, Group::audio, "plays audio"),
    refused("audio-output-buffer", 0, required, Group::audio, "plays audio"),
    refused("audio-source", 0, required, Group::audio, "records audio"),
    refused("no-audio-playback", 0, none, Group::audio, "records audio"),
    refused("require-audio", 0, none, Group::audio, "needs audio"),
    refused("help", 'h', none, Group::own, "prints scrcpy's help"),
    refused("version", 'v', none, Group::own, "prints scrcpy's version"),
    refused("push-target", 0, required, Group::push, "the directory of adb push"),
    refused("bit-rate", 0, required, Group::removed, "--video-bit-rate and --audio-bit-rate"),
    refused("codec", 0, required, Group::removed, "--video-codec and --audio-codec"),
    refused("codec-options", 0, required, Group::removed,
            "--video-codec-options and --audio-codec-options"),
    refused("display", 0, required, Group::removed, "--display-id"),
    refused("display-buffer", 0, required, Group::removed, "--video-buffer"),
    refused("encoder", 0, required, Group::removed, "--video-encoder and --audio-encoder"),
    refused("forward-all-clicks", 0, none, Group::removed, "--mouse-bind=++++"),
    refused("hid-keyboard", 0, none, Group::removed, "--keyboard=aoa and --keyboard=uhid"),
    refused("hid-mouse", 0, none, Group::removed, "--mouse=aoa and --mouse=uhid"),
    refused("lock-video-orientation", 0, required, Group::removed, "--capture-orientation"),
    refused("no-display", 0, none, Group::removed, "--no-playback"),
    refused("rotation", 0, required, Group::removed, "--orientation and --capture-orientation"),
};

// A value that refuses an option that passes with others: VALUE empty is
// every value but those that pass.
struct ValueRow {
    // Compared with Row::name, not with the word as typed, so "-V debug" finds the verbosity entry
    // just as "--verbosity=debug" does.
    std::string_view name;
    std::string_view value;
    Group group;
};

// Looked at only once a value has failed the list in its row. A value with no entry here is still
// refused, with the list of those that pass in place of a group's reason.
constexpr ValueRow valueRows[] = {
    {"verbosity", {}, Group::launch},    // log_level=... other than info
    {"keyboard", "aoa", Group::around},  // keys over AOA, through libusb
    {"mouse", "aoa", Group::around},     // the mouse over AOA, through libusb
    {"gamepad", "aoa", Group::around},   // gamepads over AOA, through libusb
};

// Long names that are no option of scrcpy's, abbreviated or unknown, but
// begin as a family of its options do: refused for the family's reason,
// the first that fits deciding.
struct Family {
    std::string_view prefix;
    Group group;
};

// Order counts: "audio-codec" stands before "audio-", so --audio-codec-x is refused for the launch
// and --audio-x for audio. With the two swapped, the shorter prefix would catch both.
constexpr Family families[] = {
    {"video-codec", Group::launch}, {"camera-", Group::launch}, {"audio-codec", Group::launch},
    {"no-vd-", Group::launch},      {"list-", Group::launch},   {"select-", Group::device},
    {"audio-", Group::audio},
};

// A word read as getopt_long reads an option word: NAME as given ("--name"
// up to '=', or "-x"), the row that it names exactly (abbreviations name
// none), and the value attached to it.
struct Reading {
    // A view into the word that was read, as attached is, so a Reading must not outlive that word.
    std::string_view name;
    const Row* row = nullptr;
    // Absent and empty differ: "--record" has no value yet and takes the next word, while
    // "--record=" has an empty one and takes none.
    std::optional<std::string_view> attached;
};

// Exact names only. Skipping rows without a name matters for a word such as "--=x": its name is
// "--", which leaves an empty string to look up, and that would otherwise match the row of -K.
const Row* longRow(std::string_view name)
{
    for (const Row& row : rows) {
        if (!row.name.empty() && row.name == name)
            return &row;
    }
    return nullptr;
}

// The test for 0 keeps the many rows without a letter from matching a NUL character.
const Row* letterRow(char letter)
{
    for (const Row& row : rows) {
        if (row.letter != 0 && row.letter == letter)
            return &row;
    }
    return nullptr;
}

// Nothing for a word that is no option: one that does not begin with '-',
// "-" and "--".
std::optional<Reading> readOption(std::string_view word)
{
    Reading reading;
    // The size test leaves "--" itself to the last branch. Only the first '=' cuts, so
    // "--window-title=a=b" has the value "a=b".
    if (word.size() > 2 && word.starts_with("--")) {
        const std::size_t cut = word.find('=');
        reading.name = word.substr(0, cut);
        if (cut != std::string_view::npos)
            reading.attached = word.substr(cut + 1);
        // The name holds at least "--" here, as the earliest '=' that find can meet is at index 2,
        // so substr(2) stays in range.
        reading.row = longRow(reading.name.substr(2));
    } else if (word.size() >= 2 && word[0] == '-' && word[1] != '-') {
        // What follows the letter is attached whole, whether it is a value or more letters:
        // "-rout.mp4" gives "out.mp4" and "-fN" gives "N". refusedArgument tells the two apart by
        // the row's argument kind. An '=' is not special here and stays in the value.
        reading.name = word.substr(0, 2);
        if (word.size() > 2)
            reading.attached = word.substr(2);
        reading.row = letterRow(word[1]);
    } else {
        return std::nullopt;
    }
    return reading;
}

// Takes the name with its dashes, as Reading holds it.
std::optional<Group> launcherGroup(std::string_view name)
{
    if (ownOptionNamed(name) != nullptr)
        return Group::launcher;
    return std::nullopt;
}

// Only long names have families; a short one yields nothing and is reported as unknown.
std::optional<Group> familyGroup(std::string_view name)
{
    if (!name.starts_with("--"))
        return std::nullopt;
    for (const Family& family : families) {
        if (name.substr(2).starts_with(family.prefix))
            return family.group;
    }
    return std::nullopt;
}

// "'WORD' REASON", or "'WORD' is unknown to quorv-mirror" without a group.
std::string refusal(std::string_view word, std::optional<Group> group, std::string_view note = {})
{
    std::string line = shown(word) + " ";
    // Without a group the predicate matches no entry, so an absent group and a group without a
    // reason both end in the "unknown" line.
    const Reason* const reason =
        std::find_if(std::begin(reasons), std::end(reasons),
                     [&](const Reason& r) { return group && r.group == *group; });
    if (reason == std::end(reasons))
        return line + "is unknown to " + std::string(me);
    line += reason->text;
    // Only here does the note reach the user: "--rotation" ends in "replaced by --orientation and
    // --capture-orientation". For other refused rows the note stays in the table.
    if (*group == Group::removed)
        line += " " + std::string(note);
    return line;
}

// The refusal of an option word that names no row that passes.
std::string refusedOption(std::string_view word, const Reading& reading)
{
    // From the most exact knowledge to the least: a row of scrcpy's, then an option of the
    // launcher's, then a family. Were the family asked earlier, an option of the launcher's that
    // begins like one would get the wrong reason.
    if (reading.row != nullptr)
        return refusal(word, reading.row->group, reading.row->note);
    if (const auto group = launcherGroup(reading.name))
        return refusal(word, group);
    return refusal(word, familyGroup(reading.name));
}

// One lower-case letter is enough: "info" and "sdk|uhid" are lists, "TEXT" and the empty value are
// not.
bool isValueList(std::string_view value)
{
    return std::any_of(value.begin(), value.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Compares whole words between the bars: for "uhid" in "sdk|uhid", "sdk" fails, the list shrinks
// to "uhid", and that matches. "uh" and an empty value match neither.
bool inList(std::string_view value, std::string_view list)
{
    for (;;) {
        const std::size_t cut = list.find('|');
        if (list.substr(0, cut) == value)
            return true;
        if (cut == std::string_view::npos)
            return false;
        list.remove_prefix(cut + 1);
    }
}

// The words of LIST, joined by '|', as a sentence says them: "a, b or c".
std::string spelledOut(std::string_view list)
{
    std::string said;
    for (;;) {
        // For "a|b|c", said grows to "a", then "a, b", and the last word, which has no bar after
        // it, joins with " or ". A list of one word, such as "info", comes back as it is.
        const std::size_t cut = list.find('|');
        if (cut == std::string_view::npos)
            return said.empty() ? std::string(list) : said + " or " + std::string(list);
        said += (said.empty() ? "" : ", ") + std::string(list.substr(0, cut));
        list.remove_prefix(cut + 1);
    }
}

// The refusal of VALUE for ROW, named NAME and given as SPELLED, when it is
// not one of the values that pass.
std::optional<std::string> refusedValue(const Row& row, std::string_view name,
                                        std::string_view spelled, std::string_view value)
{
    // A row with a placeholder accepts any value here, even an empty one.
    if (!isValueList(row.value) || inList(value, row.value))
        return std::nullopt;
    // "--keyboard=aoa" gets the reason of its group; "--keyboard=xyz" fits no entry and falls
    // through to "only as sdk or uhid".
    for (const ValueRow& refusedRow : valueRows) {
        if (refusedRow.name == row.name && (refusedRow.value.empty() || refusedRow.value == value))
            return refusal(spelled, refusedRow.group);
    }
    return shown(spelled) + " is refused: " + std::string(me) + " passes " + std::string(name) +
           " only as " + spelledOut(row.value);
}

// A word that is no option: scrcpy would take it as an operand.
std::string notAnOption(std::string_view word, std::string_view bareOptional)
{
    const std::string tooMany = shown(word) + " is one word too many: ";
    // bareOptional is the option just before WORD when that one takes an optional value and got
    // none. In that case WORD was probably meant as its value, so the message shows how to attach
    // it: "--pause-on-exit true" leads to "as in --pause-on-exit=true".
    if (bareOptional.empty())
        return tooMany + "one mode, then only scrcpy options";
    const std::string after = std::string(bareOptional) + " takes its value only after '='";
    if (printable(word))
        return tooMany + after + ", as in " + std::string(bareOptional) + "=" + std::string(word);
    return tooMany + after;
}

// WORD, an option that passes, given before the mode: the command where it
// passes, or the refusal that it would get there.
std::string beforeModeForOption(std::string_view word, const Reading& reading)
{
    const Row& row = *reading.row;
    // A row that passes in both modes is shown with view; only one that needs control is shown
    // with control.
    const Mode mode = row.modes == Modes::control ? Mode::control : Mode::view;
    std::vector<std::string> after;
    // Puts the recording ahead of the word, so that refusedAfterMode does not refuse it for
    // lacking one and the command shown is one that passes: "--no-window" gives "quorv-mirror view
    // --record FILE --no-window".
    if (row.needs == Needs::record)
        after = {"--record", "FILE"};
    after.emplace_back(word);
    // Without its value, the option takes the next word, which before the
    // mode is read as the mode: the name alone is judged.
    const bool valueFollows = row.argument == Argument::required && !reading.attached;
    // Running the real check keeps the advice honest: "--keyboard=aoa" would be refused after the
    // mode too, so that refusal is returned at once. A required value not attached skips the
    // check, which would otherwise report "needs a value".
    if (!valueFollows) {
        if (auto refused = refusedAfterMode(mode, after))
            return *refused;
    }
    std::string line = shown(word) + " is an option of scrcpy: give it after the mode";
    // The command repeats the word as it is, unlike the quoted form from shown, so it is left out
    // for a word that printable rejects.
    if (!printable(word))
        return line;
    std::string command = std::string(me) + (mode == Mode::control ? " control" : " view");
    for (const std::string& next : after)
        command += " " + next;
    return line + ", as in: " + command;
}

// The refusal of the value of the option read at WORDS[AT], which passes by
// its name: AT moves past a value given as the next word.
std::optional<std::string> refusedArgument(const Reading& reading,
                                           std::span<const std::string> words, std::size_t& at)
{
    const std::string_view word = words[at];
    switch (reading.row->argument) {
    case Argument::none:
        // A value attached to an option that takes none is refused in two wordings:
        // "--fullscreen=1" takes no value, while "-fN" is a group of short options. Such groups
        // are not taken apart, so a letter inside one cannot pass unjudged.
        if (!reading.attached)
            return std::nullopt;
        if (reading.name.starts_with("--"))
            return shown(word) + ": " + std::string(reading.name) + " takes no value";
        return shown(word) + ": give each short option as a word of its own";
    case Argument::optional:
        // Passes with any attached value and leaves AT alone: the next word is never the value of
        // an optional argument, and the caller reads it as a word of its own.
        return std::nullopt;
    case Argument::required:
        break;
    }
    if (reading.attached)
        return refusedValue(*reading.row, reading.name, word, *reading.attached);
    // AT is the index of a word that exists, so this is the one case in which the step to the next
    // word would leave the span.
    if (at + 1 == words.size())
        return "option " + std::string(reading.name) + " needs a value";
    // The next word is the value whatever it looks like, as getopt_long has it: in "--window-title
    // --serial" the title is "--serial". Moving AT keeps the caller from judging it as an option.
    // The refusal quotes both words together.
    const std::string_view value = words[++at];
    return refusedValue(*reading.row, reading.name, std::string(word) + " " + std::string(value),
                        value);
}

// Gives "-r, --record FILE", "-K" for a row without a long name, and "--pause-on-exit[=WHEN]" for
// an optional value, which must be attached.
std::string helpNames(const Row& row)
{
    std::string names;
    if (row.letter != 0)
        names = std::string("-") + row.letter;
    if (!row.name.empty())
        names += (names.empty() ? "--" : ", --") + std::string(row.name);
    if (row.argument == Argument::optional)
        return names + "[=" + std::string(row.value) + "]";
    if (row.argument == Argument::required)
        return names + " " + std::string(row.value);
    return names;
}

std::string helpSection(std::string_view heading, Modes modes, Needs needs)
{
    constexpr std::size_t column = 24;
    std::string text = std::string(heading) + "\n";
    for (const Row& row : rows) {
        if (row.group != Group::passes || row.modes != modes || row.needs != needs)
            continue;
        std::string names = helpNames(row);
        // Names longer than the column get a line of their own and are cleared, so the note goes
        // on the next line behind blanks. Without this, the resize below would cut them:
        // "--no-window-aspect-ratio-lock" has 29 characters against 24.
        if (names.size() > column) {
            text += "  " + names + "\n";
            names.clear();
        }
        // Pads to the column, so each note starts after 28 characters: two blanks, the 24 of the
        // names, two blanks.
        names.resize(column, ' ');
        text += "  " + names + "  " + std::string(row.note) + "\n";
    }
    return text;
}

}  // namespace

// Lists refused rows as well as those that pass, in table order; the letter-only ones have an
// empty name.
std::vector<ScrcpyOption> scrcpyOptions()
{
    std::vector<ScrcpyOption> options;
    for (const Row& row : rows)
        options.push_back({row.name, row.letter, row.argument});
    return options;
}

// Nothing means that the words pass. Reading stops at the first word to refuse, so its reason is
// the one reported; what depends on all the words is judged after the loop.
std::optional<std::string> refusedAfterMode(Mode mode, std::span<const std::string> words)
{
    bool recording = false;
    std::string_view needing;  // the first option read that needs a recording
    std::string_view bareOptional;
    for (std::size_t at = 0; at < words.size(); ++at) {
        const std::string_view word = words[at];
        const std::optional<Reading> reading = readOption(word);
        // Also reached by "-" and "--", so the words cannot end the options early and add operands
        // for scrcpy.
        if (!reading)
            return notAnOption(word, bareOptional);
        if (reading->row == nullptr || reading->row->group != Group::passes)
            return refusedOption(word, *reading);
        const Row& row = *reading->row;
        // May move at onto the value, so word still names the option while words[at] may not. It
        // runs before the mode check: "--keyboard aoa" in mode view is refused for its value, not
        // for the mode.
        if (auto refused = refusedArgument(*reading, words, at))
            return refused;
        if (row.modes == Modes::control && mode != Mode::control)
            return shown(reading->name) +
                   " needs mode control: it acts on the device, which mode view does not";
        // Set anew at each option, so it speaks only of the word directly before the next one.
        bareOptional = row.argument == Argument::optional && !reading->attached
                           ? reading->name
                           : std::string_view();
        // Goes by the row, so "-r FILE" counts as "--record FILE" does.
        recording = recording || row.name == "record";
        if (row.needs == Needs::record && needing.empty())
            needing = reading->name;
    }
    // Has to wait for the end, as the recording may come later: "--no-window --record a.mp4"
    // passes. When several options need one, the first is named.
    if (!needing.empty() && !recording)
        return shown(needing) +
               " passes only beside a recording (--record FILE): without one it turns the video "
               "off, which changes how scrcpy starts its server";
    return std::nullopt;
}

// Always yields a message; the caller decides that the word is out of place.
std::string refusedBeforeMode(std::string_view word)
{
    const std::optional<Reading> reading = readOption(word);
    if (!reading)
        return refusal(word, std::nullopt);
    // Those of the launcher's own options that take no value say so when
    // they are given one here.
    const OwnOption* own = ownOptionNamed(reading->name);
    // Comes before the lookups below, whose reasons for such an option would say to give it before
    // the mode, where it already stands.
    if (own != nullptr && !own->takesValue && reading->attached)
        return shown(word) + ": " + std::string(reading->name) + " takes no value";
    if (reading->row != nullptr && reading->row->group == Group::passes)
        return beforeModeForOption(word, *reading);
    return refusedOption(word, *reading);
}

// True unless --no-window is among the options. --no-playback and --no-video-playback do not
// change the answer. Words that cannot be read or have no row are passed over, not refused: that
// is the task of refusedAfterMode.
bool opensWindow(std::span<const std::string> words)
{
    for (std::size_t at = 0; at < words.size(); ++at) {
        const std::optional<Reading> reading = readOption(words[at]);
        if (!reading || reading->row == nullptr)
            continue;
        if (reading->row->name == "no-window")
            return false;
        // Steps over values as refusedArgument does, and the two must agree: in "--window-title
        // --no-window" the second word is a title, and the answer stays true.
        if (reading->row->argument == Argument::required && !reading->attached)
            ++at;  // the value, which may look like an option
    }
    return true;
}

// Three pairs of mode and need make up the help. helpSection wants both to match exactly, so a
// passing row that needed control and a recording at once would pass but appear in no section.
std::string passingHelp()
{
    return helpSection("In both modes:", Modes::both, Needs::nothing) +
           helpSection("Only beside a recording (--record):", Modes::both, Needs::record) +
           helpSection("Only in mode control:", Modes::control, Needs::nothing);
}

}  // namespace mirror
