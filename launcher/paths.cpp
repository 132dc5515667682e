// SPDX-License-Identifier: Apache-2.0
#include "paths.h"

#include "constants.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace mirror {

namespace {

// What a shell searches when PATH is not set (dash's default).
constexpr std::string_view defaultSearch =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

std::optional<std::string> realPath(const std::string& path)
{
    const std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
    if (!real) {
        return std::nullopt;
    }
    return std::string(real.get());
}

std::optional<struct stat> status(const std::string& path)
{
    struct stat found {};
    if (::stat(path.c_str(), &found) != 0) {
        return std::nullopt;
    }
    return found;
}

bool isRegular(const std::string& path)
{
    const auto found = status(path);
    return found && S_ISREG(found->st_mode);
}

bool isExecutableFile(const std::string& path)
{
    return isRegular(path) && ::access(path.c_str(), X_OK) == 0;
}

std::string workingDirectory()
{
    const std::unique_ptr<char, decltype(&::free)> here(::getcwd(nullptr, 0), &::free);
    return here ? std::string(here.get()) : std::string(".");
}

std::string joined(std::string_view directory, std::string_view name)
{
    std::string path(directory);
    if (!path.ends_with('/')) {
        path += '/';
    }
    return path + std::string(name);
}

// The directory part of PATH ("/" for a name right under the root) and its
// last name.
std::pair<std::string, std::string> split(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
        return {".", std::string(path)};
    }
    const std::string_view directory = path.substr(0, slash);
    return {directory.empty() ? "/" : std::string(directory), std::string(path.substr(slash + 1))};
}

// A bare NAME on SEARCH, as a shell looks for it: the first entry that holds
// an executable regular file of that name, an empty entry meaning the working
// directory. A file there that cannot be executed is passed over; when no
// entry holds an executable one, the first such file is the answer, for the
// line that says why it cannot be run.
std::optional<std::string> onPath(std::string_view name, std::string_view search)
{
    std::optional<std::string> unexecutable;
    std::size_t from = 0;
    for (;;) {
        const std::size_t colon = search.find(':', from);
        const std::string_view entry = search.substr(from, colon - from);
        const std::string candidate = joined(entry.empty() ? "." : entry, name);
        if (isExecutableFile(candidate)) {
            return absolute(candidate);
        }
        if (!unexecutable && isRegular(candidate)) {
            unexecutable = absolute(candidate);
        }
        if (colon == std::string_view::npos) {
            return unexecutable;
        }
        from = colon + 1;
    }
}

std::optional<std::string> program(std::string_view word, std::optional<std::string_view> search)
{
    if (word.find('/') != std::string_view::npos) {
        return absolute(word);
    }
    return onPath(word, search.value_or(defaultSearch));
}

// The directory of the launcher's own executable, as the kernel ran it: not
// argv[0], which the caller chooses and which is a bare name when the
// launcher was found on PATH.
std::optional<std::string> ownDirectory()
{
    char buffer[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) {
        return std::nullopt;
    }
    return split(std::string_view(buffer, static_cast<std::size_t>(length))).first;
}

// Whether PATH is of KIND (S_IFREG, S_IFDIR) and belongs to OWNER.
bool ownedBy(const std::string& path, mode_t kind, uid_t owner)
{
    const auto found = status(path);
    return found && (found->st_mode & S_IFMT) == kind && found->st_uid == owner;
}

}  // namespace

std::optional<std::string> buildTreeGate(const std::string& directory)
{
    // Only a build tree's own layout: the launcher in launcher/, the gate at
    // the top, beside CMakeCache.txt. Whoever else could write in the top
    // directory could as well rename launcher/ and put a launcher of their
    // own in its place; the ownership keeps a directory that others may
    // write in (a sticky /tmp, where no one can rename another's directory)
    // from giving them the gate.
    const auto [parent, name] = split(directory);
    const auto own = status(directory);
    const auto top = status(parent);
    if (name != "launcher" || !own || !top || !S_ISDIR(top->st_mode) ||
        top->st_uid != own->st_uid || (top->st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::nullopt;
    }
    const std::string gate = joined(parent, "quorv-adb");
    if (!ownedBy(joined(parent, "CMakeCache.txt"), S_IFREG, own->st_uid) ||
        !ownedBy(gate, S_IFREG, own->st_uid)) {
        return std::nullopt;
    }
    return gate;
}

std::string absolute(std::string_view path)
{
    const auto [directory, name] = split(path);
    const std::optional<std::string> resolved = realPath(directory);
    if (resolved) {
        const auto found = status(*resolved);
        if (found && S_ISDIR(found->st_mode)) {
            return joined(*resolved, name);
        }
    }
    if (path.starts_with('/')) {
        return std::string(path);
    }
    return joined(workingDirectory(), path);
}

std::optional<std::string> notProgram(std::string_view role, std::string_view path,
                                      std::string_view option, std::string_view hint)
{
    const std::string file(path);
    const std::string name(role);
    if (path.find('=') != std::string_view::npos) {
        return file + " holds '=', which env would read as a setting: move or link " + name +
               " to a path without '='";
    }
    const auto found = status(file);
    if (!found) {
        return "no " + name + " at " + file + ": " + std::string(hint) + ", or name it with " +
               std::string(option) + " PATH";
    }
    if (S_ISDIR(found->st_mode)) {
        return file + " is a directory, not " + name + ": name " + name + " with " +
               std::string(option) + " PATH";
    }
    if (!isExecutableFile(file)) {
        return file + " is not an executable file: make it one (chmod +x), or name " + name +
               " with " + std::string(option) + " PATH";
    }
    return std::nullopt;
}

Found findProgram(std::string_view role, std::string_view word, std::string_view option,
                  std::string_view hint, std::optional<std::string_view> search)
{
    const std::optional<std::string> path = program(word, search);
    if (!path) {
        return {"", std::string(word) + " not found on PATH: " + std::string(hint) +
                        ", or name it with " + std::string(option) + " PATH"};
    }
    return {*path, notProgram(role, *path, option, hint)};
}

Found defaultGate(std::optional<std::string_view> search)
{
    const std::optional<std::string> directory = ownDirectory();
    if (directory) {
        const std::string beside = joined(*directory, "quorv-adb");
        if (isExecutableFile(beside)) {
            return {beside, notProgram("quorv-adb", beside, "--gate", "install the gate")};
        }
        if (const std::optional<std::string> built = buildTreeGate(*directory)) {
            return {*built, notProgram("quorv-adb", *built, "--gate", "install the gate")};
        }
    }
    if (const std::optional<std::string> found = program("quorv-adb", search)) {
        return {*found, notProgram("quorv-adb", *found, "--gate", "install the gate")};
    }
    return {"", "no quorv-adb beside " + std::string(me) + " (" +
                    directory.value_or("/proc/self/exe unreadable") +
                    ") nor on PATH: install the gate, or name it with --gate PATH"};
}

// Where scrcpy itself looks when SCRCPY_SERVER_PATH is not set
// (Genymobile/scrcpy, app/src/server.c at 0106330a, get_server_path): PREFIX
// "/share/scrcpy/scrcpy-server", PREFIX being meson's install prefix; a
// portable build (meson_options.txt at 0200760f: "Use scrcpy-server from the
// same directory as the scrcpy executable") takes "scrcpy-server" from the
// directory of its own executable. Both are found from the executable's real
// path, PREFIX as the parent of its directory.
Found defaultServerFile(std::string_view scrcpy)
{
    const std::string real = realPath(std::string(scrcpy)).value_or(std::string(scrcpy));
    const std::string bin = split(real).first;
    const std::string installed = joined(split(bin).first, "share/scrcpy/scrcpy-server");
    const std::string portable = joined(bin, "scrcpy-server");
    for (const std::string& candidate : {installed, portable}) {
        if (isRegular(candidate)) {
            return {candidate, std::nullopt};
        }
    }
    return {"", "no scrcpy server file at " + installed + " nor " + portable +
                    ": install scrcpy's server file of version " + std::string(admittedScrcpy) +
                    ", or name it with --server-file PATH"};
}

std::optional<std::string> notServerFile(std::string_view path)
{
    const std::string file(path);
    const auto found = status(file);
    if (!found) {
        return "no scrcpy server file at " + file + ": name scrcpy's server file of version " +
               std::string(admittedScrcpy) + " with --server-file PATH";
    }
    if (!S_ISREG(found->st_mode)) {
        return file + " is not a regular file: name scrcpy's server file with --server-file PATH";
    }
    if (::access(file.c_str(), R_OK) != 0) {
        return file + " is not readable: make it readable (chmod a+r), or name another with "
                      "--server-file PATH";
    }
    return std::nullopt;
}

}  // namespace mirror
