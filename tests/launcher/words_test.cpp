// SPDX-License-Identifier: Apache-2.0
#include "words.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks, row by row, the two ways a word is displayed: in a refusal line and as shell input.
struct Shown {
    std::string word;
    // Quoted without escaping; a control or non-ASCII byte, as in caf\xc3\xa9, replaces the whole
    // word with a notice.
    std::string refusal;
    // Bytes stay as they are; an inner quote closes, escapes and reopens the quoting: it's becomes
    // 'it'\''s'.
    std::string shell;
};

TEST(Words, ShowsAWordForARefusalAndForTheShell)
{
    const Shown rows[] = {
        {"--fullscreen", "'--fullscreen'", "--fullscreen"},
        {"--window-title=a b", "'--window-title=a b'", "'--window-title=a b'"},
        {"it's", "'it's'", "'it'\\''s'"},
        {"", "''", "''"},
        {"a\nb", "(with a control character)", "'a\nb'"},
        {"\x1b[2J", "(with a control character)", "'\x1b[2J'"},
        {"caf\xc3\xa9", "(with a control character)", "'caf\xc3\xa9'"},
        {"\x7f", "(with a control character)", "'\x7f'"},
    };
    for (const Shown& row : rows) {
        EXPECT_EQ(mirror::shown(row.word), row.refusal) << row.word;
        EXPECT_EQ(mirror::shellQuoted(row.word), row.shell) << row.word;
    }
}

} // namespace
