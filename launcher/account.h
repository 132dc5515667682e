// SPDX-License-Identifier: Apache-2.0
// quorv-mirror: how a line names another account, by its uid.

#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace mirror {

// "account NAME (uid UID)", NAME as PASSWD (the text of /etc/passwd) gives
// it; "uid UID" when it names none, or none that a line can show.
std::string accountOf(uid_t uid, std::string_view passwd);

// The same, read from /etc/passwd itself. The file alone, not the name
// service: a launcher linked statically has no loader for its modules.
std::string accountOf(uid_t uid);

}  // namespace mirror
