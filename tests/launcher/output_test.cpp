// SPDX-License-Identifier: Apache-2.0
#include "facts.h"
#include "output.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

// The expected text takes both versions from the macros of the build, so a new release needs no
// change here, while a change of the wording does.
TEST(Output, VersionNamesTheReleaseAndTheAdmittedClient)
{
    EXPECT_EQ(mirror::versionText(), mirror::test::versionText);
}

// The whole text, written here: a wrong row of the launcher's tables or of
// the options that pass shows as a changed line.
TEST(Output, HelpHoldsTheLauncherOptionsThenWhatPassesByMode)
{
    // The raw literal is closed and opened again around QUORV_ADB_SCRCPY_RELEASE, since a macro is
    // not expanded inside one, and the compiler joins the adjacent pieces. A closing parenthesis
    // directly followed by a double quote would end the literal early, so the text must not hold
    // that pair. Spaces and line breaks count as they stand here, and the text ends with one
    // newline.
    const std::string help = R"(usage: quorv-mirror [options] [view|control] [scrcpy options]

Starts one scrcpy mirroring run on a USB device through the quorv-adb gate.
view (the default) mirrors read-only; control also sends input to the device.

  --serial SERIAL     the device; without it, the one USB device in state device
  --adb PATH          the real adb (default: adb on PATH)
  --scrcpy PATH       scrcpy )" QUORV_ADB_SCRCPY_RELEASE R"( (default: scrcpy on PATH)
  --server-file PATH  scrcpy's server file (default: $SCRCPY_SERVER_PATH,
                      else where scrcpy's installation keeps it)
  --gate PATH         the gate (default: quorv-adb beside quorv-mirror, else on PATH)
  --check             check everything, print the settings and the scrcpy
                      command line, and start nothing
  --pause-on-error    on a failure of quorv-mirror, wait for Enter after its line
  --private-network   run in a network of its own (Linux), out of the reach of
                      other users' programs, and stay to the end of the run
  --wait              wait until the device is listed (plug it in by USB and
                      allow USB debugging), then start the run
  -v, --verbose       say each step as it starts, and how long it took
  -h, --help          this text
  --version           the version

scrcpy options, after the mode, go to scrcpy unchanged after the launcher's
own. A VALUE is the next word or follows '=' (a short letter's: -rFILE).

In both modes:
  -f, --fullscreen          start with the window in full screen
  --window-title TEXT       the title of the window
  --window-x X              the left edge of the window, in pixels
  --window-y Y              the top edge of the window, in pixels
  --window-width WIDTH      the width of the window, in pixels
  --window-height HEIGHT    the height of the window, in pixels
  --window-borderless       a window without decorations
  --always-on-top           keep the window above the others
  --no-window-aspect-ratio-lock
                            let the window take any shape, not the picture's
  --no-mipmaps              scale the picture down without mipmaps
  --disable-screensaver     keep the screensaver off while it runs
  --render-driver NAME      the SDL render driver (opengl, software...)
  --render-fit FIT          how the picture fits the window (letterbox...)
  --background-color COLOR  the colour around the picture (#RRGGBB)
  --display-orientation ANGLE
                            turn or flip the picture in the window
  --orientation ANGLE       the same, for the window and the recording
  -r, --record FILE         record the video to FILE (.mp4, .mkv...)
  --record-format FORMAT    the recording format, where FILE does not say
  --record-orientation ANGLE
                            turn the recording (0, 90, 180, 270)
  --time-limit SECONDS      end the run after SECONDS, with status 0
  --print-fps               print the frame rate on the terminal
  --no-terminal-title       leave the title of the terminal as it is
  --shortcut-mod KEYS       the keys of the shortcuts (lalt,lsuper...)
  --video-buffer MS         show the picture MS milliseconds late
  -V, --verbosity info      messages at level info, as the launch has it
  --pause-on-exit[=WHEN]    wait for Enter at the end (true, if-error...)
Only beside a recording (--record):
  -N, --no-playback         record only, showing nothing
  --no-video-playback       record only, showing no video
  --no-window               record only, opening no window
Only in mode control:
  -S, --turn-screen-off     turn the screen of the device off
  --start-app NAME          start the app NAME on the device
  --keyboard sdk|uhid       keys as Android key events or a HID keyboard
  -K                        the same as --keyboard=uhid
  --mouse sdk|uhid          the mouse as Android events or a HID mouse
  -M                        the same as --mouse=uhid
  --gamepad uhid            gamepads as HID gamepads
  -G                        the same as --gamepad=uhid
  --prefer-text             send letters as text, not as key events
  --raw-key-events          send letters as key events, never as text
  --no-key-repeat           do not repeat a key held down
  --legacy-paste            paste by typing the text of the clipboard
  --mouse-bind BINDINGS     what each mouse button does
  --no-mouse-hover          no mouse moves without a button down
Every other scrcpy option is refused, with its reason (see quorv-mirror(1)).

Example: quorv-mirror view --record=session.mkv --time-limit=60 --fullscreen
See quorv-mirror(1).
)";
    // One comparison of the whole string also catches a row that moved to another group, a lost
    // blank line or a changed indent.
    EXPECT_EQ(mirror::helpText(), help);
    // This checks the text above, not helpText() again: it keeps the shared usageLine in step with
    // the first line written here. With the equality before it, the two together tie usageLine to
    // what the launcher prints.
    EXPECT_TRUE(help.starts_with(mirror::test::usageLine));
}

// The report gives the environment twice, one entry a line under "settings:" and again on the
// command line. The command starts with env -i, so that scrcpy run from it gets the listed
// variables and no others of the shell's.
TEST(Output, CheckPrintsTheSettingsAndTheCommandAsAShellReadsThemBack)
{
    struct Case {
        // Each environment entry is a whole NAME=VALUE word, and the first argument is the
        // program, as in an argument vector.
        Words environment, arguments;
        // The exact text expected, so the quoting, the indent of two spaces and the order of the
        // entries are all checked.
        std::string report;
    };
    // The first case needs no quotes. In the second, a space, a quote or $( ) puts the whole word
    // in quotes, the name before '=' included, so a shell would not run $(id); --window-title=
    // stays bare, since only its value is empty. In the third, a wholly empty argument must show
    // as '' or it would vanish, and "settings:" stands even with nothing under it. In the last,
    // one such byte replaces the whole word, its name too, and the two bytes of the accented
    // letter count like an escape.
    const std::vector<Case> cases = {
        {{"HOME=/home/u", "ADB=/usr/bin/quorv-adb"},
         {"/usr/bin/scrcpy", "--serial=R5CT1234ABC", "--no-control"},
         "settings:\n  HOME=/home/u\n  ADB=/usr/bin/quorv-adb\ncommand:\n  env -i HOME=/home/u "
         "ADB=/usr/bin/quorv-adb /usr/bin/scrcpy --serial=R5CT1234ABC --no-control\n"},
        {{"XAUTHORITY=/tmp/it's here"},
         {"/s", "--window-title=", "--record=my session.mkv", "$(id)"},
         "settings:\n  'XAUTHORITY=/tmp/it'\\''s here'\ncommand:\n  env -i "
         "'XAUTHORITY=/tmp/it'\\''s here' /s --window-title= '--record=my session.mkv' "
         "'$(id)'\n"},
        {{}, {"/s", ""}, "settings:\ncommand:\n  env -i /s ''\n"},
        // A byte outside printable ASCII is shown as a refusal line shows
        // it, so that no escape sequence reaches the terminal.
        {{"XAUTHORITY=/tmp/\x1b]0;owned\a"},
         {"/s", "--window-title=\x1b[2J\x1b]2;x\x07", "--window-title=caf\xc3\xa9"},
         "settings:\n  (with a control character)\ncommand:\n  env -i (with a control "
         "character) /s (with a control character) (with a control character)\n"},
    };
    // These calls leave out the third argument, so they also show that the network line stays away
    // unless it is asked for. EXPECT_EQ lets the later cases run after one fails.
    for (const Case& c : cases)
        EXPECT_EQ(mirror::checkReport(c.environment, c.arguments), c.report);
    // In a network of its own, the same and one line more.
    EXPECT_EQ(mirror::checkReport(cases[0].environment, cases[0].arguments, true),
              cases[0].report +
                  "network: its own (--private-network), out of other users' reach\n");
}

}  // namespace
