// SPDX-License-Identifier: Apache-2.0
#include "paths.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A scratch directory, the working directory while it lives.
class Here {
public:
    Here()
    {
        // mkdtemp writes the directory's real name over the six X's, so the pattern has to be a
        // string that can be changed, not a literal.
        std::string pattern = fs::temp_directory_path() / "quorv-mirror-paths.XXXXXX";
        // The temporary directory may itself lie behind a symbolic link. Resolving it here lets
        // the tests build expected paths from dir() and compare them with resolved ones as plain
        // text.
        dir_ = fs::canonical(::mkdtemp(pattern.data())).string();
        // Taken before the change below, or the destructor would have no way back.
        previous_ = fs::current_path();
        fs::current_path(dir_);
    }
    ~Here()
    {
        // Leaving comes first, so that the process does not stand in a directory that is being
        // removed.
        fs::current_path(previous_);
        fs::remove_all(dir_);
    }
    // A copy would remove the directory while the other object still uses it, so there is one
    // owner.
    Here(const Here&) = delete;
    Here& operator=(const Here&) = delete;
    const std::string& dir() const { return dir_; }

    // The name is relative to the scratch directory, and missing parents are made. The default
    // mode makes a program; tests pass another for plain data or for a file that cannot be
    // executed.
    void file(const std::string& name, fs::perms mode = fs::perms(0755)) const
    {
        fs::create_directories(fs::path(dir_ + "/" + name).parent_path());
        std::ofstream(dir_ + "/" + name) << "#!/bin/sh\n";
        // The mode is set after the file is written, as a new file's mode depends on the umask and
        // has no execute bit.
        fs::permissions(dir_ + "/" + name, mode);
    }

private:
    std::string dir_;
    fs::path previous_;
};

TEST(Paths, MakesAPathAbsoluteWithItsDirectoriesResolvedAndItsNameKept)
{
    Here here;
    const std::string d = here.dir();
    fs::create_directories(d + "/real/bin");
    fs::create_directory_symlink(d + "/real", d + "/link");
    // The link's target does not exist, and it is a link in the last place: the expected paths
    // still end in adb, so the name is neither followed nor required to exist.
    fs::create_symlink("adb-multi", d + "/real/bin/adb");
    struct Case {
        std::string path, absolute;
    };
    // In the fourth path, link leads to real, ".." goes back up to the scratch directory, and the
    // second link and bin/../bin end in real/bin. Directories that do not exist keep their names
    // and raise no error.
    const std::vector<Case> cases = {
        {"adb", d + "/adb"},
        {"./adb", d + "/adb"},
        {"link/bin/adb", d + "/real/bin/adb"},
        {"link/../link/bin/../bin/adb", d + "/real/bin/adb"},
        {d + "/link/bin/adb", d + "/real/bin/adb"},
        {"/adb", "/adb"},
        {"missing/adb", d + "/missing/adb"},
        {"/nonexistent/adb", "/nonexistent/adb"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(mirror::absolute(c.path), c.absolute) << c.path;
}

TEST(Paths, FindsAProgramByItsPathOrOnPathAndSaysWhyOneIsNot)
{
    Here here;
    const std::string d = here.dir();
    // A file in the working directory itself, which only the case with an empty PATH entry should
    // find.
    here.file("adb");
    here.file("bin/adb");
    here.file("other/adb");
    here.file("plain/adb", fs::perms(0644));
    here.file("plain2/adb", fs::perms(0600));
    here.file("a=b/adb");
    // A directory with the program's name: its execute bits must not make it pass for a program.
    fs::create_directories(d + "/dir/adb");
    const std::string hint = "install it";
    struct Case {
        std::string label, word;
        std::optional<std::string> search;
        // The path is expected beside a failure too, wherever a candidate was met; it is empty
        // only where the search on PATH met none.
        std::string path;
        // Cases that leave this out expect success.
        std::optional<std::string> failure = std::nullopt;
    };
    // A word with a slash is taken as a path and the search list does not matter: other/adb is
    // found though only bin is listed. A bare word goes through the list in order. With plain, dir
    // and bin, the file without execute permission and the directory are passed over and bin/adb
    // wins. With plain and plain2 nothing can be run, so the failure names the first, plain/adb.
    const std::vector<Case> cases = {
        {"the first on PATH", "adb", "/nonexistent:" + d + "/bin:" + d + "/other", d + "/bin/adb"},
        {"a relative path", "bin/adb", std::nullopt, d + "/bin/adb"},
        {"a path, whatever PATH holds", "other/adb", d + "/bin", d + "/other/adb"},
        {"an empty entry: the working directory", "adb", "/nonexistent::" + d + "/bin", d + "/adb"},
        {"not on PATH", "adb", "/nonexistent", "",
         "adb not found on PATH: install it, or name it with --adb PATH"},
        {"a file that is not executable, on PATH", "adb", d + "/plain", d + "/plain/adb",
         d + "/plain/adb is not an executable file: make it one (chmod +x), or name adb with "
             "--adb PATH"},
        // As a shell searches: past a file it cannot execute, to the next.
        {"an executable one after one that is not", "adb", d + "/plain:" + d + "/dir:" + d + "/bin",
         d + "/bin/adb"},
        {"the first of two that are not", "adb", d + "/plain:" + d + "/plain2", d + "/plain/adb",
         d + "/plain/adb is not an executable file: make it one (chmod +x), or name adb with "
             "--adb PATH"},
        {"a directory", "dir/adb", "", d + "/dir/adb",
         d + "/dir/adb is a directory, not adb: name adb with --adb PATH"},
        {"nothing there", "none/adb", "", d + "/none/adb",
         "no adb at " + d + "/none/adb: install it, or name it with --adb PATH"},
        {"a path holding '='", "a=b/adb", "", d + "/a=b/adb",
         d + "/a=b/adb holds '=', which env would read as a setting: move or link adb to a path "
             "without '='"},
    };
    for (const Case& c : cases) {
        // The option and the hint do not steer the search: they supply the advice in the messages,
        // such as "install it, or name it with --adb PATH".
        const mirror::Found found = mirror::findProgram("adb", c.word, "--adb", hint, c.search);
        EXPECT_EQ(found.path, c.path) << c.label;
        EXPECT_EQ(found.failure, c.failure) << c.label;
    }
}

TEST(Paths, FindsTheGateOnPathWhenNoneIsBesideTheLauncher)
{
    Here here;
    here.file("bin/quorv-adb");
    const mirror::Found found = mirror::defaultGate(here.dir() + "/bin");
    EXPECT_EQ(found.path, here.dir() + "/bin/quorv-adb");
    EXPECT_EQ(found.failure, std::nullopt);
    const mirror::Found none = mirror::defaultGate("/nonexistent");
    // ASSERT ends the test here if there is no failure, before the lines below dereference it.
    ASSERT_TRUE(none.failure);
    // Only the start and the end are compared; what stands in the parentheses is left open.
    EXPECT_TRUE(none.failure->starts_with("no quorv-adb beside quorv-mirror ("));
    EXPECT_TRUE(
        none.failure->ends_with(") nor on PATH: install the gate, or name it with --gate PATH"));
}

// A launcher at TOP/launcher/quorv-mirror takes TOP/quorv-adb only from a
// CMake build tree that no one else may change.
TEST(Paths, TakesTheGateOneDirectoryUpOnlyInABuildTreeOfTheLaunchersOwner)
{
    Here here;
    const std::string d = here.dir();
    struct Case {
        std::string label;
        // Each case starts from a tree that passes and changes one thing in it, so a refusal has a
        // single cause.
        std::function<void(const std::string& top)> arrange;
        bool found;
    };
    // The sticky bit does not help the last case: others could still add entries to the directory,
    // so it is refused like the one its group can write to.
    const std::vector<Case> cases = {
        {"a build tree", [](const std::string&) {}, true},
        {"the launcher in another directory than launcher/",
         [](const std::string& top) { fs::rename(top + "/launcher", top + "/tools"); }, false},
        {"no CMakeCache.txt", [](const std::string& top) { fs::remove(top + "/CMakeCache.txt"); },
         false},
        {"CMakeCache.txt a directory",
         [](const std::string& top) {
             fs::remove(top + "/CMakeCache.txt");
             fs::create_directory(top + "/CMakeCache.txt");
         },
         false},
        {"no gate", [](const std::string& top) { fs::remove(top + "/quorv-adb"); }, false},
        {"the top writable by its group",
         [](const std::string& top) { fs::permissions(top, fs::perms(0775)); }, false},
        {"the top writable by others, sticky as /tmp",
         [](const std::string& top) { fs::permissions(top, fs::perms(01777)); }, false},
    };
    for (const Case& c : cases) {
        // The loop variable is a reference into the vector, so the difference of addresses is the
        // case's index: the trees are 0, 1, 2 and so on, and none sees another's changes.
        const std::string top = d + "/" + std::to_string(&c - cases.data());
        fs::create_directories(top + "/launcher");
        // Set outright, since under a umask such as 002 the new directory would be writable by its
        // group and even the first case would be refused.
        fs::permissions(top, fs::perms(0755));
        // file() puts the scratch directory in front itself, so that prefix and its slash are cut
        // off: for the fourth tree, "3/quorv-adb" is left.
        here.file(top.substr(d.size() + 1) + "/quorv-adb");
        here.file(top.substr(d.size() + 1) + "/CMakeCache.txt", fs::perms(0644));
        c.arrange(top);
        // One case renames launcher/ to tools/, so the directory is looked up after the change.
        const std::string launcher =
            fs::exists(top + "/launcher") ? top + "/launcher" : top + "/tools";
        EXPECT_EQ(mirror::buildTreeGate(launcher),
                  c.found ? std::optional<std::string>(top + "/quorv-adb") : std::nullopt)
            << c.label;
    }
    // Files of another user in the tree: only root can make them here.
    if (::geteuid() != 0)
        return;
    // The empty name stands for the top directory itself. The lengths 0, 15 and 10 give each round
    // its own tree; another name of the same length as one of these would share its tree.
    for (const std::string name : {"", "/CMakeCache.txt", "/quorv-adb"}) {
        const std::string top = d + "/owner" + std::to_string(name.size());
        fs::create_directories(top + "/launcher");
        fs::permissions(top, fs::perms(0755));
        here.file(top.substr(d.size() + 1) + "/quorv-adb");
        here.file(top.substr(d.size() + 1) + "/CMakeCache.txt", fs::perms(0644));
        // Just this one entry changes owner while the others stay root's, so each of the three is
        // shown to be checked by itself.
        ASSERT_EQ(::chown((top + name).c_str(), 65534, 65534), 0);
        EXPECT_EQ(mirror::buildTreeGate(top + "/launcher"), std::nullopt)
            << (name.empty() ? "the top" : name) << " of another user";
    }
}

TEST(Paths, FindsTheServerFileWhereScrcpyKeepsIt)
{
    Here here;
    const std::string d = here.dir();
    here.file("usr/bin/scrcpy");
    // The server file is data, so it has no execute permission and must be accepted without it.
    here.file("usr/share/scrcpy/scrcpy-server", fs::perms(0644));
    here.file("portable/scrcpy");
    here.file("portable/scrcpy-server", fs::perms(0644));
    here.file("both/bin/scrcpy");
    here.file("both/bin/scrcpy-server", fs::perms(0644));
    here.file("both/share/scrcpy/scrcpy-server", fs::perms(0644));
    // No server file goes with this one, for the failure that names both places.
    here.file("bare/bin/scrcpy");
    fs::create_directories(d + "/links");
    fs::create_symlink(d + "/usr/bin/scrcpy", d + "/links/scrcpy");
    struct Case {
        std::string scrcpy, path;
    };
    // From usr/bin/scrcpy the search goes up one level to usr/share/scrcpy. The link in links/ is
    // followed first, so the file is sought around the real program. The portable layout has it
    // beside the program, and where both places hold one, share/scrcpy wins.
    const std::vector<Case> cases = {
        {d + "/usr/bin/scrcpy", d + "/usr/share/scrcpy/scrcpy-server"},
        {d + "/links/scrcpy", d + "/usr/share/scrcpy/scrcpy-server"},
        {d + "/portable/scrcpy", d + "/portable/scrcpy-server"},
        {d + "/both/bin/scrcpy", d + "/both/share/scrcpy/scrcpy-server"},
    };
    for (const Case& c : cases) {
        const mirror::Found found = mirror::defaultServerFile(c.scrcpy);
        EXPECT_EQ(found.path, c.path) << c.scrcpy;
        EXPECT_EQ(found.failure, std::nullopt) << c.scrcpy;
    }
    // The message lists the places in the order they are preferred: share/scrcpy first, then
    // beside the program.
    EXPECT_EQ(mirror::defaultServerFile(d + "/bare/bin/scrcpy").failure,
              "no scrcpy server file at " + d + "/bare/share/scrcpy/scrcpy-server nor " + d +
                  "/bare/bin/scrcpy-server: install scrcpy's server file of "
                  "version " QUORV_ADB_SCRCPY_RELEASE ", or name "
                  "it with --server-file PATH");
    // No value means the file will do; otherwise the result is the message to print. A missing
    // file and a directory each get their own wording below.
    EXPECT_EQ(mirror::notServerFile(d + "/portable/scrcpy-server"), std::nullopt);
    EXPECT_EQ(mirror::notServerFile(d + "/none"),
              "no scrcpy server file at " + d +
                  "/none: name scrcpy's server file of version " QUORV_ADB_SCRCPY_RELEASE
                  " with --server-file PATH");
    EXPECT_EQ(mirror::notServerFile(d + "/usr"),
              d + "/usr is not a regular file: name scrcpy's server file with --server-file PATH");
}

}  // namespace
