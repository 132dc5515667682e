// SPDX-License-Identifier: Apache-2.0
#include "harness.h"
#include "main.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

// The path handed to selectedArgs as the server file that a push may name. The push cases show
// that it is matched as text: a trailing slash or another letter case is refused, with no path
// clean-up first.
const std::string& serverPath = testServerPath;
const std::string remote = "/data/local/tmp/scrcpy-server.jar";
// Mode control's options, which mode view's differ from by control=false. This and the constants
// below are built at start-up in order of declaration, so each must stay above the ones that use
// it, ruleCases last.
const Words commonOptions = launchOptions("control");

// Takes its words by value, so the shared option lists stay as they are. The reversed launches are
// admitted, but expected back in the launcher's order: the input's order is free, the output's
// fixed.
Words reversed(Words words)
{
    std::reverse(words.begin(), words.end());
    return words;
}

const Words viewOptions = launchOptions("view");
const Words controlLaunch = join(launchPrefix, commonOptions);
const Words viewLaunch = join(launchPrefix, viewOptions);

struct RuleCase {
    const char* name;
    std::string mode;
    Words words;
    // The exact words that selectedArgs must return, order included, or nullopt where the request
    // must be refused.
    std::optional<Words> expected;
};

// Swaps one word of a copy and keeps the count, so a refusal comes from the word itself and not
// from the length. `index` must lie inside `words`, since operator[] does not check it.
Words replaced(Words words, std::size_t index, std::string word)
{
    words[index] = std::move(word);
    return words;
}

// In a launch, word 5 is the version and word 6 the scid; the prefix has seven words, so the
// options start at 7. Putting log_level=info at 8 keeps the count right while one option stands
// twice and another is missing. Port text is returned as written: tcp:027183 is in range and keeps
// its zero. A forward comes back one word longer, with --no-rebind second.
const RuleCase ruleCases[] = {
    {"push", "view", {"push", serverPath, remote}, Words{"push", serverPath, remote}},
    {"push with a trailing slash", "view", {"push", serverPath + "/", remote}, std::nullopt},
    {"push with a doubled slash", "view", {"push", "/opt//scrcpy/scrcpy-server", remote},
     std::nullopt},
    {"push in another case", "view", {"push", "/opt/scrcpy/Scrcpy-server", remote}, std::nullopt},
    {"push elsewhere", "view", {"push", serverPath, "/data/local/tmp/x.jar"}, std::nullopt},
    {"push with a fourth word", "view", {"push", serverPath, remote, "-p"}, std::nullopt},
    {"forward removal", "view", {"forward", "--remove", "tcp:27183"},
     Words{"forward", "--remove", "tcp:27183"}},
    {"forward removal keeps the zeros", "view", {"forward", "--remove", "tcp:027183"},
     Words{"forward", "--remove", "tcp:027183"}},
    {"forward removal above the range", "view", {"forward", "--remove", "tcp:27200"},
     std::nullopt},
    {"forward removal without tcp:", "view", {"forward", "--remove", "27183"}, std::nullopt},
    {"forward removal of two words", "view", {"forward", "--remove"}, std::nullopt},
    {"forward removal of everything", "view", {"forward", "--remove-all"}, std::nullopt},
    {"forward", "view", {"forward", "tcp:27199", testSocketName},
     Words{"forward", "--no-rebind", "tcp:27199", testSocketName}},
    {"forward keeps the zeros", "control", {"forward", "tcp:027183", testSocketName},
     Words{"forward", "--no-rebind", "tcp:027183", testSocketName}},
    {"forward to an upper-case socket", "view",
     {"forward", "tcp:27183", "localabstract:scrcpy_0123ABCD"}, std::nullopt},
    {"forward to another socket", "view", {"forward", "tcp:27183", "localabstract:other"},
     std::nullopt},
    {"forward that already holds --no-rebind", "view",
     {"forward", "--no-rebind", "tcp:27183", testSocketName}, std::nullopt},
    {"forward of a port out of range", "view", {"forward", "tcp:5037", testSocketName},
     std::nullopt},
    {"forward to a device port", "view", {"forward", "tcp:27183", "tcp:27183"}, std::nullopt},
    {"launch in mode control", "control", controlLaunch, controlLaunch},
    {"launch in mode control, options reversed", "control",
     join(launchPrefix, reversed(commonOptions)), controlLaunch},
    {"launch in mode view", "view", viewLaunch, viewLaunch},
    {"launch in mode view, options reversed", "view", join(launchPrefix, reversed(viewOptions)),
     viewLaunch},
    {"launch in mode view without control=false", "view", controlLaunch, std::nullopt},
    {"launch in mode control with control=false", "control", viewLaunch, std::nullopt},
    {"launch in mode control, control=false for an option", "control",
     replaced(controlLaunch, 11, "control=false"), std::nullopt},
    {"launch with an option repeated", "view", replaced(viewLaunch, 8, "log_level=info"),
     std::nullopt},
    {"launch with an extra option", "view", join(viewLaunch, {"video=false"}), std::nullopt},
    {"launch with an option changed", "view", replaced(viewLaunch, 7, "log_level=verbose"),
     std::nullopt},
    {"launch of another version", "view", replaced(viewLaunch, 5, otherRelease), std::nullopt},
    {"launch of another class path", "view",
     replaced(viewLaunch, 1, "CLASSPATH=/data/local/tmp/evil.jar"), std::nullopt},
    {"launch with an upper-case scid", "view", replaced(viewLaunch, 6, "scid=0123ABCD"),
     std::nullopt},
    {"launch with the scid among the options", "view",
     join(replaced(launchPrefix, 6, "log_level=info"),
          {"scid=0123abcd", "audio=false", "tunnel_forward=true", "clipboard_autosync=false",
           "power_on=false", "control=false"}),
     std::nullopt},
    {"launch of seven words", "view", launchPrefix, std::nullopt},
    {"launch prefix alone", "view", Words(launchPrefix.begin(), launchPrefix.begin() + 6),
     std::nullopt},
    {"shell command", "view", {"shell", "id"}, std::nullopt},
    {"shell of three words", "view", {"shell", "sh", "-c"}, std::nullopt},
    {"a lone word", "view", {"install"}, std::nullopt},
};

// The four shapes are push, forward removal, forward and launch. Comparing whole optionals checks
// the verdict and the rewritten words at once.
TEST(SelectedArgs, AdmitsAndRewritesExactlyTheFourShapes)
{
    for (const RuleCase& c : ruleCases)
        EXPECT_EQ(selectedArgs(c.words, serverPath, c.mode), c.expected) << c.name;
}

TEST(SelectedArgs, RefusesHugeAndNonUtf8WordsWithoutHarm)
{
    const std::string huge(128 * 1024, 'a');
    // None of these bytes can begin a UTF-8 character: 0xff and 0xfe never occur in UTF-8, and
    // 0x80 only continues one.
    const std::string noise = "\xff\xfe\x80";
    // The port made only of zeros has the value 0, below the range, so it is refused whatever its
    // length.
    const Words cases[] = {
        {"push", huge, remote},
        {"forward", "tcp:" + std::string(128 * 1024, '0'), testSocketName},
        {"forward", noise, noise},
        join(launchPrefix, Words(5, huge)),
        {huge},
    };
    for (const Words& words : cases)
        EXPECT_EQ(selectedArgs(words, serverPath, "view"), std::nullopt);
    // The counterpart of the all-zero port: the same 131072 zeros before 27183 leave the value in
    // range, so length alone is no ground for refusal. Finding --no-rebind at index 1, where the
    // input had the port, shows that the forward was admitted and rewritten.
    EXPECT_EQ(selectedArgs(Words{"forward", "tcp:" + std::string(128 * 1024, '0') + "27183",
                                 testSocketName},
                           serverPath, "view")
                  ->at(1),
              "--no-rebind");
}

}  // namespace
