// SPDX-License-Identifier: Apache-2.0
#include "command_line.h"
#include "documents.h"
#include "output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;
using mirror::Asked;
using mirror::Mode;
using mirror::test::completionOffers;
using mirror::test::fileText;
using mirror::test::referenceSection;
using mirror::test::roff;

// Runs word lists through readCommandLine and compares the refusal and each field of Case with the
// result, so an option that also disturbs another field shows up. The reader goes from left to
// right: launcher options, an optional "--", then the mode, and the words after the mode are kept
// for scrcpy.
TEST(CommandLine, ReadsTheLauncherOptionsUpToTheMode)
{
    // The defaults are the result for no words at all, which the first row checks, and a row gives
    // only what differs from them. Most rows are filled by position, and five strings stand side
    // by side from serial to gate, so a field put in among them would shift the values and still
    // compile; new fields go at the end and are set by name.
    struct Case {
        Words words;
        Asked asked = Asked::run;
        Mode mode = Mode::view;
        std::string serial = "", adb = "adb", scrcpy = "scrcpy", serverFile = "", gate = "";
        bool check = false, pause = false;
        Words options = {};
        bool privateNetwork = false;
        bool wait = false, verbose = false;
    };
    // In the "-h" row, check is true because it was read before the help word, and "--frobnicate"
    // brings no refusal because reading ends at "-h". In the long row "--scrcpy" takes "-x" as its
    // value, so "-x" is not judged as an option. "--" alone leaves the mode at view.
    const std::vector<Case> cases = {
        {{}},
        {{"control"}, Asked::run, Mode::control},
        {{"--", "control", "-f"},
         Asked::run,
         Mode::control,
         "",
         "adb",
         "scrcpy",
         "",
         "",
         false,
         false,
         {"-f"}},
        {{"--"}},
        {{"--serial", "R5CT1234ABC", "--adb=/opt/adb", "--scrcpy", "-x", "--server-file=s",
          "--gate", "g", "--check", "--pause-on-error", "view"},
         Asked::run,
         Mode::view,
         "R5CT1234ABC",
         "/opt/adb",
         "-x",
         "s",
         "g",
         true,
         true},
        // A later word wins, as in the shell launcher before.
        {{"--adb", "a", "--adb=b"}, Asked::run, Mode::view, "", "b"},
        // A value that looks like an option is the value.
        {{"--gate", "--check"}, Asked::run, Mode::view, "", "adb", "scrcpy", "", "--check"},
        {{"--check", "-h", "--frobnicate"},
         Asked::help,
         Mode::view,
         "",
         "adb",
         "scrcpy",
         "",
         "",
         true},
        {{"--help"}, Asked::help},
        {{"--version"}, Asked::version},
        {.words = {"--private-network", "--check", "control", "-f"},
         .mode = Mode::control,
         .check = true,
         .options = {"-f"},
         .privateNetwork = true},
        {.words = {"--wait", "-v", "view"}, .wait = true, .verbose = true},
        {.words = {"--verbose", "control"}, .mode = Mode::control, .verbose = true},
    };
    for (const Case& c : cases) {
        const mirror::CommandLine line = mirror::readCommandLine(c.words);
        // The rows have no names, so the printed words are what tells which row failed.
        const std::string label = ::testing::PrintToString(c.words);
        EXPECT_EQ(line.refusal, std::nullopt) << label;
        EXPECT_EQ(line.asked, c.asked) << label;
        EXPECT_EQ(line.mode, c.mode) << label;
        EXPECT_EQ(line.serial, c.serial) << label;
        EXPECT_EQ(line.adb, c.adb) << label;
        EXPECT_EQ(line.scrcpy, c.scrcpy) << label;
        EXPECT_EQ(line.serverFile, c.serverFile) << label;
        EXPECT_EQ(line.gate, c.gate) << label;
        EXPECT_EQ(line.check, c.check) << label;
        EXPECT_EQ(line.pauseOnError, c.pause) << label;
        EXPECT_EQ(line.scrcpyOptions, c.options) << label;
        EXPECT_EQ(line.privateNetwork, c.privateNetwork) << label;
        EXPECT_EQ(line.wait, c.wait) << label;
        EXPECT_EQ(line.verbose, c.verbose) << label;
    }
}

// A refused line carries the exact text for the user and keeps what was read before the wrong
// word. Here the texts are compared whole, so a change of wording in the launcher needs the same
// change in these rows.
TEST(CommandLine, RefusesAWrongWordWithItsReason)
{
    struct Case {
        Words words;
        std::string refusal;
        bool pause = false;  // as far as the words were read
    };
    // An empty value counts as a missing one, both as "--adb=" and as "--gate" followed by an
    // empty word. A switch refuses even an empty "=", as in "--help=". Short options do not
    // bundle: "-vv" is "-v" with a value, not "-v" twice. The word with an escape character is
    // described and not echoed, so it cannot act on the terminal.
    const std::vector<Case> cases = {
        {{"sideways"}, "unknown mode 'sideways': view or control"},
        {{"--", "x"}, "unknown mode 'x': view or control"},
        {{"vi\x1b[2Jew"}, "unknown mode (with a control character): view or control"},
        {{"--serial"}, "option --serial needs a value"},
        {{"--pause-on-error", "--adb="}, "option --adb needs a value", true},
        {{"--gate", ""}, "option --gate needs a value"},
        {{"--version", "view"}, "--version takes no other word"},
        {{"--check", "--version"}, "--version takes no other word"},
        {{"--check=1"}, "'--check=1': --check takes no value"},
        {{"--pause-on-error=yes"}, "'--pause-on-error=yes': --pause-on-error takes no value"},
        {{"--private-network=on"}, "'--private-network=on': --private-network takes no value"},
        {{"--help="}, "'--help=': --help takes no value"},
        {{"--wait=5"}, "'--wait=5': --wait takes no value"},
        {{"-vv"}, "'-vv': -v takes no value"},
        {{"--version=1"}, "'--version=1': --version takes no value"},
        {{"-hx"}, "'-hx': -h takes no value"},
        {{"--serial", "R5CT 1234"},
         "--serial 'R5CT 1234' can never pass the gate, which admits only a serial of 1 to 128 of "
         "A-Z a-z 0-9 _ . -: it holds a character outside them"},
        // The words after the mode are judged before the serial.
        {{"--serial", "R5CT 1234", "view", "--otg"},
         "'--otg' reaches the device around adb and the gate"},
    };
    for (const Case& c : cases) {
        const mirror::CommandLine line = mirror::readCommandLine(c.words);
        const std::string label = ::testing::PrintToString(c.words);
        // An empty optional equals no string, so a line that is wrongly accepted fails here too.
        EXPECT_EQ(line.refusal, c.refusal) << label;
        // Asked stays at run even where the wrong word is a form of "--help" or "--version", so a
        // refused line does not pass for a request for either.
        EXPECT_EQ(line.asked, Asked::run) << label;
        EXPECT_EQ(line.pauseOnError, c.pause) << label;
    }
}

// The launcher's own options are in --help, the manual, the reference's
// "The launcher" and both completions before the mode, and nothing else is
// offered there as an option. The names are written here, not taken from the
// launcher's table, so that a wrong row of it shows.
TEST(CommandLine, HelpManualReadmeAndCompletionsListTheLauncherOptions)
{
    // Both spellings of an option are listed, since the completions are compared with this set as
    // a whole: a name missing there fails, and so does an extra one.
    const std::set<std::string> names = {
        "--serial", "--adb",     "--scrcpy",         "--server-file",
        "--gate",   "--check",   "--pause-on-error", "--private-network",
        "--wait",   "-v",        "--verbose",        "-h",
        "--help",   "--version",
    };
    const std::string help = mirror::helpText();
    // Cuts the help before the scrcpy part, so that a name found only there does not count. The
    // heading must be spelled as in helpText: when find gives npos, substr keeps the whole text.
    const std::string own = help.substr(0, help.find("\nscrcpy options, after the mode"));
    const std::string manual = fileText(LAUNCHER_SOURCE_DIR "/quorv-mirror.1.in");
    const std::string use = referenceSection(fileText(REFERENCE_FILE), "The launcher");
    for (const std::string& name : names) {
        // The three forms are a name that opens its entry, a short name with a long one after it,
        // and that long one. The blanks and commas around the name matter: a plain search for "-h"
        // would be satisfied by "--help".
        EXPECT_TRUE(own.find("  " + name + " ") != std::string::npos ||
                    own.find("  " + name + ", ") != std::string::npos ||
                    own.find(", " + name + " ") != std::string::npos)
            << name << " is not in --help";
        EXPECT_NE(manual.find(roff(name)), std::string::npos) << name << " is not in the manual";
        // Only the opening backquote is matched, so an entry may go on with a value after the
        // name.
        EXPECT_NE(use.find("`" + name), std::string::npos)
            << name << " is not in docs/reference.md's \"The launcher\"";
    }
    for (const std::string shell : {"bash", "zsh"}) {
        const auto offers = completionOffers(shell, LAUNCHER_SOURCE_DIR "/completions", "");
        if (offers) {
            EXPECT_EQ(*offers, names) << shell;
        } else {
            // A shell that is not installed fails the test instead of skipping it, so unchecked
            // completions do not pass unnoticed; the loop still goes on to the other shell.
            ADD_FAILURE() << "no " << shell << " (Debian packages bash-completion and zsh)";
        }
    }
}

}  // namespace
