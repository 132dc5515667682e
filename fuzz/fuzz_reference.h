// SPDX-License-Identifier: Apache-2.0
// What adb is to run for the words after "-s" and the serial, written out
// plainly as the table of admitted shapes, and the length that a reply
// header of the server announces, both apart from the gate's own rules: a
// fuzz target that compares the gate with this reference finds a wrong
// rule, where one that compares the gate with itself would not.

#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace reference {

using Words = std::vector<std::string>;

inline bool allOf(std::string_view text, std::string_view members)
{
    return std::all_of(text.begin(), text.end(),
                       [&](char c) { return members.find(c) != std::string_view::npos; });
}

// "tcp:" and one or more decimal digits worth 27183 to 27199.
inline bool port(std::string_view text)
{
    if (!text.starts_with("tcp:") || text.size() == 4)
        return false;
    std::string_view digits = text.substr(4);
    if (!allOf(digits, "0123456789"))
        return false;
    while (digits.size() > 1 && digits.front() == '0')
        digits.remove_prefix(1);
    return digits.size() == 5 && digits >= "27183" && digits <= "27199";
}

// PREFIX and exactly eight lower-case hexadecimal digits.
inline bool eightHex(std::string_view text, std::string_view prefix)
{
    return text.size() == prefix.size() + 8 && text.starts_with(prefix) &&
           allOf(text.substr(prefix.size()), "0123456789abcdef");
}

inline const Words launchHead = {
    "shell",
    "CLASSPATH=/data/local/tmp/scrcpy-server.jar",
    "app_process",
    "/",
    "com.genymobile.scrcpy.Server",
    QUORV_ADB_SCRCPY_RELEASE,
};

// The launch's options in the order that adb gets them.
inline Words launchOptions(std::string_view mode)
{
    Words options = {"log_level=info", "audio=false", "tunnel_forward=true",
                     "clipboard_autosync=false", "power_on=false"};
    if (mode == "view")
        options.emplace_back("control=false");
    return options;
}

inline std::optional<Words> selectedArgs(const Words& w, std::string_view serverPath,
                                         std::string_view mode)
{
    if (w == Words{"push", std::string(serverPath), "/data/local/tmp/scrcpy-server.jar"})
        return w;
    if (w.size() == 3 && w[0] == "forward" && w[1] == "--remove" && port(w[2]))
        return w;
    if (w.size() == 3 && w[0] == "forward" && port(w[1]) && eightHex(w[2], "localabstract:scrcpy_"))
        return Words{"forward", "--no-rebind", w[1], w[2]};
    // The launch: its head, a scid, and its options in any order, each once.
    const Words options = launchOptions(mode);
    if (w.size() != launchHead.size() + 1 + options.size() ||
        !std::equal(launchHead.begin(), launchHead.end(), w.begin()) ||
        !eightHex(w[launchHead.size()], "scid="))
        return std::nullopt;
    Words given(w.begin() + static_cast<std::ptrdiff_t>(launchHead.size()) + 1, w.end());
    Words wanted = options;
    std::sort(given.begin(), given.end());
    std::sort(wanted.begin(), wanted.end());
    if (given != wanted)
        return std::nullopt;
    Words result(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(launchHead.size()) + 1);
    result.insert(result.end(), options.begin(), options.end());
    return result;
}

inline std::optional<std::size_t> digitValue(char c)
{
    if (c >= '0' && c <= '9')
        return static_cast<std::size_t>(c - '0');
    if (c >= 'a' && c <= 'f')
        return static_cast<std::size_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return static_cast<std::size_t>(c - 'A' + 10);
    return std::nullopt;
}

// "OKAY" and four hexadecimal digits of either case: their value.
inline std::optional<std::size_t> replyLength(std::string_view header)
{
    if (header.size() != 8 || header.substr(0, 4) != "OKAY")
        return std::nullopt;
    std::size_t value = 0;
    for (char c : header.substr(4)) {
        const std::optional<std::size_t> digit = digitValue(c);
        if (!digit)
            return std::nullopt;
        value = value * 16 + *digit;
    }
    return value;
}

}  // namespace reference
