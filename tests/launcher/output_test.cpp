// SPDX-License-Identifier: Apache-2.0
#include "output.h"
#include "scrcpy_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

TEST(Output, VersionNamesTheReleaseAndTheAdmittedClient)
{
    EXPECT_EQ(mirror::versionText(),
              "quorv-mirror " QUORV_VERSION "\nadmits scrcpy " QUORV_ADB_SCRCPY_RELEASE "\n");
}

TEST(Output, HelpHoldsTheLauncherOptionsThenWhatPassesByMode)
{
    const std::string help = mirror::helpText();
    EXPECT_TRUE(help.starts_with("usage: quorv-mirror [options] [view|control] [scrcpy options]\n"
                                 "\nStarts one scrcpy mirroring run"));
    const std::string passing = mirror::passingHelp();
    const std::string before = "own. A VALUE is the next word or follows '=' (a short letter's: "
                               "-rFILE).\n\n";
    EXPECT_NE(help.find(before + passing + "Every other scrcpy option is refused"),
              std::string::npos);
    EXPECT_TRUE(help.ends_with("\nSee quorv-mirror(1).\n"));
    EXPECT_EQ(help.find('\t'), std::string::npos);
}

TEST(Output, CheckPrintsTheSettingsAndTheCommandAsAShellReadsThemBack)
{
    struct Case {
        Words environment, arguments;
        std::string report;
    };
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
    };
    for (const Case& c : cases)
        EXPECT_EQ(mirror::checkReport(c.environment, c.arguments), c.report);
    // In a network of its own, the same and one line more.
    EXPECT_EQ(mirror::checkReport(cases[0].environment, cases[0].arguments, true),
              cases[0].report +
                  "network: its own (--private-network), out of other users' reach\n");
}

}  // namespace
