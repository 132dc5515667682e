// SPDX-License-Identifier: Apache-2.0
// The scrcpy options that pass after the mode, as the tests give them: each
// in one of its spellings, with a value where it takes one. Values pass as
// given, even one that looks like an option, as getopt_long takes them.

#pragma once

#include <set>
#include <string>
#include <vector>

namespace mirror::test {

using Words = std::vector<std::string>;

// In both modes.
inline const std::vector<Words> bothModes = {
    {"-f"},
    {"--fullscreen"},
    {"--window-title", "it's \"mine\"; $(id) *\n"},
    {"--window-title="},
    {"--window-title", "-f"},
    {"--window-title", "--"},
    {"--window-x=10"},
    {"--window-y", "-20"},
    {"--window-width=800"},
    {"--window-height", "600"},
    {"--window-borderless"},
    {"--always-on-top"},
    {"--no-window-aspect-ratio-lock"},
    {"--no-mipmaps"},
    {"--disable-screensaver"},
    {"--render-driver=software"},
    {"--render-fit=letterbox"},
    {"--render-fit", "unscaled"},
    {"--background-color", "#222"},
    {"--background-color=#RRGGBB"},
    {"--display-orientation", "flip90"},
    {"--orientation=180"},
    {"--record", "--max-size=800.mkv"},
    {"-r", "session.mp4"},
    {"-r", "--otg"},
    {"-rsession.mkv"},
    {"-r=session.mkv"},
    {"--record=session.mkv"},
    {"--record-format=mkv"},
    {"--record-orientation", "90"},
    {"--time-limit=5"},
    {"--print-fps"},
    {"--no-terminal-title"},
    {"--shortcut-mod", "lctrl,lalt"},
    {"--video-buffer=50"},
    {"-V", "info"},
    {"-Vinfo"},
    {"--verbosity=info"},
    {"--pause-on-exit"},
    {"--pause-on-exit=if-error"},
    {"--pause-on-exit="},
    {"--pause-on-exit", "-f"},
};
// Only beside a recording.
inline const std::vector<Words> recordOnly = {
    {"-N"},
    {"--no-playback"},
    {"--no-video-playback"},
    {"--no-window"},
};
// Only in mode control.
inline const std::vector<Words> controlOnly = {
    {"-S"},
    {"--turn-screen-off"},
    {"--start-app=+org.example.app"},
    {"--keyboard", "sdk"},
    {"--keyboard=uhid"},
    {"-K"},
    {"--mouse=sdk"},
    {"--mouse", "uhid"},
    {"-M"},
    {"--gamepad=uhid"},
    {"-G"},
    {"--prefer-text"},
    {"--raw-key-events"},
    {"--no-key-repeat"},
    {"--legacy-paste"},
    {"--mouse-bind=bhsn:++++"},
    {"--no-mouse-hover"},
};

// The option's name as given: a long one up to '=', or the short letter.
inline std::string optionName(const std::string& word)
{
    return word.starts_with("--") ? word.substr(0, word.find('=')) : word.substr(0, 2);
}

inline std::set<std::string> names(const std::vector<Words>& options)
{
    std::set<std::string> found;
    for (const Words& option : options)
        found.insert(optionName(option.front()));
    return found;
}

// The reasons of the refusals, as a refusal line words them after the word.
namespace reason {

inline const std::string launch =
    "changes how scrcpy starts its server on the device, which the gate admits in one form only";
inline const std::string adb = "asks adb for more than the gate admits";
inline const std::string around = "reaches the device around adb and the gate";
inline const std::string elsewhere =
    "makes scrcpy connect elsewhere than the port forwarded through the gate";
inline const std::string device =
    "selects the device, which quorv-mirror does: give --serial SERIAL before the mode";
inline const std::string fixed = "is given to every run by quorv-mirror already";
inline const std::string audio =
    "is about audio, which every run leaves off (quorv-mirror gives --no-audio)";
inline const std::string own =
    "is scrcpy's own and starts no run: give --help or --version before the mode";
inline const std::string launcher = "is quorv-mirror's own option: give it before the mode";
inline const std::string push =
    "only says where a file dropped on the window is pushed, and the gate "
    "refuses that push anyway";
inline const std::string removed = "was removed from scrcpy, replaced by ";
inline const std::string control =
    "needs mode control: it acts on the device, which mode view does not";
inline const std::string beside =
    "passes only beside a recording (--record FILE): without one it turns "
    "the video off, which changes how scrcpy starts its server";
inline const std::string unknown = "is unknown to quorv-mirror";
inline const std::string tooMany = "is one word too many: one mode, then only scrcpy options";
inline const std::string withControl = "(with a control character)";

}  // namespace reason

}  // namespace mirror::test
