// SPDX-License-Identifier: Apache-2.0
#include "words.h"

#include <algorithm>

namespace mirror {

namespace {

bool printableByte(unsigned char c)
{
    return c >= 0x20 && c <= 0x7e;
}

bool unquoted(unsigned char c)
{
    constexpr std::string_view punctuation = "_.-/:=,@%+";
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           punctuation.find(static_cast<char>(c)) != std::string_view::npos;
}

// An empty word passes, as no byte fails the test; callers that need at least one byte check for
// that themselves.
bool all(std::string_view word, bool (*member)(unsigned char))
{
    return std::all_of(word.begin(), word.end(),
                       [member](char c) { return member(static_cast<unsigned char>(c)); });
}

}  // namespace

bool printable(std::string_view word)
{
    return all(word, printableByte);
}

bool allDigits(std::string_view word)
{
    return !word.empty() && all(word, [](unsigned char c) { return c >= '0' && c <= '9'; });
}

std::string shown(std::string_view word)
{
    if (!printable(word)) {
        return "(with a control character)";
    }
    // Quotes inside the word stay unescaped, so this form is for reading, not for a shell.
    return "'" + std::string(word) + "'";
}

std::string shellQuoted(std::string_view word)
{
    // Left bare, an empty word would vanish from the command line; quoted as '' it remains an
    // argument.
    if (!word.empty() && all(word, unquoted)) {
        return std::string(word);
    }
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'') {
            // Single quotes allow no escape inside, so this closes the string, adds an escaped
            // quote and reopens it: a'b becomes 'a'\''b'.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string plain(std::string_view word)
{
    // Here shown() can only give its fixed text, never a quoted word.
    return printable(word) ? std::string(word) : shown(word);
}

std::string reported(std::string_view word)
{
    return printable(word) ? shellQuoted(word) : shown(word);
}

}  // namespace mirror
