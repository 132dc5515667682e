// SPDX-License-Identifier: Apache-2.0
#include "passing_options.h"
#include "scrcpy_options.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using mirror::Argument;
using mirror::Mode;
using mirror::test::bothModes;
using mirror::test::controlOnly;
using mirror::test::names;
using mirror::test::recordOnly;
using mirror::test::Words;

// scrcpy's getopt table, as app/src/cli.c's options[] declares it in each
// release: NAME takes no value, NAME= requires one, NAME[=] takes one only
// after '='; /X is the short letter.
constexpr std::string_view release334 = R"(
always-on-top angle= audio-bit-rate= audio-buffer= audio-codec= audio-codec-options=
audio-dup audio-encoder= audio-source= audio-output-buffer= video-bit-rate=/b bit-rate=
camera-ar= camera-facing= camera-fps= camera-high-speed camera-id= camera-size=
capture-orientation= codec= codec-options= crop= select-usb/d disable-screensaver display=
display-buffer= display-id= display-ime-policy= display-orientation= select-tcpip/e
encoder= fullscreen/f force-adb-forward forward-all-clicks /G gamepad= help/h /K keyboard=
kill-adb-on-close hid-keyboard legacy-paste list-apps list-cameras list-camera-sizes
list-displays list-encoders lock-video-orientation= max-size=/m hid-mouse /M max-fps=
mouse= mouse-bind= no-control/n no-playback/N new-display[=] no-audio no-audio-playback
no-cleanup no-clipboard-autosync no-downsize-on-error no-display no-key-repeat
no-mipmaps no-mouse-hover no-power-on no-vd-destroy-content no-vd-system-decorations
no-video no-video-playback no-window orientation= otg port=/p pause-on-exit[=]
power-off-on-close prefer-text print-fps push-target= record=/r raw-key-events
record-format= record-orientation= render-driver= require-audio rotation= serial=/s
turn-screen-off/S screen-off-timeout= shortcut-mod= start-app= show-touches/t tcpip[=]
time-limit= tunnel-host= tunnel-port= version/v verbosity=/V v4l2-sink= v4l2-buffer=
video-buffer= video-codec= video-codec-options= video-encoder= video-source= stay-awake/w
window-borderless window-title= window-x= window-y= window-width= window-height=
)";

// The same notation for 4.1. It lacks names that the list above still has, such as bit-rate=,
// codec= and hid-mouse, and adds others, such as camera-torch, render-fit= and flex-display/x.
// Entries are separated by white space alone, so a line may be wrapped between any two of them.
constexpr std::string_view release41 = R"(
always-on-top angle= audio-bit-rate= audio-buffer= audio-codec= audio-codec-options=
audio-dup audio-encoder= audio-source= audio-output-buffer= video-bit-rate=/b
background-color= camera-ar= camera-facing= camera-fps= camera-high-speed camera-id=
camera-size= camera-torch camera-zoom= capture-orientation= crop= select-usb/d
disable-screensaver display-id= display-ime-policy= display-orientation= select-tcpip/e
fullscreen/f force-adb-forward /G gamepad= help/h ignore-video-encoder-constraints
/K keep-active keyboard= kill-adb-on-close legacy-paste list-apps list-cameras
list-camera-sizes list-displays list-encoders max-size=/m /M max-fps= min-size-alignment=
mouse= mouse-bind= no-control/n no-playback/N new-display[=] no-audio no-audio-playback
no-cleanup no-clipboard-autosync no-downsize-on-error no-key-repeat no-mipmaps
no-mouse-hover no-power-on no-terminal-title no-vd-destroy-content no-vd-system-decorations
no-video no-video-playback no-window no-window-aspect-ratio-lock orientation=
otg port=/p pause-on-exit[=] power-off-on-close prefer-text print-fps push-target=
record=/r raw-key-events record-format= record-orientation= render-driver= render-fit=
require-audio serial=/s turn-screen-off/S screen-off-timeout= shortcut-mod= start-app=
show-touches/t tcpip[=] time-limit= tunnel-host= tunnel-port= version/v verbosity=/V
v4l2-sink= v4l2-buffer= video-buffer= video-codec= video-codec-options= video-encoder=
video-source= stay-awake/w window-borderless window-title= window-x= window-y=
window-width= window-height= flex-display/x
)";

// An option as a comparable value: long name, letter, argument kind.
using Option = std::tuple<std::string, char, Argument>;

// Splits the list at white space and peels each entry from its right end: first the letter, then
// the mark of its value. "max-size=/m" becomes {"max-size", 'm', required}, "fullscreen/f" becomes
// {"fullscreen", 'f', none}, and "/K" becomes an empty name with the letter 'K'.
std::set<Option> release(std::string_view text)
{
    std::set<Option> options;
    std::istringstream words{std::string(text)};
    for (std::string word; words >> word;) {
        char letter = 0;
        // The letter stands behind the value's mark, so it has to go first: with "/m" still
        // attached, "max-size=/m" would not end in "=" and would count as taking no value.
        if (const std::size_t slash = word.find('/'); slash != std::string::npos) {
            letter = word[slash + 1];
            word.resize(slash);
        }
        Argument argument = Argument::none;
        // "tcpip[=]" ends in a bracket, not in "=", so it needs a test of its own. Three
        // characters are cut, from eight to the five of "tcpip".
        if (word.ends_with("[=]")) {
            argument = Argument::optional;
            word.resize(word.size() - 3);
        } else if (word.ends_with("=")) {
            argument = Argument::required;
            word.pop_back();
        }
        // The whole tuple is what makes an entry distinct: an exact repeat collapses, while the
        // same name with another letter or argument kind stays as a second entry.
        options.insert({word, letter, argument});
    }
    return options;
}

// Brings the launcher's own table into the form that release() gives, so that the two can be
// compared as sets, whatever order the table is written in.
std::set<Option> table()
{
    std::set<Option> options;
    for (const mirror::ScrcpyOption& option : mirror::scrcpyOptions())
        options.insert({std::string(option.name), option.letter, option.argument});
    return options;
}

// Indexes options by long name. An option that has only a letter is keyed as "-K", because
// letter-only options share the empty name and would otherwise overwrite one another in the map.
std::map<std::string, Option> byName(const std::set<Option>& options)
{
    std::map<std::string, Option> named;
    for (const Option& option : options)
        named[std::get<0>(option).empty() ? std::string("-") + std::get<1>(option)
                                          : std::get<0>(option)] = option;
    return named;
}

// The table is scrcpy's, the options of 4.1 and those 3.3.4 still names to
// refuse them, and an option that both releases have is read alike by both.
TEST(ScrcpyOptions, TableHoldsTheOptionsOfBothReleasesReadAlike)
{
    const std::set<Option> older = release(release334);
    const std::set<Option> newer = release(release41);
    // The union keeps both forms of an option that the releases declare differently.
    std::set<Option> both = older;
    both.insert(newer.begin(), newer.end());
    // Set equality works in both directions: an option missing from the launcher's table fails
    // here, and so does one that neither release has.
    EXPECT_EQ(table(), both);

    const auto olderNamed = byName(older);
    for (const auto& [name, option] : byName(newer)) {
        // A name that only 4.1 has, such as render-fit, has no counterpart to be compared with and
        // is passed over.
        if (const auto found = olderNamed.find(name); found != olderNamed.end()) {
            EXPECT_EQ(found->second, option) << name << " is read otherwise by 3.3.4 and 4.1";
        }
    }
    // A letter may name one option only, across both releases together, since the launcher has a
    // single table for the two. emplace() leaves an existing entry alone and reports false, which
    // is how a second owner of a letter shows.
    std::map<char, std::string> letters;
    for (const Option& option : both) {
        const char letter = std::get<1>(option);
        // Zero stands for "no letter" and is shared by many options, so it must not count as a
        // clash.
        if (letter != 0) {
            EXPECT_TRUE(letters.emplace(letter, std::get<0>(option)).second)
                << "-" << letter << " names two options";
        }
    }
}

// Puts the words of several options behind one another in the given order, so a value stays right
// behind its option: {"-r", "a.mkv"} and {"-f"} become {"-r", "a.mkv", "-f"}.
Words joined(const std::vector<Words>& options)
{
    Words words;
    for (const Words& option : options)
        words.insert(words.end(), option.begin(), option.end());
    return words;
}

// Names the words of a row in a failure message, with one blank between two words and none in
// front.
std::string label(const Words& words)
{
    std::string text;
    for (const std::string& word : words)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

// Shortens the call under test. Nothing returned means that the words pass in that mode; a string
// is the complete line of the refusal.
std::optional<std::string> after(Mode mode, const Words& words)
{
    return mirror::refusedAfterMode(mode, words);
}

// Tries each option by itself and then the whole lot in one command line, so that an option that
// passes alone but disturbs its neighbours is found too. The options that need a recording are
// tried only beside one.
TEST(ScrcpyOptions, PassesEachOptionOfTheModeAloneAndAllTogether)
{
    const Words recording = {"--record", "session.mkv"};
    for (const Mode mode : {Mode::view, Mode::control}) {
        // The list is copied for each mode, because mode control adds its own options to it and
        // view must not see them.
        std::vector<Words> passing = bothModes;
        if (mode == Mode::control)
            passing.insert(passing.end(), controlOnly.begin(), controlOnly.end());
        for (const Words& option : passing)
            EXPECT_EQ(after(mode, option), std::nullopt) << label(option);
        for (const Words& option : recordOnly) {
            // The recording is put in front of the option and then behind it: both orders have to
            // pass, so the check may not demand that --record has been read before the option that
            // depends on it.
            Words before = recording;
            before.insert(before.end(), option.begin(), option.end());
            Words behind = option;
            behind.insert(behind.end(), recording.begin(), recording.end());
            EXPECT_EQ(after(mode, before), std::nullopt) << label(before);
            EXPECT_EQ(after(mode, behind), std::nullopt) << label(behind);
        }
        Words all = joined(passing);
        // The one recording of this long command line comes last and in its shortest form, the
        // letter with its value attached. It has to satisfy the record-only options that stand
        // before it.
        all = joined({all, joined(recordOnly), {"-rall.mkv"}});
        EXPECT_EQ(after(mode, all), std::nullopt);
    }
    // A mode with nothing behind it is a valid command.
    EXPECT_EQ(after(Mode::view, {}), std::nullopt);
}

// Each spelling of an option of the table, long name and letter, with a
// value where it takes one, beside a recording: judged for its name alone.
std::vector<Words> spellings(const mirror::ScrcpyOption& option)
{
    // The long name comes first when there is one, and callers rely on that when they take element
    // 0. For max-size=/m the result is {"--max-size", "uhid", "--record", "x.mkv"} and {"-m",
    // "uhid", "--record", "x.mkv"}.
    std::vector<Words> all;
    if (!option.name.empty())
        all.push_back({"--" + std::string(option.name)});
    if (option.letter != 0)
        all.push_back({std::string("-") + option.letter});
    for (Words& words : all) {
        // The value must not be the cause of a refusal. --gamepad passes only as uhid and
        // --keyboard only as sdk or uhid, so "uhid" suits both, while verbosity needs a level that
        // passes. An optional value is left out, since it could only be joined on with '='.
        if (option.argument == Argument::required)
            words.push_back(option.name == "verbosity" ? "info" : "uhid");
        // With a recording present, options such as --no-window are not refused for the lack of
        // one. For --record itself the command line then simply holds two recordings.
        words.insert(words.end(), {"--record", "x.mkv"});
    }
    return all;
}

// The names that pass in each mode are those above, and no other option of
// scrcpy's table.
TEST(ScrcpyOptions, ExactlyTheOptionsOfTheModePass)
{
    // The expected sets hold options as they are typed, dashes included, because they are compared
    // with the first words of the spellings below.
    std::set<std::string> view = names(bothModes);
    view.merge(names(recordOnly));
    // Control starts from what view accepts, record-only options included, and adds to it. An
    // option that passed in view but not in control would therefore fail this test.
    std::set<std::string> control = view;
    control.merge(names(controlOnly));
    for (const auto& [mode, expected] :
         {std::pair{Mode::view, view}, std::pair{Mode::control, control}}) {
        std::set<std::string> passing;
        for (const mirror::ScrcpyOption& option : mirror::scrcpyOptions()) {
            for (const Words& words : spellings(option)) {
                // Only the spelling itself is noted, so the long name and the letter count
                // separately: a letter that passes while its long name is refused, or the other
                // way round, makes the sets differ.
                if (!after(mode, words))
                    passing.insert(words[0]);
            }
        }
        // Equality catches an option that passes without being listed as well as a listed one that
        // is refused.
        EXPECT_EQ(passing, expected);
    }
}

// An option that passes is read alike by 3.3.4 and 4.1: its long name is
// either one of the release's names or begins none of them, so that no
// release reads it as an abbreviation of another option.
TEST(ScrcpyOptions, NoOptionThatPassesIsAnAbbreviationInEitherRelease)
{
    for (const std::string_view text : {release334, release41}) {
        const std::set<Option> options = release(text);
        for (const mirror::ScrcpyOption& option : mirror::scrcpyOptions()) {
            // A letter-only option has no long name to abbreviate, and a refused option never
            // reaches scrcpy. Asking in mode control is enough, because the test above holds
            // view's options to be among control's. The empty name is tested first, so element 0
            // is the long spelling here.
            if (option.name.empty() || after(Mode::control, spellings(option)[0]))
                continue;
            const std::string name(option.name);
            bool exact = false;
            bool begins = false;
            for (const Option& other : options) {
                // An exact match counts even where longer names begin alike, as getopt_long()
                // prefers it: --record is read as itself although --record-format begins with it.
                exact = exact || std::get<0>(other) == name;
                begins =
                    begins || (std::get<0>(other) != name && std::get<0>(other).starts_with(name));
            }
            // A name unknown to one release is accepted as long as it begins no name there.
            // --render-fit is such a case: 3.3.4 lacks it and has no longer name that starts with
            // it, so that release would report it as unknown instead of taking it for another
            // option.
            EXPECT_TRUE(exact || !begins) << name;
        }
    }
}

using namespace mirror::test::reason;

// One command line after the mode and the complete line expected for it. The text is compared
// whole, so a change of wording, quotes or punctuation in the launcher shows up here.
struct Refusal {
    Mode mode;
    Words words;
    std::string line;
};

// Each row is judged by itself. Rows with several words also fix which one is blamed: "--no-window
// --no-playback" names the first, but "--no-window --otg" names --otg, since an option refused in
// itself outranks the complaint that a recording is missing. A word behind an option that needs a
// value is that value even if it begins with dashes, so "--keyboard --mouse" is a bad value for
// --keyboard and not two options.
TEST(ScrcpyOptions, RefusesTheFirstOptionThatDoesNotPassWithItsReason)
{
    const Mode v = Mode::view;
    const Mode c = Mode::control;
    // What stands between the quotes depends on the reason. A value in a word of its own is quoted
    // only where it decides the refusal: "-V debug" and "--mouse aoa" show it, while "-m 800"
    // shows just '-m'. A value joined with '=' is shown with its option, except in the rows for
    // input in mode view, where --keyboard=uhid is reported as '--keyboard'. Likewise "-mf" is -m
    // with the value "f", but "-fN" is two options in one word, because -f takes no value.
    const std::vector<Refusal> rows = {
        // the server's launch
        {v, {"--max-size=800"}, "'--max-size=800' " + launch},
        {v, {"-m", "800"}, "'-m' " + launch},
        {c, {"-b8M"}, "'-b8M' " + launch},
        {v, {"--video-codec=h265"}, "'--video-codec=h265' " + launch},
        {v, {"--camera-facing=front"}, "'--camera-facing=front' " + launch},
        {v, {"--new-display"}, "'--new-display' " + launch},
        {v, {"--no-vd-destroy-content"}, "'--no-vd-destroy-content' " + launch},
        {v, {"-V", "debug"}, "'-V debug' " + launch},
        {v, {"-Vdebug"}, "'-Vdebug' " + launch},
        {v, {"--verbosity=verbose"}, "'--verbosity=verbose' " + launch},
        {v, {"--verbosity="}, "'--verbosity=' " + launch},
        {c, {"--stay-awake"}, "'--stay-awake' " + launch},
        {c, {"-w"}, "'-w' " + launch},
        {c, {"-t"}, "'-t' " + launch},
        {v, {"--power-off-on-close"}, "'--power-off-on-close' " + launch},
        {v, {"--list-encoders"}, "'--list-encoders' " + launch},
        {v, {"--no-video"}, "'--no-video' " + launch},
        {v, {"--v4l2-sink=/dev/video2"}, "'--v4l2-sink=/dev/video2' " + launch},
        // ... and those that 4.1 adds
        {v, {"--camera-torch"}, "'--camera-torch' " + launch},
        {v, {"--camera-zoom=2.5"}, "'--camera-zoom=2.5' " + launch},
        {v, {"--min-size-alignment", "8"}, "'--min-size-alignment' " + launch},
        {v, {"-x"}, "'-x' " + launch},
        {c, {"--flex-display"}, "'--flex-display' " + launch},
        {v, {"--keep-active"}, "'--keep-active' " + launch},
        {v,
         {"--ignore-video-encoder-constraints"},
         "'--ignore-video-encoder-constraints' " + launch},
        {v, {"--v4l2-buffer=50"}, "'--v4l2-buffer=50' " + launch},
        // more of adb
        {v, {"--tcpip"}, "'--tcpip' " + adb},
        {v, {"--tcpip=192.168.1.20:5555"}, "'--tcpip=192.168.1.20:5555' " + adb},
        {v, {"--kill-adb-on-close"}, "'--kill-adb-on-close' " + adb},
        {v, {"-p", "27199"}, "'-p' " + adb},
        {v, {"--port=27183:27199"}, "'--port=27183:27199' " + adb},
        // around adb
        {v, {"--otg"}, "'--otg' " + around},
        {c, {"--keyboard=aoa"}, "'--keyboard=aoa' " + around},
        {v, {"--keyboard=aoa"}, "'--keyboard=aoa' " + around},
        {c, {"--mouse", "aoa"}, "'--mouse aoa' " + around},
        {c, {"--gamepad=aoa"}, "'--gamepad=aoa' " + around},
        // elsewhere
        {v, {"--tunnel-port=27190"}, "'--tunnel-port=27190' " + elsewhere},
        {v, {"--tunnel-host", "10.0.0.1"}, "'--tunnel-host' " + elsewhere},
        // the device
        {v, {"-s", "OTHER0000"}, "'-s' " + device},
        {v, {"--serial=OTHER0000"}, "'--serial=OTHER0000' " + device},
        {v, {"-d"}, "'-d' " + device},
        {v, {"-e"}, "'-e' " + device},
        {v, {"--select-usb"}, "'--select-usb' " + device},
        // what the launcher and the mode give, and what no run has
        {c, {"--no-control"}, "'--no-control' belongs to the mode: give view for it"},
        {v, {"-n"}, "'-n' belongs to the mode: give view for it"},
        {v, {"--no-audio"}, "'--no-audio' " + fixed},
        {v, {"--force-adb-forward"}, "'--force-adb-forward' " + fixed},
        {v, {"--no-clipboard-autosync"}, "'--no-clipboard-autosync' " + fixed},
        {c, {"--no-power-on"}, "'--no-power-on' " + fixed},
        {v, {"--audio-buffer=50"}, "'--audio-buffer=50' " + audio},
        {v, {"--audio-source=mic"}, "'--audio-source=mic' " + audio},
        {v, {"--no-audio-playback"}, "'--no-audio-playback' " + audio},
        {v, {"--require-audio"}, "'--require-audio' " + audio},
        {v, {"--help"}, "'--help' " + own},
        {v, {"-h"}, "'-h' " + own},
        {v, {"-v"}, "'-v' " + own},
        {v, {"--version=1"}, "'--version=1' " + own},
        {v, {"--check"}, "'--check' " + launcher},
        {c, {"--pause-on-error"}, "'--pause-on-error' " + launcher},
        {v, {"--adb=/usr/bin/adb"}, "'--adb=/usr/bin/adb' " + launcher},
        {v, {"--gate", "/x"}, "'--gate' " + launcher},
        {c, {"--push-target=/sdcard/x"}, "'--push-target=/sdcard/x' " + push},
        // removed, and what took each one's place
        {v,
         {"--bit-rate=8M"},
         "'--bit-rate=8M' " + removed + "--video-bit-rate and --audio-bit-rate"},
        {v, {"--codec", "h264"}, "'--codec' " + removed + "--video-codec and --audio-codec"},
        {v,
         {"--codec-options=x"},
         "'--codec-options=x' " + removed + "--video-codec-options and --audio-codec-options"},
        {v, {"--display=1"}, "'--display=1' " + removed + "--display-id"},
        {v, {"--display-buffer=50"}, "'--display-buffer=50' " + removed + "--video-buffer"},
        {v, {"--encoder=x"}, "'--encoder=x' " + removed + "--video-encoder and --audio-encoder"},
        {c, {"--forward-all-clicks"}, "'--forward-all-clicks' " + removed + "--mouse-bind=++++"},
        {c,
         {"--hid-keyboard"},
         "'--hid-keyboard' " + removed + "--keyboard=aoa and --keyboard=uhid"},
        {c, {"--hid-mouse"}, "'--hid-mouse' " + removed + "--mouse=aoa and --mouse=uhid"},
        {v,
         {"--lock-video-orientation=0"},
         "'--lock-video-orientation=0' " + removed + "--capture-orientation"},
        {v, {"--no-display"}, "'--no-display' " + removed + "--no-playback"},
        {v,
         {"--rotation=1"},
         "'--rotation=1' " + removed + "--orientation and --capture-orientation"},
        // input in mode view
        {v, {"--turn-screen-off"}, "'--turn-screen-off' " + control},
        {v, {"-S"}, "'-S' " + control},
        {v, {"-K"}, "'-K' " + control},
        {v, {"--keyboard=uhid"}, "'--keyboard' " + control},
        {v, {"--start-app", "org.example"}, "'--start-app' " + control},
        {v, {"--mouse-bind=++++"}, "'--mouse-bind' " + control},
        // playback off without a recording
        {v, {"--no-window"}, "'--no-window' " + beside},
        {c, {"-N"}, "'-N' " + beside},
        {v, {"--no-video-playback", "--fullscreen"}, "'--no-video-playback' " + beside},
        {v, {"--no-window", "--no-playback"}, "'--no-window' " + beside},
        {v, {"--no-window", "--otg"}, "'--otg' " + around},
        // values
        {c,
         {"--keyboard=disabled"},
         "'--keyboard=disabled' is refused: quorv-mirror passes --keyboard only as sdk or uhid"},
        {v,
         {"--keyboard", "--mouse"},
         "'--keyboard --mouse' is refused: quorv-mirror passes --keyboard only as sdk or uhid"},
        {c,
         {"--gamepad=sdk"},
         "'--gamepad=sdk' is refused: quorv-mirror passes --gamepad only as uhid"},
        {v,
         {"--pause-on-exit", "if-error"},
         "'if-error' is one word too many: --pause-on-exit takes its value only after '=', as in "
         "--pause-on-exit=if-error"},
        {v, {"--pause-on-exit", "-f", "if-error"}, "'if-error' " + tooMany},
        {v, {"--record"}, "option --record needs a value"},
        {v, {"-f", "-r"}, "option -r needs a value"},
        {c, {"--keyboard"}, "option --keyboard needs a value"},
        // spellings that scrcpy reads but the launcher does not
        {v, {"-fN"}, "'-fN': give each short option as a word of its own"},
        {c, {"-Sf"}, "'-Sf': give each short option as a word of its own"},
        {v, {"-mf"}, "'-mf' " + launch},
        {v, {"-zf"}, "'-zf' " + unknown},
        {v, {"-z"}, "'-z' " + unknown},
        {v, {"-:"}, "'-:' " + unknown},
        {v, {"--fullscreen=yes"}, "'--fullscreen=yes': --fullscreen takes no value"},
        {v, {"--fullscreen="}, "'--fullscreen=': --fullscreen takes no value"},
        {v, {"--fullscr"}, "'--fullscr' " + unknown},
        {v, {"--rec", "x.mkv"}, "'--rec' " + unknown},
        {v, {"--no-window-a"}, "'--no-window-a' " + unknown},
        {v, {"--disp"}, "'--disp' " + unknown},
        {v, {"--frobnicate"}, "'--frobnicate' " + unknown},
        {v, {"--=x"}, "'--=x' " + unknown},
        {v, {"---f"}, "'---f' " + unknown},
        // abbreviations of a family of refused options keep its reason
        {v, {"--camera-f=back"}, "'--camera-f=back' " + launch},
        {v, {"--list-e"}, "'--list-e' " + launch},
        {v, {"--no-vd-d"}, "'--no-vd-d' " + launch},
        {v, {"--video-codec-opt=x"}, "'--video-codec-opt=x' " + launch},
        {v, {"--audio-codec-o"}, "'--audio-codec-o' " + launch},
        {v, {"--audio-bit=1"}, "'--audio-bit=1' " + audio},
        {v, {"--select-u"}, "'--select-u' " + device},
        // words that are no option
        {v, {"control"}, "'control' " + tooMany},
        {v, {"-f", "--", "-f"}, "'--' " + tooMany},
        {v, {"-"}, "'-' " + tooMany},
        {v, {""}, "'' " + tooMany},
        {v, {"--fullscreen", "x", "--otg"}, "'x' " + tooMany},
    };
    // The label shows the words of a failing row, since the rows themselves carry no number or
    // name.
    for (const Refusal& row : rows)
        EXPECT_EQ(after(row.mode, row.words), row.line) << label(row.words);
}

// No refusal line is broken in two or carries a terminal's escape: a word
// with a byte outside printable ASCII is shown as the serial's refusal
// shows it, and a value that passes may hold any byte.
TEST(ScrcpyOptions, ShowsAWordWithAControlCharacterWithoutIt)
{
    // A word of 128 KiB, 131072 characters, shows that length alone changes nothing: it is quoted
    // in full when it is refused and accepted as a value.
    const std::string big(128 * 1024, 'a');
    // withControl takes the place of the quoted word, while the reason behind it stays the same.
    // Text that would repeat the word is dropped as well: the row for --pause-on-exit ends after
    // '=' without the example that a printable value gets. The row with a NUL is built with an
    // explicit length of 2, because a plain literal would end at that byte.
    const std::vector<Refusal> rows = {
        {Mode::view, {"--frob\nx"}, withControl + " " + unknown},
        {Mode::view, {"x\ny"}, withControl + " " + tooMany},
        {Mode::view,
         {"--pause-on-exit", "a\nb"},
         withControl + " is one word too many: --pause-on-exit takes its value only after '='"},
        {Mode::view, {"--fullscreen=\x1b[2J"}, withControl + ": --fullscreen takes no value"},
        {Mode::control,
         {"--keyboard", "\xff"},
         withControl + " is refused: quorv-mirror passes --keyboard only as sdk or uhid"},
        {Mode::view, {"--max-size=\n"}, withControl + " " + launch},
        {Mode::view, {"-\xff"}, withControl + " " + unknown},
        {Mode::view, {"caf\xc3\xa9"}, withControl + " " + tooMany},
        {Mode::view, {"-V", "info\n"}, withControl + " " + launch},
        {Mode::view, {"--" + big}, "'--" + big + "' " + unknown},
        {Mode::view, {"--window-title=" + big, big}, "'" + big + "' " + tooMany},
        {Mode::view, {std::string("-\0", 2)}, withControl + " " + unknown},
    };
    // The label is cut to 80 characters, or a failure of a row with the long word would print all
    // of it.
    for (const Refusal& row : rows)
        EXPECT_EQ(after(row.mode, row.words), row.line) << label(row.words).substr(0, 80);

    // These values hold line breaks, escapes, a NUL or bytes beyond ASCII and still pass, as they
    // are handed on and not shown in a refusal. The rows are judged in mode control because
    // --start-app is refused in view.
    const std::vector<Words> passing = {
        {"--window-title", "a\nb\x1b[2J\xff"},
        {"--window-title=\xc3\xa9"},
        {"-r", big + ".mkv"},
        {"--record=" + big},
        {"--pause-on-exit=\n"},
        {"--start-app", std::string("a\0b", 3)},
    };
    for (const Words& words : passing)
        EXPECT_EQ(after(Mode::control, words), std::nullopt) << label(words).substr(0, 80);
}

// A single word that stands where the mode should be, and the line it gets. The words behind it
// are not part of the question, so a value given separately cannot influence the answer.
struct BeforeMode {
    std::string word;
    std::string line;
};

// Before the mode, an option that passes is told a command that passes.
TEST(ScrcpyOptions, TellsAnOptionBeforeTheModeWhereItGoes)
{
    // The shared middle of the lines that suggest a command. It ends in a blank, so each row goes
    // on directly with the mode.
    const std::string there =
        " is an option of scrcpy: give it after the mode, as in: quorv-mirror ";
    // The suggested mode is view where the option passes there, and control for those that only
    // control takes, such as -K. Options that need a recording get "--record FILE" in front of
    // them. "--keyboard" without a value is still sent on, since its value may be the next word,
    // whereas "--keyboard=aoa" can be judged at once and is refused. A word with a control
    // character is told where it goes but gets no example, which would have to repeat it. A lone
    // "-" counts as an unknown option here, not as a word too many as it does after the mode.
    const std::vector<BeforeMode> rows = {
        {"--fullscreen", "'--fullscreen'" + there + "view --fullscreen"},
        {"-f", "'-f'" + there + "view -f"},
        {"--record", "'--record'" + there + "view --record"},
        {"-rx.mkv", "'-rx.mkv'" + there + "view -rx.mkv"},
        {"--window-title=my phone",
         "'--window-title=my phone'" + there + "view --window-title=my phone"},
        {"--render-fit=letterbox",
         "'--render-fit=letterbox'" + there + "view --render-fit=letterbox"},
        {"--pause-on-exit=if-error",
         "'--pause-on-exit=if-error'" + there + "view --pause-on-exit=if-error"},
        {"-V", "'-V'" + there + "view -V"},
        {"-K", "'-K'" + there + "control -K"},
        {"-S", "'-S'" + there + "control -S"},
        {"--keyboard=uhid", "'--keyboard=uhid'" + there + "control --keyboard=uhid"},
        {"--keyboard", "'--keyboard'" + there + "control --keyboard"},
        {"-N", "'-N'" + there + "view --record FILE -N"},
        {"--no-window", "'--no-window'" + there + "view --record FILE --no-window"},
        {"--no-video-playback",
         "'--no-video-playback'" + there + "view --record FILE --no-video-playback"},
        // ... and one that would be refused there is refused here
        {"-fN", "'-fN': give each short option as a word of its own"},
        {"-KM", "'-KM': give each short option as a word of its own"},
        {"--fullscreen=yes", "'--fullscreen=yes': --fullscreen takes no value"},
        {"--keyboard=aoa", "'--keyboard=aoa' " + around},
        {"--keyboard=disabled",
         "'--keyboard=disabled' is refused: quorv-mirror passes --keyboard only as sdk or uhid"},
        {"--verbosity=debug", "'--verbosity=debug' " + launch},
        {"-V=info", "'-V=info' " + launch},
        {"--window-title=a\nb", withControl + " is an option of scrcpy: give it after the mode"},
        // the launcher's own, given a value that they do not take
        {"--check=1", "'--check=1': --check takes no value"},
        {"--pause-on-error=1", "'--pause-on-error=1': --pause-on-error takes no value"},
        {"--help=x", "'--help=x': --help takes no value"},
        {"-hx", "'-hx': -h takes no value"},
        {"--version=1", "'--version=1': --version takes no value"},
        // everything else, as after the mode
        {"--max-size=800", "'--max-size=800' " + launch},
        {"-m800", "'-m800' " + launch},
        {"--bit-rate=8M", "'--bit-rate=8M' " + removed + "--video-bit-rate and --audio-bit-rate"},
        {"--push-target=/sdcard/x", "'--push-target=/sdcard/x' " + push},
        {"-v", "'-v' " + own},
        {"--camera-f", "'--camera-f' " + launch},
        {"--frobnicate", "'--frobnicate' " + unknown},
        {"--fullscr", "'--fullscr' " + unknown},
        {"-", "'-' " + unknown},
        {"--frob\nx", withControl + " " + unknown},
    };
    // The answer is always a line, never nothing: a word in this place is refused even if it would
    // pass after the mode.
    for (const BeforeMode& row : rows)
        EXPECT_EQ(mirror::refusedBeforeMode(row.word), row.line) << row.word;
}

// Every command that a line before the mode suggests passes.
TEST(ScrcpyOptions, SuggestsOnlyCommandsThatPass)
{
    // The end of the fixed text; what follows it in a line is the command to try.
    const std::string marker = ", as in: quorv-mirror ";
    std::vector<Words> options = bothModes;
    options.insert(options.end(), recordOnly.begin(), recordOnly.end());
    options.insert(options.end(), controlOnly.begin(), controlOnly.end());
    for (const Words& option : options) {
        // Only the option's first word is given, as that is the word met before the mode. A value
        // in a second word is thus missing from the suggestion and is put back below.
        const std::string line = mirror::refusedBeforeMode(option[0]);
        const std::size_t at = line.find(marker);
        // The assertion ends the test here, because without the marker the position is npos and
        // would give a meaningless offset for substr().
        ASSERT_NE(at, std::string::npos) << line;
        // Takes the suggestion apart at its blanks: "view --record FILE -N" gives the mode "view"
        // and the words "--record", "FILE" and "-N". The placeholder FILE serves as a real file
        // name.
        std::istringstream command(line.substr(at + marker.size()));
        std::string mode;
        command >> mode;
        Words words;
        for (std::string word; command >> word;)
            words.push_back(word);
        // Completes the command with the value that the line could not know: for {"--record",
        // "session.mkv"} the suggestion ends in "--record", and session.mkv is added. The
        // comparison makes sure that the value lands right behind its own option.
        if (option.size() == 2 && option[0] == words.back())
            words.push_back(option[1]);
        EXPECT_EQ(after(mode == "control" ? Mode::control : Mode::view, words), std::nullopt)
            << line;
    }
}

// Each line of the options that pass names an option as scrcpy's own
// getopt table (cli.c, written above) has it: its letter, and a value shown
// exactly where the option takes one, "[=VALUE]" where it takes one only
// after '='. The sections come in their order.
TEST(ScrcpyOptions, HelpListsTheRowsThatPassBySection)
{
    const std::string help = mirror::passingHelp();
    // The first heading is sought without a line break in front, since it has to open the text at
    // position 0. The other two include one, so they match only at the start of a line.
    const std::size_t both = help.find("In both modes:\n");
    const std::size_t recording = help.find("\nOnly beside a recording (--record):\n");
    const std::size_t control = help.find("\nOnly in mode control:\n");
    EXPECT_EQ(both, 0U);
    // npos is the largest value of its type, so a missing last heading would still compare as
    // greater than the one before. That is why control is tested against npos separately; a
    // missing middle heading already fails the second comparison.
    EXPECT_TRUE(both < recording && recording < control && control != std::string::npos);
    // Only 4.1 is consulted: a row of the help that names an option dropped since 3.3.4 has to
    // fail.
    const auto scrcpys = byName(release(release41));
    std::istringstream lines(help);
    // Counts the rows that were matched with an option, so that the test cannot succeed by finding
    // no rows at all.
    int named = 0;
    for (std::string line; std::getline(lines, line);) {
        // Headings and blank lines do not begin with two blanks and a dash, so only the rows of
        // options go on from here.
        if (!line.starts_with("  -")) {
            continue;
        }
        // "  -f, --fullscreen   the note", "  --render-fit FIT   ...",
        // "  --pause-on-exit[=WHEN]   ...", "  -K   ...".
        std::istringstream words(line.substr(0, line.find("  ", 2)));
        std::string name;
        char letter = 0;
        Argument argument = Argument::none;
        for (std::string word; words >> word;) {
            // Long names are recognised first, because a word with two dashes also begins with one
            // and would otherwise be taken for a letter.
            if (word.starts_with("--")) {
                // "--pause-on-exit[=WHEN]" is cut at the bracket to "--pause-on-exit" and noted as
                // taking an optional value; the two dashes go next.
                if (const std::size_t bracket = word.find("[="); bracket != std::string::npos) {
                    argument = Argument::optional;
                    word.resize(bracket);
                }
                name = word.substr(2);
            } else if (word.starts_with("-")) {
                // Only the character behind the dash is taken, so the comma in "-f," does no harm.
                letter = word[1];
            } else {
                // A word without a dash is the placeholder of a value, as FIT in "--render-fit
                // FIT", and means that the option requires one.
                argument = Argument::required;
            }
        }
        // Builds the key in the way byName() does, so a row with only a letter is found as "-K".
        const auto found = scrcpys.find(name.empty() ? std::string("-") + letter : name);
        // The failure is recorded and the loop goes on, so one run reports each unknown row.
        if (found == scrcpys.end()) {
            ADD_FAILURE() << "not an option of scrcpy 4.1: " << line;
            continue;
        }
        ++named;
        // The whole tuple is compared, so a row that leaves out the option's letter or shows a
        // value wrongly fails although its name is right.
        EXPECT_EQ(found->second, Option(name, letter, argument)) << line;
    }
    EXPECT_GT(named, 0) << help;
}

}  // namespace

// Only --no-window keeps scrcpy from opening a window: without video it
// still opens one, for input. A value that reads as --no-window is a value.
TEST(ScrcpyOptions, OpensAWindowUnlessToldNoWindow)
{
    // The words after the mode, and whether scrcpy would open a window for them.
    struct Case {
        Words words;
        bool opens;
    };
    // The rows with -N and --no-video-playback show that switching playback off is not enough to
    // do without a window. In the last two rows --no-window is the title, once as the next word
    // and once behind '=', so a plain search of the words for it would give the wrong answer for
    // the first of them.
    const std::vector<Case> cases = {
        {{}, true},
        {{"-f", "--time-limit=5"}, true},
        {{"-r", "a.mkv", "-N", "--no-video-playback"}, true},
        {{"--record=a.mkv", "--no-window"}, false},
        {{"-r", "a.mkv", "-N", "--no-window", "--time-limit", "2"}, false},
        {{"--window-title", "--no-window"}, true},
        {{"--window-title=--no-window"}, true},
    };
    // PrintToString() keeps the words apart and shows an empty list as such, where joined text
    // would leave the first row's message blank.
    for (const Case& c : cases)
        EXPECT_EQ(mirror::opensWindow(c.words), c.opens) << ::testing::PrintToString(c.words);
}
