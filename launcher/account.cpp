// SPDX-License-Identifier: Apache-2.0
#include "account.h"

#include "words.h"

#include <fstream>
#include <sstream>

namespace mirror {

std::string accountOf(uid_t uid, std::string_view passwd)
{
    const std::string id = std::to_string(uid);
    // Each line "NAME:PASSWORD:UID:GID:...".
    while (!passwd.empty()) {
        const std::size_t end = passwd.find('\n');
        const std::string_view line = passwd.substr(0, end);
        passwd.remove_prefix(end == std::string_view::npos ? passwd.size() : end + 1);
        const std::size_t nameEnd = line.find(':');
        const std::size_t uidStart = line.find(':', nameEnd + 1);
        if (nameEnd == std::string_view::npos || uidStart == std::string_view::npos) {
            continue;
        }
        const std::string_view name = line.substr(0, nameEnd);
        const std::string_view number = line.substr(uidStart + 1);
        if (number.substr(0, number.find(':')) == id && !name.empty() && printable(name)) {
            return "account " + std::string(name) + " (uid " + id + ")";
        }
    }
    return "uid " + id;
}

std::string accountOf(uid_t uid)
{
    std::ifstream file("/etc/passwd");
    std::ostringstream text;
    text << file.rdbuf();
    return accountOf(uid, text.str());
}

}  // namespace mirror
