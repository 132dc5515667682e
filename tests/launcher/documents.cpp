// SPDX-License-Identifier: Apache-2.0
#include "documents.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace mirror::test {

namespace {

// The completion function called as bash calls it, with the words typed so
// far: "quorv-mirror -", or "quorv-mirror MODE -".
constexpr std::string_view bashRun = R"sh(
    . /usr/share/bash-completion/bash_completion
    . "$0"
    if [ -n "$1" ]; then
        COMP_WORDS=(quorv-mirror "$1" -) COMP_CWORD=2
    else
        COMP_WORDS=(quorv-mirror -) COMP_CWORD=1
    fi
    COMP_LINE="${COMP_WORDS[*]}" COMP_POINT=${#COMP_LINE}
    _quorv_mirror quorv-mirror - "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}"
)sh";

// zsh's _arguments, stood in for: before the mode its first call names the
// options; after it, the first call offers the mode and the second the
// options after it.
constexpr std::string_view zshRun = R"sh(
    _arguments() {
        (( ++calls ))
        local option
        if [[ -z $mode ]]; then
            for option in "${@[4,-1]}"; do
                [[ $option == [-\(]* ]] || continue
                option=${option#\(*\)}
                print -r -- ${option%%[\[=+]*}
            done
            return 1
        fi
        if (( calls == 1 )); then state=scrcpy line=($mode); return 1; fi
        for option in "${@[3,-1]}"; do
            option=${option#\(*\)}
            print -r -- ${option%%[\[=+]*}
        done
    }
    complete() { source $file }
    file=$0 mode=$1 calls=0
    complete
)sh";

// TEXT in single quotes, for sh.
std::string quoted(std::string_view text)
{
    // The result is one shell word whatever the text holds, and empty text gives '', so an empty
    // argument keeps its place in a command.
    std::string word = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so a quote in the text closes the word,
        // adds \' outside it and opens it again: it's becomes 'it'\''s'.
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return word + "'";
}

}  // namespace

std::string fileText(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    // Where the file did not open, this inserts no characters and throws nothing, so the text
    // stays empty.
    text << file.rdbuf();
    return text.str();
}

std::string roff(std::string_view name)
{
    std::string text;
    for (const char c : name) {
        // A long option such as --no-mipmaps comes out as \-\-no\-mipmaps.
        text += c == '-' ? std::string("\\-") : std::string(1, c);
    }
    return text;
}

std::string referenceSection(const std::string& reference, std::string_view title)
{
    // The newlines around the heading make the whole line match, so a title that only begins
    // another heading is not taken for it.
    const std::size_t start = reference.find("\n## " + std::string(title) + "\n");
    if (start == std::string::npos) {
        return "";
    }
    const std::string section = reference.substr(start);
    // Searching from 1 skips the section's own heading at 0. For the last section find gives npos,
    // and substr then runs to the end. A "### " heading does not end the section.
    return section.substr(0, section.find("\n## ", 1));
}

std::set<std::string> lineSet(const std::string& text)
{
    std::set<std::string> found;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) {
            found.insert(line);
        }
    }
    return found;
}

std::optional<std::set<std::string>> completionOffers(const std::string& shell,
                                                      const std::string& completions,
                                                      const std::string& mode)
{
    const bool bash = shell == "bash";
    const std::string program = bash ? "/bin/bash" : "/usr/bin/zsh";
    // Without these programs a test has nothing to compare, which nullopt tells apart from an
    // empty set of offers.
    if (::access(program.c_str(), X_OK) != 0 ||
        (bash && ::access("/usr/share/bash-completion/bash_completion", R_OK) != 0)) {
        return std::nullopt;
    }
    // After -c, the first word becomes $0, the completion file, and the second $1, the mode,
    // passed even when empty. The -f keeps zsh from the user's startup files. With 2>&1 an error
    // message lands among the offers, where a comparison of sets shows it.
    const std::string command = program + (bash ? " -c " : " -fc ") +
                                quoted(bash ? bashRun : zshRun) + " " +
                                quoted(completions + (bash ? "/quorv-mirror" : "/_quorv-mirror")) +
                                " " + quoted(mode) + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string out;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        out.append(buffer, n);
    }
    ::pclose(pipe);
    return lineSet(out);
}

}  // namespace mirror::test
