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

}  // namespace mirror::test
